// Writing a finished file to where a Target leads, one type per way of writing:
// - StreamOutput: a descriptor written at once and never replaced (descriptor 1, a pipe, a FIFO,
//   a terminal, a device);
// - RenamedFile: a temporary file beside the target, written and flushed at once, renamed over
//   the target at the commit (with the old file's owner, group and mode);
// - InPlaceFile: the file itself, where its directory takes no new file; the bytes are held
//   until the commit and written over the old ones then.
// Nothing takes a target's place before Commit or CommitPair: an output destroyed before its
// commit removes its temporary file and leaves what stood at the target, so half-written data
// never lands there. Errors are causes naming the path ("write %s: <reason>"); the caller words
// the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kestrune/expected.h"
#include "pkg/output/target.h"

namespace kestrune::output {

// The whole file, filled once by its maker and handed over with its ownership.
struct FileBytes {
  std::unique_ptr<std::byte[]> data;
  size_t size = 0;
  std::span<const std::byte> view() const { return {data.get(), size}; }
};

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  virtual ~Output() = default;

  // Hands over the whole file; `written` grows by every byte that went out (for a file
  // written in place, by none: the bytes are held for the commit). Errors: "write %s: <reason>",
  // "fsync %s: <reason>", "close %s: <reason>".
  [[nodiscard]] virtual Expected<> write(FileBytes bytes, uint64_t& written) = 0;

  // Takes the target's place. Called with the ending signals held back.
  [[nodiscard]] virtual Expected<> commit() = 0;

  // The steps of a pair around commit(), for CommitPair; by default there is nothing to do.
  // seal: everything that may fail before any file takes its place. keepEarlier: the file at the
  // target kept reachable so that putBack can restore it after this output's commit; release:
  // the kept file no longer needed; settle: the directory's entries to stable storage.
  [[nodiscard]] virtual Expected<> seal() { return {}; }
  [[nodiscard]] virtual Expected<> keepEarlier() { return {}; }
  virtual void putBack() {}
  virtual void release() {}
  virtual void settle() {}
};

// Opens the output `target` leads to: a stream opened for writing (a FIFO waits for its
// reader), a temporary file created beside a file, or, where the directory refuses a new file
// for want of permission but the file may be written, the file itself. Written in place, the
// first `headerSize` bytes go last, so that a header never claims more than the file holds.
// A file the process may not write is refused as open would refuse it. Errors: "failed to
// create file %s: open %s: <reason>".
[[nodiscard]] Expected<std::unique_ptr<Output>> Open(Target target, size_t headerSize);

// Puts finished outputs in place as one step: each sealed, then, with the ending signals held
// back, the companion (when given) first and the IR last. Should the IR fail, the earlier
// companion is put back (or the new one removed, where there was none).
[[nodiscard]] Expected<> CommitPair(Output& ir, Output* companion);

}  // namespace kestrune::output

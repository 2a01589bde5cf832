// Where an output path leads, looked at through the kernel before anything is opened for
// writing: the directory that holds it (open as a path only), its name there and what stands
// there now. For a regular file reached through a link that is the file's own directory and
// name, so that it is replaced beside itself. Resolve is the one place a path is walked; every
// later step works on the directory descriptor and the name it found.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "kestrune/expected.h"
#include "pkg/base/fd.h"

namespace kestrune::output {

// The device and inode of a file: what two names of one file share.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// What an output path names.
enum class Kind {
  closedStream,    // a standard stream the process was started without
  standardOutput,  // "/dev/stdout": descriptor 1 itself
  stream,          // a stream or device that exists (a pipe, a FIFO, a terminal)
  file,            // a regular file, or nothing yet: replaced whole
};

// A looked-at output. Moves only; owns the directory's descriptor.
struct Target {
  std::string path;  // as given, for messages
  Kind kind = Kind::file;
  FileDescriptor directory;        // holds the file (kind file or stream)
  std::string name;                // the file's name in `directory`
  std::optional<struct stat> old;  // what stands there now, links followed; none: nothing yet

  // The file that stands there now, or none.
  std::optional<FileId> id() const {
    if (!old) return std::nullopt;
    return FileId{old->st_dev, old->st_ino};
  }
};

// Looks at `path` through the kernel; nothing is opened for writing or created. Every hop of a
// link chain at the output's name and at its directory's name is looked at first, and one that
// another user planted in a sticky directory that everyone may write is refused. Any name that
// reaches the stream the entry point put on a closed standard output or error is that closed
// stream. Errors: "failed to create file %s: open %s: <reason>" for any failure to look but
// that of a name not there yet ("permission denied" for a planted link, "stale file handle"
// for a file moved while it was looked up), "failed to create file %s: open %s: not writing
// through dangling symlink".
[[nodiscard]] Expected<Target> Resolve(std::string_view path);

}  // namespace kestrune::output

// Reading a file's samples into memory of the caller's: the capture action decodes the sweep
// and the recording straight into the deconvolution's transform buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "kestrune/expected.h"
#include "kestrune/wav.h"

namespace kestrune::wav {

// A file whose header has been read, for a caller that wants its samples in memory of its own
// (a transform buffer) rather than in a signal. Where they are meanwhile (still in the file,
// or already read) is the reader's affair.
class OpenedWAV {
 public:
  OpenedWAV(OpenedWAV&&) noexcept;
  OpenedWAV& operator=(OpenedWAV&&) noexcept;
  ~OpenedWAV();

  // The mono samples at the working rate that DecodeInto writes.
  int64_t Samples() const;
  // As ReadWAVFile's result gives them: 1 channel, the file's bits per sample.
  int64_t Channels() const;
  int64_t BitDepth() const;
  // How many of the file's samples (every channel's, before mixing) lie at the format's
  // largest or smallest code, or at or beyond +-1.0 for floats: the samples that clipped. All
  // of them once DecodeInto has run.
  int64_t SamplesAtLimit() const;

  // Writes the Samples() samples into `out` (exactly that many), the same values ReadWAVFile
  // gives: decoded from the file in reads of 4 MiB, each in slices on the worker threads, or
  // copied from the signal already read. Once only. A file cut short since its header was
  // read gives zeros for what is missing. Errors: "failed to read file %s: %w",
  // "file %s holds a sample that is not a finite number".
  [[nodiscard]] Expected<> DecodeInto(std::span<double> out);

  // The file as ReadWAVFile gives it, result and errors, instead of DecodeInto: the samples
  // already read, or the file read again whole.
  [[nodiscard]] Expected<WAVData> ReadWhole() &&;

 private:
  struct State;
  friend Expected<OpenedWAV> OpenWAVFile(std::string_view filePath);
  friend bool SamplesLeftInFile(const OpenedWAV& file);
  explicit OpenedWAV(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ReadWAVFile, but a regular file at the working rate whose data chunk follows its fmt chunk
// is read only up to its samples, which stay in the file for DecodeInto. Errors those of
// ReadWAVFile; for a file left in place, its data's read errors and non-finite samples come
// from DecodeInto.
[[nodiscard]] Expected<OpenedWAV> OpenWAVFile(std::string_view filePath);

}  // namespace kestrune::wav

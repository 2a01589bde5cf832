// RIFF WAVE files: reading any integer (or IEEE float) PCM file, RIFF or RF64, into a mono
// signal at the working rate, and writing a mono signal as integer PCM. These functions log
// nothing: each failure comes back as an Error for the caller to report. (The library's log
// lines, those of kestrune/convolve.h, go to standard error unless SetLogSink in
// kestrune/log.h is given another sink.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kestrune/expected.h"
#include "kestrune/signal.h"

namespace kestrune::wav {

// What reading a file yields.
struct WAVData {
  int64_t SampleRate = 0;  // always workingRate after reading
  int64_t BitDepth = 0;    // the file's bits-per-sample field
  int64_t Channels = 0;    // always 1 after reading
  Signal PCMData;          // mono, full scale +-1.0, at SampleRate
};

// One depth the writer produces, signed integer PCM: the bits-per-sample field, the bytes each
// sample takes in the file, and the full scale F, the code that +1.0 would reach (2^(bits-1)).
// A depth narrower than its bytes is written left-justified, its low bits zero.
struct OutputDepth {
  int64_t bits;
  size_t containerBytes;
  double fullScale;
};

// Every depth the writer produces, in the order the command line lists them. A depth without
// a row is refused, never written at another width.
inline constexpr std::array<OutputDepth, 3> outputDepths{{
    {16, 2, 32768.0},
    {24, 3, 8388608.0},
    {32, 4, 2147483648.0},
}};

// The row of `bitDepth`, or none.
constexpr const OutputDepth* FindOutputDepth(int64_t bitDepth) {
  for (const OutputDepth& depth : outputDepths) {
    if (depth.bits == bitDepth) return &depth;
  }
  return nullptr;
}

// The bits of every row, in order: the depths the writer can produce.
inline constexpr std::array<int64_t, outputDepths.size()> writableBitDepths = [] {
  std::array<int64_t, outputDepths.size()> bits{};
  for (size_t i = 0; i < outputDepths.size(); ++i) bits[i] = outputDepths[i].bits;
  return bits;
}();

// The most samples a mono file of `bitDepth` bits can hold: its data size and RIFF size
// (36 + data + pad byte) must fit in 32 bits. 0 for a depth without a row.
int64_t MaxSamples(int64_t bitDepth);

// Reads the file at `filePath` (a regular file or a pipe, read once from start to end; RIFF or
// RF64) into a mono signal at the working rate. A file without samples yields an empty signal.
// Errors: "failed to open file %s: %w", "failed to read file %s: %w" (a read that failed: only
// the end of the file ends the data), "file %s is not a valid WAV file",
// "file %s has an unsupported sample format: %s" (the format tag or sub-format and the bits
// per sample of a codec, or the width of PCM or float that is not decoded),
// "file %s has an unsupported sample rate: %d Hz" (below 1000 Hz),
// "file %s holds a sample that is not a finite number" (a float sample that is not a number,
// infinite, or beyond 2^960, which the sums of a run's transforms could not hold),
// "not enough memory to process %d samples" (the samples decoded when an allocation failed).
[[nodiscard]] Expected<WAVData> ReadWAVFile(std::string_view filePath);

// A WAV file written in full that has yet to take its path's place. Destroying it before
// it is committed removes the temporary file, leaving whatever stood at the path before.
class PendingWAVFile {
 public:
  // What the writer keeps of a file until its commit; the writer makes it.
  struct State;
  PendingWAVFile();
  explicit PendingWAVFile(std::unique_ptr<State> state);
  PendingWAVFile(PendingWAVFile&& other) noexcept;
  PendingWAVFile& operator=(PendingWAVFile&& other) noexcept;
  PendingWAVFile(const PendingWAVFile&) = delete;
  PendingWAVFile& operator=(const PendingWAVFile&) = delete;
  ~PendingWAVFile();

  // CommitWAVFiles of this file alone.
  [[nodiscard]] Expected<> Commit();

 private:
  friend Expected<> CommitWAVFiles(PendingWAVFile&, PendingWAVFile*);
  std::unique_ptr<State> state_;
};

// Puts finished files in place as one step: each temporary file takes the old file's group,
// owner and mode and is closed; then, with the signals that end a run held back, the companion
// (when given) takes its place first and the IR last. The earlier companion stays reachable
// under a temporary name until the IR has taken its place; should the IR fail to, the earlier
// companion is put back (or the new one removed, where there was none) and nothing of the new
// pair is left. A file that has to be written in place is written only now (room reserved
// first, the samples, then the header). Errors: "failed to write audio data: %w", the cause
// "rename %s: <reason>", "close %s: <reason>", "write %s: <reason>" or "fsync %s: <reason>".
[[nodiscard]] Expected<> CommitWAVFiles(PendingWAVFile& ir, PendingWAVFile* companion);

// Writes `data` as a mono integer-PCM file of `bitDepth` bits (a row of outputDepths) at
// `sampleRate` Hz (positive, its byte rate within 32 bits), clipping to +-1.0, and flushes it, but
// leaves it where the target's place has not yet been taken. Every step from the path to the file
// is the kernel's (a directory opened as a path, then names relative to it), never a link read by
// hand:
// - A regular file, or a path where nothing exists yet, gets a temporary file in the same
//   directory, with the mode of a new file or the old file's permission bits; the commit
//   renames it over the target. Where the directory refuses a new file (no permission) but
//   the target exists and may be written, and where the target is a regular file a symbolic
//   link names, the target is opened (through the link) without truncation and written in
//   place at the commit.
//   A target the process may not write is refused as it would be by open; so are a dangling
//   link ("failed to create file %s: open %s: not writing through dangling symlink"), a link
//   the kernel will not follow (a loop, or one another user left in a sticky directory that
//   everyone may write: "permission denied"), and any failure to look at the path but that of
//   a name not there yet.
// - "/dev/stdout" is written on descriptor 1 itself; it, "/dev/fd/1" and "/proc/self/fd/1"
//   fail with "write %s: bad file descriptor" when the process was started without a
//   standard output (descriptor 1 closed). Any other path that is not a regular file
//   (a pipe, a FIFO, a terminal, a device) is opened for writing without truncation, so a FIFO
//   waits for its reader.
// Every write, flush and close is checked; on failure the temporary file is removed.
// The header holds the real sizes from the start, so a pipe receives a complete file. Errors,
// in the order they are checked: "signal of %d samples is too long for a %d-bit WAV file"
// (more than MaxSamples(bitDepth); nothing is opened), "failed to create file %s: %w",
// "unsupported bit depth: %d" (nothing is left; a file to be written in place is untouched),
// "not enough memory to process %d samples", "failed to write audio data: %w", the cause
// naming the target
// ("write %s: <reason>", "fsync %s: <reason>", "close %s: <reason>").
[[nodiscard]] Expected<PendingWAVFile> PrepareWAVFile(std::string_view filePath,
                                                      std::span<const double> data,
                                                      int64_t sampleRate, int64_t bitDepth);

// PrepareWAVFile for the samples scale x data[i], each product rounded to a double before it is
// clipped and quantised: the same bytes as scaling a copy of `data` by `scale` (or normalising
// it by that factor) and writing the copy, without the copy. Same errors as PrepareWAVFile.
[[nodiscard]] Expected<PendingWAVFile> PrepareScaledWAVFile(std::string_view filePath,
                                                            std::span<const double> data,
                                                            double scale, int64_t sampleRate,
                                                            int64_t bitDepth);

// PrepareWAVFile, then Commit.
[[nodiscard]] Expected<> WriteWAVFileWithOptions(std::string_view filePath,
                                                 std::span<const double> data, int64_t sampleRate,
                                                 int64_t bitDepth);

}  // namespace kestrune::wav

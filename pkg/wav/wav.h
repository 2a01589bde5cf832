// RIFF WAVE files: reading any integer (or IEEE float) PCM file into a mono signal at the
// working rate, and writing a mono signal as integer PCM.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/base/expected.h"
#include "pkg/base/signal.h"

namespace kestrune::wav {

// What reading a file yields.
struct WAVData {
  int64_t SampleRate = 0;  // always workingRate after reading
  int64_t BitDepth = 0;    // the file's bits-per-sample field
  int64_t Channels = 0;    // always 1 after reading
  Signal PCMData;          // mono, full scale +-1.0, at SampleRate
};

// The most samples a mono file of `bitDepth` bits (16, 24 or 32) can hold: its data size and
// RIFF size (36 + data + pad byte) must fit in 32 bits.
int64_t MaxSamples(int64_t bitDepth);

// Reads the file at `filePath` (a regular file or a pipe, read once from start to end) into a
// mono signal at the working rate. A file without samples yields an empty signal. Errors:
// "failed to open file %s: %w", "file %s is not a valid WAV file",
// "file %s has an unsupported sample format: %s", "file %s holds a sample that is not a finite number".
[[nodiscard]] Expected<WAVData> ReadWAVFile(std::string_view filePath);

// Writes `data` to `filePath` as a mono integer-PCM file of `bitDepth` bits (16, 24 or 32) at
// `sampleRate` Hz (positive), clipping to +-1.0. Errors: "failed to create file %s: %w",
// "unsupported bit depth: %d", "failed to write audio data: %w",
// "signal of %d samples is too long for a %d-bit WAV file".
[[nodiscard]] Expected<> WriteWAVFileWithOptions(std::string_view filePath,
                                                 std::span<const double> data, int64_t sampleRate,
                                                 int64_t bitDepth);

}  // namespace kestrune::wav

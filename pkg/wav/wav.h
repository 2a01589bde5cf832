// RIFF WAVE files: reading any integer (or IEEE float) PCM file, RIFF or RF64, into a mono
// signal at the working rate, and writing a mono signal as integer PCM.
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
// RIFF size (36 + data + pad byte) must fit in 32 bits. 0 for a depth under 8.
int64_t MaxSamples(int64_t bitDepth);

// Reads the file at `filePath` (a regular file or a pipe, read once from start to end; RIFF or
// RF64) into a mono signal at the working rate. A file without samples yields an empty signal.
// Errors: "failed to open file %s: %w", "failed to read file %s: %w" (a read that failed: only
// the end of the file ends the data), "file %s is not a valid WAV file",
// "file %s has an unsupported sample format: %s" (the format tag or sub-format and the bits
// per sample of a codec, or the width of PCM or float that is not decoded),
// "file %s has an unsupported sample rate: %d Hz" (below 1000 Hz),
// "file %s holds a sample that is not a finite number",
// "not enough memory to process %d samples" (the samples decoded when an allocation failed).
[[nodiscard]] Expected<WAVData> ReadWAVFile(std::string_view filePath);

// Writes `data` to `filePath` as a mono integer-PCM file of `bitDepth` bits (16, 24 or 32) at
// `sampleRate` Hz (positive, its byte rate within 32 bits), clipping to +-1.0. The header holds
// the real sizes from the start, so a pipe receives a complete file. Errors, in the order they
// are checked: "signal of %d samples is too long for a %d-bit WAV file" (more than
// MaxSamples(bitDepth); no file is created), "failed to create file %s: %w",
// "unsupported bit depth: %d" (the created file is left empty), "not enough memory to process
// %d samples", "failed to write audio data: %w".
[[nodiscard]] Expected<> WriteWAVFileWithOptions(std::string_view filePath,
                                                 std::span<const double> data, int64_t sampleRate,
                                                 int64_t bitDepth);

}  // namespace kestrune::wav

// Reads back what the WAV writer makes, without the writer's own code: integer PCM in the
// fixed 44-byte layout (RIFF header, a 16-byte fmt chunk, the data chunk), whose RIFF and data
// sizes both agree with the file's length, at a depth the writer's table of depths has a row
// for, whose container bytes the block align and byte rate must name.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/wav.h"
#include "tests/support/temp_dir.h"

namespace kestrune::test {

struct WrittenWav {
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t bitDepth = 0;
  // Each sample's code over 2^(bits - 1), interleaved as in the file; a depth narrower than
  // its container taken from the container's top bits.
  std::vector<double> samples;
};

// The little-endian unsigned number of `size` bytes at `at`.
inline uint32_t ReadLE(const std::vector<unsigned char>& b, size_t at, size_t size) {
  uint32_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// The file in `b`, or none when it is not one whole file of the writer's layout.
inline std::optional<WrittenWav> ParseWrittenWav(const std::vector<unsigned char>& b) {
  const auto idAt = [&](size_t at, std::string_view id) {
    return std::string_view(reinterpret_cast<const char*>(b.data()) + at, id.size()) == id;
  };
  constexpr size_t headerSize = 44;
  if (b.size() < headerSize || !idAt(0, "RIFF") || !idAt(8, "WAVEfmt ") || !idAt(36, "data")) {
    return std::nullopt;
  }
  WrittenWav w;
  w.channels = ReadLE(b, 22, 2);
  w.sampleRate = ReadLE(b, 24, 4);
  w.bitDepth = ReadLE(b, 34, 2);
  const uint64_t dataSize = ReadLE(b, 40, 4);
  const wav::OutputDepth* depth = wav::FindOutputDepth(w.bitDepth);
  if (ReadLE(b, 4, 4) != b.size() - 8 || b.size() != headerSize + dataSize + dataSize % 2 ||
      depth == nullptr) {
    return std::nullopt;
  }
  const auto width = static_cast<uint32_t>(depth->containerBytes);
  if (width == 0 || width > 4 || w.bitDepth > 8 * width || ReadLE(b, 32, 2) != w.channels * width ||
      ReadLE(b, 28, 4) != uint64_t{w.sampleRate} * w.channels * width ||
      dataSize % (uint64_t{w.channels} * width) != 0) {
    return std::nullopt;
  }
  // The code's sign bit is brought to bit 31, then shifted back down with its sign: a depth
  // narrower than its container loses its zero low bits on the way.
  const uint32_t up = 32 - 8 * width;
  const uint32_t down = 32 - w.bitDepth;
  const double scale = std::ldexp(1.0, static_cast<int>(w.bitDepth) - 1);
  for (size_t at = headerSize; at + width <= headerSize + dataSize; at += width) {
    const auto code = static_cast<int32_t>(ReadLE(b, at, width) << up) >> down;
    w.samples.push_back(static_cast<double>(code) / scale);
  }
  return w;
}

inline std::optional<WrittenWav> ReadWrittenWav(const std::string& path) {
  return ParseWrittenWav(ReadFileBytes(path));
}

}  // namespace kestrune::test

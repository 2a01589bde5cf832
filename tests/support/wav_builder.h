// Composes the bytes of any WAV file, valid or broken: chunks in any order, any field value,
// declared sizes that lie, odd sizes with or without their pad byte, truncation anywhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/expected.h"
#include "pkg/wav/byte_source.h"
#include "pkg/wav/reader.h"

namespace kestrune::test {

using Bytes = std::vector<unsigned char>;

inline void AppendLE(Bytes& out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline void AppendText(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Sample bytes, little-endian, of each width.
inline Bytes Samples8(std::initializer_list<unsigned> codes) {
  Bytes out;
  for (unsigned c : codes) AppendLE(out, c, 1);
  return out;
}
inline Bytes Samples16(std::initializer_list<int32_t> codes) {
  Bytes out;
  for (int32_t c : codes) AppendLE(out, static_cast<uint32_t>(c), 2);
  return out;
}
inline Bytes Samples24(std::initializer_list<int32_t> codes) {
  Bytes out;
  for (int32_t c : codes) AppendLE(out, static_cast<uint32_t>(c), 3);
  return out;
}
inline Bytes Samples32(std::initializer_list<int64_t> codes) {
  Bytes out;
  for (int64_t c : codes) AppendLE(out, static_cast<uint64_t>(c), 4);
  return out;
}
inline Bytes SamplesF32(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    AppendLE(out, bits, 4);
  }
  return out;
}
inline Bytes SamplesF64(std::initializer_list<double> values) {
  Bytes out;
  for (double v : values) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    AppendLE(out, bits, 8);
  }
  return out;
}

// The fields of a fmt chunk, set by chained calls: Fmt().Channels(2).Bits(24).
// byteRate and blockAlign follow the others unless set (the byte rate at least the rate).
struct Fmt {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t sampleRate = 96000;
  uint16_t bits = 16;
  std::optional<uint32_t> byteRate;
  std::optional<uint16_t> blockAlign;
  // Extensible records: the first two bytes of the sub-format GUID (1 PCM, 3 float).
  std::optional<uint16_t> subFormat;

  Fmt& Tag(uint16_t v) {
    tag = v;
    return *this;
  }
  Fmt& Channels(uint16_t v) {
    channels = v;
    return *this;
  }
  Fmt& Rate(uint32_t v) {
    sampleRate = v;
    return *this;
  }
  Fmt& Bits(uint16_t v) {
    bits = v;
    return *this;
  }
  Fmt& ByteRate(uint32_t v) {
    byteRate = v;
    return *this;
  }
  Fmt& Extensible(uint16_t sub) {
    tag = 0xFFFE;
    subFormat = sub;
    return *this;
  }

  Bytes content() const {
    Bytes out;
    const uint32_t align = blockAlign.value_or(static_cast<uint16_t>(channels * (bits / 8)));
    AppendLE(out, tag, 2);
    AppendLE(out, channels, 2);
    AppendLE(out, sampleRate, 4);
    // A codec narrower than a byte per sample still has a byte rate.
    AppendLE(out, byteRate.value_or(sampleRate * std::max<uint32_t>(align, 1)), 4);
    AppendLE(out, align, 2);
    AppendLE(out, bits, 2);
    if (subFormat) {
      AppendLE(out, 22, 2);          // extension size
      AppendLE(out, bits, 2);        // valid bits
      AppendLE(out, 0, 4);           // channel mask
      AppendLE(out, *subFormat, 2);  // GUID, then the fixed tail of the WAVE GUIDs
      const unsigned char tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      out.insert(out.end(), std::begin(tail), std::end(tail));
    }
    return out;
  }
};

class WavBuilder {
 public:
  WavBuilder& magic(std::string_view id) {
    magic_ = std::string(id);
    return *this;
  }
  WavBuilder& formType(std::string_view id) {
    formType_ = std::string(id);
    return *this;
  }
  WavBuilder& riffSize(uint32_t size) {
    riffSize_ = size;
    return *this;
  }

  // A chunk with `content`; its size field says `declaredSize` if given, else the content's
  // length. A pad byte follows odd content unless `pad` is false.
  WavBuilder& chunk(std::string_view id, Bytes content, std::optional<uint32_t> declaredSize = {},
                    bool pad = true) {
    chunks_.push_back({std::string(id), std::move(content), declaredSize, pad});
    return *this;
  }
  WavBuilder& fmt(const Fmt& f, std::optional<uint32_t> declaredSize = {}) {
    return chunk("fmt ", f.content(), declaredSize);
  }
  WavBuilder& data(Bytes samples, std::optional<uint32_t> declaredSize = {}) {
    return chunk("data", std::move(samples), declaredSize);
  }

  // The whole file; the RIFF size is the file's length less 8 unless set.
  Bytes bytes() const {
    Bytes body;
    AppendText(body, formType_);
    for (const auto& c : chunks_) {
      AppendText(body, c.id);
      AppendLE(body, c.declaredSize.value_or(static_cast<uint32_t>(c.content.size())), 4);
      body.insert(body.end(), c.content.begin(), c.content.end());
      if (c.pad && c.content.size() % 2 == 1) body.push_back(0);
    }
    Bytes out;
    AppendText(out, magic_);
    AppendLE(out, riffSize_.value_or(static_cast<uint32_t>(body.size())), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // The first `length` bytes of the file.
  Bytes cut(size_t length) const {
    Bytes all = bytes();
    all.resize(std::min(length, all.size()));
    return all;
  }

 private:
  struct Chunk {
    std::string id;
    Bytes content;
    std::optional<uint32_t> declaredSize;
    bool pad;
  };
  std::string magic_ = "RIFF";
  std::string formType_ = "WAVE";
  std::optional<uint32_t> riffSize_;
  std::vector<Chunk> chunks_;
};

// A valid mono or multi-channel file of `samples` at `rate` Hz and `bits` bits.
inline Bytes SimpleWav(const Bytes& samples, uint16_t bits = 16, uint16_t channels = 1,
                       uint32_t rate = 96000) {
  return WavBuilder().fmt(Fmt().Channels(channels).Rate(rate).Bits(bits)).data(samples).bytes();
}

// The content of an RF64 file's ds64 chunk: the 64-bit RIFF size, data size and sample count,
// and an empty table of other chunks' sizes.
inline Bytes Ds64(uint64_t riffSize, uint64_t dataSize, uint64_t sampleCount) {
  Bytes out;
  AppendLE(out, riffSize, 8);
  AppendLE(out, dataSize, 8);
  AppendLE(out, sampleCount, 8);
  AppendLE(out, 0, 4);
  return out;
}

// The start of an RF64 file as writers make it: "RF64", a RIFF size of 0xFFFFFFFF, "WAVE" and
// a ds64 chunk whose data size is `dataSize`; the data chunk's size is then 0xFFFFFFFF.
inline WavBuilder Rf64(uint64_t dataSize) {
  WavBuilder b;
  b.magic("RF64").riffSize(0xFFFFFFFF).chunk("ds64", Ds64(0, dataSize, 0));
  return b;
}

inline std::span<const std::byte> AsBytes(const Bytes& bytes) {
  return std::as_bytes(std::span(bytes));
}

// What the reader makes of `bytes` as the file `path`.
inline Expected<wav::WAVData> ParseBytes(const Bytes& bytes, std::string_view path) {
  wav::MemorySource source(AsBytes(bytes));
  return wav::ParseWAV(source, path);
}

}  // namespace kestrune::test

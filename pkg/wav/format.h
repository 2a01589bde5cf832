// The RIFF WAVE layout that the reader and the writer share: chunk ids, record sizes, format
// tags, little-endian loads and stores, and the 44-byte header the writer produces.
// RIFF numbers are little-endian whatever the host is, so they are built from bytes by shifts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune::wav {

using ChunkId = std::array<std::byte, 4>;

constexpr ChunkId MakeChunkId(const char (&text)[5]) {
  return {static_cast<std::byte>(text[0]), static_cast<std::byte>(text[1]),
          static_cast<std::byte>(text[2]), static_cast<std::byte>(text[3])};
}

inline constexpr ChunkId riffId = MakeChunkId("RIFF");
// The broadcast form for files past 4 GiB: the RIFF layout, its 64-bit sizes in a "ds64"
// chunk, 0xFFFFFFFF in the 32-bit size fields they replace.
inline constexpr ChunkId rf64Id = MakeChunkId("RF64");
inline constexpr ChunkId ds64Id = MakeChunkId("ds64");
inline constexpr ChunkId waveId = MakeChunkId("WAVE");
inline constexpr ChunkId fmtId = MakeChunkId("fmt ");
inline constexpr ChunkId dataId = MakeChunkId("data");

inline constexpr size_t riffHeaderSize = 12;    // "RIFF", RIFF size, form type
inline constexpr size_t chunkHeaderSize = 8;    // id, content size
inline constexpr size_t formatRecordSize = 16;  // the basic fmt record
// An extensible fmt record carries its sub-format GUID at content offsets 24..39.
inline constexpr size_t extensibleFormatSize = 40;
inline constexpr size_t subFormatOffset = 24;
// The ds64 record starts with the 64-bit RIFF size and data size.
inline constexpr size_t ds64RecordSize = 16;
inline constexpr size_t ds64DataSizeOffset = 8;
inline constexpr size_t writtenHeaderSize = 44;  // what the writer puts before the samples

inline constexpr uint16_t formatTagPCM = 1;
inline constexpr uint16_t formatTagIEEEFloat = 3;
inline constexpr uint16_t formatTagExtensible = 0xFFFE;

// Every size field is 32 bits wide: no RIFF or data size can exceed this. In an RF64 file
// this value in a size field means "see ds64", which the reader takes as "up to the end".
inline constexpr uint64_t maxChunkSize = 0xFFFFFFFF;

constexpr uint16_t LoadLE16(std::span<const std::byte, 2> b) {
  return static_cast<uint16_t>(std::to_integer<uint16_t>(b[0]) | std::to_integer<uint16_t>(b[1])
                                                                     << 8);
}

constexpr uint32_t LoadLE32(std::span<const std::byte, 4> b) {
  return std::to_integer<uint32_t>(b[0]) | std::to_integer<uint32_t>(b[1]) << 8 |
         std::to_integer<uint32_t>(b[2]) << 16 | std::to_integer<uint32_t>(b[3]) << 24;
}

constexpr uint64_t LoadLE64(std::span<const std::byte, 8> b) {
  return uint64_t{LoadLE32(b.subspan<0, 4>())} | uint64_t{LoadLE32(b.subspan<4, 4>())} << 32;
}

// The low out.size() bytes of `value`, least significant first. Signed codes are passed as
// their two's-complement bit pattern.
constexpr void StoreLE(uint64_t value, std::span<std::byte> out) {
  for (auto& byte : out) {
    byte = static_cast<std::byte>(value & 0xFFu);
    value >>= 8;
  }
}

// A chunk's content is followed by a pad byte when its size is odd. 64-bit: a declared size of
// 0xFFFFFFFF passes over 2^32 bytes.
constexpr uint64_t PaddedSize(uint32_t size) { return uint64_t{size} + (size & 1u); }

// The first 16 bytes of the fmt chunk's content.
struct FormatRecord {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t byteRate = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};

constexpr FormatRecord DecodeFormatRecord(std::span<const std::byte, formatRecordSize> r) {
  return {LoadLE16(r.subspan<0, 2>()), LoadLE16(r.subspan<2, 2>()),  LoadLE32(r.subspan<4, 4>()),
          LoadLE32(r.subspan<8, 4>()), LoadLE16(r.subspan<12, 2>()), LoadLE16(r.subspan<14, 2>())};
}

// One field of the written header. The header goes out in the same write as the samples; a
// write that fails inside a field with a wrapping has the system's message put in place of "%v".
struct HeaderField {
  std::string_view name;
  size_t offset;
  size_t size;
  std::string_view wrapFormat;  // empty: the system's message stands alone
};

inline constexpr std::array<HeaderField, 13> headerFields{{
    {"RIFF id", 0, 4, ""},
    {"RIFF size", 4, 4, ""},
    {"form type", 8, 4, ""},
    {"fmt id", 12, 4, ""},
    {"fmt size", 16, 4, ""},
    {"format tag", 20, 2, ""},
    {"channel count", 22, 2, "error encoding the number of channels - %v"},
    {"sample rate", 24, 4, "error encoding the sample rate - %v"},
    {"byte rate", 28, 4, "error encoding the avg bytes per sec - %v"},
    {"block align", 32, 2, ""},
    {"bits per sample", 34, 2, "error encoding bits per sample - %v"},
    {"data id", 36, 4, "error encoding sound header %v"},
    {"data size", 40, 4, "%v when writing wav data chunk size header"},
}};

// The field of the written header called `name`; a name not in the table does not compile
// where the result is needed as a constant.
constexpr const HeaderField& FieldNamed(std::string_view name) {
  for (const HeaderField& field : headerFields) {
    if (field.name == name) return field;
  }
  throw "no such header field";
}

// The two size fields, which an interrupted write in place sets again.
inline constexpr size_t riffSizeOffset = FieldNamed("RIFF size").offset;
inline constexpr size_t dataSizeOffset = FieldNamed("data size").offset;

// The RIFF size counts every byte after its own field: the rest of the header, the samples
// and the pad byte.
inline constexpr size_t headerBytesInRiffSize = writtenHeaderSize - riffSizeOffset - 4;

static_assert(FieldNamed("data size").offset + FieldNamed("data size").size == writtenHeaderSize);

}  // namespace kestrune::wav

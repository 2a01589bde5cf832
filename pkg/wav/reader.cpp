// Reads a RIFF WAVE file into a mono signal at the working rate, in one forward pass over its
// bytes, so that pipes read as well as files. Every size the file declares is a limit, never a
// promise: memory follows the bytes that are really there.
#include "pkg/wav/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/convolve/convolve.h"
#include "pkg/wav/format.h"

namespace kestrune::wav {
namespace {

// The data chunk is decoded this many samples at a time.
constexpr size_t samplesPerBlock = 4096;
// A data chunk met before the fmt chunk is kept raw, read in pieces of this many bytes.
constexpr uint64_t rawPieceSize = 65536;

enum class SampleKind { integerPCM, ieeeFloat };

// How the samples of the data chunk are to be decoded.
struct SampleFormat {
  SampleKind kind = SampleKind::integerPCM;
  size_t bytesPerSample = 0;
  uint16_t bitsPerSample = 0;
  int64_t channels = 0;
  int64_t sampleRate = 0;
};

std::string invalidMessage(std::string_view path) {
  return "file " + std::string(path) + " is not a valid WAV file";
}

bool isId(std::span<const std::byte, 4> bytes, const ChunkId& id) {
  return std::ranges::equal(bytes, id);
}

// The rules a file must meet once its fmt record is known; "RIFF" and the form type are
// checked as soon as the first 12 bytes are in.
bool followsValidityRules(uint32_t riffSize, const FormatRecord& record) {
  // Frames are split by the channel count.
  if (record.channels == 0) return false;
  if (record.bitsPerSample < 8) return false;
  if (riffSize == 0 || record.byteRate == 0) return false;
  // The duration the header claims, truncated to whole nanoseconds, must be positive; a tiny
  // RIFF size against a huge byte rate is refused. At most 2^32 s, so it fits 64 bits.
  const double seconds = static_cast<double>(riffSize) / static_cast<double>(record.byteRate);
  if (static_cast<int64_t>(seconds * 1e9) <= 0) return false;
  // A rate of 0 Hz cannot be converted to the working rate.
  if (record.sampleRate == 0) return false;
  return true;
}

// The sample format the fmt chunk names, or the "unsupported sample format" refusal.
// `subFormat` is the first two bytes of an extensible record's sub-format GUID, absent when
// the chunk is too short to carry one (such a chunk is taken as integer PCM).
Expected<SampleFormat> sampleFormatOf(const FormatRecord& record, std::optional<uint16_t> subFormat,
                                      std::string_view path) {
  const auto unsupported = [&](const std::string& name) {
    return Fail("file " + std::string(path) + " has an unsupported sample format: " + name);
  };
  uint16_t encoding = record.formatTag;
  if (encoding == formatTagExtensible) {
    if (!subFormat) {
      encoding = formatTagPCM;
    } else if (*subFormat == formatTagPCM || *subFormat == formatTagIEEEFloat) {
      encoding = *subFormat;
    } else {
      return unsupported("extensible format with sub-format " + std::to_string(*subFormat));
    }
  }
  const uint16_t bits = record.bitsPerSample;
  SampleFormat format;
  format.bitsPerSample = bits;
  format.bytesPerSample = bits / 8u;
  format.channels = record.channels;
  format.sampleRate = record.sampleRate;
  if (encoding == formatTagPCM) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
      return unsupported(std::to_string(bits) + "-bit integer PCM");
    }
    format.kind = SampleKind::integerPCM;
  } else if (encoding == formatTagIEEEFloat) {
    if (bits != 32 && bits != 64) return unsupported(std::to_string(bits) + "-bit IEEE float");
    format.kind = SampleKind::ieeeFloat;
  } else {
    return unsupported("format tag " + std::to_string(record.formatTag));
  }
  return format;
}

// The decoded samples: integer codes, scaled to doubles in one pass once the last block is
// in, or IEEE floats taken as they stand. `held` follows the count, for the out-of-memory
// message.
class SampleCollector {
 public:
  SampleCollector(const SampleFormat& format, int64_t& held) : format_(format), held_(held) {}

  // Decodes every whole sample of `bytes`; a trailing part of a sample is ignored.
  void Decode(std::span<const std::byte> bytes) {
    const size_t width = format_.bytesPerSample;
    const size_t count = bytes.size() / width;
    const auto at = [&](size_t i) { return bytes.subspan(i * width, width); };
    if (format_.kind == SampleKind::ieeeFloat) {
      const size_t start = grow(floats_, count);
      for (size_t i = 0; i < count; ++i) {
        floats_[start + i] =
            width == 4 ? static_cast<double>(std::bit_cast<float>(LoadLE32(at(i).first<4>())))
                       : std::bit_cast<double>(LoadLE64(at(i).first<8>()));
      }
      return;
    }
    const size_t start = grow(codes_, count);
    int32_t* out = codes_.data() + start;
    switch (format_.bitsPerSample) {
      case 8:  // offset binary: 128 is silence
        for (size_t i = 0; i < count; ++i) out[i] = std::to_integer<int32_t>(at(i)[0]) - 128;
        break;
      case 16:
        for (size_t i = 0; i < count; ++i) {
          out[i] = static_cast<int16_t>(LoadLE16(at(i).first<2>()));
        }
        break;
      case 24:
        for (size_t i = 0; i < count; ++i) out[i] = LoadS24(at(i).first<3>());
        break;
      default:  // 32
        for (size_t i = 0; i < count; ++i) {
          out[i] = static_cast<int32_t>(LoadLE32(at(i).first<4>()));
        }
        break;
    }
  }

  // The samples at full scale +-1.0.
  Signal Finish() && {
    if (format_.kind == SampleKind::ieeeFloat) return std::move(floats_);
    double norm = 2147483648.0;
    if (format_.bitsPerSample == 8) norm = 128.0;
    if (format_.bitsPerSample == 16) norm = 32768.0;
    if (format_.bitsPerSample == 24) norm = 8388608.0;
    Signal out(codes_.size());
    std::transform(codes_.begin(), codes_.end(), out.begin(),
                   [norm](int32_t code) { return static_cast<double>(code) / norm; });
    return out;
  }

 private:
  // Makes room for `count` more samples and returns where they start. The vector grows
  // geometrically with what has been decoded, never by a declared size.
  template <class T>
  size_t grow(std::vector<T>& samples, size_t count) {
    const size_t start = samples.size();
    held_ = static_cast<int64_t>(start);
    samples.resize(start + count);
    held_ = static_cast<int64_t>(samples.size());
    return start;
  }

  SampleFormat format_;
  int64_t& held_;
  std::vector<int32_t> codes_;
  Signal floats_;
};

// Decodes the content of a data chunk met after the fmt chunk, at most `size` bytes, in
// blocks of 4096 samples. The end of the file or a read error ends it silently.
void readSamples(ByteSource& source, uint32_t size, SampleCollector& samples,
                 size_t bytesPerSample) {
  const uint64_t blockBytes = samplesPerBlock * bytesPerSample;
  std::vector<std::byte> block(static_cast<size_t>(std::min<uint64_t>(blockBytes, size)));
  uint64_t remaining = size;
  while (remaining > 0) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(blockBytes, remaining));
    auto got = source.Read(std::span(block).first(want));
    if (!got) return;
    samples.Decode(std::span(block).first(*got));
    remaining -= *got;
    if (*got < want) return;
  }
}

// Appends the content of a data chunk met before the fmt chunk to `raw`, at most `size`
// bytes. True when all of them were there.
Expected<bool> readRaw(ByteSource& source, uint32_t size, std::vector<std::byte>& raw) {
  uint64_t remaining = size;
  while (remaining > 0) {
    const auto want = static_cast<size_t>(std::min(rawPieceSize, remaining));
    const size_t start = raw.size();
    raw.resize(start + want);
    auto got = source.Read(std::span(raw).subspan(start, want));
    if (!got) {
      raw.resize(start);
      return tl::unexpected(got.error());
    }
    raw.resize(start + *got);
    remaining -= *got;
    if (*got < want) return false;
  }
  return true;
}

bool allFinite(const Signal& signal) {
  return std::all_of(signal.begin(), signal.end(), [](double s) { return std::isfinite(s); });
}

Expected<WAVData> parse(ByteSource& source, std::string_view path, int64_t& held) {
  const auto invalid = [&] { return Fail(invalidMessage(path)); };

  std::array<std::byte, riffHeaderSize> header{};
  if (auto got = source.Read(header); !got || *got < header.size()) return invalid();
  const std::span<const std::byte, riffHeaderSize> riff(header);
  if (!isId(riff.subspan<0, 4>(), riffId)) return invalid();
  if (!isId(riff.subspan<8, 4>(), waveId)) return invalid();
  const uint32_t riffSize = LoadLE32(riff.subspan<4, 4>());

  std::optional<SampleFormat> format;
  std::optional<SampleCollector> samples;
  bool dataSeen = false;
  std::vector<std::byte> earlyData;  // a data chunk's content met before the fmt chunk

  // One walk over the chunks. It ends at the end of the file (fewer than 8 bytes for a chunk
  // header, or a skip that runs out), once both chunks are in, or at a read error: before the
  // fmt chunk that makes the file invalid, after it it only ends the walk.
  while (true) {
    std::array<std::byte, chunkHeaderSize> chunkHeader{};
    auto got = source.Read(chunkHeader);
    if (!got) {
      if (!format) return invalid();
      break;
    }
    if (*got < chunkHeader.size()) break;
    const std::span<const std::byte, chunkHeaderSize> chunk(chunkHeader);
    const uint32_t size = LoadLE32(chunk.subspan<4, 4>());
    uint64_t toSkip = PaddedSize(size);

    if (!format && isId(chunk.subspan<0, 4>(), fmtId)) {
      // A record of 15 bytes and its pad byte still make the 16 the format needs.
      if (toSkip < formatRecordSize) return invalid();
      std::array<std::byte, formatRecordSize> recordBytes{};
      if (auto r = source.Read(recordBytes); !r || *r < recordBytes.size()) return invalid();
      const FormatRecord record = DecodeFormatRecord(recordBytes);
      if (!followsValidityRules(riffSize, record)) return invalid();
      toSkip -= formatRecordSize;

      std::optional<uint16_t> subFormat;
      bool walkEnded = false;
      if (record.formatTag == formatTagExtensible && size >= extensibleFormatSize) {
        std::array<std::byte, extensibleFormatSize - formatRecordSize> extension{};
        auto e = source.Read(extension);
        if (e && *e == extension.size()) {
          subFormat = LoadLE16(std::span<const std::byte, extension.size()>(extension)
                                   .subspan<subFormatOffset - formatRecordSize, 2>());
          toSkip -= extension.size();
        } else {
          walkEnded = true;
        }
      }
      auto sampleFormat = sampleFormatOf(record, subFormat, path);
      if (!sampleFormat) return tl::unexpected(sampleFormat.error());
      format = *sampleFormat;
      samples.emplace(*format, held);
      if (dataSeen || walkEnded) break;
    } else if (!dataSeen && isId(chunk.subspan<0, 4>(), dataId)) {
      dataSeen = true;
      if (format) {
        readSamples(source, size, *samples, format->bytesPerSample);
        break;  // the first data chunk is the only one read
      }
      auto complete = readRaw(source, size, earlyData);
      if (!complete) return invalid();
      if (!*complete) break;  // the file ended inside the data, before any fmt chunk
      toSkip = size & 1u;
    }

    auto skipped = source.Skip(toSkip);
    if (!skipped) {
      if (!format) return invalid();
      break;
    }
    if (*skipped < toSkip) break;
  }
  if (!format) return invalid();

  if (!earlyData.empty()) {
    samples->Decode(earlyData);
    std::vector<std::byte>().swap(earlyData);
  }
  Signal signal = std::move(*samples).Finish();
  samples.reset();
  const bool isFloat = format->kind == SampleKind::ieeeFloat;
  const auto notFinite = [&] {
    return Fail("file " + std::string(path) + " holds a sample that is not a finite number");
  };
  if (isFloat && !allFinite(signal)) return notFinite();

  signal = toMono(std::move(signal), format->channels);
  if (format->sampleRate != workingRate) {
    signal = convolve::Resample(signal, format->sampleRate, workingRate);
  }
  // Mixing or interpolating float samples near the largest double can overflow.
  if (isFloat && !allFinite(signal)) return notFinite();

  WAVData result;
  result.SampleRate = workingRate;
  result.BitDepth = format->bitsPerSample;
  result.Channels = 1;
  result.PCMData = std::move(signal);
  return result;
}

}  // namespace

Signal toMono(Signal data, int64_t channels) {
  if (channels <= 1) return data;
  const auto width = static_cast<size_t>(channels);
  const size_t frames = data.size() / width;
  Signal mono(frames);
  for (size_t frame = 0; frame < frames; ++frame) {
    double sum = 0.0;
    for (size_t c = 0; c < width; ++c) sum += data[frame * width + c];
    mono[frame] = sum / static_cast<double>(channels);
  }
  return mono;
}

Expected<WAVData> ParseWAV(ByteSource& source, std::string_view path) {
  int64_t held = 0;
  try {
    return parse(source, path, held);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory to process " + std::to_string(held) + " samples");
  }
}

Expected<WAVData> ReadWAVFile(std::string_view filePath) {
  try {
    auto source = FileSource::Open(filePath);
    if (!source) return Wrap("failed to open file " + std::string(filePath), source.error());
    return ParseWAV(*source, filePath);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory to process 0 samples");
  }
}

}  // namespace kestrune::wav

// Reads a RIFF WAVE file into a mono signal at the working rate, in one forward pass over its
// bytes, so that pipes read as well as files. Every size the file declares is a limit, never a
// promise: memory follows the bytes that are really there.
#include "pkg/wav/reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/convolve.h"
#include "pkg/base/memory.h"
#include "pkg/base/parallel.h"
#include "pkg/base/text.h"
#include "pkg/wav/format.h"

namespace kestrune::wav {
namespace {

// The data chunk is decoded this many samples at a time.
constexpr size_t samplesPerBlock = 4096;
// A data chunk met before the fmt chunk is kept raw, read in pieces of this many bytes.
constexpr uint64_t rawPieceSize = 65536;
// The lowest sample rate read. The conversion to the working rate multiplies the sample count
// by the ratio of the rates, so a few bytes claiming a rate of 1 Hz would ask for gigabytes.
constexpr uint32_t lowestSampleRate = 1000;
// The bytes read at a time when a file is decoded into place: each read is decoded in slices
// on the worker threads while no other read is pending.
constexpr size_t directReadBytes = size_t{4} << 20;

// The most samples of an input read whole that this machine's memory could hold in a run: each
// costs a double in its signal and what the deconvolution holds for its transform point.
int64_t samplesARunHolds() noexcept {
  return SamplesThisMachineHolds(sizeof(double) + convolve::deconvolutionBytesPerPoint);
}

// What a size that runs to the end of the file is taken as.
constexpr uint64_t toTheEnd = std::numeric_limits<uint64_t>::max();

enum class SampleKind { integerPCM, ieeeFloat };

// The value the largest code of a format decodes to (the smallest decodes to -1.0); a float at
// or beyond +-1.0 is as far as a file converted to integers can go.
template <SampleKind kind, size_t width>
constexpr double largestValue() {
  if constexpr (kind == SampleKind::ieeeFloat) return 1.0;
  return 1.0 - 1.0 / static_cast<double>(uint64_t{1} << (8 * width - 1));
}

// Decodes `count` samples of `width` bytes from `in` to doubles at full scale +-1.0: integer
// codes divided by their full-scale value, IEEE floats taken as they stand. One tight loop per
// width, with no per-sample dispatch, so that the compiler can vectorise it. Returns how many
// samples lie at the format's largest or smallest value or beyond (where a recording clips).
template <SampleKind kind, size_t width>
size_t decodeRun(const unsigned char* in, size_t count, double* out) {
  const auto byte = [in](size_t i, unsigned shift) { return uint32_t{in[i]} << shift; };
  constexpr double largest = largestValue<kind, width>();
  size_t atLimit = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * width;
    if constexpr (kind == SampleKind::ieeeFloat && width == 4) {
      const uint32_t bits = byte(at, 0) | byte(at + 1, 8) | byte(at + 2, 16) | byte(at + 3, 24);
      out[i] = static_cast<double>(std::bit_cast<float>(bits));
    } else if constexpr (kind == SampleKind::ieeeFloat) {
      static_assert(width == 8);
      const uint64_t low = byte(at, 0) | byte(at + 1, 8) | byte(at + 2, 16) | byte(at + 3, 24);
      const uint64_t high = byte(at + 4, 0) | byte(at + 5, 8) | byte(at + 6, 16) | byte(at + 7, 24);
      out[i] = std::bit_cast<double>(low | high << 32);
    } else if constexpr (width == 1) {
      // Offset binary: 128 is silence.
      out[i] = static_cast<double>(static_cast<int32_t>(in[at]) - 128) / 128.0;
    } else if constexpr (width == 2) {
      const auto code = static_cast<int16_t>(static_cast<uint16_t>(byte(at, 0) | byte(at + 1, 8)));
      out[i] = static_cast<double>(code) / 32768.0;
    } else if constexpr (width == 3) {
      // The sign is taken from bit 23.
      const uint32_t u = byte(at, 0) | byte(at + 1, 8) | byte(at + 2, 16);
      const int32_t code = static_cast<int32_t>(u ^ 0x800000u) - 0x800000;
      out[i] = static_cast<double>(code) / 8388608.0;
    } else {
      static_assert(width == 4);
      const auto code =
          static_cast<int32_t>(byte(at, 0) | byte(at + 1, 8) | byte(at + 2, 16) | byte(at + 3, 24));
      out[i] = static_cast<double>(code) / 2147483648.0;
    }
    atLimit += static_cast<size_t>(out[i] >= largest) + static_cast<size_t>(out[i] <= -1.0);
  }
  return atLimit;
}

// One sample format the reader decodes: the encoding (format tag 1 or 3, or the same values as
// an extensible record's sub-format) and bits per sample it is named by, the bytes each sample
// takes, and its decoder.
struct Decoding {
  uint16_t encoding;
  uint16_t bitsPerSample;
  size_t bytesPerSample;
  SampleKind kind;
  size_t (*decode)(const unsigned char* in, size_t count, double* out);
};

// The row of samples of `kind`, `width` bytes each, named by `encoding` and `bits`.
template <SampleKind kind, size_t width>
constexpr Decoding decodingOf(uint16_t encoding, uint16_t bits) {
  return {encoding, bits, width, kind, &decodeRun<kind, width>};
}

// Every format that is read; any other is refused as unsupported.
constexpr std::array<Decoding, 6> decodings{{
    decodingOf<SampleKind::integerPCM, 1>(formatTagPCM, 8),
    decodingOf<SampleKind::integerPCM, 2>(formatTagPCM, 16),
    decodingOf<SampleKind::integerPCM, 3>(formatTagPCM, 24),
    decodingOf<SampleKind::integerPCM, 4>(formatTagPCM, 32),
    decodingOf<SampleKind::ieeeFloat, 4>(formatTagIEEEFloat, 32),
    decodingOf<SampleKind::ieeeFloat, 8>(formatTagIEEEFloat, 64),
}};

// The widest sample of any format read: a data chunk met before the fmt chunk holds at least
// its bytes over this many samples, whatever the format turns out to be.
constexpr size_t widestSampleBytes =
    std::ranges::max_element(decodings, {}, &Decoding::bytesPerSample)->bytesPerSample;

// The largest float sample magnitude taken, 2^960. A run's transforms add up at most 2^63
// samples, so sums of samples up to it stay within 2^1023, inside the doubles; a larger one
// (1.7e308, say) would overflow them to infinity and leave nothing of the IR.
constexpr double largestFloatMagnitude = 0x1p960;

// How the samples of the data chunk are to be decoded.
struct SampleFormat {
  const Decoding* decoding = nullptr;
  size_t bytesPerSample = 0;
  int64_t channels = 0;
  int64_t sampleRate = 0;
  bool isFloat() const { return decoding->kind == SampleKind::ieeeFloat; }
};

std::string invalidMessage(std::string_view path) {
  return "file " + std::string(path) + " is not a valid WAV file";
}

tl::unexpected<Error> notFiniteFailure(std::string_view path) {
  return Fail("file " + std::string(path) + " holds a sample that is not a finite number");
}

// Only the end of the file ends the walk; a read that fails ends the reading.
tl::unexpected<Error> readFailure(std::string_view path, const Error& cause) {
  return Wrap("failed to read file " + std::string(path), cause);
}

// The cause for a regular file that held fewer bytes when read than when it was measured.
std::string shrankCause(std::string_view path) {
  return "read " + std::string(path) + ": file shrank while being read";
}

// The result of reading a file in `format`, mono at the working rate, before its samples are
// put in.
WAVData withoutSamples(const SampleFormat& format) {
  WAVData data;
  data.SampleRate = workingRate;
  data.BitDepth = format.decoding->bitsPerSample;
  data.Channels = 1;
  return data;
}

// Whether every sample is a number no larger than largestFloatMagnitude: NaN fails the
// comparison, infinity the bound.
bool allFinite(std::span<const double> samples) {
  return std::all_of(samples.begin(), samples.end(),
                     [](double s) { return std::fabs(s) <= largestFloatMagnitude; });
}

// Mixes interleaved samples into mono frames: each frame's sum is formed in channel order from
// 0.0 and divided by the channel count once its last channel is in. A frame may straddle two
// calls; an incomplete last frame is never written.
class FrameMixer {
 public:
  explicit FrameMixer(size_t channels)
      : channels_(channels), divisor_(static_cast<double>(channels)) {}

  // How many frames `samples` more samples complete.
  size_t Completes(size_t samples) const { return (pending_ + samples) / channels_; }

  // Writes the frames that `samples` completes to `out`, which has room for
  // Completes(samples.size()) of them, and returns how many there are.
  size_t Mix(std::span<const double> samples, double* out) {
    size_t at = 0;
    size_t i = 0;
    if (pending_ > 0) {
      while (i < samples.size() && pending_ < channels_) {
        partialSum_ += samples[i++];
        ++pending_;
      }
      if (pending_ < channels_) return 0;
      out[at++] = partialSum_ / divisor_;
      partialSum_ = 0.0;
      pending_ = 0;
    }
    for (; samples.size() - i >= channels_; i += channels_) {
      double sum = 0.0;
      for (size_t c = 0; c < channels_; ++c) sum += samples[i + c];
      out[at++] = sum / divisor_;
    }
    for (; i < samples.size(); ++i) {
      partialSum_ += samples[i];
      ++pending_;
    }
    return at;
  }

 private:
  size_t channels_;
  double divisor_;
  double partialSum_ = 0.0;  // the frame that the last call left incomplete
  size_t pending_ = 0;       // how many of its channels are in
};

bool isId(std::span<const std::byte, 4> bytes, const ChunkId& id) {
  return std::ranges::equal(bytes, id);
}

// The rules of the header fields that every file must meet, whatever its format; "RIFF" and
// the form type are checked as soon as the first 12 bytes are in.
bool followsValidityRules(uint32_t riffSize, const FormatRecord& record) {
  // Frames are split by the channel count.
  if (record.channels == 0) return false;
  if (riffSize == 0 || record.byteRate == 0) return false;
  // The duration the header claims, truncated to whole nanoseconds, must be positive; a tiny
  // RIFF size against a huge byte rate is refused. At most 2^32 s, so it fits 64 bits.
  const double seconds = static_cast<double>(riffSize) / static_cast<double>(record.byteRate);
  if (static_cast<int64_t>(seconds * 1e9) <= 0) return false;
  // A rate of 0 Hz cannot be converted to the working rate.
  if (record.sampleRate == 0) return false;
  return true;
}

// The sample format the fmt record names, or why the file is refused, judged in this order:
// the rules every header must meet, the encoding (a codec is named as such, whatever its
// width), the width of PCM or float (fewer than 8 bits is no valid file), whether the width is
// one that is decoded, and the sample rate. `subFormat` is the first two bytes of an extensible
// record's sub-format GUID, absent when the chunk is too short to carry one (such a chunk is
// taken as integer PCM).
Expected<SampleFormat> sampleFormatOf(uint32_t riffSize, const FormatRecord& record,
                                      std::optional<uint16_t> subFormat, std::string_view path) {
  const std::string file = "file " + std::string(path);
  if (!followsValidityRules(riffSize, record)) return Fail(invalidMessage(path));
  const uint16_t bits = record.bitsPerSample;
  const auto unsupported = [&](const std::string& name) {
    return Fail(file + " has an unsupported sample format: " + name);
  };
  const std::string bitsText = std::to_string(bits) + " bits per sample";

  uint16_t encoding = record.formatTag;
  if (encoding == formatTagExtensible) {
    encoding = subFormat.value_or(formatTagPCM);
    if (encoding != formatTagPCM && encoding != formatTagIEEEFloat) {
      return unsupported("extensible format with sub-format " + std::to_string(encoding) + ", " +
                         bitsText);
    }
  } else if (encoding != formatTagPCM && encoding != formatTagIEEEFloat) {
    return unsupported("format tag " + std::to_string(encoding) + ", " + bitsText);
  }
  if (bits < 8) return Fail(invalidMessage(path));

  const auto decoding = std::ranges::find_if(decodings, [&](const Decoding& d) {
    return d.encoding == encoding && d.bitsPerSample == bits;
  });
  if (decoding == decodings.end()) {
    return unsupported(std::to_string(bits) +
                       (encoding == formatTagPCM ? "-bit integer PCM" : "-bit IEEE float"));
  }
  if (record.sampleRate < lowestSampleRate) {
    return Fail(file + " has an unsupported sample rate: " + std::to_string(record.sampleRate) +
                " Hz");
  }
  SampleFormat format;
  format.decoding = &*decoding;
  format.bytesPerSample = decoding->bytesPerSample;
  format.channels = record.channels;
  format.sampleRate = record.sampleRate;
  return format;
}

// Decodes `count` samples of `in` and mixes them into mono frames at `out`, which has room for
// mixer.Completes(count) of them: one channel straight into `out`, several a block at a time
// through `scratch`, so that the interleaved samples never take more than a block of room.
// (at least samplesPerBlock long for several channels). Returns the frames written; clears
// `finite` when a float sample, decoded or mixed, is not a finite number, and adds the samples
// at the format's limits to `atLimit`. The one kernel of both ways of reading, so both give the
// same values.
size_t decodeAndMix(const SampleFormat& format, const unsigned char* in, size_t count,
                    FrameMixer& mixer, std::span<double> scratch, double* out, bool& finite,
                    int64_t& atLimit) {
  if (format.channels == 1) {
    atLimit += static_cast<int64_t>(format.decoding->decode(in, count, out));
    if (format.isFloat() && finite) finite = allFinite(std::span<const double>(out, count));
    return count;
  }
  size_t written = 0;
  const size_t width = format.bytesPerSample;
  for (size_t done = 0; done < count; done += samplesPerBlock) {
    const size_t n = std::min(samplesPerBlock, count - done);
    atLimit += static_cast<int64_t>(format.decoding->decode(in + done * width, n, scratch.data()));
    const std::span<const double> block = scratch.first(n);
    const size_t mixed = mixer.Mix(block, out + written);
    if (format.isFloat() && finite) {
      finite = allFinite(block) && allFinite(std::span<const double>(out + written, mixed));
    }
    written += mixed;
  }
  return written;
}

// The decoded signal, mono from the start, so that no second copy of the whole signal is ever
// held. `decodedCount` follows the samples decoded (before mixing), for the out-of-memory
// message.
class SampleCollector {
 public:
  SampleCollector(const SampleFormat& format, int64_t& decodedCount)
      : format_(format),
        decodedCount_(decodedCount),
        mixer_(static_cast<size_t>(format.channels)),
        scratch_(format.channels == 1 ? 0 : samplesPerBlock) {}

  // Sets aside room for the samples that `bytes` more bytes of data hold. Callers pass a count
  // of bytes that really exist (in a regular file or in memory), never a declared size alone.
  void Reserve(uint64_t bytes) {
    const uint64_t frames =
        bytes / format_.bytesPerSample / static_cast<uint64_t>(format_.channels);
    const uint64_t wanted = uint64_t{mono_.size()} + frames;
    if (wanted > mono_.capacity()) {
      // A shortage here is one of room for every sample the file holds: those are the
      // samples the message names, not the none decoded yet.
      decodedCount_ = static_cast<int64_t>(decoded_ + bytes / format_.bytesPerSample);
      mono_.reserve(static_cast<size_t>(wanted));
      decodedCount_ = static_cast<int64_t>(decoded_);
    }
  }

  // Decodes every whole sample of `bytes`; a trailing part of a sample is ignored. Past what
  // was reserved the signal grows geometrically with what has been decoded, never by a
  // declared size.
  void Decode(std::span<const std::byte> bytes) {
    const size_t count = bytes.size() / format_.bytesPerSample;
    const size_t start = mono_.size();
    decodedCount_ = static_cast<int64_t>(decoded_);
    const size_t frames = mixer_.Completes(count);
    // An input without end (a pipe from an endless source) stops where no machine of this
    // memory could go on with it, as an allocation that failed would.
    if (start + frames > static_cast<uint64_t>(samplesARunHolds())) throw std::bad_alloc();
    mono_.resize(start + frames);
    decodeAndMix(format_, reinterpret_cast<const unsigned char*>(bytes.data()), count, mixer_,
                 scratch_, mono_.data() + start, finite_, atLimit_);
    decoded_ += count;
    decodedCount_ = static_cast<int64_t>(decoded_);
  }

  // False when some decoded sample, mixed or not, is not a finite number.
  bool allFinite() const { return finite_; }
  // The samples decoded (all channels) at the format's largest or smallest value or beyond.
  int64_t SamplesAtLimit() const { return atLimit_; }

  Signal Finish() && { return std::move(mono_); }

 private:
  SampleFormat format_;
  int64_t& decodedCount_;
  size_t decoded_ = 0;  // samples decoded, all channels
  Signal mono_;         // the mixed frames so far
  FrameMixer mixer_;
  Signal scratch_;  // one block of decoded samples, with several channels
  bool finite_ = true;
  int64_t atLimit_ = 0;
};

// Decodes the content of a data chunk met after the fmt chunk, at most `limit` bytes, in
// blocks of 4096 samples, up to the end of the file if that comes first. A read error is
// returned as it is.
Expected<> readSamples(ByteSource& source, std::string_view path, uint64_t limit,
                       SampleCollector& samples, size_t bytesPerSample) {
  // Room for the whole signal at once, where the source can tell how many bytes really follow.
  const auto left = source.RemainingBytes();
  if (left) samples.Reserve(std::min(limit, *left));
  const uint64_t blockBytes = samplesPerBlock * bytesPerSample;
  std::vector<std::byte> block(static_cast<size_t>(std::min(blockBytes, limit)));
  uint64_t remaining = limit;
  while (remaining > 0) {
    const auto want = static_cast<size_t>(std::min(blockBytes, remaining));
    auto got = source.Read(std::span(block).first(want));
    if (!got) return tl::unexpected(got.error());
    samples.Decode(std::span(block).first(*got));
    remaining -= *got;
    if (*got < want) break;
  }
  // A regular file that ends before the bytes it held when they were counted was cut short
  // by someone else while it was read.
  if (left && limit - remaining < std::min(limit, *left)) return Fail(shrankCause(path));
  return {};
}

// Appends the content of a data chunk met before the fmt chunk to `raw`, at most `limit`
// bytes. True when all of them were there. Its samples are counted in `samplesInHand` at the
// fewest the bytes could hold (the widest format), never 0 while a piece is taken; where even
// those are more than the machine holds (an endless pipe), the reading stops as an allocation
// that failed would, as it does once the format is known.
Expected<bool> readRaw(ByteSource& source, uint64_t limit, std::vector<std::byte>& raw,
                       int64_t& samplesInHand) {
  uint64_t remaining = limit;
  while (remaining > 0) {
    const auto want = static_cast<size_t>(std::min(rawPieceSize, remaining));
    const size_t start = raw.size();
    // The bytes in memory are far below 2^64, so neither the sum wraps nor the count passes
    // 2^61.
    const uint64_t fewest = (uint64_t{start} + want + widestSampleBytes - 1) / widestSampleBytes;
    samplesInHand = static_cast<int64_t>(fewest);
    if (fewest > static_cast<uint64_t>(samplesARunHolds())) throw std::bad_alloc();
    raw.resize(start + want);
    auto got = source.Read(std::span(raw).subspan(start, want));
    if (!got) return tl::unexpected(got.error());
    raw.resize(start + *got);
    remaining -= *got;
    if (*got < want) return false;
  }
  return true;
}

// Where a regular file's samples lie, for decoding them straight into place: the format, and
// the bytes of the data chunk that are there, starting at the source's position.
struct SamplesInFile {
  SampleFormat format;
  uint64_t bytes = 0;
};

// Whether the walk may leave a data chunk in a regular file at the working rate unread.
enum class Reading { whole, leavingSamplesInFile };

// What a walk over a file yields: the file, and where its samples are when they were left in
// it (the file's PCMData is then empty).
struct Parsed {
  WAVData data;
  std::optional<SamplesInFile> inFile;
  int64_t samplesAtLimit = 0;  // of the samples decoded
};

// What a chunk's reader tells the walk: to skip `skip` more bytes to the next chunk, or to end
// (the file has ended, or what the walk is for is done).
struct Step {
  bool end = false;
  uint64_t skip = 0;
};
constexpr Step endOfWalk{true, 0};

// One walk over the chunks of a file, in one forward pass. It ends at the end of the file
// (fewer than 8 bytes for a chunk header, or a skip that runs out) or once both the fmt chunk
// and the first data chunk are in. Each chunk kind has its reader; any other chunk is skipped.
class ChunkWalk {
 public:
  ChunkWalk(ByteSource& source, std::string_view path, int64_t& decodedCount, Reading reading)
      : source_(source), path_(path), decodedCount_(decodedCount), reading_(reading) {}

  Expected<Parsed> Run() {
    if (auto ok = readRiffHeader(); !ok) return tl::unexpected(ok.error());
    while (true) {
      std::array<std::byte, chunkHeaderSize> header{};
      auto got = source_.Read(header);
      if (!got) return readFailure(path_, got.error());
      if (*got < header.size()) break;
      auto step = readChunk(header);
      if (!step) return tl::unexpected(step.error());
      if (step->end) break;
      auto skipped = source_.Skip(step->skip);
      if (!skipped) return readFailure(path_, skipped.error());
      if (*skipped < step->skip) break;
    }
    if (!format_) return invalid();
    if (inFile_) return Parsed{withoutSamples(*format_), inFile_};
    auto data = finish();
    if (!data) return tl::unexpected(data.error());
    return Parsed{std::move(*data), std::nullopt, samplesAtLimit_};
  }

 private:
  tl::unexpected<Error> invalid() const { return Fail(invalidMessage(path_)); }

  // "RIFF" or "RF64", its size, "WAVE".
  Expected<> readRiffHeader() {
    std::array<std::byte, riffHeaderSize> header{};
    if (auto got = source_.Read(header); !got) {
      return readFailure(path_, got.error());
    } else if (*got < header.size()) {
      return invalid();
    }
    const std::span<const std::byte, riffHeaderSize> riff(header);
    rf64_ = isId(riff.subspan<0, 4>(), rf64Id);
    if (!rf64_ && !isId(riff.subspan<0, 4>(), riffId)) return invalid();
    if (!isId(riff.subspan<8, 4>(), waveId)) return invalid();
    riffSize_ = LoadLE32(riff.subspan<4, 4>());
    return {};
  }

  // In an RF64 file a size field of 0xFFFFFFFF stands for a 64-bit size in the ds64 chunk.
  // The data chunk's is taken from there where ds64 gives one, every other as running to the
  // end of the file; each only bounds what is read.
  uint64_t contentLimit(uint32_t size, bool isData) const {
    if (!rf64_ || size != maxChunkSize) return size;
    return isData && ds64DataSize_ ? *ds64DataSize_ : toTheEnd;
  }

  Expected<Step> readChunk(std::span<const std::byte, chunkHeaderSize> chunk) {
    const uint32_t size = LoadLE32(chunk.subspan<4, 4>());
    const uint64_t limit = contentLimit(size, false);
    const uint64_t toSkip = limit == toTheEnd ? toTheEnd : PaddedSize(size);
    const auto id = chunk.subspan<0, 4>();
    if (!format_ && isId(id, fmtId)) return readFmt(limit, toSkip);
    if (rf64_ && !ds64Seen_ && !dataSeen_ && isId(id, ds64Id)) return readDs64(limit, toSkip);
    if (!dataSeen_ && isId(id, dataId)) return readData(contentLimit(size, true));
    return Step{false, toSkip};
  }

  // The fmt chunk: the basic record, and an extensible record's sub-format where the chunk
  // is long enough to hold one.
  Expected<Step> readFmt(uint64_t limit, uint64_t toSkip) {
    // A record of 15 bytes and its pad byte still make the 16 the format needs.
    if (toSkip < formatRecordSize) return invalid();
    std::array<std::byte, formatRecordSize> recordBytes{};
    if (auto r = source_.Read(recordBytes); !r) {
      return readFailure(path_, r.error());
    } else if (*r < recordBytes.size()) {
      return invalid();
    }
    const FormatRecord record = DecodeFormatRecord(recordBytes);
    toSkip -= formatRecordSize;

    std::optional<uint16_t> subFormat;
    bool fileEnded = false;
    if (record.formatTag == formatTagExtensible && limit >= extensibleFormatSize) {
      std::array<std::byte, extensibleFormatSize - formatRecordSize> extension{};
      auto e = source_.Read(extension);
      if (!e) return readFailure(path_, e.error());
      if (*e == extension.size()) {
        subFormat = LoadLE16(std::span<const std::byte, extension.size()>(extension)
                                 .subspan<subFormatOffset - formatRecordSize, 2>());
        toSkip -= extension.size();
      } else {
        fileEnded = true;
      }
    }
    auto sampleFormat = sampleFormatOf(riffSize_, record, subFormat, path_);
    if (!sampleFormat) return tl::unexpected(sampleFormat.error());
    format_ = *sampleFormat;
    samples_.emplace(*format_, decodedCount_);
    if (dataSeen_ || fileEnded) return endOfWalk;
    return Step{false, toSkip};
  }

  // The ds64 chunk of an RF64 file: the 64-bit size of the data chunk.
  Expected<Step> readDs64(uint64_t limit, uint64_t toSkip) {
    ds64Seen_ = true;
    if (limit < ds64RecordSize) return Step{false, toSkip};
    std::array<std::byte, ds64RecordSize> sizes{};
    auto r = source_.Read(sizes);
    if (!r) return readFailure(path_, r.error());
    if (*r < sizes.size()) return endOfWalk;
    // A writer that could not go back to the header leaves 0 here; the data then runs to the
    // end of the file.
    const uint64_t dataSize = LoadLE64(
        std::span<const std::byte, ds64RecordSize>(sizes).subspan<ds64DataSizeOffset, 8>());
    if (dataSize != 0) ds64DataSize_ = dataSize;
    return Step{false, toSkip == toTheEnd ? toTheEnd : toSkip - ds64RecordSize};
  }

  // The first data chunk: left in a regular file at the working rate when the walk may leave
  // it, decoded when the format is known, kept raw for the fmt chunk otherwise.
  Expected<Step> readData(uint64_t dataLimit) {
    dataSeen_ = true;
    if (format_ && reading_ == Reading::leavingSamplesInFile &&
        format_->sampleRate == workingRate) {
      if (const auto left = source_.RemainingBytes()) {
        inFile_ = SamplesInFile{*format_, std::min(dataLimit, *left)};
        return endOfWalk;
      }
    }
    if (format_) {
      if (auto r = readSamples(source_, path_, dataLimit, *samples_, format_->bytesPerSample); !r) {
        return readFailure(path_, r.error());
      }
      return endOfWalk;  // the first data chunk is the only one read
    }
    auto complete = readRaw(source_, dataLimit, earlyData_, decodedCount_);
    if (!complete) return readFailure(path_, complete.error());
    if (!*complete) return endOfWalk;  // the file ended inside the data, before any fmt chunk
    return Step{false, dataLimit & 1u};
  }

  // The samples decoded (a data chunk met before the fmt chunk only now), checked and brought
  // to the working rate.
  Expected<WAVData> finish() {
    if (!earlyData_.empty()) {
      samples_->Reserve(earlyData_.size());
      samples_->Decode(earlyData_);
      std::vector<std::byte>().swap(earlyData_);
    }
    if (!samples_->allFinite()) return notFiniteFailure(path_);
    // Already mixed to mono while decoding.
    samplesAtLimit_ = samples_->SamplesAtLimit();
    Signal signal = std::move(*samples_).Finish();
    samples_.reset();
    if (format_->sampleRate != workingRate) {
      signal = convolve::Resample(signal, format_->sampleRate, workingRate);
      // Interpolating float samples near the largest double can overflow.
      if (format_->isFloat() && !allFinite(signal)) return notFiniteFailure(path_);
    }
    WAVData result = withoutSamples(*format_);
    result.PCMData = std::move(signal);
    return result;
  }

  ByteSource& source_;
  std::string_view path_;
  int64_t& decodedCount_;
  Reading reading_;
  bool rf64_ = false;
  uint32_t riffSize_ = 0;
  std::optional<uint64_t> ds64DataSize_;
  std::optional<SampleFormat> format_;
  std::optional<SampleCollector> samples_;
  int64_t samplesAtLimit_ = 0;  // of the samples decoded, once they are all in
  bool dataSeen_ = false;
  bool ds64Seen_ = false;
  std::vector<std::byte> earlyData_;  // a data chunk's content met before the fmt chunk
  std::optional<SamplesInFile> inFile_;
};

// The walk, with a shortage of memory reported with the samples decoded when it came.
Expected<Parsed> parse(ByteSource& source, std::string_view path, Reading reading) {
  int64_t decodedCount = 0;
  try {
    return ChunkWalk(source, path, decodedCount, reading).Run();
  } catch (const std::bad_alloc&) {
    return Fail(NotEnoughMemory(decodedCount));
  }
}

Expected<WAVData> parseWhole(ByteSource& source, std::string_view path) {
  auto parsed = parse(source, path, Reading::whole);
  if (!parsed) return tl::unexpected(parsed.error());
  return std::move(parsed->data);
}

// `use` of the file opened for reading. Errors: "failed to open file PATH: reason", those of
// `use`, and a shortage of memory outside the walk, reported with no samples decoded.
template <class T, class Use>
Expected<T> withFileSource(std::string_view filePath, Use&& use) {
  try {
    auto source = FileSource::Open(filePath);
    if (!source) return Wrap("failed to open file " + std::string(filePath), source.error());
    return use(*source);
  } catch (const std::bad_alloc&) {
    return Fail(NotEnoughMemory(0));
  }
}

}  // namespace

Expected<WAVData> ParseWAV(ByteSource& source, std::string_view path) {
  return parseWhole(source, path);
}

Expected<WAVData> ReadWAVFile(std::string_view filePath) {
  return withFileSource<WAVData>(filePath,
                                 [&](FileSource& source) { return parseWhole(source, filePath); });
}

struct OpenedWAV::State {
  std::string path;
  WAVData data;                         // the samples, unless they are still in the file
  std::optional<SamplesInFile> inFile;  // where they are, when they are
  std::optional<FileSource> source;     // positioned at them, when they are
  std::vector<std::byte> block;         // room for one read of them
  int64_t samples = 0;                  // what DecodeInto writes
  int64_t samplesAtLimit = 0;           // of those decoded so far
};

OpenedWAV::OpenedWAV(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpenedWAV::OpenedWAV(OpenedWAV&&) noexcept = default;
OpenedWAV& OpenedWAV::operator=(OpenedWAV&&) noexcept = default;
OpenedWAV::~OpenedWAV() = default;

int64_t OpenedWAV::Samples() const { return state_->samples; }

int64_t OpenedWAV::Channels() const { return state_->data.Channels; }

int64_t OpenedWAV::BitDepth() const { return state_->data.BitDepth; }

int64_t OpenedWAV::SamplesAtLimit() const { return state_->samplesAtLimit; }

bool SamplesLeftInFile(const OpenedWAV& file) { return file.state_->inFile.has_value(); }

Expected<WAVData> OpenedWAV::ReadWhole() && {
  if (state_->inFile) return ReadWAVFile(state_->path);
  return std::move(state_->data);
}

namespace {

// Decodes the samples left in the file, read from `source`, into `out` (exactly as many as
// the file holds), in reads of `block`'s size, each decoded in slices on the worker threads.
// Adds the samples at the format's limits to `atLimit`.
Expected<> decodeFromFile(const SampleFormat& format, ByteSource& source,
                          std::span<std::byte> block, std::string_view path, std::span<double> out,
                          int64_t& atLimit) {
  const size_t frameBytes = format.bytesPerSample * static_cast<size_t>(format.channels);
  const size_t framesPerRead = block.size() / frameBytes;
  const auto* in = reinterpret_cast<const unsigned char*>(block.data());
  std::atomic<bool> finite{true};
  std::atomic<int64_t> limits{0};
  size_t done = 0;
  while (done < out.size()) {
    const size_t frames = std::min(framesPerRead, out.size() - done);
    auto got = source.Read(block.first(frames * frameBytes));
    if (!got) return readFailure(path, got.error());
    const size_t whole = *got / frameBytes;
    double* to = out.data() + done;
    // The body of a parallel loop may not allocate: the scratch block is on the stack.
    parallelFor(static_cast<int64_t>(whole), threadsFor(static_cast<int64_t>(whole)),
                [&format, frameBytes, in, to, &finite, &limits](int64_t begin, int64_t end) {
                  const auto b = static_cast<size_t>(begin);
                  std::array<double, samplesPerBlock> scratch;
                  FrameMixer mixer(static_cast<size_t>(format.channels));
                  bool sliceFinite = true;
                  int64_t sliceLimits = 0;
                  decodeAndMix(
                      format, in + b * frameBytes,
                      (static_cast<size_t>(end) - b) * static_cast<size_t>(format.channels), mixer,
                      scratch, to + b, sliceFinite, sliceLimits);
                  if (!sliceFinite) finite.store(false, std::memory_order_relaxed);
                  limits.fetch_add(sliceLimits, std::memory_order_relaxed);
                });
    done += whole;
    // A file cut short since its header was read: what is missing is not silence.
    if (whole < frames) return readFailure(path, Error{shrankCause(path)});
  }
  atLimit += limits.load();
  if (!finite.load()) return notFiniteFailure(path);
  return {};
}

}  // namespace

Expected<> OpenedWAV::DecodeInto(std::span<double> out) {
  State& st = *state_;
  assert(static_cast<int64_t>(out.size()) == Samples());
  if (!st.inFile) {
    parallelCopy(st.data.PCMData, out);
    st.data.PCMData = Signal();
    return {};
  }
  auto decoded =
      decodeFromFile(st.inFile->format, *st.source, st.block, st.path, out, st.samplesAtLimit);
  st.source.reset();
  std::vector<std::byte>().swap(st.block);
  return decoded;
}

Expected<OpenedWAV> OpenWAVFile(std::string_view filePath) {
  return withFileSource<OpenedWAV>(filePath, [&](FileSource& source) -> Expected<OpenedWAV> {
    auto state = std::make_unique<OpenedWAV::State>();
    state->path = std::string(filePath);
    auto parsed = parse(source, filePath, Reading::leavingSamplesInFile);
    if (!parsed) return tl::unexpected(parsed.error());
    state->data = std::move(parsed->data);
    state->inFile = parsed->inFile;
    state->samplesAtLimit = parsed->samplesAtLimit;
    if (const auto& inFile = state->inFile) {
      const size_t frameBytes =
          inFile->format.bytesPerSample * static_cast<size_t>(inFile->format.channels);
      state->samples = static_cast<int64_t>(inFile->bytes / frameBytes);
      state->source.emplace(std::move(source));
      // Taken now, so that a shortage shows while the file is opened, as it would while the
      // file is read whole.
      state->block.resize(std::max<size_t>(1, directReadBytes / frameBytes) * frameBytes);
    } else {
      state->samples = static_cast<int64_t>(state->data.PCMData.size());
    }
    return OpenedWAV(std::move(state));
  });
}

}  // namespace kestrune::wav

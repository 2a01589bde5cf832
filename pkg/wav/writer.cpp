// Writes a mono signal as an integer-PCM RIFF WAVE file: the 44-byte header, every sample
// quantised and the pad byte, assembled in one buffer and handed to the output in one write.
// The header carries the real sizes from the start, so an output that cannot seek (a pipe)
// still gets a valid file. How the file reaches its path (a stream, a temporary file renamed
// over the target, a file written in place) is pkg/output's.
#include "pkg/wav/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kestrune/wav.h"
#include "pkg/base/parallel.h"
#include "pkg/base/text.h"
#include "pkg/output/replace.h"
#include "pkg/wav/format.h"

namespace kestrune::wav {
namespace {

// The 44-byte header of a mono integer-PCM file of `depth` with `dataSize` bytes of samples,
// each field where the header table puts it, into the front of `s`.
void encodeHeader(uint32_t sampleRate, const OutputDepth& depth, uint32_t dataSize,
                  uint32_t riffSize, std::span<std::byte, writtenHeaderSize> s) {
  const uint64_t bytesPerSample = depth.containerBytes;
  const auto put = [&](std::string_view name, uint64_t value) {
    const HeaderField& field = FieldNamed(name);
    StoreLE(value, s.subspan(field.offset, field.size));
  };
  const auto putId = [&](std::string_view name, const ChunkId& id) {
    const HeaderField& field = FieldNamed(name);
    std::copy(id.begin(), id.end(), s.subspan(field.offset, field.size).begin());
  };
  putId("RIFF id", riffId);
  put("RIFF size", riffSize);
  putId("form type", waveId);
  putId("fmt id", fmtId);
  put("fmt size", formatRecordSize);
  put("format tag", formatTagPCM);
  put("channel count", 1);  // mono
  put("sample rate", sampleRate);
  put("byte rate", uint64_t{sampleRate} * bytesPerSample);
  put("block align", bytesPerSample);
  put("bits per sample", static_cast<uint64_t>(depth.bits));
  putId("data id", dataId);
  put("data size", dataSize);
}

// "<wrapFormat with the cause in place of %v>", or the cause alone.
Error wrapField(std::string_view wrapFormat, const Error& cause) {
  if (wrapFormat.empty()) return cause;
  const size_t at = wrapFormat.find("%v");
  std::string message(wrapFormat.substr(0, at));
  message += cause.message;
  message += wrapFormat.substr(at + 2);
  return Error{std::move(message)};
}

// Quantises every sample, first multiplied by `scale` when `scaled` is set, to the code of the
// depth in row `row` of outputDepths, little-endian in its container bytes, into `out`: clipped
// to +-1.0, multiplied by the row's full scale F = 2^(bits - 1) and truncated toward zero; not a
// number gives 0, and +1.0, the only value that reaches F, gives F - 1 so that the code stays
// within the depth. A depth narrower than its container is shifted up to its top bits. The
// product with `scale` is rounded to a double before it is quantised, so the codes are those of
// a signal scaled first and written afterwards.
//
// The clipping is done on the sample's bit pattern, with integer selects instead of
// floating-point branches: a magnitude above that of infinity (not a number) becomes 0, and
// the magnitude is then held at that of 1.0 for a negative sample and of the largest double
// below 1.0 for a positive one. That double times F (a power of two, so the product is exact)
// truncates to F - 1, the code +1.0 and everything above it must give. The codes equal those
// of clipping the value and then the code.
template <size_t row, bool scaled>
void quantiseRun(const double* data, size_t count, double scale, unsigned char* out) {
  constexpr OutputDepth depth = outputDepths[row];
  constexpr size_t width = depth.containerBytes;
  constexpr double fullScale = depth.fullScale;
  // The codes are formed in 32 bits, and the clipping below needs F to be a power of two.
  static_assert(width >= 1 && width <= 4, "a container of 1 to 4 bytes");
  static_assert(depth.bits > 8 * static_cast<int64_t>(width) - 8 &&
                    depth.bits <= 8 * static_cast<int64_t>(width),
                "the depth fills the top byte of its container");
  static_assert(fullScale == static_cast<double>(uint64_t{1} << (depth.bits - 1)),
                "the full scale is 2^(bits - 1)");
  constexpr auto shift = static_cast<unsigned>(8 * static_cast<int64_t>(width) - depth.bits);
  constexpr uint64_t signBit = uint64_t{1} << 63;
  constexpr uint64_t oneBits = 0x3FF0000000000000u;       // 1.0
  constexpr uint64_t infinityBits = 0x7FF0000000000000u;  // the largest magnitude short of NaN
  for (size_t i = 0; i < count; ++i) {
    double sample = data[i];
    if constexpr (scaled) sample = scale * sample;
    const uint64_t bits = std::bit_cast<uint64_t>(sample);
    const uint64_t negative = bits >> 63;
    uint64_t magnitude = bits & ~signBit;
    magnitude = magnitude > infinityBits ? 0 : magnitude;
    const uint64_t limit = oneBits - 1 + negative;
    magnitude = magnitude > limit ? limit : magnitude;
    const double clipped = std::bit_cast<double>((bits & signBit) | magnitude);
    const auto code = static_cast<uint32_t>(static_cast<int32_t>(clipped * fullScale)) << shift;
    for (size_t b = 0; b < width; ++b) {
      out[i * width + b] = static_cast<unsigned char>(code >> (8 * b));
    }
  }
}

// quantiseRun of row `row`, chosen among the kernels of every row of outputDepths.
template <bool scaled, size_t... rows>
void quantiseSlice(size_t row, const double* data, size_t count, double scale, unsigned char* out,
                   std::index_sequence<rows...> /*every row*/) {
  // The first row that matches runs; the rest are not compared.
  static_cast<void>(
      ((row == rows && (quantiseRun<rows, scaled>(data, count, scale, out), true)) || ...));
}

using output::FileBytes;

// The whole file in a new buffer: the header for `dataSize` bytes of samples, then every sample
// quantised (times `scale` when one is given), slice by slice on the worker threads for a long
// signal so that its pages are first touched by the threads that fill them, then the pad byte
// of an odd size.
FileBytes encodeFile(std::span<const double> data, std::optional<double> scale, int64_t sampleRate,
                     const OutputDepth& depth, uint32_t dataSize) {
  const size_t width = depth.containerBytes;
  const auto row = static_cast<size_t>(&depth - outputDepths.data());
  constexpr auto everyRow = std::make_index_sequence<outputDepths.size()>();
  const size_t pad = dataSize & 1u;
  const size_t size = writtenHeaderSize + size_t{dataSize} + pad;
  // Filled once, not zeroed first.
  FileBytes result{std::make_unique_for_overwrite<std::byte[]>(size), size};
  const auto riffSize = static_cast<uint32_t>(headerBytesInRiffSize + uint64_t{dataSize} + pad);
  encodeHeader(static_cast<uint32_t>(sampleRate), depth, dataSize, riffSize,
               std::span<std::byte, writtenHeaderSize>(result.data.get(), writtenHeaderSize));
  auto* out = reinterpret_cast<unsigned char*>(result.data.get() + writtenHeaderSize);
  const auto count = static_cast<int64_t>(data.size());
  parallelFor(count, threadsFor(count), [&](int64_t begin, int64_t end) {
    const auto first = static_cast<size_t>(begin);
    const auto n = static_cast<size_t>(end - begin);
    if (scale) {
      quantiseSlice<true>(row, data.data() + first, n, *scale, out + first * width, everyRow);
    } else {
      quantiseSlice<false>(row, data.data() + first, n, 0.0, out + first * width, everyRow);
    }
  });
  if (pad != 0) result.data[size - 1] = std::byte{0};
  return result;
}

// The field of the written header that holds byte `offset` (below the header's size).
const HeaderField& fieldAt(uint64_t offset) {
  const auto field = std::ranges::find_if(
      headerFields, [offset](const HeaderField& f) { return offset < f.offset + f.size; });
  return *field;
}

// A failed write wrapped as the header field it stopped in would be, when it stopped there.
Error wrapWriteFailure(const Error& cause, uint64_t written) {
  if (written >= writtenHeaderSize) return cause;
  return wrapField(fieldAt(written).wrapFormat, cause);
}

}  // namespace

// A file on its way: the output that holds it until its commit.
struct PendingWAVFile::State {
  explicit State(std::unique_ptr<output::Output> o) : out(std::move(o)) {}
  std::unique_ptr<output::Output> out;
};

int64_t MaxSamples(int64_t bitDepth) {
  const OutputDepth* depth = FindOutputDepth(bitDepth);
  if (depth == nullptr) return 0;
  const auto bytesPerSample = static_cast<int64_t>(depth->containerBytes);
  // The RIFF size (header bytes, D and P) must fit; D alone then fits too.
  constexpr auto limit = static_cast<int64_t>(maxChunkSize - headerBytesInRiffSize);
  int64_t n = limit / bytesPerSample;
  const int64_t dataSize = n * bytesPerSample;
  if (dataSize + (dataSize & 1) > limit) --n;  // the pad byte of an odd size would not fit
  return n;
}

PendingWAVFile::PendingWAVFile() = default;
PendingWAVFile::PendingWAVFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingWAVFile::PendingWAVFile(PendingWAVFile&& other) noexcept = default;
PendingWAVFile& PendingWAVFile::operator=(PendingWAVFile&& other) noexcept = default;
PendingWAVFile::~PendingWAVFile() = default;

Expected<> PendingWAVFile::Commit() { return CommitWAVFiles(*this, nullptr); }

Expected<> CommitWAVFiles(PendingWAVFile& ir, PendingWAVFile* companion) {
  output::Output* c =
      companion != nullptr && companion->state_ ? companion->state_->out.get() : nullptr;
  output::Output* i = ir.state_ ? ir.state_->out.get() : nullptr;
  if (i == nullptr) std::swap(i, c);
  if (i == nullptr) return {};
  if (auto ok = output::CommitPair(*i, c); !ok) {
    return Wrap("failed to write audio data", ok.error());
  }
  return {};
}

Expected<PendingWAVFile> PrepareWAVFileFor(Expected<output::Target> target,
                                           std::span<const double> data,
                                           std::optional<double> scale, int64_t sampleRate,
                                           int64_t bitDepth) {
  const auto sampleCount = static_cast<int64_t>(data.size());
  // Refused before anything is opened. An unsupported depth has no size limit to speak of: it
  // is refused below, after the open, so that an output that cannot be made is named first.
  const OutputDepth* depth = FindOutputDepth(bitDepth);
  if (depth != nullptr && sampleCount > MaxSamples(bitDepth)) {
    return Fail("signal of " + std::to_string(sampleCount) + " samples is too long for a " +
                std::to_string(bitDepth) + "-bit WAV file");
  }
  if (!target) return tl::unexpected(target.error());
  auto opened = output::Open(std::move(*target), writtenHeaderSize);
  if (!opened) return tl::unexpected(opened.error());
  if (depth == nullptr) return Fail("unsupported bit depth: " + std::to_string(bitDepth));

  // Within 32 bits by the length check above.
  const auto dataSize = static_cast<uint32_t>(data.size() * depth->containerBytes);
  FileBytes file;
  try {
    file = encodeFile(data, scale, sampleRate, *depth, dataSize);
  } catch (const std::bad_alloc&) {
    return Fail(NotEnoughMemory(sampleCount));
  }
  uint64_t written = 0;
  if (auto ok = (*opened)->write(std::move(file), written); !ok) {
    return Wrap("failed to write audio data", wrapWriteFailure(ok.error(), written));
  }
  return PendingWAVFile(std::make_unique<PendingWAVFile::State>(std::move(*opened)));
}

Expected<PendingWAVFile> PrepareWAVFile(std::string_view filePath, std::span<const double> data,
                                        int64_t sampleRate, int64_t bitDepth) {
  return PrepareWAVFileFor(output::Resolve(filePath), data, std::nullopt, sampleRate, bitDepth);
}

Expected<PendingWAVFile> PrepareScaledWAVFile(std::string_view filePath,
                                              std::span<const double> data, double scale,
                                              int64_t sampleRate, int64_t bitDepth) {
  return PrepareWAVFileFor(output::Resolve(filePath), data, scale, sampleRate, bitDepth);
}

Expected<> WriteWAVFileWithOptions(std::string_view filePath, std::span<const double> data,
                                   int64_t sampleRate, int64_t bitDepth) {
  auto pending = PrepareWAVFile(filePath, data, sampleRate, bitDepth);
  if (!pending) return tl::unexpected(pending.error());
  return pending->Commit();
}

}  // namespace kestrune::wav

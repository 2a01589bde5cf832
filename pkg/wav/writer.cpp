// Writes a mono signal as an integer-PCM RIFF WAVE file: the 44-byte header field by field,
// then every sample quantised into one buffer and handed over in one write. The header carries
// the real sizes from the start, so an output that cannot seek (a pipe) still gets a valid
// file; where the output can seek, the finish writes the two sizes again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "pkg/base/text.h"
#include "pkg/wav/format.h"
#include "pkg/wav/wav.h"

namespace kestrune::wav {
namespace {

bool isSupportedDepth(int64_t bitDepth) {
  return bitDepth == 16 || bitDepth == 24 || bitDepth == 32;
}

// Closes the file on every way out; a failed close is not reported.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file so far: where to write and how many bytes have gone out.
struct Output {
  int fd;
  std::string_view path;
  uint64_t written = 0;
};

// Hands all of `bytes` to the file, however many calls it takes. Errors: "write PATH: reason".
Expected<> writeAll(Output& out, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileOperationCause("write", out.path, errno));
    }
    // A write that takes nothing of a non-empty buffer would repeat for ever.
    if (n == 0) return Fail(FileOperationCause("write", out.path, EIO));
    out.written += static_cast<uint64_t>(n);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// The 44-byte header of a mono integer-PCM file with `dataSize` bytes of samples.
std::array<std::byte, writtenHeaderSize> encodeHeader(uint32_t sampleRate, uint16_t bitDepth,
                                                      uint32_t dataSize, uint32_t riffSize) {
  const auto bytesPerSample = static_cast<uint16_t>(bitDepth / 8);
  std::array<std::byte, writtenHeaderSize> h{};
  const std::span<std::byte> s(h);
  const auto put = [&](size_t offset, size_t size, uint64_t value) {
    StoreLE(value, s.subspan(offset, size));
  };
  const auto putId = [&](size_t offset, const ChunkId& id) {
    std::copy(id.begin(), id.end(), s.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  putId(0, riffId);
  put(4, 4, riffSize);
  putId(8, waveId);
  putId(12, fmtId);
  put(16, 4, formatRecordSize);
  put(20, 2, formatTagPCM);
  put(22, 2, 1);  // mono
  put(24, 4, sampleRate);
  put(28, 4, uint64_t{sampleRate} * bytesPerSample);
  put(32, 2, bytesPerSample);
  put(34, 2, bitDepth);
  putId(36, dataId);
  put(40, 4, dataSize);
  return h;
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

// Quantises every sample to a `width`-byte code, little-endian, into `out`: clipped to
// +-1.0, multiplied by the full scale F = 2^(8 width - 1) and truncated toward zero; not a
// number gives 0, and +1.0, the only value that reaches F, gives F - 1 so that the code stays
// within the width.
//
// The clipping is done on the sample's bit pattern, with integer selects instead of
// floating-point branches: a magnitude above that of infinity (not a number) becomes 0, and
// the magnitude is then held at that of 1.0 for a negative sample and of the largest double
// below 1.0 for a positive one. That double times F (a power of two, so the product is exact)
// truncates to F - 1, the code +1.0 and everything above it must give. The codes equal those
// of clipping the value and then the code.
template <size_t width>
void quantiseRun(std::span<const double> data, unsigned char* out) {
  constexpr double fullScale = static_cast<double>(uint64_t{1} << (8 * width - 1));
  constexpr uint64_t signBit = uint64_t{1} << 63;
  constexpr uint64_t oneBits = 0x3FF0000000000000u;       // 1.0
  constexpr uint64_t infinityBits = 0x7FF0000000000000u;  // the largest magnitude short of NaN
  for (size_t i = 0; i < data.size(); ++i) {
    const uint64_t bits = std::bit_cast<uint64_t>(data[i]);
    const uint64_t negative = bits >> 63;
    uint64_t magnitude = bits & ~signBit;
    magnitude = magnitude > infinityBits ? 0 : magnitude;
    const uint64_t limit = oneBits - 1 + negative;
    magnitude = magnitude > limit ? limit : magnitude;
    const double clipped = std::bit_cast<double>((bits & signBit) | magnitude);
    const auto code = static_cast<uint32_t>(static_cast<int32_t>(clipped * fullScale));
    for (size_t b = 0; b < width; ++b) {
      out[i * width + b] = static_cast<unsigned char>(code >> (8 * b));
    }
  }
}

// The sample bytes of the whole signal, in a buffer that is filled once, not zeroed first.
struct SampleBytes {
  std::unique_ptr<std::byte[]> bytes;
  size_t size = 0;
  std::span<const std::byte> view() const { return {bytes.get(), size}; }
};

SampleBytes quantiseAll(std::span<const double> data, int64_t bitDepth) {
  const auto width = static_cast<size_t>(bitDepth / 8);
  SampleBytes result{std::make_unique_for_overwrite<std::byte[]>(data.size() * width),
                     data.size() * width};
  auto* out = reinterpret_cast<unsigned char*>(result.bytes.get());
  if (width == 2) {
    quantiseRun<2>(data, out);
  } else if (width == 3) {
    quantiseRun<3>(data, out);
  } else {
    quantiseRun<4>(data, out);
  }
  return result;
}

// The header fields, the samples and the pad byte, in that order; the first failure stops.
Expected<> writeContent(Output& out, const std::array<std::byte, writtenHeaderSize>& header,
                        std::span<const std::byte> sampleBytes) {
  for (const HeaderField& field : headerFields) {
    auto ok = writeAll(out, std::span(header).subspan(field.offset, field.size));
    if (!ok) return tl::unexpected(wrapField(field.wrapFormat, ok.error()));
  }
  if (auto ok = writeAll(out, sampleBytes); !ok) return ok;
  if (sampleBytes.size() % 2 == 1) {
    const std::array<std::byte, 1> pad{};
    if (auto ok = writeAll(out, pad); !ok) return ok;
  }
  return {};
}

// Writes the sizes again where the output can seek (a regular file), moves to its end and
// flushes it to stable storage. Nothing here is reported. The RIFF size is what the file
// really holds less 8, so a file cut short by a failed write says so; a header that never got
// as far as its size fields is left alone rather than extended with a hole.
void finish(const Output& out, uint32_t dataSize) {
  if (::lseek(out.fd, 0, SEEK_CUR) >= 0) {
    if (out.written >= writtenHeaderSize) {
      std::array<std::byte, 4> field{};
      StoreLE(out.written - 8, field);
      [[maybe_unused]] const ssize_t a =
          ::pwrite(out.fd, field.data(), field.size(), static_cast<off_t>(riffSizeOffset));
      StoreLE(dataSize, field);
      [[maybe_unused]] const ssize_t b =
          ::pwrite(out.fd, field.data(), field.size(), static_cast<off_t>(dataSizeOffset));
    }
    ::lseek(out.fd, 0, SEEK_END);
  }
  ::fsync(out.fd);
}

}  // namespace

int64_t MaxSamples(int64_t bitDepth) {
  const int64_t bytesPerSample = bitDepth / 8;
  if (bytesPerSample <= 0) return 0;
  // The RIFF size 36 + D + P must fit; D alone then fits too.
  constexpr auto limit = static_cast<int64_t>(maxChunkSize) - 36;
  int64_t n = limit / bytesPerSample;
  const int64_t dataSize = n * bytesPerSample;
  if (dataSize + (dataSize & 1) > limit) --n;  // the pad byte of an odd size would not fit
  return n;
}

Expected<> WriteWAVFileWithOptions(std::string_view filePath, std::span<const double> data,
                                   int64_t sampleRate, int64_t bitDepth) {
  const std::string path(filePath);
  const auto sampleCount = static_cast<int64_t>(data.size());
  // Refused before the file is created, so no partial file is left. An unsupported depth has
  // no size limit to speak of: it is refused below, after the create, leaving an empty file.
  if (isSupportedDepth(bitDepth) && sampleCount > MaxSamples(bitDepth)) {
    return Fail("signal of " + std::to_string(sampleCount) + " samples is too long for a " +
                std::to_string(bitDepth) + "-bit WAV file");
  }

  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Wrap("failed to create file " + path, Error{FileOperationCause("open", path, errno)});
  }
  const FileDescriptor file(fd);

  if (!isSupportedDepth(bitDepth))
    return Fail("unsupported bit depth: " + std::to_string(bitDepth));

  SampleBytes sampleBytes;
  try {
    sampleBytes = quantiseAll(data, bitDepth);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory to process " + std::to_string(sampleCount) + " samples");
  }
  // Within 32 bits by the length check above.
  const auto dataSize = static_cast<uint32_t>(sampleBytes.size);
  const auto riffSize = static_cast<uint32_t>(36 + uint64_t{dataSize} + (dataSize & 1u));
  const auto header = encodeHeader(static_cast<uint32_t>(sampleRate),
                                   static_cast<uint16_t>(bitDepth), dataSize, riffSize);

  Output out{file.get(), path};
  auto written = writeContent(out, header, sampleBytes.view());
  finish(out, dataSize);
  if (!written) return Wrap("failed to write audio data", written.error());
  return {};
}

}  // namespace kestrune::wav

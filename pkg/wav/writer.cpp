// Writes a mono signal as an integer-PCM RIFF WAVE file: the 44-byte header field by field,
// then every sample quantised into one buffer and handed over in one write. The header carries
// the real sizes from the start, so an output that cannot seek (a pipe) still gets a valid
// file; where the output can seek, the finish writes the two sizes again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <new>
#include <span>
#include <string>
#include <vector>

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

// One sample as a code of full scale `fullScale`: clipped to +-1.0, truncated toward zero; not
// a number gives 0, and +1.0 gives fullScale - 1 so that it stays within the width.
int64_t quantise(double sample, int64_t fullScale) {
  if (sample > 1.0) sample = 1.0;
  if (sample < -1.0) sample = -1.0;
  if (std::isnan(sample)) return 0;
  auto code = static_cast<int64_t>(sample * static_cast<double>(fullScale));
  if (code == fullScale) code = fullScale - 1;
  return code;
}

std::vector<std::byte> quantiseAll(std::span<const double> data, int64_t bitDepth) {
  const auto width = static_cast<size_t>(bitDepth / 8);
  const int64_t fullScale = int64_t{1} << (bitDepth - 1);
  std::vector<std::byte> bytes(data.size() * width);
  for (size_t i = 0; i < data.size(); ++i) {
    StoreLE(static_cast<uint64_t>(quantise(data[i], fullScale)),
            std::span(bytes).subspan(i * width, width));
  }
  return bytes;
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

  std::vector<std::byte> sampleBytes;
  try {
    sampleBytes = quantiseAll(data, bitDepth);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory to process " + std::to_string(sampleCount) + " samples");
  }
  // Within 32 bits by the length check above.
  const auto dataSize = static_cast<uint32_t>(sampleBytes.size());
  const auto riffSize = static_cast<uint32_t>(36 + uint64_t{dataSize} + (dataSize & 1u));
  const auto header = encodeHeader(static_cast<uint32_t>(sampleRate),
                                   static_cast<uint16_t>(bitDepth), dataSize, riffSize);

  Output out{file.get(), path};
  auto written = writeContent(out, header, sampleBytes);
  finish(out, dataSize);
  if (!written) return Wrap("failed to write audio data", written.error());
  return {};
}

}  // namespace kestrune::wav

// Writes a mono signal as an integer-PCM RIFF WAVE file: the 44-byte header, every sample
// quantised and the pad byte, assembled in one buffer and handed over in one write. The header
// carries the real sizes from the start, so an output that cannot seek (a pipe) still gets a
// valid file. A regular file is written beside its target under a temporary name, flushed, and
// renamed over the target only once it is whole, so a failed or interrupted run never leaves a
// partial file nor loses the one that stood there before.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "pkg/base/fd.h"
#include "pkg/base/temp_files.h"
#include "pkg/base/text.h"
#include "pkg/base/parallel.h"
#include "pkg/wav/format.h"
#include "pkg/wav/wav.h"

namespace kestrune::wav {
namespace {

// Written on descriptor 1 itself: opening the name again would start a new file description
// (truncating or rewinding what the shell set up, or failing for a socket).
constexpr std::string_view standardOutputPath = "/dev/stdout";

// The longest part of the target's name kept in the temporary name, so that the few bytes
// added cannot take a name within the system's limit past it.
constexpr size_t tempNameStemLimit = 200;

bool isSupportedDepth(int64_t bitDepth) {
  return std::ranges::find(writableBitDepths, bitDepth) != writableBitDepths.end();
}

// The file so far: where to write, the target's name for messages, and how many bytes have
// gone out.
struct Output {
  int fd;
  std::string_view path;
  uint64_t written = 0;
};

// Hands all of `bytes` to the file. Errors: "write PATH: reason".
Expected<> writeAll(Output& out, std::span<const std::byte> bytes) {
  size_t n = 0;
  auto ok = WriteAll(out.fd, bytes, &n);
  out.written += n;
  if (!ok) return Fail(FileOperationCause("write", out.path, ok.error().number));
  return {};
}

// The 44-byte header of a mono integer-PCM file with `dataSize` bytes of samples, each field
// where the header table puts it, into the front of `s`.
void encodeHeader(uint32_t sampleRate, uint16_t bitDepth, uint32_t dataSize, uint32_t riffSize,
                  std::span<std::byte, writtenHeaderSize> s) {
  const auto bytesPerSample = static_cast<uint16_t>(bitDepth / 8);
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
  put("bits per sample", bitDepth);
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

// Quantises every sample, first multiplied by `scale` when `scaled` is set, to a `width`-byte
// code, little-endian, into `out`: clipped to +-1.0, multiplied by the full scale
// F = 2^(8 width - 1) and truncated toward zero; not a number gives 0, and +1.0, the only value
// that reaches F, gives F - 1 so that the code stays within the width. The product with `scale`
// is rounded to a double before it is quantised, so the codes are those of a signal scaled
// first and written afterwards.
//
// The clipping is done on the sample's bit pattern, with integer selects instead of
// floating-point branches: a magnitude above that of infinity (not a number) becomes 0, and
// the magnitude is then held at that of 1.0 for a negative sample and of the largest double
// below 1.0 for a positive one. That double times F (a power of two, so the product is exact)
// truncates to F - 1, the code +1.0 and everything above it must give. The codes equal those
// of clipping the value and then the code.
template <size_t width, bool scaled>
void quantiseRun(const double* data, size_t count, double scale, unsigned char* out) {
  constexpr double fullScale = static_cast<double>(uint64_t{1} << (8 * width - 1));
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
    const auto code = static_cast<uint32_t>(static_cast<int32_t>(clipped * fullScale));
    for (size_t b = 0; b < width; ++b) {
      out[i * width + b] = static_cast<unsigned char>(code >> (8 * b));
    }
  }
}

template <bool scaled>
void quantiseSlice(const double* data, size_t count, double scale, size_t width,
                   unsigned char* out) {
  if (width == 2) {
    quantiseRun<2, scaled>(data, count, scale, out);
  } else if (width == 3) {
    quantiseRun<3, scaled>(data, count, scale, out);
  } else {
    quantiseRun<4, scaled>(data, count, scale, out);
  }
}

// The bytes of the whole file: header, samples and pad byte, in a buffer that is filled once,
// not zeroed first.
struct FileBytes {
  std::unique_ptr<std::byte[]> bytes;
  size_t size = 0;
  std::span<const std::byte> view() const { return {bytes.get(), size}; }
};

// The whole file in a new buffer: the header for `dataSize` bytes of samples, then every sample
// quantised (times `scale` when one is given), slice by slice on the worker threads for a long
// signal so that its pages are first touched by the threads that fill them, then the pad byte
// of an odd size.
FileBytes encodeFile(std::span<const double> data, std::optional<double> scale,
                     int64_t sampleRate, int64_t bitDepth, uint32_t dataSize) {
  const auto width = static_cast<size_t>(bitDepth / 8);
  const size_t pad = dataSize & 1u;
  const size_t size = writtenHeaderSize + size_t{dataSize} + pad;
  FileBytes result{std::make_unique_for_overwrite<std::byte[]>(size), size};
  const auto riffSize =
      static_cast<uint32_t>(headerBytesInRiffSize + uint64_t{dataSize} + pad);
  encodeHeader(static_cast<uint32_t>(sampleRate), static_cast<uint16_t>(bitDepth), dataSize,
               riffSize, std::span<std::byte, writtenHeaderSize>(result.bytes.get(),
                                                                  writtenHeaderSize));
  auto* out = reinterpret_cast<unsigned char*>(result.bytes.get() + writtenHeaderSize);
  const auto count = static_cast<int64_t>(data.size());
  parallelFor(count, threadsFor(count), [&](int64_t begin, int64_t end) {
    const auto first = static_cast<size_t>(begin);
    const auto n = static_cast<size_t>(end - begin);
    if (scale) {
      quantiseSlice<true>(data.data() + first, n, *scale, width, out + first * width);
    } else {
      quantiseSlice<false>(data.data() + first, n, 0.0, width, out + first * width);
    }
  });
  if (pad != 0) result.bytes[size - 1] = std::byte{0};
  return result;
}

// The field of the written header that holds byte `offset` (below the header's size).
const HeaderField& fieldAt(uint64_t offset) {
  const auto field = std::ranges::find_if(
      headerFields, [offset](const HeaderField& f) { return offset < f.offset + f.size; });
  return *field;
}

// Hands the whole file over. A write that fails inside the header is wrapped as the field it
// stopped in would be.
Expected<> writeContent(Output& out, std::span<const std::byte> file) {
  auto ok = writeAll(out, file);
  if (ok || out.written >= writtenHeaderSize) return ok;
  return tl::unexpected(wrapField(fieldAt(out.written).wrapFormat, ok.error()));
}

// After a failed write in place: the two sizes say what the file really holds (the RIFF size
// is its length less 8), so a file cut short says so. A header that never got as far as its
// size fields is left alone rather than extended with a hole. Nothing here is reported.
void fixSizes(const Output& out, uint32_t dataSize) {
  if (out.written < writtenHeaderSize) return;
  std::array<std::byte, 4> field{};
  StoreLE(out.written - 8, field);
  [[maybe_unused]] const ssize_t a =
      ::pwrite(out.fd, field.data(), field.size(), static_cast<off_t>(riffSizeOffset));
  StoreLE(dataSize, field);
  [[maybe_unused]] const ssize_t b =
      ::pwrite(out.fd, field.data(), field.size(), static_cast<off_t>(dataSizeOffset));
}

// A path split at its last '/': the directory ("." for none, "/" for the root) and the name.
struct PathParts {
  std::string directory;
  std::string name;
};

PathParts splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string directoryOf(const std::string& path) { return splitPath(path).directory; }

// The file that `path` names once every symbolic link on the last part is followed; a link
// that cannot be read, or a chain too long, ends the walk where it stands.
std::string followLinks(std::string path) {
  constexpr int maxLinks = 40;  // the system's own limit on a chain of links
  for (int hop = 0; hop < maxLinks; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::string target(256, '\0');
    ssize_t n = 0;
    while ((n = ::readlink(path.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<size_t>(n) == target.size()) {
      target.resize(target.size() * 2);
    }
    if (n <= 0) return path;
    target.resize(static_cast<size_t>(n));
    path = target.front() == '/' ? target : directoryOf(path) + "/" + target;
  }
  return path;
}

// Six letters that make a temporary name unlikely to be taken, from the clock, the process
// and a count of the names made so far.
std::string randomSuffix() {
  static std::atomic<uint64_t> count{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(::getpid()) << 17) ^
               (count.fetch_add(1) * 0x9E3779B97F4A7C15u);
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    suffix += letters[x % letters.size()];
  }
  return suffix;
}

// A new, empty file beside `replaced`, remembered for removal on a signal.
struct TempFile {
  FileDescriptor fd;
  std::unique_ptr<char[]> path;
  int slot = -1;
};

// Creates ".<name>.XXXXXX" in the directory of `replaced`, with the mode (and, where the
// process may, the owner) of `old`, or the mode a new file would get. The name is remembered
// before the file exists, so that a signal cannot fall between the two.
SystemResult<TempFile> createTemp(const std::string& replaced, const struct stat* old) {
  const auto [directory, name] = splitPath(replaced);
  const mode_t mode = old != nullptr ? (old->st_mode & 0777u) : 0666u;
  constexpr int attempts = 100;
  int error = EEXIST;
  for (int attempt = 0; attempt < attempts && error == EEXIST; ++attempt) {
    const std::string path =
        directory + "/." + name.substr(0, tempNameStemLimit) + "." + randomSuffix();
    TempFile temp;
    temp.path = std::make_unique<char[]>(path.size() + 1);
    std::copy(path.begin(), path.end(), temp.path.get());
    temp.path[path.size()] = '\0';
    temp.slot = RememberTempFile(temp.path.get());
    auto fd = OpenFile(temp.path.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (!fd) {
      ForgetTempFile(temp.slot);
      error = fd.error().number;
      continue;
    }
    temp.fd = std::move(*fd);
    if (old != nullptr) {
      // The old owner can be kept only by a process allowed to give files away; the mode is
      // set after it, since a change of owner clears the set-id bits.
      [[maybe_unused]] const int owned = ::fchown(temp.fd.Get(), old->st_uid, old->st_gid);
      [[maybe_unused]] const int moded = ::fchmod(temp.fd.Get(), old->st_mode & 07777u);
    }
    return temp;
  }
  return tl::unexpected(SystemError{error});
}

tl::unexpected<Error> createFailure(const std::string& path, int errnum) {
  return Wrap("failed to create file " + path, Error{FileOperationCause("open", path, errnum)});
}

// What an output path names: descriptor 1, a stream or device that exists, or a regular file
// or nothing yet (`old` set only when the file exists).
struct OutputKind {
  enum { standardOutput, stream, replaceable } kind;
  std::optional<struct stat> old;
};

OutputKind classify(std::string_view filePath) {
  if (filePath == standardOutputPath) return {OutputKind::standardOutput, std::nullopt};
  const std::string path(filePath);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {OutputKind::replaceable, std::nullopt};
  return {S_ISREG(status.st_mode) ? OutputKind::replaceable : OutputKind::stream, status};
}

// The rename itself to stable storage. A directory that cannot be flushed (some file systems
// refuse) loses nothing already written, so this is not reported.
void syncDirectory(const std::string& path) {
  auto directory = OpenFile(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory) ::fsync(directory->Get());
}

}  // namespace

int64_t MaxSamples(int64_t bitDepth) {
  const int64_t bytesPerSample = bitDepth / 8;
  if (bytesPerSample <= 0) return 0;
  // The RIFF size (header bytes, D and P) must fit; D alone then fits too.
  constexpr auto limit = static_cast<int64_t>(maxChunkSize - headerBytesInRiffSize);
  int64_t n = limit / bytesPerSample;
  const int64_t dataSize = n * bytesPerSample;
  if (dataSize + (dataSize & 1) > limit) --n;  // the pad byte of an odd size would not fit
  return n;
}

PendingWAVFile::PendingWAVFile(PendingWAVFile&& other) noexcept
    : target_(std::move(other.target_)),
      replaced_(std::move(other.replaced_)),
      temp_(std::move(other.temp_)),
      slot_(std::exchange(other.slot_, -1)) {}

PendingWAVFile& PendingWAVFile::operator=(PendingWAVFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    replaced_ = std::move(other.replaced_);
    temp_ = std::move(other.temp_);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

PendingWAVFile::~PendingWAVFile() { discard(); }

void PendingWAVFile::discard() noexcept {
  if (temp_) ::unlink(temp_.get());
  ForgetTempFile(std::exchange(slot_, -1));
  temp_.reset();
}

Expected<> PendingWAVFile::Commit() {
  if (!temp_) return {};
  if (::rename(temp_.get(), replaced_.c_str()) != 0) {
    const int error = errno;
    discard();
    return Wrap("failed to write audio data", Error{FileOperationCause("rename", target_, error)});
  }
  // Forgotten only now: a signal before the rename removes the file, one after it finds no
  // file of that name.
  ForgetTempFile(std::exchange(slot_, -1));
  temp_.reset();
  syncDirectory(replaced_);
  return {};
}

bool IsReplacedWhole(std::string_view filePath) {
  return classify(filePath).kind == OutputKind::replaceable;
}

Expected<PendingWAVFile> PendingWAVFile::prepare(std::string_view filePath,
                                                 std::span<const double> data,
                                                 std::optional<double> scale, int64_t sampleRate,
                                                 int64_t bitDepth) {
  const std::string path(filePath);
  const auto sampleCount = static_cast<int64_t>(data.size());
  // Refused before anything is opened. An unsupported depth has no size limit to speak of: it
  // is refused below, after the open, so that an output that cannot be made is named first.
  if (isSupportedDepth(bitDepth) && sampleCount > MaxSamples(bitDepth)) {
    return Fail("signal of " + std::to_string(sampleCount) + " samples is too long for a " +
                std::to_string(bitDepth) + "-bit WAV file");
  }

  PendingWAVFile pending;
  pending.target_ = path;
  FileDescriptor owned;
  int fd = 1;
  bool inPlace = false;
  const OutputKind output = classify(filePath);
  if (output.kind == OutputKind::stream) {
    // A stream or device: opened for writing only, so that a pipe whose reader has gone fails
    // with EPIPE and a FIFO waits for its reader; never truncated.
    auto opened = OpenFile(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (!opened) return createFailure(path, opened.error().number);
    owned = std::move(*opened);
  } else if (output.kind == OutputKind::replaceable) {
    const struct stat* old = output.old ? &*output.old : nullptr;
    if (old != nullptr && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      // A file the process may not write is not replaced behind its back.
      return createFailure(path, errno);
    }
    std::string replaced = followLinks(path);
    auto temp = createTemp(replaced, old);
    if (temp) {
      owned = std::move(temp->fd);
      pending.temp_ = std::move(temp->path);
      pending.slot_ = temp->slot;
      pending.replaced_ = std::move(replaced);
    } else if (old != nullptr &&
               (temp.error().number == EACCES || temp.error().number == EPERM)) {
      // The directory refuses a new file but the target may be written: it is written in
      // place. Any other failure (a full disk, a quota) would fail the same way in place,
      // after the old file had been truncated, so it is reported instead.
      auto opened = OpenFile(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (!opened) return createFailure(path, opened.error().number);
      owned = std::move(*opened);
      inPlace = true;
    } else {
      return createFailure(path, temp.error().number);
    }
  }
  if (owned.IsOpen()) fd = owned.Get();
  // A regular file, new or written in place, is flushed before it counts as written.
  const bool flush = pending.temp_ != nullptr || inPlace;

  if (!isSupportedDepth(bitDepth))
    return Fail("unsupported bit depth: " + std::to_string(bitDepth));

  // Within 32 bits by the length check above.
  const auto dataSize = static_cast<uint32_t>(data.size() * static_cast<size_t>(bitDepth / 8));
  FileBytes file;
  try {
    file = encodeFile(data, scale, sampleRate, bitDepth, dataSize);
  } catch (const std::bad_alloc&) {
    return Fail(NotEnoughMemory(sampleCount));
  }

  Output out{fd, path};
  auto written = writeContent(out, file.view());
  if (!written && inPlace) fixSizes(out, dataSize);
  if (written && flush && ::fsync(fd) != 0) {
    written = Fail(FileOperationCause("fsync", path, errno));
  }
  if (owned.IsOpen()) {
    auto closed = owned.Close();
    if (written && !closed)
      written = Fail(FileOperationCause("close", path, closed.error().number));
  }
  if (!written) return Wrap("failed to write audio data", written.error());
  return pending;
}

Expected<PendingWAVFile> PrepareWAVFile(std::string_view filePath, std::span<const double> data,
                                        int64_t sampleRate, int64_t bitDepth) {
  return PendingWAVFile::prepare(filePath, data, std::nullopt, sampleRate, bitDepth);
}

Expected<PendingWAVFile> PrepareScaledWAVFile(std::string_view filePath,
                                              std::span<const double> data, double scale,
                                              int64_t sampleRate, int64_t bitDepth) {
  return PendingWAVFile::prepare(filePath, data, scale, sampleRate, bitDepth);
}

Expected<> WriteWAVFileWithOptions(std::string_view filePath, std::span<const double> data,
                                   int64_t sampleRate, int64_t bitDepth) {
  auto pending = PrepareWAVFile(filePath, data, sampleRate, bitDepth);
  if (!pending) return tl::unexpected(pending.error());
  return pending->Commit();
}

}  // namespace kestrune::wav

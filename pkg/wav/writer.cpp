// Writes a mono signal as an integer-PCM RIFF WAVE file: the 44-byte header, every sample
// quantised and the pad byte, assembled in one buffer and handed over in one write. The header
// carries the real sizes from the start, so an output that cannot seek (a pipe) still gets a
// valid file. A regular file is written beside its target under a temporary name, flushed, and
// renamed over the target only once it is whole, so a failed or interrupted run never leaves a
// partial file nor loses the one that stood there before.
#include <fcntl.h>
#include <sys/random.h>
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
#include <utility>

#include "kestrune/wav.h"
#include "pkg/base/fd.h"
#include "pkg/base/parallel.h"
#include "pkg/base/temp_files.h"
#include "pkg/base/text.h"
#include "pkg/wav/format.h"

namespace kestrune::wav {
namespace {

// Written on descriptor 1 itself: opening the name again would start a new file description
// (truncating or rewinding what the shell set up, or failing for a socket).
constexpr std::string_view standardOutputPath = "/dev/stdout";

// The longest part of the target's name kept in the temporary name, so that the few bytes
// added cannot take a name within the system's limit past it.
constexpr size_t tempNameStemLimit = 200;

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
FileBytes encodeFile(std::span<const double> data, std::optional<double> scale, int64_t sampleRate,
                     const OutputDepth& depth, uint32_t dataSize) {
  const size_t width = depth.containerBytes;
  const auto row = static_cast<size_t>(&depth - outputDepths.data());
  constexpr auto everyRow = std::make_index_sequence<outputDepths.size()>();
  const size_t pad = dataSize & 1u;
  const size_t size = writtenHeaderSize + size_t{dataSize} + pad;
  FileBytes result{std::make_unique_for_overwrite<std::byte[]>(size), size};
  const auto riffSize = static_cast<uint32_t>(headerBytesInRiffSize + uint64_t{dataSize} + pad);
  encodeHeader(static_cast<uint32_t>(sampleRate), depth, dataSize, riffSize,
               std::span<std::byte, writtenHeaderSize>(result.bytes.get(), writtenHeaderSize));
  auto* out = reinterpret_cast<unsigned char*>(result.bytes.get() + writtenHeaderSize);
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

// The names under which a process reaches its own standard output.
bool namesStandardOutput(std::string_view path) {
  return path == standardOutputPath || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

// ".<name>.<12 letters>": at least 60 random bits from the kernel, so that a name is not
// guessed, and short enough, being relative to the directory, for any name the system allows.
std::string tempName(const std::string& name) {
  uint64_t x = 0;
  if (::getrandom(&x, sizeof x, 0) != static_cast<ssize_t>(sizeof x)) {
    // No random source yet (very early at boot): the clock and the process still differ from
    // run to run, and O_EXCL keeps a name that is taken from being used.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    x = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
        (static_cast<uint64_t>(::getpid()) << 44);
  }
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz234567";
  std::string result(1, '.');
  result.append(name, 0, tempNameStemLimit);
  result += '.';
  for (int i = 0; i < 12; ++i, x >>= 5) result += letters[x & 31u];
  return result;
}

tl::unexpected<Error> createFailure(const std::string& path, int errnum) {
  return Wrap("failed to create file " + path, Error{FileOperationCause("open", path, errnum)});
}

tl::unexpected<Error> writeFailure(std::string_view operation, const std::string& path,
                                   int errnum) {
  return Wrap("failed to write audio data", Error{FileOperationCause(operation, path, errnum)});
}

// What an output path names.
enum class Kind {
  closedStandardOutput,  // the standard output the process was started without
  standardOutput,        // "/dev/stdout": descriptor 1 itself
  stream,                // a stream or device that exists
  replaceable,           // a regular file, or nothing yet
};

// The output's place, found by the kernel: the directory that holds it (open as a path only),
// its name there, and what stands there now.
struct Resolved {
  Kind kind = Kind::replaceable;
  FileDescriptor directory;
  std::string name;
  std::optional<struct stat> old;
  // A regular file reached through the link `name`: written in place through the link, since
  // only the kernel knows the directory that holds the file.
  bool throughLink = false;
};

// A link another user left in a directory everyone may write and only owners may delete from
// (as /tmp): the kernel's link protection does not follow it, whether or not that protection
// is switched on here, since following it would let that user pick the file a run replaces.
bool plantedLink(const struct stat& directory, const struct stat& link) {
  const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != ::geteuid() && link.st_uid != directory.st_uid;
}

// The output is the link `name` in `directory`: the file it names, followed by the kernel.
Expected<Resolved> followLink(const std::string& path, FileDescriptor directory,
                              const std::string& name, const struct stat& link) {
  struct stat directoryStatus {};
  if (::fstat(directory.Get(), &directoryStatus) != 0) return createFailure(path, errno);
  if (plantedLink(directoryStatus, link)) return createFailure(path, EACCES);
  auto target = OpenFileAt(directory.Get(), name.c_str(), O_PATH | O_CLOEXEC);
  if (!target && target.error().number == ENOENT) {
    return Fail("failed to create file " + path + ": open " + path +
                ": not writing through dangling symlink");
  }
  if (!target) return createFailure(path, target.error().number);
  struct stat status {};
  if (::fstat(target->Get(), &status) != 0) return createFailure(path, errno);
  const Kind kind = S_ISREG(status.st_mode) ? Kind::replaceable : Kind::stream;
  return Resolved{kind, std::move(directory), name, status, kind == Kind::replaceable};
}

// Finds where `path` leads, every step of the walk taken by the kernel. Errors: "failed to
// create file %s: %w" for any failure but that of a name not there yet.
Expected<Resolved> resolveOutput(const std::string& path) {
  if (namesStandardOutput(path) && StandardStreamWasClosed(1)) {
    return Resolved{Kind::closedStandardOutput, {}, {}, std::nullopt};
  }
  if (path == standardOutputPath) return Resolved{Kind::standardOutput, {}, {}, std::nullopt};
  if (path.empty()) return createFailure(path, ENOENT);
  auto [directoryPath, name] = splitPath(path);
  if (name.empty()) name.assign(1, '.');  // "dir/": the directory itself
  auto directory = OpenFile(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!directory) return createFailure(path, directory.error().number);
  struct stat status {};
  if (::fstatat(directory->Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return createFailure(path, errno);
    return Resolved{Kind::replaceable, std::move(*directory), name, std::nullopt};
  }
  if (S_ISLNK(status.st_mode)) return followLink(path, std::move(*directory), name, status);
  const Kind kind = S_ISREG(status.st_mode) ? Kind::replaceable : Kind::stream;
  return Resolved{kind, std::move(*directory), name, status};
}

// The directory's entries to stable storage. A directory that cannot be flushed (some file
// systems refuse) loses nothing already written, so this is not reported.
void syncDirectory(int directory) {
  auto opened = OpenFileAt(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened) ::fsync(opened->Get());
}

}  // namespace

// A file on its way: where it goes and what is still to be done there.
struct PendingWAVFile::State {
  std::string target;  // the path as given, for messages
  Kind kind = Kind::replaceable;
  FileDescriptor directory;  // the directory of the file replaced, open as a path only
  std::string name;          // its name there
  std::optional<struct stat> old;
  std::unique_ptr<char[]> temp;  // the temporary file's name in `directory`, or null
  int slot = -1;                 // its record for removal on a signal
  FileDescriptor file;           // the temporary file until it is sealed; the target in place
  bool inPlace = false;
  FileBytes bytes;  // in place: the whole file, written only when the pair is committed

  int writeFd() const {
    if (kind == Kind::standardOutput) return 1;
    return file.Get();  // -1 for a closed standard output: the write fails with EBADF
  }
  void forgetTemp() {
    ForgetTempFile(std::exchange(slot, -1));
    temp.reset();
  }
  ~State() {
    if (temp) ::unlinkat(directory.Get(), temp.get(), 0);
    forgetTemp();
  }
};

namespace {

using State = PendingWAVFile::State;

// Creates the temporary file beside the target, with the target's permission bits or those of
// a new file. The name is remembered before the file exists, so that a signal cannot fall
// between the two; a name already taken is replaced by a new one.
SystemResult<> createTemp(State& s) {
  const mode_t mode = s.old ? (s.old->st_mode & 0777u) : 0666u;
  constexpr int attempts = 100;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string name = tempName(s.name);
    auto path = std::make_unique<char[]>(name.size() + 1);
    std::copy(name.begin(), name.end(), path.get());
    path[name.size()] = '\0';
    const int slot = RememberTempFile(s.directory.Get(), path.get());
    auto fd =
        OpenFileAt(s.directory.Get(), path.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (!fd) {
      ForgetTempFile(slot);
      if (fd.error().number == EEXIST) continue;
      return tl::unexpected(fd.error());
    }
    s.temp = std::move(path);
    s.slot = slot;
    s.file = std::move(*fd);
    return {};
  }
  return tl::unexpected(SystemError{EEXIST});
}

// A regular file, or nothing yet: a temporary file beside it, or, where the directory refuses
// a new file for want of permission but the file may be written, the file itself, opened
// without truncating it (nothing is written to it before the commit).
Expected<> openReplaceable(State& s) {
  const char* name = s.name.c_str();
  if (s.old && ::faccessat(s.directory.Get(), name, W_OK, AT_EACCESS) != 0) {
    // A file the process may not write is not replaced behind its back.
    return createFailure(s.target, errno);
  }
  auto made = createTemp(s);
  if (made) return {};
  const int error = made.error().number;
  // Any other failure (a full disk, a quota) would fail in place as well.
  if (!s.old || (error != EACCES && error != EPERM)) return createFailure(s.target, error);
  auto opened = OpenFileAt(s.directory.Get(), name, O_WRONLY | O_CLOEXEC);
  if (!opened) return createFailure(s.target, opened.error().number);
  s.file = std::move(*opened);
  s.inPlace = true;
  return {};
}

// The regular file a link names, opened for writing through the link (the kernel follows it,
// its link protection applied) and checked to be the file looked at: written in place at the
// commit, as the file of a directory the process may not add to is.
Expected<> openThroughLink(State& s) {
  const char* name = s.name.c_str();
  if (::faccessat(s.directory.Get(), name, W_OK, AT_EACCESS) != 0) {
    return createFailure(s.target, errno);
  }
  auto opened = OpenFileAt(s.directory.Get(), name, O_WRONLY | O_CLOEXEC);
  if (!opened) return createFailure(s.target, opened.error().number);
  struct stat status {};
  if (::fstat(opened->Get(), &status) != 0) return createFailure(s.target, errno);
  if (status.st_dev != s.old->st_dev || status.st_ino != s.old->st_ino) {
    return createFailure(s.target, ESTALE);  // the link was pointed elsewhere meanwhile
  }
  s.file = std::move(*opened);
  s.inPlace = true;
  return {};
}

// The output made ready to receive the file: a stream opened, a temporary file created, or the
// file to be written in place opened.
Expected<std::unique_ptr<State>> openOutput(const std::string& path) {
  auto resolved = resolveOutput(path);
  if (!resolved) return tl::unexpected(resolved.error());
  auto s = std::make_unique<State>();
  s->target = path;
  s->kind = resolved->kind;
  s->directory = std::move(resolved->directory);
  s->name = std::move(resolved->name);
  s->old = resolved->old;
  if (s->kind == Kind::stream) {
    // Opened for writing only, so that a pipe whose reader has gone fails with EPIPE and a
    // FIFO waits for its reader; never truncated.
    auto opened = OpenFileAt(s->directory.Get(), s->name.c_str(), O_WRONLY | O_CLOEXEC);
    if (!opened) return createFailure(path, opened.error().number);
    s->file = std::move(*opened);
  } else if (resolved->throughLink) {
    if (auto ok = openThroughLink(*s); !ok) return tl::unexpected(ok.error());
  } else if (s->kind == Kind::replaceable) {
    if (auto ok = openReplaceable(*s); !ok) return tl::unexpected(ok.error());
  }
  return s;
}

// Writes the file to its stream or temporary file; a temporary file is flushed but stays open
// for its owner to be set, a stream is closed.
Expected<> writeNow(State& s, std::span<const std::byte> file) {
  Output out{s.writeFd(), s.target};
  auto written = writeContent(out, file);
  if (written && s.temp && ::fsync(out.fd) != 0) {
    written = Fail(FileOperationCause("fsync", s.target, errno));
  }
  if (!s.temp && s.file.IsOpen()) {
    auto closed = s.file.Close();
    if (written && !closed) {
      written = Fail(FileOperationCause("close", s.target, closed.error().number));
    }
  }
  if (!written) return Wrap("failed to write audio data", written.error());
  return {};
}

// The finished temporary file takes the old file's group and owner, each where the process may
// give them (a member of the group keeps the group even where the owner cannot be kept), then
// its mode (a change of owner clears the set-id bits), and is closed.
Expected<> seal(State& s) {
  if (!s.temp) return {};
  if (s.old) {
    [[maybe_unused]] const int grouped =
        ::fchown(s.file.Get(), static_cast<uid_t>(-1), s.old->st_gid);
    [[maybe_unused]] const int owned =
        ::fchown(s.file.Get(), s.old->st_uid, static_cast<gid_t>(-1));
    [[maybe_unused]] const int moded = ::fchmod(s.file.Get(), s.old->st_mode & 07777u);
  }
  auto closed = s.file.Close();
  if (!closed) return writeFailure("close", s.target, closed.error().number);
  return {};
}

// Writes the whole file over the old one in place: room for it reserved first (nothing is
// touched when there is none), then the samples, then the header, so that the header never
// claims more than the file holds; then the length cut to the new one and the file flushed.
Expected<> writeInPlace(State& s) {
  const std::span<const std::byte> bytes = s.bytes.view();
  const int fd = s.file.Get();
  int reserved = 0;
  do {
    reserved = ::fallocate(fd, 0, 0, static_cast<off_t>(bytes.size()));
  } while (reserved != 0 && errno == EINTR);
  // A file system that cannot reserve space is written without the reservation.
  if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    return writeFailure("write", s.target, errno);
  }
  auto ok = WriteAllAt(fd, bytes.subspan(writtenHeaderSize), writtenHeaderSize);
  if (ok) ok = WriteAllAt(fd, bytes.first(writtenHeaderSize), 0);
  if (!ok) return writeFailure("write", s.target, ok.error().number);
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    return writeFailure("write", s.target, errno);
  }
  if (::fsync(fd) != 0) return writeFailure("fsync", s.target, errno);
  static_cast<void>(s.file.Close());
  s.bytes = FileBytes();
  return {};
}

// Puts one finished file in place: written in place, or its temporary file renamed over the
// target. A file written to a stream is already where it goes.
Expected<> putInPlace(State& s) {
  if (s.inPlace) return writeInPlace(s);
  if (!s.temp) return {};
  if (::renameat(s.directory.Get(), s.temp.get(), s.directory.Get(), s.name.c_str()) != 0) {
    return writeFailure("rename", s.target, errno);
  }
  // Forgotten only now: a signal before the rename removes the file, one after it finds no
  // file of that name.
  s.forgetTemp();
  return {};
}

// The earlier file at a target, kept reachable under a temporary name while the new one takes
// its place, so that it can be put back.
struct Kept {
  const State* of = nullptr;
  std::string name;     // empty: there was no earlier file
  bool linked = false;  // a second name of the file (else the file itself moved aside)
};

// Keeps the file at `s`'s target: a hard link under a temporary name, or where the file
// system has none, the file itself renamed to that name.
Expected<Kept> keep(const State& s) {
  Kept kept{&s, {}, false};
  const int dir = s.directory.Get();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = tempName(s.name);
    if (::linkat(dir, s.name.c_str(), dir, name.c_str(), 0) == 0) {
      return Kept{&s, std::move(name), true};
    }
    if (errno == ENOENT) return kept;  // nothing there (any more)
    if (errno == EEXIST) continue;
    if (::renameat(dir, s.name.c_str(), dir, name.c_str()) == 0) {
      return Kept{&s, std::move(name), false};
    }
    if (errno == ENOENT) return kept;
    if (errno != EEXIST) return writeFailure("rename", s.target, errno);
  }
  return writeFailure("rename", s.target, EEXIST);
}

// After the IR failed to take its place: the earlier companion back where it was, or the new
// one removed where there was none.
void putBack(const Kept& kept) {
  const int dir = kept.of->directory.Get();
  if (kept.name.empty()) {
    ::unlinkat(dir, kept.of->name.c_str(), 0);
  } else {
    ::renameat(dir, kept.name.c_str(), dir, kept.of->name.c_str());
  }
}

// Once the new pair stands: the earlier companion's second name (or the file itself, moved
// aside) is no longer needed.
void release(const Kept& kept) {
  if (!kept.name.empty()) ::unlinkat(kept.of->directory.Get(), kept.name.c_str(), 0);
}

}  // namespace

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
  State* c = companion != nullptr ? companion->state_.get() : nullptr;
  State* i = ir.state_.get();
  // Every file complete and closed before anything takes a target's place.
  for (State* s : {c, i}) {
    if (s == nullptr) continue;
    if (auto ok = seal(*s); !ok) return ok;
  }
  // From the first file put in place to the last, no signal from outside ends the run.
  const EndingSignalsBlocked blocked;
  std::optional<Kept> kept;
  if (c != nullptr) {
    if (c->temp) {
      auto k = keep(*c);
      if (!k) return tl::unexpected(k.error());
      kept = std::move(*k);
    }
    if (auto ok = putInPlace(*c); !ok) {
      // The earlier companion is where it was, or was moved aside and goes back.
      if (kept && kept->linked) release(*kept);
      if (kept && !kept->linked && !kept->name.empty()) putBack(*kept);
      return ok;
    }
  }
  if (i != nullptr) {
    if (auto ok = putInPlace(*i); !ok) {
      if (kept) putBack(*kept);
      return ok;
    }
  }
  if (kept) release(*kept);
  for (State* s : {c, i}) {
    if (s != nullptr && s->directory.IsOpen()) syncDirectory(s->directory.Get());
  }
  return {};
}

bool IsReplacedWhole(std::string_view filePath) {
  const auto resolved = resolveOutput(std::string(filePath));
  // An output that cannot be reached is reported by the write, as it would be without `mpt`.
  return !resolved || resolved->kind == Kind::replaceable;
}

namespace {

// PrepareWAVFile and PrepareScaledWAVFile: the samples times `scale` when one is given, as
// they are otherwise. The file's state removes its temporary file should a step fail.
Expected<PendingWAVFile> prepare(std::string_view filePath, std::span<const double> data,
                                 std::optional<double> scale, int64_t sampleRate,
                                 int64_t bitDepth) {
  const std::string path(filePath);
  const auto sampleCount = static_cast<int64_t>(data.size());
  // Refused before anything is opened. An unsupported depth has no size limit to speak of: it
  // is refused below, after the open, so that an output that cannot be made is named first.
  const OutputDepth* depth = FindOutputDepth(bitDepth);
  if (depth != nullptr && sampleCount > MaxSamples(bitDepth)) {
    return Fail("signal of " + std::to_string(sampleCount) + " samples is too long for a " +
                std::to_string(bitDepth) + "-bit WAV file");
  }
  auto opened = openOutput(path);
  if (!opened) return tl::unexpected(opened.error());
  std::unique_ptr<State> state = std::move(*opened);
  if (depth == nullptr) return Fail("unsupported bit depth: " + std::to_string(bitDepth));

  // Within 32 bits by the length check above.
  const auto dataSize = static_cast<uint32_t>(data.size() * depth->containerBytes);
  FileBytes file;
  try {
    file = encodeFile(data, scale, sampleRate, *depth, dataSize);
  } catch (const std::bad_alloc&) {
    return Fail(NotEnoughMemory(sampleCount));
  }
  State& s = *state;
  if (s.inPlace) {
    s.bytes = std::move(file);  // written at the commit, once every output is computed
    return PendingWAVFile(std::move(state));
  }
  if (auto ok = writeNow(s, file.view()); !ok) return tl::unexpected(ok.error());
  return PendingWAVFile(std::move(state));
}

}  // namespace

Expected<PendingWAVFile> PrepareWAVFile(std::string_view filePath, std::span<const double> data,
                                        int64_t sampleRate, int64_t bitDepth) {
  return prepare(filePath, data, std::nullopt, sampleRate, bitDepth);
}

Expected<PendingWAVFile> PrepareScaledWAVFile(std::string_view filePath,
                                              std::span<const double> data, double scale,
                                              int64_t sampleRate, int64_t bitDepth) {
  return prepare(filePath, data, scale, sampleRate, bitDepth);
}

Expected<> WriteWAVFileWithOptions(std::string_view filePath, std::span<const double> data,
                                   int64_t sampleRate, int64_t bitDepth) {
  auto pending = PrepareWAVFile(filePath, data, sampleRate, bitDepth);
  if (!pending) return tl::unexpected(pending.error());
  return pending->Commit();
}

}  // namespace kestrune::wav

// Loaded into the tool with LD_PRELOAD to make its system calls fail or stall where no real
// device can be asked to. KESTRUNE_IO_FAULT picks the fault; without it every call goes to the
// C library untouched:
//   read-fails    once KESTRUNE_IO_FAULT_AFTER bytes of the file named by KESTRUNE_IO_FAULT_PATH
//                 have been read, every further read() of it fails with EIO, as a disk that
//                 fails part way through one file; reads of every other file are untouched;
//   fsync-fails   every fsync fails with EIO;
//   write-stalls  the first write of 64 KiB or more (the samples, never a log line) hands
//                 over half and then waits, so that a signal finds the file half written;
//   second-write-stalls  the same for the second such write (the companion's samples);
//   write-raises  the first write of 64 KiB or more (write or pwrite) hands over half, then
//                 sends the process SIGTERM, as a user would in the middle of the write;
//   read-truncates  the first read() of the file named by KESTRUNE_IO_FAULT_PATH that would
//                 reach past KESTRUNE_IO_FAULT_AFTER bytes first cuts the file to that length,
//                 as another process truncating the file while it is read;
//   companion-rename-raises  right after a rename onto a name ending in "_mpt.wav"
//                 succeeds, the process is sent SIGINT: a signal exactly between the renames
//                 of the companion and of the IR;
//   ir-rename-fails  a rename onto a name whose last part is "ir.wav" fails with EBUSY, as
//                 for a target that is a mount point;
//   first-random-zero  the first getrandom() gives all zero bytes, so that the first
//                 temporary name is one a test can take beforehand.

// This file defines read() itself, so the C library's fortified inline read() of a hardened
// build must not be declared here (clang refuses the second definition).
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

bool faultIs(const char* name) {
  const char* fault = std::getenv("KESTRUNE_IO_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

// The C library's own function of that name.
template <class F>
F next(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  F function = nullptr;
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using SyncFunction = int (*)(int);

ReadFunction realRead() {
  static const auto real = next<ReadFunction>("read");
  return real;
}

// Bytes of the failing file read so far, by every descriptor of it.
std::atomic<unsigned long long> delivered{0};

// True when reads of `fd` are to fail or be cut short: it is open on the file named by
// KESTRUNE_IO_FAULT_PATH. `limit` is then KESTRUNE_IO_FAULT_AFTER.
bool isFailingFile(int fd, unsigned long long& limit) {
  if (!faultIs("read-fails") && !faultIs("read-truncates")) return false;
  const char* path = std::getenv("KESTRUNE_IO_FAULT_PATH");
  const char* after = std::getenv("KESTRUNE_IO_FAULT_AFTER");
  if (path == nullptr || after == nullptr) return false;
  struct stat target {};
  struct stat opened {};
  if (::stat(path, &target) != 0 || ::fstat(fd, &opened) != 0) return false;
  if (target.st_dev != opened.st_dev || target.st_ino != opened.st_ino) return false;
  limit = std::strtoull(after, nullptr, 10);
  return true;
}

std::atomic<bool> truncated{false};

ssize_t countedRead(int fd, void* buffer, size_t count) {
  unsigned long long limit = 0;
  if (!isFailingFile(fd, limit)) return realRead()(fd, buffer, count);
  if (faultIs("read-truncates")) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && static_cast<unsigned long long>(at) + count > limit &&
        !truncated.exchange(true)) {
      [[maybe_unused]] const int cut =
          ::truncate(std::getenv("KESTRUNE_IO_FAULT_PATH"), static_cast<off_t>(limit));
    }
    return realRead()(fd, buffer, count);
  }
  const unsigned long long sofar = delivered;
  if (sofar >= limit) {
    if (count == 0) return 0;
    errno = EIO;
    return -1;
  }
  const unsigned long long left = limit - sofar;
  const ssize_t n = realRead()(fd, buffer, count < left ? count : static_cast<size_t>(left));
  if (n > 0) delivered += static_cast<unsigned long long>(n);
  return n;
}

int syncOrFail(const char* name, int fd) {
  if (faultIs("fsync-fails")) {
    errno = EIO;
    return -1;
  }
  return next<SyncFunction>(name)(fd);
}

using PositionedWriteFunction = ssize_t (*)(int, const void*, size_t, off_t);
using RenameatFunction = int (*)(int, const char*, int, const char*);

bool endsWith(const char* text, const char* tail) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}

// "ir.wav" or a path ending in "/ir.wav".
bool isIRName(const char* path) {
  return std::strcmp(path, "ir.wav") == 0 || endsWith(path, "/ir.wav");
}

constexpr size_t largeWrite = 65536;
constexpr unsigned stallSeconds = 60;
std::atomic<int> largeWrites{0};

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) { return countedRead(fd, buffer, count); }

// What read() becomes in a program built with _FORTIFY_SOURCE.
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t /*bufferSize*/) {
  return countedRead(fd, buffer, count);
}

int fsync(int fd) { return syncOrFail("fsync", fd); }

ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto realWrite = next<WriteFunction>("write");
  if (count < largeWrite) return realWrite(fd, buffer, count);
  const int number = ++largeWrites;
  if ((number == 1 && faultIs("write-stalls")) || (number == 2 && faultIs("second-write-stalls"))) {
    const ssize_t n = realWrite(fd, buffer, count / 2);
    ::sleep(stallSeconds);
    return n;
  }
  if (number == 1 && faultIs("write-raises")) {
    const ssize_t n = realWrite(fd, buffer, count / 2);
    ::kill(::getpid(), SIGTERM);
    return n;
  }
  return realWrite(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto realPwrite = next<PositionedWriteFunction>("pwrite");
  if (count >= largeWrite && ++largeWrites == 1 && faultIs("write-raises")) {
    const ssize_t n = realPwrite(fd, buffer, count / 2, offset);
    ::kill(::getpid(), SIGTERM);
    return n;
  }
  return realPwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  return pwrite(fd, buffer, count, offset);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  static const auto realRenameat = next<RenameatFunction>("renameat");
  if (faultIs("ir-rename-fails") && isIRName(to)) {
    errno = EBUSY;
    return -1;
  }
  const int result = realRenameat(fromDirectory, from, toDirectory, to);
  if (result == 0 && faultIs("companion-rename-raises") && endsWith(to, "_mpt.wav")) {
    ::kill(::getpid(), SIGINT);
  }
  return result;
}

int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

ssize_t getrandom(void* buffer, size_t length, unsigned flags) {
  static std::atomic<int> calls{0};
  if (faultIs("first-random-zero") && calls++ == 0) {
    std::memset(buffer, 0, length);
    return static_cast<ssize_t>(length);
  }
  using RandomFunction = ssize_t (*)(void*, size_t, unsigned);
  static const auto realGetrandom = next<RandomFunction>("getrandom");
  return realGetrandom(buffer, length, flags);
}

}  // extern "C"

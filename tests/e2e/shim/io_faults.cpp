// Loaded into the tool with LD_PRELOAD to make the system calls of the output fail or stall
// where no real device can be asked to. KESTRUNE_IO_FAULT picks the fault:
//   fsync-fails   every fsync and fdatasync fails with EIO;
//   write-stalls  the first write of 64 KiB or more (the samples, never a log line) hands
//                 over half and then waits, so that a signal finds the file half written;
//   second-write-stalls  the same for the second such write (the companion's samples).
#include <dlfcn.h>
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

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

constexpr size_t largeWrite = 65536;
constexpr unsigned stallSeconds = 60;
std::atomic<int> largeWrites{0};

}  // namespace

extern "C" {

int fsync(int fd) {
  if (faultIs("fsync-fails")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
  if (faultIs("fsync-fails")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int)>("fdatasync")(fd);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (count < largeWrite) return realWrite(fd, buffer, count);
  const int number = ++largeWrites;
  if ((number == 1 && faultIs("write-stalls")) || (number == 2 && faultIs("second-write-stalls"))) {
    const ssize_t n = realWrite(fd, buffer, count / 2);
    ::sleep(stallSeconds);
    return n;
  }
  return realWrite(fd, buffer, count);
}

}  // extern "C"

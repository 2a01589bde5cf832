// Preloaded (LD_PRELOAD) into a child process by the end-to-end tests, to stand for a disk that
// fails part way through one file: once FAILING_READ_AFTER bytes of the file named by
// FAILING_READ_PATH have been read, every further read() of it fails with EIO. Reads of every
// other file, and every read while the variables are unset, go to the C library untouched.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction realRead() {
  static const ReadFunction real = [] {
    void* symbol = dlsym(RTLD_NEXT, "read");
    ReadFunction function = nullptr;
    std::memcpy(&function, &symbol, sizeof function);
    return function;
  }();
  return real;
}

// Bytes of the chosen file read so far, by every descriptor of it.
unsigned long long delivered = 0;

// True when `fd` is open on the file named by FAILING_READ_PATH; `limit` is then
// FAILING_READ_AFTER.
bool isFailingFile(int fd, unsigned long long& limit) {
  const char* path = std::getenv("FAILING_READ_PATH");
  const char* after = std::getenv("FAILING_READ_AFTER");
  if (path == nullptr || after == nullptr) return false;
  struct stat target {};
  struct stat opened {};
  if (::stat(path, &target) != 0 || ::fstat(fd, &opened) != 0) return false;
  if (target.st_dev != opened.st_dev || target.st_ino != opened.st_ino) return false;
  limit = std::strtoull(after, nullptr, 10);
  return true;
}

ssize_t countedRead(int fd, void* buffer, size_t count) {
  unsigned long long limit = 0;
  if (!isFailingFile(fd, limit)) return realRead()(fd, buffer, count);
  if (delivered >= limit) {
    if (count == 0) return 0;
    errno = EIO;
    return -1;
  }
  const unsigned long long left = limit - delivered;
  const ssize_t n = realRead()(fd, buffer, count < left ? count : static_cast<size_t>(left));
  if (n > 0) delivered += static_cast<unsigned long long>(n);
  return n;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) { return countedRead(fd, buffer, count); }

// What read() becomes in a program built with _FORTIFY_SOURCE.
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t /*bufferSize*/) {
  return countedRead(fd, buffer, count);
}

}  // extern "C"

// File descriptors: closing, opening and writing everything.
#include "pkg/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace kestrune {

// Wraps the POSIX descriptor calls so that a failure comes back as a SystemError. The open
// functions hand their result to a FileDescriptor, where -1 marks an owner with nothing to close.
// The write functions borrow a plain descriptor and leave it open. Separately, three process-wide
// flags record which standard streams were closed at start.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

SystemResult<> FileDescriptor::Close() {
  // Cleared before the close, so the destructor cannot close the number again even after an error.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return tl::unexpected(SystemError{errno});
  return {};
}

SystemResult<FileDescriptor> OpenFile(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(SystemError{errno});
  return FileDescriptor(fd);
}

SystemResult<FileDescriptor> OpenFileAt(int directoryFd, const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(directoryFd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(SystemError{errno});
  return FileDescriptor(fd);
}

SystemResult<> WriteAll(int fd, std::span<const std::byte> bytes, size_t* written) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(SystemError{errno});
    }
    if (n == 0) return tl::unexpected(SystemError{EIO});
    if (written != nullptr) *written += static_cast<size_t>(n);
    // A write may take less than asked: after 4 of 10 bytes the next pass offers the remaining 6.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

SystemResult<> WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, std::as_bytes(std::span(text.data(), text.size())));
}

SystemResult<> WriteAllAt(int fd, std::span<const std::byte> bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(SystemError{errno});
    }
    if (n == 0) return tl::unexpected(SystemError{EIO});
    // The offset must advance with the data: 4 bytes taken at 100 put the rest at 104.
    offset += static_cast<uint64_t>(n);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

namespace {
std::array<std::atomic<bool>, 3> closedAtStart{};
}  // namespace

void NoteStandardStreamClosed(int fd) noexcept {
  // Other numbers are ignored, which keeps the index inside the array.
  if (fd >= 0 && fd <= 2) closedAtStart[static_cast<size_t>(fd)].store(true);
}

bool StandardStreamWasClosed(int fd) noexcept {
  return fd >= 0 && fd <= 2 && closedAtStart[static_cast<size_t>(fd)].load();
}

}  // namespace kestrune

// File descriptors: an owner that closes on every way out, and open and write calls that
// carry on after a signal interrupts them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace kestrune {

// The system's error number of a failed call; the caller words it with its own path.
struct SystemError {
  int number = 0;
};

template <class T = void>
using SystemResult = tl::expected<T, SystemError>;

// Owns one open descriptor and closes it when destroyed (a failed close there is not
// reported: call Close() where the result matters).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }

  // Gives up ownership: the descriptor stays open and is returned.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  // Closes now and reports the result. A close interrupted by a signal is not repeated: on
  // Linux the descriptor is gone either way.
  SystemResult<> Close();

 private:
  int fd_ = -1;
};

// open(2), repeated while a signal interrupts it.
SystemResult<FileDescriptor> OpenFile(const char* path, int flags, mode_t mode = 0);

// openat(2), repeated while a signal interrupts it.
SystemResult<FileDescriptor> OpenFileAt(int directoryFd, const char* path, int flags,
                                        mode_t mode = 0);

// Hands all of `bytes` to `fd`, however many calls it takes, repeating a write that a signal
// interrupted. A write that takes nothing of a non-empty buffer fails with EIO rather than
// repeating for ever. `written`, when given, grows by every byte that went out.
SystemResult<> WriteAll(int fd, std::span<const std::byte> bytes, size_t* written = nullptr);
SystemResult<> WriteAll(int fd, std::string_view text);

// WriteAll at `offset` of a file, with pwrite: the file position is left where it was.
SystemResult<> WriteAllAt(int fd, std::span<const std::byte> bytes, uint64_t offset);

// Which of the standard streams (0, 1, 2) the process was started without. The entry point
// notes each before it opens /dev/null in its place, so that output meant for a closed stream
// fails instead of vanishing into /dev/null.
void NoteStandardStreamClosed(int fd) noexcept;
bool StandardStreamWasClosed(int fd) noexcept;

}  // namespace kestrune

// Sequential byte sources for the WAV reader.
#include "pkg/wav/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "pkg/base/text.h"

namespace kestrune::wav {

Expected<FileSource> FileSource::Open(std::string_view path) {
  std::string pathText(path);
  auto fd = OpenFile(pathText.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return Fail(FileOperationCause("open", path, fd.error().number));
  return FileSource(std::move(*fd), std::move(pathText));
}

Expected<size_t> FileSource::Read(std::span<std::byte> buffer) {
  // A pipe hands over what it holds at the moment: keep reading until the buffer is full or
  // the writer has gone (a read of 0).
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd_.Get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileOperationCause("read", path_, errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

Expected<uint64_t> FileSource::Skip(uint64_t count) {
  // Read and dropped rather than sought over: a pipe cannot seek, and a declared size past the
  // end costs only the bytes that are really there.
  std::array<std::byte, 16384> scratch;
  uint64_t skipped = 0;
  while (skipped < count) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), count - skipped));
    auto got = Read(std::span(scratch.data(), want));
    if (!got) return tl::unexpected(got.error());
    skipped += *got;
    if (*got < want) break;
  }
  return skipped;
}

std::optional<uint64_t> FileSource::RemainingBytes() const {
  // Only a regular file has a size that the bytes to come cannot exceed at this moment; a pipe,
  // a terminal or a device reports none that means anything.
  struct stat status {};
  if (::fstat(fd_.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const off_t position = ::lseek(fd_.Get(), 0, SEEK_CUR);
  if (position < 0) return std::nullopt;
  if (status.st_size <= position) return uint64_t{0};
  return static_cast<uint64_t>(status.st_size - position);
}

Expected<size_t> MemorySource::Read(std::span<std::byte> buffer) {
  const size_t n = std::min(buffer.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
  position_ += n;
  return n;
}

Expected<uint64_t> MemorySource::Skip(uint64_t count) {
  const auto n = std::min<uint64_t>(count, bytes_.size() - position_);
  position_ += static_cast<size_t>(n);
  return n;
}

}  // namespace kestrune::wav

// Where the reader takes a file's bytes from: one forward pass, never a seek, so that pipes
// (`<(some command)`) read as well as regular files. Memory sources serve tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrune/expected.h"
#include "pkg/base/fd.h"

namespace kestrune::wav {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Fills `buffer` from the current position. A count below buffer.size() means the end of
  // the bytes was reached. Errors: "read PATH: reason".
  [[nodiscard]] virtual Expected<size_t> Read(std::span<std::byte> buffer) = 0;

  // Passes over `count` bytes; returns how many there were, fewer only at the end.
  [[nodiscard]] virtual Expected<uint64_t> Skip(uint64_t count) = 0;

  // How many bytes are left from the current position, where the source knows it for certain
  // (a regular file, memory); none for a pipe. It bounds what a reader may set aside in advance.
  [[nodiscard]] virtual std::optional<uint64_t> RemainingBytes() const { return std::nullopt; }
};

// A file or pipe opened for reading, read sequentially and closed on destruction.
class FileSource final : public ByteSource {
 public:
  // Errors: "open PATH: reason".
  [[nodiscard]] static Expected<FileSource> Open(std::string_view path);

  [[nodiscard]] Expected<size_t> Read(std::span<std::byte> buffer) override;
  [[nodiscard]] Expected<uint64_t> Skip(uint64_t count) override;
  // The file's present size less the position, for a regular file only.
  [[nodiscard]] std::optional<uint64_t> RemainingBytes() const override;

 private:
  FileSource(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Nothing is written through it, so the close on destruction loses nothing if it fails.
  FileDescriptor fd_;
  std::string path_;
};

// Bytes already in memory; the span must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}

  [[nodiscard]] Expected<size_t> Read(std::span<std::byte> buffer) override;
  [[nodiscard]] Expected<uint64_t> Skip(uint64_t count) override;
  [[nodiscard]] std::optional<uint64_t> RemainingBytes() const override {
    return bytes_.size() - position_;
  }

 private:
  std::span<const std::byte> bytes_;
  size_t position_ = 0;
};

}  // namespace kestrune::wav

// Byte sources that behave as the reader's real inputs can: a pipe that cannot tell its size,
// a disk that fails part way through a file.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrune/expected.h"
#include "pkg/base/text.h"
#include "pkg/wav/byte_source.h"

namespace kestrune::test {

// Bytes in memory handed over as a pipe hands them: the same bytes, but no size known ahead.
class UnsizedSource final : public wav::ByteSource {
 public:
  explicit UnsizedSource(std::span<const std::byte> bytes) : inner_(bytes) {}
  Expected<size_t> Read(std::span<std::byte> buffer) override { return inner_.Read(buffer); }
  Expected<uint64_t> Skip(uint64_t count) override { return inner_.Skip(count); }

 private:
  wav::MemorySource inner_;
};

// Bytes in memory whose reading fails at byte `failAt`, as a file on a failing disk: every
// Read or Skip that would need that byte or one after it fails with "read PATH: input/output
// error", and so does every call after it. A `failAt` at or past the end never fails.
class ReadErrorSource final : public wav::ByteSource {
 public:
  ReadErrorSource(std::span<const std::byte> bytes, uint64_t failAt, std::string_view path)
      : bytes_(bytes), failAt_(failAt), path_(path) {}

  Expected<size_t> Read(std::span<std::byte> buffer) override {
    if (reaches(buffer.size())) return fail();
    const size_t n = std::min(buffer.size(), bytes_.size() - position_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
    position_ += n;
    return n;
  }
  Expected<uint64_t> Skip(uint64_t count) override {
    if (reaches(count)) return fail();
    const auto n = static_cast<size_t>(std::min<uint64_t>(count, bytes_.size() - position_));
    position_ += n;
    return uint64_t{n};
  }
  std::optional<uint64_t> RemainingBytes() const override { return bytes_.size() - position_; }

  // True once a read or skip has failed.
  bool Failed() const { return failed_; }

 private:
  bool reaches(uint64_t count) const {
    if (failed_) return true;
    if (failAt_ >= bytes_.size() || count == 0) return false;
    return count > failAt_ - std::min<uint64_t>(failAt_, position_);
  }
  tl::unexpected<Error> fail() {
    failed_ = true;
    return Fail(FileOperationCause("read", path_, EIO));
  }

  std::span<const std::byte> bytes_;
  uint64_t failAt_;
  std::string path_;
  size_t position_ = 0;
  bool failed_ = false;
};

// Bytes in memory that claim to be followed by `claimed` bytes in all, as a regular file that
// another process cuts short after its size was taken: fewer bytes come than were counted.
class ShrinkingSource final : public wav::ByteSource {
 public:
  ShrinkingSource(std::span<const std::byte> bytes, uint64_t claimed)
      : inner_(bytes), claimed_(claimed) {}
  Expected<size_t> Read(std::span<std::byte> buffer) override {
    auto n = inner_.Read(buffer);
    if (n) position_ += *n;
    return n;
  }
  Expected<uint64_t> Skip(uint64_t count) override {
    auto n = inner_.Skip(count);
    if (n) position_ += *n;
    return n;
  }
  std::optional<uint64_t> RemainingBytes() const override {
    return claimed_ - std::min(claimed_, position_);
  }

 private:
  wav::MemorySource inner_;
  uint64_t claimed_;
  uint64_t position_ = 0;
};

}  // namespace kestrune::test

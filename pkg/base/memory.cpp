// The machine's physical memory, in samples.
#include "pkg/base/memory.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace kestrune {
namespace {

// The machine's physical memory in bytes, read once; the most a uint64_t holds when unknown.
uint64_t physicalMemoryBytes() noexcept {
  static const uint64_t bytes = [] {
    constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return unknown;
    const auto p = static_cast<uint64_t>(pages);
    const auto s = static_cast<uint64_t>(pageSize);
    return p > unknown / s ? unknown : p * s;
  }();
  return bytes;
}

}  // namespace

int64_t SamplesMemoryHolds(uint64_t physicalBytes, uint64_t bytesPerSample) noexcept {
  const uint64_t samples = physicalBytes / std::max<uint64_t>(bytesPerSample, 1);
  constexpr auto most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(samples < most ? samples : most);
}

int64_t SamplesThisMachineHolds(uint64_t bytesPerSample) noexcept {
  const uint64_t bytes = physicalMemoryBytes();
  if (bytes == std::numeric_limits<uint64_t>::max()) return std::numeric_limits<int64_t>::max();
  return SamplesMemoryHolds(bytes, bytesPerSample);
}

}  // namespace kestrune

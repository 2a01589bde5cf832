// The machine's physical memory, in samples.
#include "pkg/base/memory.h"

#include <unistd.h>

#include <limits>

namespace kestrune {

// Whole samples come from a division that rounds down, and the machine's own size goes through the
// same conversion once.
int64_t SamplesMemoryHolds(uint64_t physicalBytes) noexcept {
  const uint64_t samples = physicalBytes / runBytesPerSample;
  // At 25 bytes per sample the quotient stays below 2^60, so the clamp would matter only with a
  // divisor of 1.
  constexpr auto most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(samples < most ? samples : most);
}

int64_t SamplesThisMachineHolds() noexcept {
  static const int64_t samples = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Unknown: no limit of this kind, only the allocations' own.
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<int64_t>::max();
    const auto p = static_cast<uint64_t>(pages);
    const auto s = static_cast<uint64_t>(pageSize);
    // Dividing tests the product before it is formed; a wrapped one would give a far too small
    // limit.
    if (p > std::numeric_limits<uint64_t>::max() / s) return std::numeric_limits<int64_t>::max();
    return SamplesMemoryHolds(p * s);
  }();
  return samples;
}

}  // namespace kestrune

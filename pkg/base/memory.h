// How many samples the machine's memory can hold for a run.
#pragma once

#include <cstdint>

namespace kestrune {

// The samples that `physicalBytes` of memory hold at `bytesPerSample` each (at least 1).
int64_t SamplesMemoryHolds(uint64_t physicalBytes, uint64_t bytesPerSample) noexcept;

// SamplesMemoryHolds of this machine's physical memory (sysconf, read once): the most samples
// of `bytesPerSample` each that a run could ever hold; no limit when the memory is unknown.
int64_t SamplesThisMachineHolds(uint64_t bytesPerSample) noexcept;

}  // namespace kestrune

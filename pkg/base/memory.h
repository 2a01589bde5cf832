// How many samples the machine's memory can hold for a run.
#pragma once

#include <cstdint>

namespace kestrune {

// What one sample of an input read whole costs a run: 8 bytes as a double in its signal, and
// the 17 bytes or so of the deconvolution's transform that it takes at the least.
inline constexpr uint64_t runBytesPerSample = 25;

// The samples that `physicalBytes` of memory hold at runBytesPerSample each.
int64_t SamplesMemoryHolds(uint64_t physicalBytes) noexcept;

// SamplesMemoryHolds of this machine's physical memory (sysconf), computed once. No input read
// whole can usefully grow past it: the run could never hold what it would need.
int64_t SamplesThisMachineHolds() noexcept;

}  // namespace kestrune

// The signal lengths every kernel benchmark runs at: 2^16, 2^20 and 2^23 samples, timed by
// the wall clock because the transforms run on several threads.
#pragma once

#include <benchmark/benchmark.h>

namespace kestrune {

inline void KernelSizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(16)->Range(1 << 16, 1 << 20)->Arg(1 << 23);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace kestrune

// Helpers shared by the signal-processing files.
#pragma once

#include <cstdint>

namespace kestrune::convolve {

// The smallest power of two at or above `n`; 1 when `n` is 1 or less.
int64_t nextPowerOfTwo(int64_t n);

// Zeros the elements [begin, end) of `out` from `length` on: one slice of a padding pass that
// runs on the worker threads.
void zeroPast(int64_t length, double* out, int64_t begin, int64_t end);

// Writes elements [begin, end) of `source` zero-extended into `out`: source[i] below
// `length`, 0 from there on (zeroPast).
void copyAndPad(const double* source, int64_t length, double* out, int64_t begin, int64_t end);

}  // namespace kestrune::convolve

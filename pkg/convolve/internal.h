// Helpers shared by the signal-processing files and their tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune::convolve {

// The smallest power of two at or above `n`; 1 when `n` is 1 or less.
int64_t nextPowerOfTwo(int64_t n);

// Writes elements [begin, end) of `source` zero-extended into `out`: source[i] below
// `length`, 0 from there on. One slice of a padding pass that runs on the worker threads.
void copyAndPad(const double* source, int64_t length, double* out, int64_t begin, int64_t end);

// The first min(in.size(), n) elements of `in`, then zeros up to `n` elements.
template <class T>
std::vector<T> padOrTruncate(std::span<const T> in, int64_t n) {
  std::vector<T> out(static_cast<size_t>(n));
  const size_t kept = std::min(in.size(), out.size());
  std::copy_n(in.begin(), kept, out.begin());
  return out;
}

}  // namespace kestrune::convolve

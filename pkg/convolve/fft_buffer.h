// The memory of a transform: n real samples, which the forward transform replaces with n/2 + 1
// complex bins in the same place.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrune::convolve {

// Releases a transform buffer: large ones are mappings of their own (`mapping`, `mappedBytes`),
// small ones come from the heap.
struct BufferFree {
  void* mapping = nullptr;
  size_t mappedBytes = 0;
  void operator()(double* p) const;
};

// A buffer for RealFft of n samples (at least 1), aligned for SIMD and backed by huge pages
// where the system offers them. Its contents start undefined and its pages untouched: the
// first pass that writes it, on the worker threads, faults them in. A failed allocation throws
// std::bad_alloc.
class RealFftBuffer {
 public:
  explicit RealFftBuffer(int64_t n);
  int64_t size() const { return n_; }
  std::span<double> samples() { return {data_.get(), static_cast<size_t>(n_)}; }
  std::span<std::complex<double>> bins() {
    return {reinterpret_cast<std::complex<double>*>(data_.get()), static_cast<size_t>(n_ / 2 + 1)};
  }
  double* raw() { return data_.get(); }

 private:
  int64_t n_;
  std::unique_ptr<double, BufferFree> data_;
};

}  // namespace kestrune::convolve

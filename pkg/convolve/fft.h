// Real FFTW transforms of power-of-two lengths, in place.
//
// Conventions: the forward transform turns n real samples into n/2 + 1 complex bins,
// X[k] = sum x[j] e^(-2 pi i jk/n); the inverse turns the bins back into n samples, using only
// the real parts of the first and last bins. Neither direction is scaled, so forward then
// inverse multiplies by n. Both overwrite their buffer.
//
// A length of n >= 2 is computed as a complex transform of n/2 values (the even samples as
// real parts, the odd ones as imaginary parts) and one pass that separates the two halves.
// FFTW plans that way in a few milliseconds where its own real plans spend longer on their
// tables than on the transform. A failed allocation or plan throws std::bad_alloc; the memory
// FFTW needs is checked for first, since FFTW itself ends the process when it runs out.
//
// Threads: plans may be made and destroyed, and transforms run, from several threads at once
// (FFTW's planner is called under one lock); one RealFftBuffer is used by one thread at a time.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/parallel.h"

namespace kestrune::convolve {

// Releases a transform buffer: large ones are mappings of their own (`mapping`, `mappedBytes`),
// small ones come from the heap.
struct BufferFree {
  void* mapping = nullptr;
  size_t mappedBytes = 0;
  void operator()(double* p) const;
};
struct FftwPlanDestroy {
  void operator()(void* plan) const;
};
using FftwPlanPtr = std::unique_ptr<void, FftwPlanDestroy>;

// A buffer for RealFft, aligned for SIMD and backed by huge pages where the system offers
// them: n real samples, which the forward transform replaces with n/2 + 1 complex bins in the
// same memory. Its contents start undefined.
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

class RealFft {
 public:
  // Plans the transforms of length `n` (a power of two, at least 1); from threadedMinLength
  // on they run on the worker threads.
  explicit RealFft(int64_t n);
  int64_t size() const { return n_; }
  void Forward(RealFftBuffer& buffer) const;  // samples -> bins
  void Inverse(RealFftBuffer& buffer) const;  // bins -> samples, unscaled

 private:
  // Separates the transform of the packed even and odd samples into the bins of the real
  // sequence, and the reverse for the inverse (times two, so the inverse stays unscaled).
  void splitHalves(std::complex<double>* bins) const;
  void joinHalves(std::complex<double>* bins) const;
  // e^(-2 pi i k/n) for 0 <= k <= n/4, as coarse[k / fineSize] * fine[k % fineSize]: two short
  // tables of exact values instead of one of n/4.
  std::complex<double> twiddle(int64_t k) const {
    const std::complex<double> a = coarse_[static_cast<size_t>(k >> fineBits_)];
    const std::complex<double> b = fine_[static_cast<size_t>(k & ((int64_t{1} << fineBits_) - 1))];
    // Written out: the library's product checks for infinities that cannot occur here.
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
  }

  int64_t n_;
  int64_t threads_;
  size_t transformBytes_ = 0;  // the memory checked for before each transform
  int fineBits_ = 0;
  std::vector<std::complex<double>> coarse_;
  std::vector<std::complex<double>> fine_;
  FftwPlanPtr forward_;  // complex, n/2 values
  FftwPlanPtr inverse_;
};

}  // namespace kestrune::convolve

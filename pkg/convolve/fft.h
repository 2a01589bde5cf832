// FFTW transforms of power-of-two lengths, in place on buffers this file owns.
//
// Conventions: RealFft's forward transform turns n real samples into n/2 + 1 complex bins,
// X[k] = sum x[j] e^(-2 pi i jk/n); its inverse turns the bins back into n samples. Neither
// direction is scaled, so forward then inverse multiplies by n. The inverse overwrites the
// bins. ComplexFft is the same for n complex values, forward with e^(-...), inverse with
// e^(+...), also unscaled. Plans are made with FFTW_ESTIMATE on the calling thread; the
// FFTW planner is not thread-safe. A failed allocation or plan throws std::bad_alloc.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrune::convolve {

struct FftwFree {
  void operator()(void* p) const;
};
struct FftwPlanDestroy {
  void operator()(void* plan) const;
};
using FftwPlanPtr = std::unique_ptr<void, FftwPlanDestroy>;

// A buffer for RealFft: n real samples, which the forward transform replaces with
// n/2 + 1 complex bins in the same memory.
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
  std::unique_ptr<double, FftwFree> data_;
};

class RealFft {
 public:
  // Plans the transforms of length `n` (a power of two, at least 1).
  explicit RealFft(int64_t n);
  int64_t size() const { return n_; }
  void Forward(RealFftBuffer& buffer) const;  // samples -> bins
  void Inverse(RealFftBuffer& buffer) const;  // bins -> samples, unscaled

 private:
  int64_t n_;
  FftwPlanPtr forward_;
  FftwPlanPtr inverse_;
};

// n complex values, transformed in place.
class ComplexFft {
 public:
  explicit ComplexFft(int64_t n);
  int64_t size() const { return n_; }
  std::span<std::complex<double>> values() {
    return {reinterpret_cast<std::complex<double>*>(data_.get()), static_cast<size_t>(n_)};
  }
  void Forward();
  void Inverse();  // unscaled: the caller divides by n

 private:
  int64_t n_;
  std::unique_ptr<double, FftwFree> data_;
  FftwPlanPtr forward_;
  FftwPlanPtr inverse_;
};

}  // namespace kestrune::convolve

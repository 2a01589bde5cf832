// Complex transforms of power-of-two lengths, in place, unscaled: the one piece of the
// transforms that an FFT library computes (FFTW, in fftw.cpp). The real transforms in fft.h
// are built on it.
//
// Threads: transforms may be made, run and destroyed from several threads at once; one
// buffer is transformed by one call at a time.
// FFTW's parallel loops run on the worker pool (pkg/base/parallel.cpp); fftw.cpp says why
// malloc keeps to one arena.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>

namespace kestrune::convolve {

class ComplexFft {
 public:
  // Plans the transforms of `m` points (a power of two, at least 1) on up to `threads`
  // threads of the worker pool. A failed plan, or too little memory for one, throws
  // std::bad_alloc; so do the transforms when the memory they need is not there, since FFTW
  // ends the process when one of its own allocations fails.
  ComplexFft(int64_t m, int64_t threads);
  ~ComplexFft();
  ComplexFft(const ComplexFft&) = delete;
  ComplexFft& operator=(const ComplexFft&) = delete;

  // X[k] = sum z[j] e^(-2 pi i jk/m), and the reverse with e^(+2 pi i jk/m); `data` holds m
  // values aligned as a RealFftBuffer's.
  void Forward(std::complex<double>* data) const;
  void Inverse(std::complex<double>* data) const;

 private:
  struct Plans;
  std::unique_ptr<Plans> plans_;
};

}  // namespace kestrune::convolve

// The real transforms: the twiddles of the split and the passes that separate and join the
// halves around the complex transforms.
#include "pkg/convolve/fft.h"

#include <cassert>
#include <cstdint>
#include <numbers>

namespace kestrune::convolve {

RealFft::RealFft(int64_t n) : n_(n), threads_(threadsFor(n)) {
  assert(n >= 1 && (n & (n - 1)) == 0);
  if (n == 1) return;  // one sample is its own bin: nothing to plan

  // The twiddles of the split, e^(-2 pi i k/n) for k up to n/4, from two tables of about
  // sqrt(n/4) exact values each.
  const int64_t quarter = n / 4;
  int bits = 0;
  while ((int64_t{1} << (2 * bits)) < quarter) ++bits;
  fineBits_ = bits;
  const int64_t fineSize = int64_t{1} << bits;
  const double step = -2.0 * std::numbers::pi / static_cast<double>(n);
  fine_.resize(static_cast<size_t>(fineSize));
  for (int64_t j = 0; j < fineSize; ++j) {
    fine_[static_cast<size_t>(j)] = std::polar(1.0, step * static_cast<double>(j));
  }
  coarse_.resize(static_cast<size_t>(quarter / fineSize + 1));
  for (size_t i = 0; i < coarse_.size(); ++i) {
    coarse_[i] = std::polar(1.0, step * static_cast<double>(static_cast<int64_t>(i) * fineSize));
  }
  complex_ = std::make_unique<ComplexFft>(n / 2, threads_);
}

void RealFft::Forward(RealFftBuffer& buffer) const {
  assert(buffer.size() == n_);
  double* d = buffer.raw();
  if (n_ == 1) {
    d[1] = 0.0;
    return;
  }
  complex_->Forward(reinterpret_cast<std::complex<double>*>(d));
  splitEnds(d);
  parallelFor(half() / 2, threads_, [this, d](int64_t begin, int64_t end) {
    for (int64_t k = begin + 1; k <= end; ++k) splitPair(d, k);
  });
}

void RealFft::Inverse(RealFftBuffer& buffer) const {
  assert(buffer.size() == n_);
  if (n_ == 1) return;  // the real part of the one bin is the sample
  double* d = buffer.raw();
  joinEnds(d);
  parallelFor(half() / 2, threads_, [this, d](int64_t begin, int64_t end) {
    for (int64_t k = begin + 1; k <= end; ++k) joinPair(d, k);
  });
  complex_->Inverse(reinterpret_cast<std::complex<double>*>(d));
}

}  // namespace kestrune::convolve

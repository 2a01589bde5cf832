// Real transforms of power-of-two lengths, in place, and the passes over their bins that run
// between the complex transforms.
//
// Conventions: the forward transform turns n real samples into n/2 + 1 complex bins,
// X[k] = sum x[j] e^(-2 pi i jk/n); the inverse turns the bins back into n samples, using only
// the real parts of the first and last bins. Neither direction is scaled, so forward then
// inverse multiplies by n. Both overwrite their buffer.
//
// A length of n >= 2 is computed as a complex transform of n/2 values (the even samples as
// real parts, the odd ones as imaginary parts) and one pass that separates the two halves.
// FFTW plans that way in a few milliseconds where its own real plans spend longer on their
// tables than on the transform. A failed allocation or plan throws std::bad_alloc.
//
// Threads: transforms may be made and destroyed, and run, from several threads at once; one
// RealFftBuffer is used by one thread at a time.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/base/parallel.h"
#include "pkg/convolve/complex_fft.h"
#include "pkg/convolve/fft_buffer.h"

namespace kestrune::convolve {

class RealFft {
 public:
  // Plans the transforms of length `n` (a power of two, at least 1); from threadedMinLength
  // on they run on the worker threads.
  explicit RealFft(int64_t n);
  int64_t size() const { return n_; }
  void Forward(RealFftBuffer& buffer) const;  // samples -> bins
  void Inverse(RealFftBuffer& buffer) const;  // bins -> samples, unscaled

 private:
  int64_t half() const { return n_ / 2; }
  // e^(-2 pi i k/n) for 0 <= k <= n/4, as coarse[k / fineSize] * fine[k % fineSize]: two short
  // tables of exact values instead of one of n/4.
  std::complex<double> twiddle(int64_t k) const {
    const std::complex<double> a = coarse_[static_cast<size_t>(k >> fineBits_)];
    const std::complex<double> b = fine_[static_cast<size_t>(k & ((int64_t{1} << fineBits_) - 1))];
    // Written out: the library's product checks for infinities that cannot occur here.
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
  }

  // With z[m] = x[2m] + i x[2m+1] and Z its transform of length M = n/2, the bins of x are
  // X[k] = E[k] + w^k O[k], w = e^(-2 pi i/n), where E[k] = (Z[k] + conj Z[M-k])/2 and
  // O[k] = -i (Z[k] - conj Z[M-k])/2 are the transforms of the even and odd samples; and
  // X[M-k] = conj(E[k] - w^k O[k]). So each pair k, M-k (0 < k <= M/2) is rewritten in place
  // from itself; bins 0 and M come from Z[0] alone.
  void splitPair(double* d, int64_t k) const {
    const auto lo = static_cast<size_t>(2 * k);
    const auto hi = static_cast<size_t>(2 * (half() - k));
    const double ar = d[lo], ai = d[lo + 1], cr = d[hi], ci = d[hi + 1];
    const double er = 0.5 * (ar + cr), ei = 0.5 * (ai - ci);
    const double or_ = 0.5 * (ai + ci), oi = 0.5 * (cr - ar);
    const std::complex<double> w = twiddle(k);
    const double tr = w.real() * or_ - w.imag() * oi;
    const double ti = w.real() * oi + w.imag() * or_;
    d[lo] = er + tr;
    d[lo + 1] = ei + ti;
    d[hi] = er - tr;
    d[hi + 1] = ti - ei;
  }
  void splitEnds(double* d) const {
    const double zr = d[0], zi = d[1];
    const auto m = static_cast<size_t>(2 * half());
    d[0] = zr + zi;
    d[1] = 0.0;
    d[m] = zr - zi;
    d[m + 1] = 0.0;
  }
  // The reverse, doubled: Z'[k] = A + iC with A = X[k] + conj X[M-k] and
  // C = (X[k] - conj X[M-k]) conj(w^k), and Z'[M-k] = conj A + i conj C. The inverse complex
  // transform of Z' is n/2 times 2 (x[2m] + i x[2m+1]): the samples times n, as the real
  // inverse gives them. Only the real parts of X[0] and X[M] are read.
  void joinPair(double* d, int64_t k) const {
    const auto lo = static_cast<size_t>(2 * k);
    const auto hi = static_cast<size_t>(2 * (half() - k));
    const double ar = d[lo], ai = d[lo + 1], cr = d[hi], ci = d[hi + 1];
    const double sr = ar + cr, si = ai - ci;  // A
    const double br = ar - cr, bi = ai + ci;  // X[k] - conj X[M-k]
    const std::complex<double> w = twiddle(k);
    const double tr = br * w.real() + bi * w.imag();  // C = B conj(w^k)
    const double ti = bi * w.real() - br * w.imag();
    d[lo] = sr - ti;
    d[lo + 1] = si + tr;
    d[hi] = sr + ti;
    d[hi + 1] = tr - si;
  }
  void joinEnds(double* d) const {
    const auto m = static_cast<size_t>(2 * half());
    const double x0 = d[0], xm = d[m];
    d[0] = x0 + xm;
    d[1] = x0 - xm;
  }

  int64_t n_;
  int64_t threads_;
  int fineBits_ = 0;
  std::vector<std::complex<double>> coarse_;
  std::vector<std::complex<double>> fine_;
  std::unique_ptr<ComplexFft> complex_;  // n/2 values; none for n = 1
};

// Runs pass(first, count, bins) over runs of consecutive bins first .. first + count - 1 of
// `buffer` (`bins`: the first one's real part, then its imaginary part, then the next bin's)
// that cover its bins once, in slices on the worker threads. `pass` may not throw.
template <class Pass>
void forEachBinRun(RealFftBuffer& buffer, const Pass& pass) {
  auto* bins = reinterpret_cast<double*>(buffer.bins().data());
  const auto count = static_cast<int64_t>(buffer.bins().size());
  parallelFor(count, threadsFor(buffer.size()), [bins, &pass](int64_t begin, int64_t end) {
    pass(static_cast<size_t>(begin), static_cast<size_t>(end - begin), bins + 2 * begin);
  });
}

}  // namespace kestrune::convolve

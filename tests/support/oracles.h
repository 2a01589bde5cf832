// Plain versions of what the signal-processing code computes, for the tests to compare with:
// each step written out on whole sequences, with no fused passes and no threads.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrune::oracles {

// The first min(in.size(), n) elements of `in`, then zeros up to `n` elements.
template <class T>
std::vector<T> padOrTruncate(std::span<const T> in, int64_t n) {
  std::vector<T> out(static_cast<size_t>(n));
  const size_t kept = std::min(in.size(), out.size());
  std::copy_n(in.begin(), kept, out.begin());
  return out;
}

// FFTW's complex transform of `x`, unscaled; `sign` is FFTW_FORWARD or FFTW_BACKWARD.
inline std::vector<std::complex<double>> plainComplex(std::vector<std::complex<double>> x,
                                                      int sign) {
  fftw_plan plan =
      fftw_plan_dft_1d(static_cast<int>(x.size()), reinterpret_cast<fftw_complex*>(x.data()),
                       reinterpret_cast<fftw_complex*>(x.data()), sign, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return x;
}

// The minimum-phase response by the real cepstrum on complex sequences, one complex transform
// per step, at the next power of two at or above the length, magnitudes floored at 1e-12.
// `transform(x, inverse)` is the complex DFT of x: unscaled forward, divided by the length
// inverse; a test picks it so that the oracle shares no code with what it checks.
template <class Transform>
std::vector<double> plainMinimumPhase(const std::vector<double>& ir, const Transform& transform) {
  using Complex = std::complex<double>;
  if (ir.empty()) return {};
  size_t n = 1;
  while (n < ir.size()) n *= 2;
  std::vector<Complex> signal(n);
  for (size_t i = 0; i < ir.size(); ++i) signal[i] = ir[i];
  std::vector<Complex> spectrum = transform(signal, false);
  for (auto& x : spectrum) x = std::log(std::max(std::abs(x), 1e-12));
  const std::vector<Complex> cepstrum = transform(spectrum, true);
  std::vector<Complex> folded(n);
  folded[0] = cepstrum[0];
  for (size_t i = 1; i < n / 2; ++i) folded[i] = 2.0 * cepstrum[i];
  if (n % 2 == 0) folded[n / 2] = cepstrum[n / 2];
  std::vector<Complex> minPhaseSpec = transform(folded, false);
  for (auto& x : minPhaseSpec) x = std::exp(x);
  const std::vector<Complex> minPhaseIR = transform(minPhaseSpec, true);
  std::vector<double> result(ir.size());
  for (size_t i = 0; i < ir.size(); ++i) result[i] = minPhaseIR[i].real();
  return result;
}

// The same by FFTW's complex transforms, for lengths where a DFT by its definition is too slow.
inline std::vector<double> plainMinimumPhase(const std::vector<double>& ir) {
  return plainMinimumPhase(ir, [](std::vector<std::complex<double>> x, bool inverse) {
    x = plainComplex(std::move(x), inverse ? FFTW_BACKWARD : FFTW_FORWARD);
    if (inverse) {
      const double scale = 1.0 / static_cast<double>(x.size());
      for (auto& v : x) v *= scale;
    }
    return x;
  });
}

}  // namespace kestrune::oracles

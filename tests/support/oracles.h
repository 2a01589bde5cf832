// Plain versions of what the signal-processing code computes, for the tests to compare with:
// each step written out on whole sequences, with no fused passes and no threads.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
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
inline std::vector<double> plainMinimumPhase(const std::vector<double>& ir) {
  using Complex = std::complex<double>;
  if (ir.empty()) return {};
  size_t n = 1;
  while (n < ir.size()) n *= 2;
  std::vector<Complex> signal(n);
  for (size_t i = 0; i < ir.size(); ++i) signal[i] = ir[i];
  auto spectrum = plainComplex(signal, FFTW_FORWARD);
  for (auto& x : spectrum) x = std::log(std::max(std::abs(x), 1e-12));
  auto cepstrum = plainComplex(spectrum, FFTW_BACKWARD);
  std::vector<Complex> folded(n);
  const double scale = 1.0 / static_cast<double>(n);
  folded[0] = cepstrum[0] * scale;
  for (size_t i = 1; i < n / 2; ++i) folded[i] = 2.0 * scale * cepstrum[i];
  if (n % 2 == 0) folded[n / 2] = cepstrum[n / 2] * scale;
  auto minPhaseSpec = plainComplex(folded, FFTW_FORWARD);
  for (auto& x : minPhaseSpec) x = std::exp(x);
  const auto minPhaseIR = plainComplex(minPhaseSpec, FFTW_BACKWARD);
  std::vector<double> result(ir.size());
  for (size_t i = 0; i < ir.size(); ++i) result[i] = minPhaseIR[i].real() * scale;
  return result;
}

}  // namespace kestrune::oracles

// Deconvolution of a sweep recording and the conditioning of the impulse response.
#include "pkg/convolve/convolve.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <string>

#include "pkg/base/log.h"
#include "pkg/convolve/fft.h"
#include "pkg/convolve/internal.h"

namespace kestrune::convolve {
namespace {

constexpr double spectralFloor = 1e-10;

// (a + bi) / (c + di) by Smith's method, which keeps the intermediate values in range.
std::complex<double> divide(std::complex<double> num, std::complex<double> den) {
  const double a = num.real(), b = num.imag(), c = den.real(), d = den.imag();
  if (std::fabs(c) >= std::fabs(d)) {
    const double r = d / c;
    const double t = c + d * r;
    return {(a + b * r) / t, (b - a * r) / t};
  }
  const double r = c / d;
  const double t = c * r + d;
  return {(a * r + b) / t, (b * r - a) / t};
}

}  // namespace

int64_t nextPowerOfTwo(int64_t n) {
  int64_t p = 1;
  while (p < n) {
    // No power of two above 2^62 fits; no buffer of such a length could be allocated either.
    if (p > std::numeric_limits<int64_t>::max() / 2) throw std::bad_alloc();
    p *= 2;
  }
  return p;
}

Signal Deconvolve(std::span<const double> sweep, std::span<const double> recorded) {
  const auto recordedLen = static_cast<int64_t>(recorded.size());
  const int64_t fftLen = nextPowerOfTwo(recordedLen);
  Log("[deconvolve] sweep: " + std::to_string(sweep.size()) +
      ", recorded: " + std::to_string(recordedLen) + ", resultLen: " + std::to_string(recordedLen) +
      ", fftLen: " + std::to_string(fftLen));

  const RealFft fft(fftLen);
  RealFftBuffer recordedBuf(fftLen);
  {
    // The sweep's buffer lives only until the division, so at most two transform buffers
    // exist at once and only one of them when the result is copied out.
    RealFftBuffer sweepBuf(fftLen);
    // A sweep longer than the transform loses its tail.
    const auto kept = std::min(sweep.size(), static_cast<size_t>(fftLen));
    auto s = sweepBuf.samples();
    std::copy_n(sweep.begin(), kept, s.begin());
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(kept), s.end(), 0.0);
    auto r = recordedBuf.samples();
    std::copy(recorded.begin(), recorded.end(), r.begin());
    std::fill(r.begin() + recordedLen, r.end(), 0.0);

    fft.Forward(sweepBuf);
    fft.Forward(recordedBuf);
    const auto bins = static_cast<int64_t>(sweepBuf.bins().size());
    Log("[deconvolve] sweepFFT length: " + std::to_string(bins) +
        ", recordedFFT length: " + std::to_string(bins));

    // A bin of the sweep under the floor is divided by the floor itself: the quotient is
    // amplified, not zeroed. The comparison is strict: a magnitude of exactly 1e-10 keeps
    // its own divisor. hypot cannot overflow or underflow in the squares.
    auto sweepBins = sweepBuf.bins();
    auto irBins = recordedBuf.bins();
    for (size_t k = 0; k < irBins.size(); ++k) {
      const std::complex<double> d = sweepBins[k];
      irBins[k] = std::hypot(d.real(), d.imag()) < spectralFloor ? irBins[k] / spectralFloor
                                                                 : divide(irBins[k], d);
    }
  }
  fft.Inverse(recordedBuf);
  Log("[deconvolve] irTime length: " + std::to_string(fftLen));

  auto irTime = recordedBuf.samples();
  return Signal(irTime.begin(), irTime.begin() + recordedLen);
}

std::span<const double> TrimSilence(std::span<const double> data, double threshold) {
  if (data.empty()) return data;
  const auto loud = [threshold](double x) { return std::fabs(x) > threshold; };
  const auto first = std::find_if(data.begin(), data.end(), loud);
  const auto last = std::find_if(data.rbegin(), data.rend(), loud);
  // With no loud sample the range runs from 0 to the last index.
  const size_t start = first == data.end() ? 0 : static_cast<size_t>(first - data.begin());
  const size_t end = last == data.rend()
                         ? data.size() - 1
                         : data.size() - 1 - static_cast<size_t>(last - data.rbegin());
  if (start < end) return data.subspan(start, end - start + 1);
  return {};
}

Signal Normalize(std::span<const double> data, double targetPeak) {
  double maxVal = 0.0;
  for (const double x : data) {
    const double absVal = std::fabs(x);
    if (absVal > maxVal) maxVal = absVal;
  }
  if (maxVal == 0.0) return Signal(data.begin(), data.end());
  const double normFactor = targetPeak / maxVal;
  Signal normalized(data.size());
  for (size_t i = 0; i < data.size(); ++i) normalized[i] = normFactor * data[i];
  return normalized;
}

Signal TrimOrPad(Signal data, int64_t targetSamples) {
  assert(targetSamples >= 0);
  data.resize(static_cast<size_t>(targetSamples), 0.0);
  return data;
}

Signal Resample(std::span<const double> data, int64_t fromSampleRate, int64_t toSampleRate) {
  assert(fromSampleRate > 0 && toSampleRate > 0);
  if (fromSampleRate == toSampleRate) return Signal(data.begin(), data.end());
  const double ratio = static_cast<double>(toSampleRate) / static_cast<double>(fromSampleRate);
  const auto newLength = static_cast<int64_t>(ratio * static_cast<double>(data.size()));
  if (newLength <= 0) return {};
  Signal out(static_cast<size_t>(newLength));
  const auto lastIndex = static_cast<int64_t>(data.size()) - 1;
  for (int64_t i = 0; i < newLength; ++i) {
    // A division by the ratio, as the conversion is defined, not a multiplication by its
    // inverse: the two differ in the last bits.
    const double pos = static_cast<double>(i) / ratio;
    const auto posInt = static_cast<int64_t>(pos);
    const double posFrac = pos - static_cast<double>(posInt);
    const auto at = static_cast<size_t>(posInt);
    // Past the last pair of samples the end is held, not extrapolated.
    out[static_cast<size_t>(i)] = posInt < lastIndex
                                      ? data[at] + posFrac * (data[at + 1] - data[at])
                                      : data[static_cast<size_t>(lastIndex)];
  }
  return out;
}

}  // namespace kestrune::convolve

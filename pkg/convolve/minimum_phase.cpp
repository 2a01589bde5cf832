// The minimum-phase transform by the real cepstrum: the log-magnitude spectrum of the IR
// is taken to the time domain, folded onto non-negative times, taken forward again and
// exponentiated; its inverse is the minimum-phase IR. Everything runs in place on one complex
// buffer of the transform length, so a ten-second IR costs 16 MiB, not eight sequences.
#include <cmath>
#include <complex>
#include <string>

#include "pkg/base/log.h"
#include "pkg/convolve/convolve.h"
#include "pkg/convolve/fft.h"
#include "pkg/convolve/internal.h"

namespace kestrune::convolve {
namespace {

// Silent bins get this magnitude, so the logarithm stays finite (about -27.631).
constexpr double magnitudeFloor = 1e-12;

}  // namespace

Signal MinimumPhaseTransform(std::span<const double> ir) {
  if (ir.empty()) return Signal();
  const auto irLen = static_cast<int64_t>(ir.size());
  // The next power of two at or above the length, not twice it: a power-of-two IR gets no
  // added zeros.
  const int64_t fftLen = nextPowerOfTwo(irLen);
  ComplexFft fft(fftLen);
  auto buf = fft.values();
  const auto n = static_cast<size_t>(fftLen);
  const size_t half = n / 2;

  // The IR zero-extended to the transform length, as complex values.
  for (size_t i = 0; i < ir.size(); ++i) buf[i] = {ir[i], 0.0};
  for (size_t i = ir.size(); i < n; ++i) buf[i] = {0.0, 0.0};
  Log("[MPT] fftLen: " + std::to_string(fftLen) + ", padded len: " + std::to_string(buf.size()));

  fft.Forward();
  for (auto& x : buf) {
    // hypot keeps huge bins from overflowing in the squares.
    double m = std::hypot(x.real(), x.imag());
    if (m < magnitudeFloor) m = magnitudeFloor;
    x = {std::log(m), 0.0};
  }

  // The real cepstrum. The transform is unscaled, so the 1/n of the inverse is applied here;
  // its imaginary parts, zero up to rounding, are kept as they come.
  fft.Inverse();
  const double inverseScale = 1.0 / static_cast<double>(fftLen);
  // Folding onto non-negative times: index 0 and, for even lengths, index n/2 are kept as
  // they are; the positive times in between are doubled and the negative ones dropped.
  // The length is a power of two, so both scale factors are exact.
  buf[0] *= inverseScale;
  for (size_t i = 1; i < half; ++i) buf[i] *= 2.0 * inverseScale;
  if (n % 2 == 0) buf[half] *= inverseScale;
  for (size_t i = half + 1; i < n; ++i) buf[i] = {0.0, 0.0};

  fft.Forward();
  for (auto& x : buf) {
    const double magnitude = std::exp(x.real());
    x = {magnitude * std::cos(x.imag()), magnitude * std::sin(x.imag())};
  }

  fft.Inverse();
  // Only the first irLen real parts are kept; the 1/n of this inverse is applied to them alone.
  Signal result(ir.size());
  for (size_t i = 0; i < ir.size(); ++i) result[i] = buf[i].real() * inverseScale;
  return result;
}

}  // namespace kestrune::convolve

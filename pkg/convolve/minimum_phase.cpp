// The minimum-phase transform by the real cepstrum: the log-magnitude spectrum of the IR
// is taken to the time domain, folded onto non-negative times, taken forward again and
// exponentiated; its inverse is the minimum-phase IR.
//
// Every sequence on the way is real or has a Hermitian spectrum: the IR is real, so its
// magnitudes are even and their logarithm's inverse transform (the cepstrum) is real; the
// folded cepstrum is real, so its spectrum is Hermitian, and so is that spectrum's exponential,
// since exp(conj z) = conj(exp z). Real transforms therefore carry the whole computation on one
// buffer of n + 2 doubles: a ten-second IR costs 8 MiB, and each transform half of a complex
// one. A complex computation differs from this one only in rounding.
#include <cmath>
#include <complex>
#include <string>

#include "kestrune/convolve.h"
#include "kestrune/log.h"
#include "pkg/convolve/fft.h"
#include "pkg/convolve/internal.h"
#include "pkg/convolve/vector_math.h"

namespace kestrune::convolve {
Signal MinimumPhaseTransform(std::span<const double> ir) {
  if (ir.empty()) return Signal();
  const auto irLen = static_cast<int64_t>(ir.size());
  // The next power of two at or above the length, not twice it: a power-of-two IR gets no
  // added zeros.
  const int64_t fftLen = nextPowerOfTwo(irLen);
  const RealFft fft(fftLen);
  const int64_t threads = threadsFor(fftLen);
  RealFftBuffer buffer(fftLen);
  double* samples = buffer.raw();
  const int64_t half = fftLen / 2;

  // The IR zero-extended to the transform length.
  parallelFor(fftLen, threads, [ir, irLen, samples](int64_t begin, int64_t end) {
    copyAndPad(ir.data(), irLen, samples, begin, end);
  });
  Log("[MPT] fftLen: " + std::to_string(fftLen) + ", padded len: " + std::to_string(fftLen));

  // The log-magnitude spectrum, taken back to the time domain: the real cepstrum, times n.
  fft.Forward(buffer);
  forEachBinRun(buffer, [](size_t, size_t count, double* bins) { LogMagnitudes(bins, count); });
  fft.Inverse(buffer);

  // The transform is unscaled, so the cepstrum's 1/n is applied here. Folding onto
  // non-negative times: index 0 and, for even lengths, index n/2 are kept as they are; the
  // positive times in between are doubled and the negative ones dropped. The length is a power
  // of two, so both scale factors are exact.
  const double inverseScale = 1.0 / static_cast<double>(fftLen);
  parallelFor(fftLen, threads, [samples, half, inverseScale](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const double scale = i == 0 || i == half ? inverseScale : i < half ? 2.0 * inverseScale : 0.0;
      samples[i] *= scale;
    }
  });

  // The folded cepstrum's spectrum, exponentiated, and back to the time domain.
  fft.Forward(buffer);
  forEachBinRun(buffer, [](size_t, size_t count, double* bins) { Exponentials(bins, count); });
  fft.Inverse(buffer);

  // Only the first irLen samples are kept; the 1/n of this inverse is applied to them alone,
  // as they are copied out.
  Signal result(static_cast<size_t>(irLen));
  double* out = result.data();
  parallelFor(irLen, threads, [samples, out, inverseScale](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) out[i] = samples[i] * inverseScale;
  });
  return result;
}

}  // namespace kestrune::convolve

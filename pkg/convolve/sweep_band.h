// The band a sine sweep covers, found from the sweep itself, and the mask that keeps a
// deconvolution's spectrum inside it.
//
// Below the sweep's start frequency and above its end frequency the sweep still holds some
// energy (its start and end transients, its fades), so the recording's content there (a DC
// offset, rumble, the slow drift an asymmetric stage makes) would come out of the division
// amplified by tens of dB. Where the sweep is a sine sweep, the quotient is therefore brought
// to zero outside the sweep's band.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace kestrune::convolve {

struct SweepBand {
  double lowHz = 0;   // the lower of the sweep's start and end frequencies
  double highHz = 0;  // the higher one, at most rate / 2
};

// The start and end frequencies of the non-silent part of `sweep` (sampled at `rate` Hz)
// when it is an exponential or a linear sine sweep, up or down, abrupt or faded: from the
// times of its zero crossings, the instantaneous frequency along the sweep fitted by either
// law and taken at both ends. None for anything else (noise, an impulse, an MLS, a steady
// tone, a sweep shorter than a tenth of a second). Reads `sweep` twice, on the worker threads.
std::optional<SweepBand> estimateSweepBand(std::span<const double> sweep, double rate);

// The factor of each bin of a transform of length `fftLen` at `rate` Hz that confines a
// spectrum to `band`. The low edge is a causal high-pass (nothing of it rings before time 0):
// 61 dB down from a third of an octave under the start, 0.23 dB down at the start, within 0.05
// dB of 1 from a twelfth of an octave over it, turning the phase as a high-pass does. The high
// edge is zero-phase, the step of an error function: within 0.05 dB of 1 up to a twelfth of an
// octave over the end, 66 dB down a third of an octave over it. No low edge when the band
// starts under 2 Hz, no high edge when it ends within a third of an octave of rate / 2; no
// band gives 1 everywhere.
class BandMask {
 public:
  BandMask(const std::optional<SweepBand>& band, int64_t fftLen, double rate);

  // Calls f(i, factor) for the bins first + i, i < count, in order.
  template <class F>
  void forEachFactor(size_t first, size_t count, F&& f) const {
    if (sectionCount_ == 0) {
      for (size_t i = 0; i < count; ++i) f(i, std::complex<double>(highEdge(first + i)));
      return;
    }
    std::array<std::complex<double>, block> low;
    for (size_t i = 0; i < count; i += block) {
      const size_t n = std::min(block, count - i);
      lowEdgeBlock(first + i, n, low.data());
      for (size_t j = 0; j < n; ++j) {
        const double high = highEdge(first + i + j);
        f(i + j, high == 0.0 ? std::complex<double>() : high * low[j]);
      }
    }
  }

  std::complex<double> operator()(size_t bin) const {
    std::complex<double> factor;
    forEachFactor(bin, 1, [&factor](size_t, std::complex<double> m) { factor = m; });
    return factor;
  }

 private:
  double highEdge(size_t bin) const {
    const auto k = static_cast<double>(bin);
    if (k <= highOne_) return 1.0;
    return k >= highZero_ ? 0.0 : step(highMiddle_, highScale_, k);
  }
  // 1/2 erfc((middle - k) scale): a half at bin `middle`, falling with k for a negative scale
  // (-1 / (sigma sqrt 2), sigma in bins).
  static double step(double middle, double scale, double k);
  // The low edge's response at the bins first + j, j < n <= block, into out[j]. The bins are
  // taken a block at a time, each section over the whole block, so that the bins' arithmetic
  // runs side by side instead of one bin's long chain of products after another's.
  static constexpr size_t block = 256;
  void lowEdgeBlock(size_t first, size_t n, std::complex<double>* out) const;

  // The high edge: 1 up to highOne_, 0 from highZero_ on; between, the step around
  // highMiddle_. Bins as reals, so that an edge between two bins stays where it is.
  static constexpr double none = std::numeric_limits<double>::infinity();
  double highOne_ = none, highZero_ = none;
  double highMiddle_ = 0, highScale_ = 0;

  // The low edge: sectionCount_ pairs of zeros on the unit circle and pairs of poles, a zero
  // at DC over one real pole, times gain_; none when sectionCount_ is 0. Per pair: the zeros'
  // cos theta; 1 + |p|^2, -2 Re p and 1 - |p|^2 of the poles.
  struct Section {
    double zeroCos = 0, poleA = 0, poleB = 0, poleC = 0;
  };
  std::array<Section, 8> sections_{};
  size_t sectionCount_ = 0;
  double realPole_ = 0, gain_ = 1, radiansPerBin_ = 0;
  // cos and sin of j bins' angle, j < block: a bin's e^{jw} from the first of its block's.
  std::array<double, block> stepCos_{}, stepSin_{};
};

}  // namespace kestrune::convolve

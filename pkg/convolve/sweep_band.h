// The band a sine sweep covers, found from the sweep itself, and the mask that keeps a
// deconvolution's spectrum inside it.
//
// Below the sweep's start frequency and above its end frequency the sweep still holds some
// energy (its start and end transients, its fades), so the recording's content there (a DC
// offset, rumble, the slow drift an asymmetric stage makes) would come out of the division
// amplified by tens of dB. Where the sweep is a sine sweep, the quotient is therefore brought
// to zero outside the sweep's band.
#pragma once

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
// spectrum to `band`: 1 inside, under -60 dB from a third of an octave outside each edge, the
// step of an error function between. No low edge when the band starts under 2 Hz, no high edge when
// it ends within a third of an octave of rate / 2; no band gives 1 everywhere.
class BandMask {
 public:
  BandMask(const std::optional<SweepBand>& band, int64_t fftLen, double rate);

  double operator()(size_t bin) const {
    const auto k = static_cast<double>(bin);
    if (k < lowOne_) return k <= lowZero_ ? 0.0 : step(lowMiddle_, lowScale_, k);
    if (k > highOne_) return k >= highZero_ ? 0.0 : step(highMiddle_, highScale_, k);
    return 1.0;
  }

 private:
  // 1/2 erfc((middle - k) scale): a half at bin `middle`, rising with k for a positive scale
  // (1 / (sigma sqrt 2), sigma in bins), falling for a negative one.
  static double step(double middle, double scale, double k);

  // The low edge: 0 up to bin lowZero_, 1 from lowOne_ on; the high edge: 1 up to highOne_, 0
  // from highZero_ on; between, the steps around lowMiddle_ and highMiddle_. Bins as reals, so
  // that an edge between two bins stays where it is.
  static constexpr double none = std::numeric_limits<double>::infinity();
  double lowZero_ = -1, lowOne_ = -1;
  double highOne_ = none, highZero_ = none;
  double lowMiddle_ = 0, lowScale_ = 0, highMiddle_ = 0, highScale_ = 0;
};

}  // namespace kestrune::convolve

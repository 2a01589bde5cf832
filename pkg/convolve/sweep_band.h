// The band a sine sweep covers, found from the sweep itself, and the mask that keeps a
// deconvolution's spectrum inside it.
//
// Below the sweep's start frequency and above its end frequency the sweep still holds some
// energy (its start and end transients, its fades), so the recording's content there (rumble,
// the slow drift an asymmetric stage makes) would come out of the division amplified by tens
// of dB. Where the sweep is a sine sweep, the quotient is brought to zero over its end, and
// under its start where the recording holds such noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>

namespace kestrune::convolve {

struct SweepBand {
  double lowHz = 0;    // the lower of the sweep's start and end frequencies
  double highHz = 0;   // the higher one, at most rate / 2
  bool rising = true;  // whether it starts at lowHz
};

// The start and end frequencies of the non-silent part of `sweep` (sampled at `rate` Hz)
// when it is an exponential or a linear sine sweep, up or down, abrupt or faded: from the
// times of its zero crossings, the instantaneous frequency along the sweep fitted by either
// law and taken at both ends. None for anything else (noise, an impulse, an MLS, a steady
// tone, a sweep shorter than a tenth of a second). Reads `sweep` twice, on the worker threads.
std::optional<SweepBand> estimateSweepBand(std::span<const double> sweep, double rate);

// Whether the quotient holds more under the band's start than a system does: its mean power
// from two octaves to two thirds of an octave under the start (5 to 12.6 Hz for 20 Hz) against
// its mean power in the octave from a third of an octave over the start, more than
// subBandExcessDb. A system flat to DC (a room, a plug-in) reads about -1 dB, one that falls
// under its lowest note (a cabinet) -20 dB and less, also with a DC offset (the offset taken
// out), an asymmetric stage or noise of -50 dBFS; rumble under 15 Hz at -40 dBFS, divided by
// the little the sweep leaks there, reads 19 dB with a room and 33 dB with a cabinet.
// quotientPower(k) is |Q|^2 of bin k; it is read for the bins up to 2.5 times the start.
// False for no band or a start under 2 Hz.
inline constexpr double subBandExcessDb = 10;
bool holdsSubBandNoise(const std::optional<SweepBand>& band, int64_t fftLen, double rate,
                       const std::function<double(size_t)>& quotientPower);

// The factor of each bin of a transform of length `fftLen` at `rate` Hz that confines a
// spectrum to `band`; real and zero-phase, so it turns no phase anywhere. The high edge is the
// step of an error function: within 0.05 dB of 1 up to a twelfth of an octave over the end,
// 66 dB down a third of an octave over it. The low edge, only with `lowEdge` (for a recording
// that holds noise under the start), is the same step mirrored far under the start: within
// 0.05 dB of 1 from two thirds of an octave under it, 66 dB down from seven sixths. No low edge
// when the band starts under 2 Hz, no high edge when it ends within a third of an octave of
// rate / 2; no band gives 1 everywhere.
class BandMask {
 public:
  BandMask(const std::optional<SweepBand>& band, int64_t fftLen, double rate, bool lowEdge);

  double operator()(size_t bin) const {
    const auto k = static_cast<double>(bin);
    if (k >= lowOne_ && k <= highOne_) return 1.0;
    if (k <= lowZero_ || k >= highZero_) return 0.0;
    return k < lowOne_ ? step(lowMiddle_, lowScale_, k) : step(highMiddle_, highScale_, k);
  }

 private:
  // 1/2 erfc((middle - k) scale): a half at bin `middle`, rising with k for a positive scale
  // and falling for a negative one (+-1 / (sigma sqrt 2), sigma in bins).
  static double step(double middle, double scale, double k);

  // Each edge: 1 on the band's side of its one, 0 past its zero; between, the step around its
  // middle. Bins as reals, so that an edge between two bins stays where it is.
  static constexpr double none = std::numeric_limits<double>::infinity();
  double lowOne_ = -none, lowZero_ = -none, highOne_ = none, highZero_ = none;
  double lowMiddle_ = 0, lowScale_ = 0, highMiddle_ = 0, highScale_ = 0;
};

}  // namespace kestrune::convolve

// Signal processing on in-memory signals: deconvolution of a sweep recording, the
// conditioning of the impulse response, rate conversion and the minimum-phase transform.
// None of these functions writes to a signal it is given or reports an error; each states
// its domain. Allocation failure surfaces as std::bad_alloc; nothing else is thrown.
//
// Threads: each function may be called from several threads at once. Large transforms and the
// passes around them run on the library's worker pool, KESTRUNE_THREADS threads at most. The
// library limits glibc's malloc to one arena as the program starts (FFTW's loops on the pool's
// threads would otherwise each reserve 64 MiB of address space); a program that wants another
// setting makes it after the first large transform.
//
// Log lines: Deconvolve and MinimumPhaseTransform report their progress through kestrune::Log
// (kestrune/log.h), which writes each line to standard error unless the program has given
// SetLogSink a sink of its own (one that drops the lines silences them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kestrune/signal.h"

namespace kestrune::convolve {

// The memory a deconvolution holds for each point of its transform, at the least: two transform
// buffers of a double a point, and about a byte a point of the rest.
inline constexpr int64_t deconvolutionBytesPerPoint = 17;

// Divides the spectrum of `recorded` by that of `sweep` at the transform length fftLen = next
// power of two at or above sweep.size() + recorded.size(), so that the linear result does not
// wrap around. The quotient is regularised: each bin is R conj(S) P / (P^2 + eps^2) with
// P = |S|^2 and eps = 1e-6 max P, the plain quotient where the sweep lies less than 60 dB
// under its strongest bin, suppressed where the sweep hardly excites the system. When the
// sweep is a sine sweep, the quotient is also brought to zero from a third of an octave below
// its start and above its end frequency (found from the sweep's zero crossings). When every
// bin of the sweep is zero, the bins are divided by 1e-10 instead. Returns recorded.size() samples
// carrying the factor fftLen: neither transform is normalised. Logs three lines.
Signal Deconvolve(std::span<const double> sweep, std::span<const double> recorded);

// `data` without its leading and trailing samples whose magnitude is not above `threshold`:
// a view into `data`. Empty when `data` is empty, when it has one sample, or when only one
// sample is above the threshold; `data` whole when none is.
std::span<const double> TrimSilence(std::span<const double> data, double threshold);

// The largest magnitude in `data`, in slices on the worker threads for a long signal; a NaN is
// never the largest. 0 when `data` is empty or silent.
double PeakMagnitude(std::span<const double> data);

// The factor Normalize scales `data` by, targetPeak / PeakMagnitude(data); none when the peak
// is 0, which leaves the signal as it is.
std::optional<double> NormalizeFactor(std::span<const double> data, double targetPeak);
// The same for a signal whose PeakMagnitude is known to be `peak`: targetPeak / peak, none for 0.
std::optional<double> NormalizeFactorOfPeak(double peak, double targetPeak);

// `data` scaled so that its largest magnitude equals |targetPeak| (a negative peak inverts
// the signs). An empty or all-zero signal comes back unchanged.
Signal Normalize(std::span<const double> data, double targetPeak);
// The same for a signal the caller gives up: the result reuses its storage.
Signal Normalize(Signal&& data, double targetPeak);

// `data` cut to, or zero-extended to, `targetSamples` samples (not negative).
Signal TrimOrPad(Signal data, int64_t targetSamples);

// Band-limited conversion from `fromSampleRate` to `toSampleRate` (both positive, Hz) by
// libsoxr's very-high-quality linear-phase filter: flat to 20 kHz within 0.01 dB at the rates
// the tool meets, images and aliases more than 100 dB down, its delay compensated (an impulse
// at sample n comes out peaking at round(n x to/from)); the input is taken as silent outside
// its ends. The result has trunc(to/from x data.size()) samples; equal rates return a copy of
// `data`.
Signal Resample(std::span<const double> data, int64_t fromSampleRate, int64_t toSampleRate);

// The minimum-phase response with the magnitude spectrum of `ir` (at the next power of two
// at or above its length, magnitudes floored at 1e-12), by the real cepstrum. Returns
// ir.size() samples; logs one line unless `ir` is empty.
Signal MinimumPhaseTransform(std::span<const double> ir);

}  // namespace kestrune::convolve

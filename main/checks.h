// The checks of a sine-sweep measurement made from what the capture has computed anyway: the
// raw IR, what the deconvolution puts before time 0, the recording's clipped samples and the
// length asked for. Each problem found is one "Warning: " line saying what went wrong, about
// how much, and what to do; nothing of the run changes with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrune::main {

// What the checks read. Every signal is at the working rate.
struct Measurement {
  // The raw IR from time 0 on, as long as the recording (not normalised: only ratios count).
  std::span<const double> ir;
  // What the deconvolution puts before time 0, its last sample the one just before it.
  std::span<const double> beforeTimeZero;
  // The sweep's samples up to its last sounding one (SoundingLength).
  int64_t sweepSamples = 0;
  // The recording's samples at its format's largest or smallest code (or a float at or beyond
  // +-1.0).
  int64_t clippedSamples = 0;
  // Where the IR written starts in `ir`, once trimmed.
  int64_t trimmedStart = 0;
  // The length option: above 0, the IR is cut or padded to this many milliseconds.
  double lengthMs = 0;
};

// The response's onset is the first sample of the IR within this many dB of its peak, as
// kestrune-plot finds it too.
inline constexpr double onsetUnderPeakDb = 40;

// The largest magnitude of a signal (a NaN is never the largest; 0 for silence), where it first
// lies, and the signal's energy.
struct SignalPeak {
  double magnitude = 0;
  size_t at = 0;
  double energy = 0;

  // Takes in the figures of the samples that follow, `offset` samples on.
  void add(const SignalPeak& next, size_t offset);
};

// The SignalPeak of `x` from one pass on the worker threads, in blocks of a fixed length taken
// in together in order: the same figures whatever the thread count. The capture takes it once
// of the raw IR, for the checks and for the IR's normalisation alike.
SignalPeak PeakOf(std::span<const double> x);

// The warnings for `m`, whose IR's figures are `peak` (PeakOf(m.ir)), one line each, in this
// order: clipping; an IR without a dominant arrival (the wrong sweep), or else a late start (or
// the two files given the other way round), or else a recording stopped before the response
// died away and a length that keeps none of the response. Besides `peak`, they read only the
// 50 ms before time 0 whole.
std::vector<std::string> MeasurementWarnings(const Measurement& m, const SignalPeak& peak);

// The length of `sweep` up to its last sample over -100 dBFS: a sweep file's trailing silence
// is no part of it. Reads only that silence and the sample before it.
int64_t SoundingLength(std::span<const double> sweep);

}  // namespace kestrune::main

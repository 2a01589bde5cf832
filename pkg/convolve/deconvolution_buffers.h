// Deconvolution in place, for the capture action: the two transform buffers a caller decodes
// the sweep and the recording straight into, and the raw IR left in the recording's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kestrune/convolve.h"

namespace kestrune::convolve {

class RealFft;
class RealFftBuffer;
class RawIR;
class DeconvolutionBuffers;

// The two transform buffers of a deconvolution, for a caller that writes the sweep and the
// recording straight into them (decoding a file in place) instead of handing over signals.
// The samples past each input are zero from the start, written on the worker threads. The
// transforms are planned before the buffers are taken, so that the planner's own memory is
// given back before the buffers need theirs.
class DeconvolutionBuffers {
 public:
  DeconvolutionBuffers(int64_t sweepSamples, int64_t recordedSamples);
  DeconvolutionBuffers(DeconvolutionBuffers&&) noexcept;
  DeconvolutionBuffers& operator=(DeconvolutionBuffers&&) noexcept;
  ~DeconvolutionBuffers();

  // Where the caller writes the sweep's samples and the recording's; their contents start
  // undefined.
  std::span<double> Sweep();
  std::span<double> Recorded();

 private:
  friend RawIR Deconvolve(DeconvolutionBuffers&& input);
  friend struct DeconvolutionSteps;
  int64_t sweepSamples_ = 0;
  int64_t recordedSamples_ = 0;
  std::unique_ptr<RealFft> fft_;
  std::unique_ptr<RealFftBuffer> sweep_;
  std::unique_ptr<RealFftBuffer> recorded_;
};

// The deconvolution's result left in the recording's transform buffer.
class RawIR {
 public:
  RawIR(RawIR&&) noexcept;
  RawIR& operator=(RawIR&&) noexcept;
  ~RawIR();
  // recorded samples, as Deconvolve(sweep, recorded) returns them.
  std::span<const double> Samples() const;
  // The length of the sweep it was deconvolved by.
  int64_t SweepSamples() const { return sweepSamples_; }
  // What the linear deconvolution puts before time 0 (harmonic distortion, noise, and a
  // response that arrived before the recording started): the rest of the transform, which
  // the IR leaves out, its last sample the one just before time 0.
  std::span<const double> BeforeTimeZero() const;
  // Whether the sweep was found to be a sine sweep, and the IR kept inside its band.
  bool FromSineSweep() const { return fromSineSweep_; }

 private:
  friend struct DeconvolutionSteps;
  RawIR(std::unique_ptr<RealFftBuffer> buffer, int64_t sweepSamples, int64_t samples,
        bool fromSineSweep);
  std::unique_ptr<RealFftBuffer> buffer_;
  int64_t sweepSamples_ = 0;
  int64_t samples_ = 0;
  bool fromSineSweep_ = false;
};

// Deconvolve on samples already in place: the same result, the same three lines logged. The
// sweep's buffer is released before it returns.
RawIR Deconvolve(DeconvolutionBuffers&& input);

// Logs the three lines a deconvolution of `sweepSamples` and `recordedSamples` samples logs,
// for a caller that uses one result twice and reports the second use as the same computation.
void LogDeconvolution(int64_t sweepSamples, int64_t recordedSamples);
// Logs only the first of them, the lengths, which a deconvolution logs before it takes any
// memory: for a caller that reports a deconvolution there was no memory for.
void LogDeconvolutionStart(int64_t sweepSamples, int64_t recordedSamples);

}  // namespace kestrune::convolve

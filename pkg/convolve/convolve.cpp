// Deconvolution of a sweep recording and the conditioning of the impulse response.
#include "kestrune/convolve.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/log.h"
#include "pkg/convolve/deconvolution_buffers.h"
#include "pkg/convolve/fft.h"
#include "pkg/convolve/internal.h"
#include "pkg/convolve/sweep_band.h"

namespace kestrune::convolve {
namespace {

// The three lines of a deconvolution: the lengths before any transform; the spectra's length
// once the sweep's transform is done (the recording's, of the same length, follows in one pass
// with the division and the inverse); the time signal's after the inverse.
void logLengths(int64_t sweepLen, int64_t recordedLen, int64_t fftLen) {
  Log("[deconvolve] sweep: " + std::to_string(sweepLen) +
      ", recorded: " + std::to_string(recordedLen) + ", resultLen: " + std::to_string(recordedLen) +
      ", fftLen: " + std::to_string(fftLen));
}
void logSpectra(int64_t bins) {
  Log("[deconvolve] sweepFFT length: " + std::to_string(bins) +
      ", recordedFFT length: " + std::to_string(bins));
}
void logInverse(int64_t fftLen) { Log("[deconvolve] irTime length: " + std::to_string(fftLen)); }

// A silent sweep's bins are all replaced by this divisor.
constexpr double spectralFloor = 1e-10;

}  // namespace

void zeroPast(int64_t length, double* out, int64_t begin, int64_t end) {
  std::fill(out + std::clamp(length, begin, end), out + end, 0.0);
}

void copyAndPad(const double* source, int64_t length, double* out, int64_t begin, int64_t end) {
  const int64_t copied = std::clamp(length, begin, end);
  if (copied > begin) std::copy(source + begin, source + copied, out + begin);
  zeroPast(length, out, begin, end);
}

int64_t nextPowerOfTwo(int64_t n) {
  int64_t p = 1;
  while (p < n) {
    // No power of two above 2^62 fits; no buffer of such a length could be allocated either.
    if (p > std::numeric_limits<int64_t>::max() / 2) throw std::bad_alloc();
    p *= 2;
  }
  return p;
}

namespace {

// Bins the sweep does not excite would multiply the recording's noise by the inverse of their
// tiny magnitude. Each bin of the recording is therefore multiplied by
// conj(S) P / (P^2 + eps^2), P = |S|^2, eps = 1e-6 max P: the plain quotient wherever the
// sweep lies within 60 dB of its strongest bin, falling smoothly to zero far below it. The
// arithmetic runs on the sweep scaled by its largest component, so that no square overflows
// or underflows.
struct RegularisedDivision {
  static constexpr double relativeEpsilonSquared = 1e-12;

  const std::complex<double>* sweep;
  double scale = 0.0;            // 1 / the largest real or imaginary part of a sweep bin
  double inverseMaxPower = 0.0;  // 1 / the largest scaledPower, which lies between 1 and 2

  // |S scale|^2 of the sweep's bin k.
  double scaledPower(size_t k) const {
    const double c = sweep[k].real() * scale, d = sweep[k].imag() * scale;
    return c * c + d * d;
  }

  // The regularised inverse's magnitude over |S|, carried back from the scaled sweep:
  // q / (q^2 + eps'^2) times scale / max power, q the bin's scaled power over the largest.
  double weight(size_t k) const {
    const double q = scaledPower(k) * inverseMaxPower;
    return q / (q * q + relativeEpsilonSquared) * inverseMaxPower * scale;
  }

  // |quotient|^2 of the recording's bin `y` at bin k.
  double quotientPower(size_t k, std::complex<double> y) const {
    const double w = weight(k);
    return std::norm(y) * scaledPower(k) * w * w;
  }

  // Replaces the recording's bins first to first + count - 1 (`run`: each one's real part,
  // then its imaginary part) with the quotient, times the band's mask.
  void apply(size_t first, size_t count, double* run, const BandMask& mask) const {
    for (size_t i = 0; i < count; ++i) {
      const size_t k = first + i;
      const double c = sweep[k].real() * scale, d = sweep[k].imag() * scale;
      const double w = weight(k) * mask(k);
      double* bin = run + 2 * i;
      const double a = bin[0], b = bin[1];
      bin[0] = (a * c + b * d) * w;
      bin[1] = (b * c - a * d) * w;
    }
  }
};

// Takes a DC offset out of the recording's `samples` first samples (the rest of `buffer` is
// zero): under every sweep's start the division would raise it by tens of dB. The offset is
// the recording's mean over the half where the sweep is high (the second half of a rising
// sweep's recording), weighted by a Hann window. A sine sweep's own mean lies in its half
// cycle at its lowest frequency, and the system's response to it belongs to the IR: taken
// out with the offset, it would come back as a slow wave under the whole IR (in the example
// recording, 4e-5 of full scale, over the trim threshold everywhere). Over the window the
// response holds only frequencies far over the start, which the window's smooth ends leave
// out of the mean (the example's comes to 2e-11, at the file's quantum). Summed in blocks of a
// fixed length, each on one thread and the blocks' sums in order, so the offset does not
// depend on the count of threads.
void removeOffset(RealFftBuffer& buffer, int64_t samples, bool rising) {
  const int64_t first = rising ? samples / 2 : 0, end = rising ? samples : samples / 2;
  const int64_t length = end - first;
  if (length <= 0) return;
  constexpr int64_t blockLength = int64_t{1} << 16;
  const int64_t blocks = (length + blockLength - 1) / blockLength;
  struct Sums {
    double weighted = 0, weights = 0;
  };
  std::vector<Sums> sums(static_cast<size_t>(blocks));
  double* x = buffer.raw();
  // The window sin^2(pi (i + 1/2) / length) = (1 - cos w_i) / 2; each block's cosines from its
  // first one by a rotation per sample.
  const double step = 2 * std::numbers::pi / static_cast<double>(length);
  const std::complex<double> turn = std::polar(1.0, step);
  parallelFor(blocks, std::min(threadsFor(length), blocks), [&](int64_t begin, int64_t last) {
    for (int64_t b = begin; b < last; ++b) {
      const int64_t from = b * blockLength, to = std::min(length, from + blockLength);
      std::complex<double> angle = std::polar(1.0, step * (static_cast<double>(from) + 0.5));
      Sums sum;
      for (int64_t i = from; i < to; ++i) {
        const double w = 0.5 - 0.5 * angle.real();
        sum.weighted += w * x[first + i];
        sum.weights += w;
        const double re = angle.real() * turn.real() - angle.imag() * turn.imag();
        angle = {re, angle.real() * turn.imag() + angle.imag() * turn.real()};
      }
      sums[static_cast<size_t>(b)] = sum;
    }
  });
  Sums total;
  for (const Sums& sum : sums) total.weighted += sum.weighted, total.weights += sum.weights;
  if (!(total.weights > 0)) return;
  const double offset = total.weighted / total.weights;
  parallelFor(samples, threadsFor(samples), [x, offset](int64_t begin, int64_t last) {
    for (int64_t i = begin; i < last; ++i) x[i] -= offset;
  });
}

// The largest real or imaginary part of a bin of `buffer`, on the worker threads; a NaN
// part never wins.
double largestPart(RealFftBuffer& buffer) {
  std::atomic<double> largest{0.0};
  forEachBinRun(buffer, [&largest](size_t, size_t count, const double* run) {
    double m = 0.0;
    for (size_t i = 0; i < count; ++i) {
      const double part = std::fmax(std::fabs(run[2 * i]), std::fabs(run[2 * i + 1]));
      if (part > m) m = part;
    }
    raiseTo(largest, m);
  });
  return largest.load();
}

// The sweep's transform, then the recording's (its first recordedSamples samples the
// recording), divided by it and taken back to the time domain in `recorded`; `sweep` (its first
// sweepSamples samples the sweep) is left holding the sweep's bins. The band the sweep covers
// is found from its samples before they are transformed, and returned; for a sine sweep the
// recording's DC offset is taken out first, and the quotient is confined to the band: over its
// end always, under its start where the quotient holds noise there (rumble).
std::optional<SweepBand> divideSpectra(const RealFft& fft, RealFftBuffer& sweep,
                                       int64_t sweepSamples, RealFftBuffer& recorded,
                                       int64_t recordedSamples) {
  const std::optional<SweepBand> band = estimateSweepBand(
      sweep.samples().first(static_cast<size_t>(sweepSamples)), static_cast<double>(workingRate));
  fft.Forward(sweep);
  const double largest = largestPart(sweep);
  const auto bins = static_cast<int64_t>(sweep.bins().size());
  logSpectra(bins);

  if (band) removeOffset(recorded, recordedSamples, band->rising);
  fft.Forward(recorded);
  if (largest * largest == 0.0) {
    // A silent sweep (or one whose power is below the smallest double) has no band to
    // regularise against: every bin is divided by the floor instead.
    forEachBinRun(recorded, [](size_t, size_t count, double* run) {
      for (size_t i = 0; i < 2 * count; ++i) run[i] /= spectralFloor;
    });
  } else {
    RegularisedDivision division{sweep.bins().data(), 1.0 / largest, 0.0};
    std::atomic<double> power{0.0};
    parallelFor(bins, threadsFor(fft.size()), [&division, &power](int64_t begin, int64_t end) {
      double m = 0.0;
      for (auto k = static_cast<size_t>(begin); k < static_cast<size_t>(end); ++k)
        m = std::max(m, division.scaledPower(k));
      raiseTo(power, m);
    });
    division.inverseMaxPower = 1.0 / power.load();
    const std::complex<double>* y = recorded.bins().data();
    const bool lowEdge =
        holdsSubBandNoise(band, fft.size(), static_cast<double>(workingRate),
                          [&division, y](size_t k) { return division.quotientPower(k, y[k]); });
    const BandMask mask(band, fft.size(), static_cast<double>(workingRate), lowEdge);
    forEachBinRun(recorded, [&division, &mask](size_t first, size_t count, double* run) {
      division.apply(first, count, run, mask);
    });
  }
  fft.Inverse(recorded);
  return band;
}

}  // namespace

namespace {

// The transform length of a deconvolution: the whole linear convolution of the sweep's
// inverse with the recording fits, so what the IR places before time 0 (harmonic distortion,
// noise) falls in the transform's second half and cannot wrap onto the IR's tail.
int64_t deconvolutionLength(int64_t sweepLen, int64_t recordedLen) {
  if (sweepLen > std::numeric_limits<int64_t>::max() - recordedLen) throw std::bad_alloc();
  return nextPowerOfTwo(sweepLen + recordedLen);
}

}  // namespace

void LogDeconvolutionStart(int64_t sweepSamples, int64_t recordedSamples) {
  logLengths(sweepSamples, recordedSamples, deconvolutionLength(sweepSamples, recordedSamples));
}

void LogDeconvolution(int64_t sweepSamples, int64_t recordedSamples) {
  const int64_t fftLen = deconvolutionLength(sweepSamples, recordedSamples);
  logLengths(sweepSamples, recordedSamples, fftLen);
  logSpectra(fftLen / 2 + 1);
  logInverse(fftLen);
}

DeconvolutionBuffers::DeconvolutionBuffers(int64_t sweepSamples, int64_t recordedSamples)
    : sweepSamples_(sweepSamples),
      recordedSamples_(recordedSamples),
      fft_(std::make_unique<RealFft>(deconvolutionLength(sweepSamples, recordedSamples))),
      sweep_(std::make_unique<RealFftBuffer>(fft_->size())),
      recorded_(std::make_unique<RealFftBuffer>(fft_->size())) {
  double* s = sweep_->raw();
  double* r = recorded_->raw();
  const int64_t sweepLen = sweepSamples_, recordedLen = recordedSamples_, fftLen = fft_->size();
  parallelFor(fftLen, threadsFor(fftLen), [=](int64_t begin, int64_t end) {
    zeroPast(sweepLen, s, begin, end);
    zeroPast(recordedLen, r, begin, end);
  });
}
DeconvolutionBuffers::DeconvolutionBuffers(DeconvolutionBuffers&&) noexcept = default;
DeconvolutionBuffers& DeconvolutionBuffers::operator=(DeconvolutionBuffers&&) noexcept = default;
DeconvolutionBuffers::~DeconvolutionBuffers() = default;

std::span<double> DeconvolutionBuffers::Sweep() {
  return sweep_->samples().first(static_cast<size_t>(sweepSamples_));
}
std::span<double> DeconvolutionBuffers::Recorded() {
  return recorded_->samples().first(static_cast<size_t>(recordedSamples_));
}

RawIR::RawIR(std::unique_ptr<RealFftBuffer> buffer, int64_t sweepSamples, int64_t samples,
             bool fromSineSweep)
    : buffer_(std::move(buffer)),
      sweepSamples_(sweepSamples),
      samples_(samples),
      fromSineSweep_(fromSineSweep) {}
RawIR::RawIR(RawIR&&) noexcept = default;
RawIR& RawIR::operator=(RawIR&&) noexcept = default;
RawIR::~RawIR() = default;

std::span<const double> RawIR::Samples() const {
  return {buffer_->raw(), static_cast<size_t>(samples_)};
}

std::span<const double> RawIR::BeforeTimeZero() const {
  return buffer_->samples().subspan(static_cast<size_t>(samples_));
}

// The steps of a deconvolution after its first line: the transforms, the division, the
// inverse and the last line.
struct DeconvolutionSteps {
  static RawIR run(DeconvolutionBuffers held) {
    const int64_t fftLen = held.fft_->size();
    const bool sineSweep = divideSpectra(*held.fft_, *held.sweep_, held.sweepSamples_,
                                         *held.recorded_, held.recordedSamples_)
                               .has_value();
    // The sweep's buffer goes before the result is used.
    held.sweep_.reset();
    logInverse(fftLen);
    return RawIR(std::move(held.recorded_), held.sweepSamples_, held.recordedSamples_, sineSweep);
  }
};

RawIR Deconvolve(DeconvolutionBuffers&& input) {
  logLengths(input.sweepSamples_, input.recordedSamples_, input.fft_->size());
  return DeconvolutionSteps::run(std::move(input));
}

Signal Deconvolve(std::span<const double> sweep, std::span<const double> recorded) {
  const auto sweepLen = static_cast<int64_t>(sweep.size());
  const auto recordedLen = static_cast<int64_t>(recorded.size());
  // The lengths are logged before any memory of the deconvolution is taken.
  logLengths(sweepLen, recordedLen, deconvolutionLength(sweepLen, recordedLen));
  DeconvolutionBuffers input(sweepLen, recordedLen);
  parallelCopy(sweep, input.Sweep());
  parallelCopy(recorded, input.Recorded());
  const RawIR ir = DeconvolutionSteps::run(std::move(input));
  const std::span<const double> samples = ir.Samples();
  return Signal(samples.begin(), samples.end());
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

double PeakMagnitude(std::span<const double> data) {
  // The largest of the slices' maxima: a maximum under ">" does not depend on the order in
  // which the samples are met, so the peak is the one a single pass from the start finds.
  std::atomic<double> peak{0.0};
  const auto count = static_cast<int64_t>(data.size());
  parallelFor(count, threadsFor(count), [data, &peak](int64_t begin, int64_t end) {
    double m = 0.0;
    for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
      const double magnitude = std::fabs(data[i]);
      if (magnitude > m) m = magnitude;
    }
    raiseTo(peak, m);
  });
  return peak.load();
}

std::optional<double> NormalizeFactor(std::span<const double> data, double targetPeak) {
  return NormalizeFactorOfPeak(PeakMagnitude(data), targetPeak);
}

std::optional<double> NormalizeFactorOfPeak(double peak, double targetPeak) {
  if (peak == 0.0) return std::nullopt;
  return targetPeak / peak;
}

Signal Normalize(std::span<const double> data, double targetPeak) {
  const auto normFactor = NormalizeFactor(data, targetPeak);
  if (!normFactor) return Signal(data.begin(), data.end());
  Signal normalized(data.size());
  for (size_t i = 0; i < data.size(); ++i) normalized[i] = *normFactor * data[i];
  return normalized;
}

Signal Normalize(Signal&& data, double targetPeak) {
  const auto normFactor = NormalizeFactor(data, targetPeak);
  if (!normFactor) return std::move(data);
  for (double& x : data) x = *normFactor * x;
  return std::move(data);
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
  // A linear-phase band-limiting filter, its delay compensated, with the stopband 28 bits
  // down. Given exactly the length it is asked for, the converter sometimes hands back no
  // samples at all, so it gets spare room and the first newLength samples are kept.
  constexpr size_t spare = 64;
  Signal out(static_cast<size_t>(newLength) + spare, 0.0);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  size_t done = 0;
  const soxr_error_t error = soxr_oneshot(
      static_cast<double>(fromSampleRate), static_cast<double>(toSampleRate), 1, data.data(),
      data.size(), nullptr, out.data(), out.size(), &done, &io, &quality, nullptr);
  // The converter fails only when it cannot allocate its filter and buffers.
  if (error != nullptr) throw std::bad_alloc();
  // Short of samples only at the very end; those are the filter's silence, which `out` holds
  // from its construction.
  out.resize(static_cast<size_t>(newLength));
  return out;
}

}  // namespace kestrune::convolve

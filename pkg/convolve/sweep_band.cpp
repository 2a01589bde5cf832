// The band of a sine sweep from its zero crossings, and the mask of a deconvolution's bins.
#include "pkg/convolve/sweep_band.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

#include "pkg/base/parallel.h"

namespace kestrune::convolve {
namespace {

// The non-silent part of a sweep: its samples above this share of its peak magnitude (-100 dB:
// under a 16-bit file's quantum at full scale, above a 24-bit one's).
constexpr double silence = 1e-5;
// The non-silent part is cut into this many stretches of equal length, each giving one
// measurement of the instantaneous frequency: the number of half periods between its first
// and last crossing over the time between them.
constexpr int64_t stretchCount = 64;
// A stretch measures the frequency when it holds this many crossings.
constexpr int64_t minCrossings = 5;
// A sweep needs this many measuring stretches, and this length of non-silent part.
constexpr int64_t minStretches = 8;
constexpr double minSeconds = 0.1;
// A sine's half periods change slowly from one to the next; noise's and an MLS's jump about.
// The median over the stretches of sum |d[i+1] - d[i]| / sum d[i] (d: the half periods) is a
// few hundredths for a sweep, even near Nyquist, and more than a half for noise.
constexpr double maxIrregularity = 0.2;
// The fitted law's RMS error (relative frequency) is under 1e-3 for a sweep; a sweep covers an
// octave at least.
constexpr double maxLawError = 0.01;
constexpr double minRatio = 2.0;

struct Stretch {
  int64_t crossings = 0;
  double first = 0;  // the time of its first crossing, in samples
  double last = 0;   // and of its last
  double halfPeriods = 0;
  double changes = 0;  // sum of |difference| of consecutive half periods
};

bool crosses(const double* x, int64_t i) { return (x[i] >= 0) != (x[i + 1] >= 0); }

// Where the line through samples i and i + 1 crosses zero.
double crossingAt(const double* x, int64_t i) {
  return static_cast<double>(i) + x[i] / (x[i] - x[i + 1]);
}

// The crossings between samples i and i + 1 for i in [begin, end).
Stretch scan(const double* x, int64_t begin, int64_t end) {
  Stretch s;
  double halfPeriod = 0;
  for (int64_t i = begin; i < end; ++i) {
    if (!crosses(x, i)) continue;
    const double t = crossingAt(x, i);
    if (s.crossings > 0) {
      const double d = t - s.last;
      if (s.crossings > 1) s.changes += std::fabs(d - halfPeriod);
      s.halfPeriods += d;
      halfPeriod = d;
    } else {
      s.first = t;
    }
    s.last = t;
    ++s.crossings;
  }
  return s;
}

// The largest magnitude in `x`; infinity when a sample is not finite.
double peakOf(std::span<const double> x) {
  std::atomic<double> peak{0.0};
  const auto n = static_cast<int64_t>(x.size());
  parallelFor(n, threadsFor(n), [x, &peak](int64_t begin, int64_t end) {
    double m = 0.0;
    bool finite = true;
    for (int64_t i = begin; i < end; ++i) {
      const double v = x[static_cast<size_t>(i)];
      m = std::max(m, std::fabs(v));
      finite = finite && std::isfinite(v);
    }
    raiseTo(peak, finite ? m : std::numeric_limits<double>::infinity());
  });
  return peak.load();
}

// A law of the instantaneous frequency over time t in seconds: exp(a + b t) or a + b t.
struct Law {
  bool exponential = true;
  double a = 0, b = 0;
  double error = 0;  // RMS of the relative differences from the measurements

  double at(double t) const { return exponential ? std::exp(a + b * t) : a + b * t; }
  // The frequency half a period before the time where it is `f`: a frequency's integral over
  // that half period is 1/2, which is (f - f0) / b for the exponential law and (f^2 - f0^2) /
  // (2b) for the linear one. NaN when the law has none.
  double halfPeriodBefore(double f) const { return exponential ? f - b / 2 : std::sqrt(f * f - b); }
  double timeOf(double f) const { return exponential ? (std::log(f) - a) / b : (f - a) / b; }
};

struct Measurement {
  double t;  // seconds from the start of the non-silent part
  double hz;
};

// The least-squares line through (t, y) with weights w, and its weighted RMS error.
Law fitLine(const std::vector<Measurement>& m, bool exponential) {
  double sw = 0, st = 0, sy = 0, stt = 0, sty = 0;
  for (const Measurement& p : m) {
    const double y = exponential ? std::log(p.hz) : p.hz;
    const double w = exponential ? 1.0 : 1.0 / (p.hz * p.hz);
    sw += w, st += w * p.t, sy += w * y, stt += w * p.t * p.t, sty += w * p.t * y;
  }
  Law law;
  law.exponential = exponential;
  law.b = (sw * sty - st * sy) / (sw * stt - st * st);
  law.a = (sy - law.b * st) / sw;
  double squares = 0;
  for (const Measurement& p : m) {
    const double relative = (law.at(p.t) - p.hz) / p.hz;
    squares += relative * relative;
  }
  law.error = std::sqrt(squares / static_cast<double>(m.size()));
  return law;
}

// The law fitted again without the measurements it misses most, one at a time, while it misses
// them by more than maxLawError: a stretch at an end may hold a few crossings of a rate
// converter's ringing before the sweep starts, or after it ends near Nyquist. A quarter of the
// measurements may go.
Law fitLaw(std::vector<Measurement> m, bool exponential) {
  Law law = fitLine(m, exponential);
  for (size_t dropped = 0; law.error > maxLawError && 4 * (dropped + 1) <= m.size() + dropped;
       ++dropped) {
    const auto worst =
        std::max_element(m.begin(), m.end(), [&law](const Measurement& x, const Measurement& y) {
          return std::fabs(std::log(law.at(x.t) / x.hz)) < std::fabs(std::log(law.at(y.t) / y.hz));
        });
    m.erase(worst);
    law = fitLine(m, exponential);
  }
  return law;
}

struct Analysis {
  std::vector<Measurement> measurements;
  double firstCrossing = 0;  // seconds from the start of the non-silent part
  double irregularity = 0;   // the median of the stretches'
};

// The frequencies measured in stretches of x[begin, end], none when too few stretches hold
// enough crossings to measure.
std::optional<Analysis> measure(const double* x, int64_t begin, int64_t end, double rate) {
  std::array<Stretch, stretchCount> stretches;
  const int64_t length = end - begin;
  parallelFor(stretchCount, threadsFor(length), [&](int64_t first, int64_t last) {
    for (int64_t s = first; s < last; ++s) {
      stretches[static_cast<size_t>(s)] =
          scan(x, begin + length * s / stretchCount, begin + length * (s + 1) / stretchCount);
    }
  });
  Analysis analysis;
  std::vector<double> irregularities;
  bool crossed = false;
  for (const Stretch& s : stretches) {
    if (s.crossings > 0 && !crossed) {
      analysis.firstCrossing = (s.first - static_cast<double>(begin)) / rate;
      crossed = true;
    }
    // The first and the last stretch do not measure: where the sweep starts and ends, a rate
    // converter's ringing and the quantum of a fade add crossings of their own.
    if (s.crossings < minCrossings || &s == &stretches.front() || &s == &stretches.back()) {
      continue;
    }
    const double hz = static_cast<double>(s.crossings - 1) / (2 * (s.last - s.first)) * rate;
    const double t = ((s.first + s.last) / 2 - static_cast<double>(begin)) / rate;
    const double irregularity = s.changes / s.halfPeriods;
    // A signal that is not finite everywhere is not a sweep (nor can its figures be ordered).
    if (!std::isfinite(hz) || !std::isfinite(t) || !std::isfinite(irregularity)) {
      return std::nullopt;
    }
    analysis.measurements.push_back({t, hz});
    irregularities.push_back(irregularity);
  }
  if (static_cast<int64_t>(analysis.measurements.size()) < minStretches) return std::nullopt;
  const auto middle =
      irregularities.begin() + static_cast<std::ptrdiff_t>(irregularities.size() / 2);
  std::nth_element(irregularities.begin(), middle, irregularities.end());
  analysis.irregularity = *middle;
  return analysis;
}

// The frequency where the sweep starts. A sweep that starts at phase 0 (sine-shaped, as sox and
// the usual scripts make it) starts half a period before its first crossing, which a fade-in
// hides under the silence level for a few samples: where that point lies just before the first
// non-silent sample (within a tenth of that half period), it is taken as the start; otherwise
// the first non-silent sample is. A linear sweep's frequency rises by up to 0.5 Hz a sample.
double startFrequency(const Law& law, double firstCrossing) {
  const double atStart = law.at(0);
  const double before = law.halfPeriodBefore(law.at(firstCrossing));
  if (!(before > 0) || law.b == 0) return atStart;
  const double t = law.timeOf(before);
  if (t <= 0 && -t < 0.1 * (firstCrossing - t)) return before;
  return atStart;
}

}  // namespace

std::optional<SweepBand> estimateSweepBand(std::span<const double> sweep, double rate) {
  const double peak = peakOf(sweep);
  if (!(peak > 0) || !std::isfinite(peak)) return std::nullopt;
  const auto loud = [peak](double v) { return std::fabs(v) > silence * peak; };
  const auto first = std::find_if(sweep.begin(), sweep.end(), loud) - sweep.begin();
  const auto last = sweep.rend() - std::find_if(sweep.rbegin(), sweep.rend(), loud) - 1;
  const double seconds = static_cast<double>(last - first) / rate;
  if (seconds < minSeconds) return std::nullopt;
  const std::optional<Analysis> analysis = measure(sweep.data(), first, last, rate);
  if (!analysis || !(analysis->irregularity <= maxIrregularity)) return std::nullopt;
  const Law exponential = fitLaw(analysis->measurements, true);
  const Law linear = fitLaw(analysis->measurements, false);
  const Law& law = exponential.error <= linear.error ? exponential : linear;
  if (!(law.error <= maxLawError)) return std::nullopt;
  const double startHz = startFrequency(law, analysis->firstCrossing);
  const double endHz = law.at(seconds);
  const SweepBand band{std::max(0.0, std::min(startHz, endHz)),
                       std::min(rate / 2, std::max(startHz, endHz)), startHz <= endHz};
  if (!(band.highHz >= minRatio * band.lowHz)) return std::nullopt;
  return band;
}

namespace {

// Each edge is an error function of the frequency in Hz (the step response of a Gaussian of
// deviation sigma): zero-phase, so it turns no phase, and 1 less 0.0057 (0.05 dB) at passZ
// sigmas on the band's side of its middle, 0.5 erfc(z / sqrt 2) = 66 dB down at stopZ sigmas
// on the other; past rangeZ sigmas it is 0 or 1 (the error function's tail there is 1e-9,
// -180 dB). Its ringing is the sinc of its cutoff under the envelope exp(-2 pi^2 sigma^2 t^2),
// the shortest of any shape as wide.
constexpr double stopZ = 3.3, passZ = 2.53, rangeZ = 6;
// The high edge: within 0.05 dB of 1 up to a twelfth of an octave over the end, 66 dB down a
// third of an octave over it. Over a 20 kHz end (sigma 0.8 kHz) it rings under -180 dB within
// 2 ms at 96 kHz, so a system that starts more than that after time 0 keeps all of it.
constexpr double highPassOctaves = 1.0 / 12, highStopOctaves = 1.0 / 3;
// The low edge, for a recording with noise under the start: within 0.05 dB of 1 from two
// thirds of an octave under the start (12.6 Hz for 20 Hz), 66 dB down from seven sixths of an
// octave under it (8.9 Hz). The band itself keeps the plain quotient; what the edge rings
// before time 0 (sigma_t 0.25 s for 20 Hz), cut off with the rest of negative time, bends the
// response under the start only. Rumble reaches into the band's first third of an octave,
// where nothing can tell it from the system; an edge nearer the start takes no more of it out
// and bends a room's low end more (measured on rumble under 15 Hz at -40 dBFS: 66 dB down a
// third of an octave under a 20 Hz start, a room's p95 from 20 Hz to 20 kHz is 1.3 dB, with
// this edge 0.84 dB, with none 0.52 dB; a cabinet's 0.34, 0.47 and 9.8 dB).
constexpr double lowPassOctaves = 2.0 / 3, lowStopOctaves = 7.0 / 6;
// No low edge, and no sub-band to look at, for a start under this.
constexpr double minLowHz = 2.0;

struct Edge {
  double one, zero, middle, scale;
};

// The edge whose factor is 1 from `passHz` and 66 dB down at `stopHz`, in bins.
Edge edgeOf(double passHz, double stopHz, double binsPerHz) {
  const double pass = passHz * binsPerHz, stop = stopHz * binsPerHz;
  const double sigma = std::fabs(stop - pass) / (stopZ + passZ);
  const double direction = stop > pass ? 1.0 : -1.0;  // towards the stopband
  const double middle = stop - direction * stopZ * sigma;
  return {middle - direction * rangeZ * sigma, middle + direction * rangeZ * sigma, middle,
          -direction / (sigma * std::numbers::sqrt2)};
}

}  // namespace

bool holdsSubBandNoise(const std::optional<SweepBand>& band, int64_t fftLen, double rate,
                       const std::function<double(size_t)>& quotientPower) {
  if (!band || band->lowHz < minLowHz) return false;
  const double binsPerHz = static_cast<double>(fftLen) / rate;
  const auto bin = [binsPerHz, fftLen](double hz) {
    return std::min(static_cast<size_t>(fftLen / 2),
                    static_cast<size_t>(std::ceil(hz * binsPerHz)));
  };
  // DC holds what the mean left, not noise.
  const size_t subFirst = std::max<size_t>(bin(band->lowHz / 4), 1);
  const size_t subEnd = bin(band->lowHz * std::exp2(-lowPassOctaves));
  const size_t refFirst = bin(band->lowHz * std::exp2(1.0 / 3));
  const size_t refEnd = bin(band->lowHz * std::exp2(4.0 / 3));
  if (subEnd <= subFirst || refEnd <= refFirst) return false;
  const auto mean = [&quotientPower](size_t first, size_t end) {
    double sum = 0;
    for (size_t k = first; k < end; ++k) sum += quotientPower(k);
    return sum / static_cast<double>(end - first);
  };
  const double sub = mean(subFirst, subEnd);
  const double ref = mean(refFirst, refEnd);
  // Also true for a reference octave of nothing under a sub-band of something.
  return sub > ref * std::pow(10.0, subBandExcessDb / 10);
}

BandMask::BandMask(const std::optional<SweepBand>& band, int64_t fftLen, double rate,
                   bool lowEdge) {
  if (!band) return;
  const double binsPerHz = static_cast<double>(fftLen) / rate;
  if (lowEdge && band->lowHz >= minLowHz) {
    const Edge e = edgeOf(band->lowHz * std::exp2(-lowPassOctaves),
                          band->lowHz * std::exp2(-lowStopOctaves), binsPerHz);
    lowOne_ = e.one, lowZero_ = e.zero, lowMiddle_ = e.middle, lowScale_ = e.scale;
  }
  if (band->highHz * std::exp2(highStopOctaves) < rate / 2) {
    const Edge e = edgeOf(band->highHz * std::exp2(highPassOctaves),
                          band->highHz * std::exp2(highStopOctaves), binsPerHz);
    highOne_ = e.one, highZero_ = e.zero, highMiddle_ = e.middle, highScale_ = e.scale;
  }
}

double BandMask::step(double middle, double scale, double k) {
  return 0.5 * std::erfc((middle - k) * scale);
}

}  // namespace kestrune::convolve

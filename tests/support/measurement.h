// Simulated sine-sweep measurements of known systems, and figures of how close an impulse
// response written by the tool comes to the system's true one.
//
// A system is given by its true IR at 96 kHz. A measurement at another rate uses that IR
// converted ideally (every bin above the lower Nyquist frequency removed), so the true IR is
// the same whatever rate the files have. The recording is the sweep (optionally through a
// cubic soft clipper, as a loudspeaker distorts) convolved with the IR, with its tail, then
// optionally taken to another rate and given white noise.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <numbers>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/support/sweep.h"

namespace kestrune::test {

using Samples = std::vector<double>;
using Bins = std::vector<std::complex<double>>;

inline constexpr int64_t measurementRate = 96000;

inline size_t powerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p *= 2;
  return p;
}

// The n/2 + 1 bins of `x` zero-extended (or cut) to n samples.
inline Bins spectrumOf(const Samples& x, size_t n) {
  std::vector<double> in(n, 0.0);
  std::copy_n(x.begin(), std::min(x.size(), n), in.begin());
  Bins out(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(),
                                        reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return out;
}

// n samples from n/2 + 1 bins, scaled by 1/n so that it inverts spectrumOf.
inline Samples signalOf(Bins bins, size_t n) {
  Samples out(n);
  fftw_plan plan = fftw_plan_dft_c2r_1d(
      static_cast<int>(n), reinterpret_cast<fftw_complex*>(bins.data()), out.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  for (double& v : out) v /= static_cast<double>(n);
  return out;
}

inline Samples convolve(const Samples& a, const Samples& b) {
  const size_t length = a.size() + b.size() - 1;
  const size_t n = powerOfTwoAtLeast(length);
  Bins x = spectrumOf(a, n);
  const Bins y = spectrumOf(b, n);
  for (size_t k = 0; k < x.size(); ++k) x[k] *= y[k];
  Samples out = signalOf(std::move(x), n);
  out.resize(length);
  return out;
}

// `x` at `to` Hz by the ideal band-limited conversion: its spectrum kept below the lower of
// the two Nyquist frequencies. round(len x to/from) samples.
inline Samples idealResample(const Samples& x, int64_t from, int64_t to) {
  if (from == to) return x;
  const int64_t g = std::gcd(from, to);
  const auto unitFrom = static_cast<size_t>(from / g), unitTo = static_cast<size_t>(to / g);
  // Enough room that nothing wraps around the circular transform.
  const size_t units = powerOfTwoAtLeast((2 * x.size() + 1024) / unitFrom + 1);
  const size_t n = unitFrom * units, m = unitTo * units;
  const Bins in = spectrumOf(x, n);
  Bins out(m / 2 + 1, 0.0);
  const size_t kept = std::min(n, m) / 2;  // the lower Nyquist bin itself is left out
  std::copy_n(in.begin(), kept, out.begin());
  Samples y = signalOf(std::move(out), m);
  for (double& v : y) v *= static_cast<double>(m) / static_cast<double>(n);
  y.resize(static_cast<size_t>(std::llround(static_cast<double>(x.size()) *
                                            static_cast<double>(to) / static_cast<double>(from))));
  return y;
}

// One biquad of the audio-EQ cookbook, run over `x` in place.
struct Biquad {
  double b0, b1, b2, a1, a2;
  void run(Samples& x) const {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1, x1 = v, y2 = y1, y1 = y, v = y;
    }
  }
};
enum class BiquadKind { lowPass, highPass, peak };
inline Biquad biquad(BiquadKind kind, double hz, double q, double gainDb = 0) {
  const double w = 2 * std::numbers::pi * hz / static_cast<double>(measurementRate);
  const double alpha = std::sin(w) / (2 * q), c = std::cos(w);
  const double a = std::pow(10.0, gainDb / 40);
  double b0 = 0, b1 = 0, b2 = 0, a0 = 0, a1 = 0, a2 = 0;
  switch (kind) {
    case BiquadKind::lowPass:
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
      break;
    case BiquadKind::highPass:
      b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2, a0 = 1 + alpha, a1 = -2 * c,
      a2 = 1 - alpha;
      break;
    case BiquadKind::peak:
      b0 = 1 + alpha * a, b1 = -2 * c, b2 = 1 - alpha * a, a0 = 1 + alpha / a, a1 = -2 * c,
      a2 = 1 - alpha / a;
      break;
  }
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// An impulse of `amplitude` at sample `at`, run through `filters` in turn. At 96 kHz.
inline Samples filteredImpulse(double seconds, size_t at, double amplitude,
                               std::initializer_list<Biquad> filters) {
  Samples ir(static_cast<size_t>(seconds * static_cast<double>(measurementRate)), 0.0);
  ir[at] = amplitude;
  for (const Biquad& b : filters) b.run(ir);
  return ir;
}

// A guitar cabinet: a band-pass from 80 Hz to 6 kHz with resonances (+6 dB at 120 Hz, at most
// -3 dB overall), 2 ms of delay, faded out over its last fifth. At 96 kHz.
inline Samples cabinetIR(double seconds = 0.03) {
  Samples ir = filteredImpulse(
      seconds, 192, 0.35,
      {biquad(BiquadKind::highPass, 80, 0.7), biquad(BiquadKind::lowPass, 6000, 0.7),
       biquad(BiquadKind::lowPass, 6000, 0.7), biquad(BiquadKind::peak, 120, 2, 6),
       biquad(BiquadKind::peak, 800, 1.5, -5), biquad(BiquadKind::peak, 2500, 4, 4)});
  const size_t fade = ir.size() / 5;
  for (size_t i = 0; i < fade; ++i) {
    ir[ir.size() - 1 - i] *=
        std::sin(std::numbers::pi / 2 * static_cast<double>(i) / static_cast<double>(fade));
  }
  return ir;
}

// A bright cabinet that starts at sample 0 (as a loader's IR or a digital loop does): a
// band-pass from 70 Hz to 12 kHz with a presence peak (+5 dB at 4 kHz). At 96 kHz.
inline Samples brightCabinetIR(double seconds = 0.03) {
  return filteredImpulse(
      seconds, 0, 0.4,
      {biquad(BiquadKind::highPass, 70, 0.7), biquad(BiquadKind::lowPass, 12000, 0.7),
       biquad(BiquadKind::lowPass, 12000, 0.7), biquad(BiquadKind::peak, 4000, 1.5, 5),
       biquad(BiquadKind::peak, 150, 2, 4)});
}

// A plug-in chain that starts at sample 0: flat to a 12 kHz low-pass, with two short echoes
// (-6 dB after 3 ms, -12 dB after 7 ms). At 96 kHz.
inline Samples pluginIR(double seconds = 0.03) {
  Samples ir(static_cast<size_t>(seconds * static_cast<double>(measurementRate)), 0.0);
  ir[0] = 0.5;
  ir[288] = 0.25;
  ir[672] = -0.125;
  biquad(BiquadKind::lowPass, 12000, 0.7).run(ir);
  return ir;
}

// A room: the direct sound (0.5) after 2 ms, then white noise whose level falls by 60 dB in
// rt60 seconds. At 96 kHz.
inline Samples roomIR(double rt60, double seconds, uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.005);
  Samples ir(static_cast<size_t>(seconds * static_cast<double>(measurementRate)), 0.0);
  for (size_t i = 192; i < ir.size(); ++i) {
    const double t = static_cast<double>(i - 192) / static_cast<double>(measurementRate);
    ir[i] = noise(rng) * std::pow(10.0, -3 * t / rt60);
  }
  ir[192] = 0.5;
  return ir;
}

struct RecordingParams {
  int64_t rate = measurementRate;  // the recording's rate; the sweep's is its own
  double tailSeconds = 0.1;        // recorded after the sweep ends
  double noiseDbfs = -1000;        // RMS of white noise added to the recording
  double thd = 0;                  // harmonic distortion of a cubic clipper at the sweep's level
  double evenThd = 0;         // the same of an asymmetric (quadratic) stage, which also makes DC
  double dcDbfs = -1000;      // a DC offset in the recording
  double rumbleDbfs = -1000;  // RMS of noise low-passed at 15 Hz (traffic, ventilation)
  size_t latency = 0;         // samples of silence before the recording of the sweep
  uint64_t seed = 11;
};

// The simulated systems the measurement tables run: the guitar cabinet and the rooms start
// after 2 ms, the bright cabinet and the plug-in chain at sample 0. The ringing room is the
// large one at half the level, so that its recording does not clip.
enum class System { cabinet, brightCabinet, plugin, room, largeRoom, ringingRoom };

inline Samples systemIR(System system) {
  switch (system) {
    case System::cabinet:
      return cabinetIR();
    case System::brightCabinet:
      return brightCabinetIR();
    case System::plugin:
      return pluginIR();
    case System::room:
      return roomIR(0.3, 0.35);
    case System::largeRoom:
      return roomIR(0.5, 1.0);
    case System::ringingRoom: {
      Samples ir = roomIR(1.0, 1.5);
      for (double& v : ir) v *= 0.5;
      return ir;
    }
  }
  return {};
}

// The recording of `sweep` (at `sweepRate`) through the system with true IR `ir` (96 kHz).
inline Samples record(const Samples& sweep, const SweepParams& sweepParams, const Samples& ir,
                      const RecordingParams& r) {
  Samples played = sweep;
  if (r.thd > 0) {
    // x - k x^3: the third harmonic is k A^3 / 4 against the fundamental A.
    const double k = 4 * r.thd / (sweepParams.level * sweepParams.level);
    for (double& v : played) v -= k * v * v * v;
  }
  if (r.evenThd > 0) {
    // x + k x^2: the second harmonic is k A^2 / 2 against the fundamental A.
    const double k = 2 * r.evenThd / sweepParams.level;
    for (double& v : played) v += k * v * v;
  }
  Samples y = convolve(played, idealResample(ir, measurementRate, sweepParams.rate));
  y.resize(
      sweep.size() + static_cast<size_t>(r.tailSeconds * static_cast<double>(sweepParams.rate)),
      0.0);
  y = idealResample(y, sweepParams.rate, r.rate);
  y.insert(y.begin(), r.latency, 0.0);
  if (r.noiseDbfs > -999) {
    std::mt19937_64 rng(r.seed);
    std::normal_distribution<double> noise(0.0, std::pow(10.0, r.noiseDbfs / 20));
    for (double& v : y) v += noise(rng);
  }
  if (r.rumbleDbfs > -999) {
    std::mt19937_64 rng(r.seed + 1);
    std::normal_distribution<double> noise(0.0, 1.0);
    Samples rumble(y.size());
    for (double& v : rumble) v = noise(rng);
    for (int i = 0; i < 2; ++i) biquad(BiquadKind::lowPass, 15, 0.7).run(rumble);
    const double scale =
        std::pow(10.0, r.rumbleDbfs / 20) /
        std::sqrt(std::inner_product(rumble.begin(), rumble.end(), rumble.begin(), 0.0) /
                  static_cast<double>(rumble.size()));
    for (size_t i = 0; i < y.size(); ++i) y[i] += scale * rumble[i];
  }
  if (r.dcDbfs > -999) {
    for (double& v : y) v += std::pow(10.0, r.dcDbfs / 20);
  }
  return y;
}

// ---- Figures ----

// `x` with every bin outside [lowHz, highHz] removed, at `length` samples.
inline Samples bandLimited(const Samples& x, int64_t rate, double lowHz, double highHz,
                           size_t length) {
  const size_t n = powerOfTwoAtLeast(2 * std::max(length, x.size()));
  Bins bins = spectrumOf(x, n);
  for (size_t k = 0; k < bins.size(); ++k) {
    const double f = static_cast<double>(k) * static_cast<double>(rate) / static_cast<double>(n);
    if (f < lowHz || f > highHz) bins[k] = 0;
  }
  Samples out = signalOf(std::move(bins), n);
  out.resize(length);
  return out;
}

inline double energy(const Samples& x) {
  return std::inner_product(x.begin(), x.end(), x.begin(), 0.0);
}

inline double dB(double powerRatio) { return 10 * std::log10(powerRatio); }

// The error energy of `ir` against `truth`, both band-limited to [lowHz, highHz], after the
// least-squares gain that brings `ir` closest: in dB re the true IR's energy in that band.
inline double bandErrorDb(const Samples& ir, const Samples& truth, int64_t rate, double lowHz,
                          double highHz) {
  const size_t length = std::max(ir.size(), truth.size());
  const Samples a = bandLimited(ir, rate, lowHz, highHz, length);
  const Samples b = bandLimited(truth, rate, lowHz, highHz, length);
  const double gain = std::inner_product(a.begin(), a.end(), b.begin(), 0.0) / energy(a);
  double error = 0;
  for (size_t i = 0; i < length; ++i) error += (gain * a[i] - b[i]) * (gain * a[i] - b[i]);
  return dB(error / energy(b));
}

inline int64_t peakIndex(const Samples& x) {
  return std::max_element(x.begin(), x.end(),
                          [](double a, double b) { return std::fabs(a) < std::fabs(b); }) -
         x.begin();
}

inline Samples::const_iterator firstOf(const Samples& x, size_t n) {
  return x.begin() + static_cast<std::ptrdiff_t>(std::min(n, x.size()));
}

// The share of the IR's energy in its first `seconds`.
inline double earlyShare(const Samples& ir, int64_t rate, double seconds = 0.2) {
  const auto end = firstOf(ir, static_cast<size_t>(seconds * static_cast<double>(rate)));
  return std::inner_product(ir.begin(), end, ir.begin(), 0.0) / energy(ir);
}

// Power spectrum in 1/24-octave bands centred from 20 Hz to 20 kHz.
inline std::vector<double> smoothedPower(const Samples& x, int64_t rate, size_t n) {
  const Bins bins = spectrumOf(x, n);
  const double binHz = static_cast<double>(rate) / static_cast<double>(n);
  std::vector<double> out;
  for (double f = 20; f <= 20000 * 1.0001; f *= std::pow(2.0, 1.0 / 24)) {
    const auto lo = static_cast<size_t>(std::floor(f * std::pow(2.0, -1.0 / 48) / binHz));
    const auto hi =
        std::max(lo + 1, static_cast<size_t>(std::ceil(f * std::pow(2.0, 1.0 / 48) / binHz)));
    double sum = 0;
    for (size_t k = lo; k < hi; ++k) sum += std::norm(bins[k]);
    out.push_back(sum / static_cast<double>(hi - lo));
  }
  return out;
}

// |deviation| in dB of the smoothed magnitude of `ir` from that of `truth`, per band, after
// matching their overall levels (the energies in 20 Hz - 20 kHz).
inline std::vector<double> deviationsDb(const Samples& ir, const Samples& truth, int64_t rate) {
  const size_t n = powerOfTwoAtLeast(std::max<size_t>({ir.size(), truth.size(), size_t{1} << 19}));
  const auto a = smoothedPower(ir, rate, n), b = smoothedPower(truth, rate, n);
  const double level =
      std::accumulate(b.begin(), b.end(), 0.0) / std::accumulate(a.begin(), a.end(), 0.0);
  std::vector<double> out;
  for (size_t i = 0; i < a.size(); ++i) out.push_back(std::fabs(dB(level * a[i] / b[i])));
  return out;
}

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// T30 of the octave band around `centreHz` (fourth-order Butterworth edges, as a sound level
// meter's octave filter): the Schroeder decay fitted from -5 to -35 dB. At 96 kHz.
inline double t30(const Samples& ir, double centreHz = 1000) {
  const int64_t rate = measurementRate;
  Samples band = ir;
  for (const Biquad& b : {biquad(BiquadKind::highPass, centreHz / std::sqrt(2.0), 0.7071),
                          biquad(BiquadKind::highPass, centreHz / std::sqrt(2.0), 0.7071),
                          biquad(BiquadKind::lowPass, centreHz * std::sqrt(2.0), 0.7071),
                          biquad(BiquadKind::lowPass, centreHz * std::sqrt(2.0), 0.7071)}) {
    b.run(band);
  }
  std::vector<double> decay(band.size());
  double sum = 0;
  for (size_t i = band.size(); i-- > 0;) decay[i] = (sum += band[i] * band[i]);
  double sx = 0, sy = 0, sxx = 0, sxy = 0, count = 0;
  for (size_t i = 0; i < decay.size(); ++i) {
    const double level = dB(decay[i] / decay[0]);
    if (level > -5) continue;
    if (level < -35) break;
    const double t = static_cast<double>(i) / static_cast<double>(rate);
    sx += t, sy += level, sxx += t * t, sxy += t * level, count += 1;
  }
  const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
  return -60 / slope;
}

// Energy above `splitHz` against the energy below it, in dB.
inline double aboveBelowDb(const Samples& x, int64_t rate, double splitHz = 20000) {
  const size_t n = powerOfTwoAtLeast(x.size());
  const Bins bins = spectrumOf(x, n);
  double above = 0, below = 0;
  for (size_t k = 0; k < bins.size(); ++k) {
    const double f = static_cast<double>(k) * static_cast<double>(rate) / static_cast<double>(n);
    (f > splitHz ? above : below) += std::norm(bins[k]);
  }
  return dB(above / below);
}

// The band's high edge for a sweep ending at highHz: the step of the error function in Hz,
// 66.3 dB down (z = 3.3) a third of an octave over highHz and 0.05 dB down (z = 2.53) a
// twelfth of an octave over it; none where highHz 2^(1/3) reaches Nyquist.
inline double highEdgeFactor(double hz, double highHz, double nyquist) {
  const double stop = highHz * std::exp2(1.0 / 3), pass = highHz * std::exp2(1.0 / 12);
  if (stop >= nyquist) return 1.0;
  const double sigma = (stop - pass) / (3.3 + 2.53), middle = stop - 3.3 * sigma;
  return 0.5 * (1 + std::erf((middle - hz) / (sigma * std::sqrt(2.0))));
}

// The IR by the plain quotient, bins of the sweep under 1e-10 divided by 1e-10; trimmed at
// 1e-5 and normalised to 0.95 as the tool does. Without a band at the recording's own
// transform length; with one (of a sine sweep ending at highHz) at the length of both signals,
// through the band's high edge.
inline Samples plainQuotientIR(const Samples& sweep, const Samples& recorded, int64_t rate,
                               double highHz = 0) {
  const bool banded = highHz > 0;
  const size_t n = powerOfTwoAtLeast(recorded.size() + (banded ? sweep.size() : 0));
  Samples cut = sweep;
  cut.resize(std::min(cut.size(), n));
  const Bins s = spectrumOf(cut, n);
  Bins r = spectrumOf(recorded, n);
  for (size_t k = 0; k < r.size(); ++k) {
    r[k] /= std::abs(s[k]) < 1e-10 ? std::complex<double>(1e-10) : s[k];
    const double hz = static_cast<double>(k) * static_cast<double>(rate) / static_cast<double>(n);
    if (banded) r[k] *= highEdgeFactor(hz, highHz, static_cast<double>(rate) / 2);
  }
  Samples ir = signalOf(std::move(r), n);
  ir.resize(recorded.size());
  size_t first = 0, last = ir.size();
  const double threshold = 1e-5 / static_cast<double>(n);  // the tool's raw IR carries n
  while (first < ir.size() && std::fabs(ir[first]) <= threshold) ++first;
  while (last > first && std::fabs(ir[last - 1]) <= threshold) --last;
  Samples kept(ir.begin() + static_cast<std::ptrdiff_t>(first),
               ir.begin() + static_cast<std::ptrdiff_t>(last));
  double peak = 0;
  for (const double v : kept) peak = std::max(peak, std::fabs(v));
  for (double& v : kept) v *= 0.95 / peak;
  return kept;
}

}  // namespace kestrune::test

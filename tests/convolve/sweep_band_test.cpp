// The band found from a sweep (sox's, a script's, a DAW's; exponential and linear; faded or
// not; with silence around; at the rates a sweep file comes in, brought to 96 kHz as the
// reader brings it), the excitations that have none, and the mask built from a band.
#include "pkg/convolve/sweep_band.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "tests/support/measurement.h"

namespace kestrune::convolve {
namespace {

constexpr double rate = 96000;

enum class Law { exponential, linear };

struct SweepCase {
  const char* name;
  Law law = Law::exponential;
  double seconds = 1;
  double startHz = 20;
  double endHz = 20000;  // 0: the file's Nyquist frequency
  int64_t fileRate = 96000;
  double fade = 0;        // of the length, half-sine in and out (sox's `fade h`)
  double silence = 0;     // seconds before and after
  double startPhase = 0;  // radians; a DAW's generator may start at a peak
  int bits = 24;          // the file's quantum at a -3 dB peak
};

// The sweep as the generators write it: sin(startPhase + phase(t)), the phase of an exponential
// sweep 2 pi f0 T / ln(f1/f0) (exp(t/T ln(f1/f0)) - 1), of a linear one 2 pi (f0 t + (f1 - f0)
// t^2 / 2T); quantised, then brought to 96 kHz.
std::vector<double> sweepOf(const SweepCase& c) {
  const auto fileRate = static_cast<double>(c.fileRate);
  const double endHz = c.endHz > 0 ? c.endHz : fileRate / 2;
  const auto n = static_cast<size_t>(std::llround(c.seconds * fileRate));
  const auto quiet = static_cast<size_t>(std::llround(c.silence * fileRate));
  const auto faded = static_cast<size_t>(std::llround(c.fade * c.seconds * fileRate));
  const double k = std::log(endHz / c.startHz), quantum = std::ldexp(1.0, 1 - c.bits);
  std::vector<double> out(n + 2 * quiet, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fileRate;
    const double phase =
        c.law == Law::exponential
            ? 2 * std::numbers::pi * c.startHz * c.seconds / k * (std::exp(t / c.seconds * k) - 1)
            : 2 * std::numbers::pi *
                  (c.startHz * t + (endHz - c.startHz) * t * t / (2 * c.seconds));
    double gain = 0.708;
    const size_t fromEnd = n - 1 - i;
    const auto fadeLength = static_cast<double>(faded);
    if (i < faded) gain *= std::sin(std::numbers::pi / 2 * static_cast<double>(i) / fadeLength);
    if (fromEnd < faded) {
      gain *= std::sin(std::numbers::pi / 2 * static_cast<double>(fromEnd) / fadeLength);
    }
    out[quiet + i] = std::round(gain * std::sin(c.startPhase + phase) / quantum) * quantum;
  }
  return Resample(out, c.fileRate, static_cast<int64_t>(rate));
}

TEST(EstimateSweepBand, FindsTheStartAndEndFrequencyWithinATwelfthOfAnOctave) {
  const SweepCase cases[] = {
      {.name = "sox 20/20000, 1 s"},
      {.name = "sox 20/20000, 3 s, faded 0.1 s, -3 dB", .seconds = 3, .fade = 0.1 / 3},
      {.name = "sox 10/Nyquist, 1 s", .startHz = 10, .endHz = 0},
      {.name = "sox 50/10000, 60 s, faded 10 %",
       .seconds = 60,
       .startHz = 50,
       .endHz = 10000,
       .fade = 0.1},
      {.name = "exponential 10/20000, 60 s, 16-bit, silence",
       .seconds = 60,
       .startHz = 10,
       .silence = 1,
       .bits = 16},
      {.name = "exponential 20/20000 at 44.1 kHz, faded", .fileRate = 44100, .fade = 0.05},
      {.name = "exponential 20/Nyquist at 48 kHz, silence",
       .endHz = 0,
       .fileRate = 48000,
       .silence = 0.5},
      {.name = "exponential 50/Nyquist at 44.1 kHz, 10 s, faded 10 %, silence",
       .seconds = 10,
       .startHz = 50,
       .endHz = 0,
       .fileRate = 44100,
       .fade = 0.1,
       .silence = 0.25},
      {.name = "DAW exponential starting at its peak", .startPhase = std::numbers::pi / 2},
      {.name = "DAW exponential 20/20000, 5 s, faded 10 %, silence",
       .seconds = 5,
       .fade = 0.1,
       .silence = 0.3,
       .startPhase = std::numbers::pi / 2},
      {.name = "linear 10/20000, 1 s", .law = Law::linear, .startHz = 10},
      {.name = "linear 10/Nyquist, 1 s, faded 10 %",
       .law = Law::linear,
       .startHz = 10,
       .endHz = 0,
       .fade = 0.1},
      {.name = "linear 50/10000, 60 s, faded 10 %, silence",
       .law = Law::linear,
       .seconds = 60,
       .startHz = 50,
       .endHz = 10000,
       .fade = 0.1,
       .silence = 1},
      {.name = "linear 20/20000 at 48 kHz, 10 s, silence",
       .law = Law::linear,
       .seconds = 10,
       .fileRate = 48000,
       .silence = 0.5},
      {.name = "linear 10/Nyquist at 44.1 kHz, 16-bit, faded",
       .law = Law::linear,
       .startHz = 10,
       .endHz = 0,
       .fileRate = 44100,
       .fade = 0.05,
       .bits = 16},
  };
  const double twelfth = std::exp2(1.0 / 12);
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double endHz = c.endHz > 0 ? c.endHz : static_cast<double>(c.fileRate) / 2;
    const std::optional<SweepBand> band = estimateSweepBand(sweepOf(c), rate);
    ASSERT_TRUE(band.has_value());
    EXPECT_GT(band->lowHz, c.startHz / twelfth);
    EXPECT_LT(band->lowHz, c.startHz * twelfth);
    EXPECT_GT(band->highHz, endHz / twelfth);
    EXPECT_LT(band->highHz, endHz * twelfth);
  }
}

// A maximum-length sequence of 2^16 - 1 chips, +-0.5, from the 16-bit register with taps
// 16, 15, 13, 4.
std::vector<double> mls() {
  std::vector<double> out;
  uint32_t state = 1;
  for (int i = 0; i < 65535; ++i) {
    const uint32_t bit = ((state >> 15) ^ (state >> 14) ^ (state >> 12) ^ (state >> 3)) & 1u;
    state = ((state << 1) | bit) & 0xFFFFu;
    out.push_back(bit != 0 ? 0.5 : -0.5);
  }
  return out;
}

std::vector<double> noise(size_t n) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> gauss(0.0, 0.2);
  std::vector<double> out(n);
  for (double& v : out) v = gauss(rng);
  return out;
}

std::vector<double> tone(double hz, double seconds) {
  std::vector<double> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
  }
  return out;
}

TEST(EstimateSweepBand, FindsNoBandInWhatIsNotASineSweep) {
  std::vector<double> impulse(96000, 0.0);
  impulse[4800] = 1;
  std::vector<double> withNaN = sweepOf({.name = ""});
  withNaN[48000] = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> signal;
  };
  const Case cases[] = {
      {"white noise, 2 s", noise(192000)},
      {"an impulse in a second of silence", impulse},
      {"an MLS", mls()},
      {"a steady 1 kHz tone", tone(1000, 2)},
      {"a sweep of 50 ms", sweepOf({.name = "", .seconds = 0.05})},
      {"silence", std::vector<double>(96000, 0.0)},
      {"nothing", {}},
      {"a sweep with a sample that is not a number", withNaN},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(estimateSweepBand(c.signal, rate).has_value()) << c.name;
  }
}

TEST(BandMask, PassesTheBandAndIsZeroAThirdOfAnOctaveOutside) {
  constexpr int64_t fftLen = int64_t{1} << 22;  // 0.0229 Hz a bin
  const auto binOf = [](double hz) {
    return static_cast<size_t>(std::llround(hz * static_cast<double>(fftLen) / rate));
  };
  struct Case {
    const char* name;
    std::optional<SweepBand> band;
    double hz;
    double low, high;  // bounds of the factor's magnitude
  };
  const Case cases[] = {
      {"DC", SweepBand{20, 20000}, 0, 0, 0},
      {"a third of an octave under the start", SweepBand{20, 20000}, 15.87, 0, 1e-3},
      {"on the low edge's slope", SweepBand{20, 20000}, 18.5, 0.05, 0.95},
      {"the start", SweepBand{20, 20000}, 20, 0.9716, 1},
      {"a twelfth of an octave over the start", SweepBand{20, 20000}, 21.19, 0.9943, 1},
      {"a third of an octave over the start", SweepBand{20, 20000}, 25.2, 0.9999, 1},
      {"in the band", SweepBand{20, 20000}, 1000, 1 - 1e-12, 1 + 1e-12},
      {"the end", SweepBand{20, 20000}, 20000, 0.9943, 1},
      {"a twelfth of an octave over the end", SweepBand{20, 20000}, 21150, 0.9943, 1},
      {"on the high edge's slope", SweepBand{20, 20000}, 23000, 0.05, 0.95},
      {"a third of an octave over the end", SweepBand{20, 20000}, 25200, 0, 1e-3},
      {"Nyquist", SweepBand{20, 20000}, 48000, 0, 0},
      {"no low edge for a start under 2 Hz", SweepBand{1.9, 20000}, 0, 1, 1},
      {"a low edge for a start of 2 Hz", SweepBand{2, 20000}, 0, 0, 0},
      {"no high edge within a third of an octave of Nyquist", SweepBand{20, 38200}, 48000,
       1 - 1e-12, 1 + 1e-12},
      {"a high edge just under that", SweepBand{20, 38000}, 48000, 0, 1e-3},
      {"no band", std::nullopt, 0, 1, 1},
      {"no band, Nyquist", std::nullopt, 48000, 1, 1},
  };
  for (const Case& c : cases) {
    const double factor = std::abs(BandMask(c.band, fftLen, rate)(binOf(c.hz)));
    EXPECT_GE(factor, c.low) << c.name;
    EXPECT_LE(factor, c.high) << c.name;
  }
}

// The low edge is the 13th-order Chebyshev type II high-pass with 61 dB of stopband from a
// third of an octave under the start, through the bilinear transform: its response at these
// bins as another library gives it (scipy.signal.cheby2(13, 61, 20 * 2**(-1/3), 'highpass',
// fs=96000, output='zpk'), then freqz_zpk at the bins' frequencies), magnitude and phase.
TEST(BandMask, TheLowEdgeIsTheCausalHighPass) {
  constexpr int64_t fftLen = int64_t{1} << 22;
  const BandMask mask(SweepBand{20, 38200}, fftLen, rate);  // no high edge
  struct Case {
    size_t bin;
    double magnitude, phase;
  };
  const Case cases[] = {
      {22, 0.0003572565409, 1.3055135853},   // 0.50 Hz
      {218, 0.0007571573397, 2.0591004464},  // 4.99 Hz
      {693, 0.000775243085, -1.6612597454},  // 15.86 Hz
      {808, 0.5773560442, 1.7434080019},     // 18.49 Hz
      {874, 0.9745491287, -0.0637293926},    // 20.00 Hz
      {926, 0.9975170272, -0.8689958671},    // 21.19 Hz
      {1101, 0.9999950703, -2.2909548890},   // 25.20 Hz
      {4369, 1, 0.8364503783},               // 100.0 Hz
      {43691, 1, 0.0828148101},              // 1 kHz
      {436907, 1, 0.0079858705},             // 10 kHz
      {873813, 1, 0.0035328347},             // 20 kHz
      {2053461, 1, 0.0000887443},            // 47 kHz
  };
  for (const Case& c : cases) {
    const std::complex<double> got = mask(c.bin);
    EXPECT_NEAR(std::abs(got), c.magnitude, 1e-9 + 1e-7 * c.magnitude) << "bin " << c.bin;
    EXPECT_NEAR(std::arg(got), c.phase, 1e-7) << "bin " << c.bin;
  }
}

// The recording of a faded 1 s sweep through a system that starts two seconds late, so that
// what the band's edges ring lies well inside the IR. The IR is compared with the regularised
// quotient of the same signals taken independently (FFTW, the same transform length), in
// 1/24-octave bands: 60 dB down from a third of an octave outside the band, the same within
// 0.05 dB from a third of an octave above the start to a sixth below the end. The low edge
// rings after time 0 only, so a system that starts at sample 0 is held to the same at the low
// end (a low-pass at 8 kHz, which leaves next to nothing for the zero-phase high edge to take
// away before time 0).
TEST(Deconvolve, BringsTheIROutsideTheSweepsBandToNothingAndLeavesTheBandAlone) {
  const std::vector<double> sweep =
      sweepOf({.name = "", .startHz = 20, .endHz = 20000, .fade = 0.05, .bits = 32});
  struct Case {
    const char* name;
    size_t delay;
    bool lowPass;
    double checkedUpToHz;  // the highest frequency checked
  };
  const Case cases[] = {{"two seconds late", 2 * 96000, false, 48000},
                        {"at sample 0, low-passed", 0, true, 1000}};
  for (const Case& c : cases) {
    std::vector<double> recorded(sweep.size() + 6 * 96000, 0.0);
    for (size_t i = 0; i < sweep.size(); ++i) recorded[i + c.delay] = 0.5 * sweep[i];
    if (c.lowPass) {
      for (int i = 0; i < 2; ++i) test::biquad(test::BiquadKind::lowPass, 8000, 0.7).run(recorded);
    }
    const Signal ir = Deconvolve(sweep, recorded);

    const size_t n = test::powerOfTwoAtLeast(sweep.size() + recorded.size());
    const test::Bins s = test::spectrumOf(sweep, n);
    test::Bins r = test::spectrumOf(recorded, n);
    double maxPower = 0;
    for (const auto& b : s) maxPower = std::max(maxPower, std::norm(b));
    for (size_t k = 0; k < r.size(); ++k) {
      const double p = std::norm(s[k]);
      r[k] *= std::conj(s[k]) * p / (p * p + 1e-12 * maxPower * maxPower);
    }
    test::Samples regularised = test::signalOf(std::move(r), n);
    regularised.resize(recorded.size());

    constexpr size_t m = size_t{1} << 20;
    const test::Bins got = test::spectrumOf(Signal(ir.begin(), ir.end()), m);
    const test::Bins want = test::spectrumOf(regularised, m);
    const auto bandDb = [](const test::Bins& x, double hz) {
      const double binHz = rate / static_cast<double>(m);
      const auto lo = static_cast<size_t>(hz * std::exp2(-1.0 / 48) / binHz);
      const auto hi = static_cast<size_t>(hz * std::exp2(1.0 / 48) / binHz) + 1;
      double sum = 0;
      for (size_t k = lo; k < hi; ++k) sum += std::norm(x[k]);
      return 10 * std::log10(sum / static_cast<double>(hi - lo));
    };
    // The regularised quotient times n (the tool's raw IR carries fftLen).
    const double scale = 20 * std::log10(static_cast<double>(n));
    const double inBand = bandDb(want, 1000) + scale;
    for (const double hz : {1.0, 5.0, 10.0, 15.5, 25600.0, 30000.0, 40000.0}) {
      if (hz > c.checkedUpToHz) continue;
      EXPECT_LT(bandDb(got, hz), inBand - 60) << c.name << ", " << hz << " Hz";
    }
    for (double hz = 20 * std::exp2(1.0 / 3);
         hz < std::min(c.checkedUpToHz, 20000 * std::exp2(-1.0 / 6)); hz *= std::exp2(1.0 / 24)) {
      EXPECT_NEAR(bandDb(got, hz), bandDb(want, hz) + scale, 0.05) << c.name << ", " << hz << " Hz";
    }
  }
}

}  // namespace
}  // namespace kestrune::convolve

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

using Law = test::SweepLaw;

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

// The sweep as a generator writes it into a file of its rate and depth, brought to 96 kHz as the
// reader brings it.
std::vector<double> sweepOf(const SweepCase& c) {
  const std::vector<double> file = test::makeSweep({.rate = c.fileRate,
                                                    .seconds = c.seconds,
                                                    .startHz = c.startHz,
                                                    .endHz = c.endHz,
                                                    .fadeIn = c.fade * c.seconds,
                                                    .fadeOut = c.fade * c.seconds,
                                                    .level = 0.708,
                                                    .law = c.law,
                                                    .startPhase = c.startPhase,
                                                    .silence = c.silence,
                                                    .bits = c.bits});
  return Resample(file, c.fileRate, static_cast<int64_t>(rate));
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

// Which end the sweep starts at decides where the recording's DC offset is measured.
TEST(EstimateSweepBand, TellsARisingSweepFromAFallingOne) {
  const SweepCase cases[] = {
      {.name = "exponential 20/20000"},
      {.name = "exponential 20000/20, faded", .startHz = 20000, .endHz = 20, .fade = 0.05},
      {.name = "linear 10/20000", .law = Law::linear, .startHz = 10},
      {.name = "linear 20000/10", .law = Law::linear, .startHz = 20000, .endHz = 10},
  };
  for (const SweepCase& c : cases) {
    const std::optional<SweepBand> band = estimateSweepBand(sweepOf(c), rate);
    ASSERT_TRUE(band.has_value()) << c.name;
    EXPECT_EQ(band->rising, c.startHz < c.endHz) << c.name;
    EXPECT_LT(band->lowHz, 25) << c.name;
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

// The edges' factors against the figures they promise: the high edge within 0.05 dB of 1 a
// twelfth of an octave over the end, 66 dB down (0.00048) a third of an octave over it; the low
// edge, where asked for, within 0.05 dB of 1 from two thirds of an octave under the start and
// 66 dB down from seven sixths of an octave under it; 1 exactly in the band.
TEST(BandMask, PassesTheBandAndIsZeroOutsideIt) {
  constexpr int64_t fftLen = int64_t{1} << 22;  // 0.0229 Hz a bin
  const auto binOf = [](double hz) {
    return static_cast<size_t>(std::llround(hz * static_cast<double>(fftLen) / rate));
  };
  struct Case {
    const char* name;
    std::optional<SweepBand> band;
    bool lowEdge;
    double hz;
    double low, high;  // bounds of the factor
  };
  const SweepBand band{20, 20000};
  const Case cases[] = {
      {"DC, no low edge", band, false, 0, 1, 1},
      {"under the start, no low edge", band, false, 8, 1, 1},
      {"DC, low edge", band, true, 0, 0, 0},
      {"an octave and a quarter under the start", band, true, 8.41, 0, 0.00049},
      {"seven sixths of an octave under the start", band, true, 8.91, 0, 0.00049},
      {"on the low edge's slope", band, true, 10.6, 0.05, 0.95},
      {"two thirds of an octave under the start", band, true, 12.6, 0.9943, 1},
      {"a third of an octave under the start", band, true, 15.87, 1, 1},
      {"the start, low edge", band, true, 20, 1, 1},
      {"in the band", band, true, 1000, 1, 1},
      {"the end", band, false, 20000, 0.9943, 1},
      {"a twelfth of an octave over the end", band, false, 21180, 0.9943, 1},
      {"on the high edge's slope", band, false, 23000, 0.05, 0.95},
      {"a third of an octave over the end", band, false, 25200, 0, 0.00049},
      {"Nyquist", band, true, 48000, 0, 0},
      {"no low edge for a start under 2 Hz", SweepBand{1.9, 20000}, true, 0, 1, 1},
      {"a low edge for a start of 2 Hz", SweepBand{2, 20000}, true, 0, 0, 0},
      {"no high edge within a third of an octave of Nyquist", SweepBand{20, 38200}, false, 48000, 1,
       1},
      {"a high edge just under that", SweepBand{20, 38000}, false, 48000, 0, 1e-3},
      {"no band", std::nullopt, true, 0, 1, 1},
      {"no band, Nyquist", std::nullopt, true, 48000, 1, 1},
  };
  for (const Case& c : cases) {
    const double factor = BandMask(c.band, fftLen, rate, c.lowEdge)(binOf(c.hz));
    EXPECT_GE(factor, c.low) << c.name;
    EXPECT_LE(factor, c.high) << c.name;
  }
}

// The quotient's power under the start (5 to 12.6 Hz for a 20 Hz start) against the octave
// from 25.2 Hz: more than 10 dB over it is noise, not a system.
TEST(HoldsSubBandNoise, TellsNoiseUnderTheStartFromASystem) {
  constexpr int64_t fftLen = int64_t{1} << 22;
  const double binHz = rate / static_cast<double>(fftLen);
  struct Case {
    const char* name;
    std::optional<SweepBand> band;
    double (*power)(double hz);
    bool noise;
  };
  const Case cases[] = {
      {"a system flat to DC", SweepBand{20, 20000}, [](double) { return 1.0; }, false},
      {"a cabinet falling under 80 Hz", SweepBand{20, 20000},
       [](double hz) { return std::pow(std::min(1.0, hz / 80), 4); }, false},
      {"a DC bin left alone", SweepBand{20, 20000}, [](double hz) { return hz == 0 ? 1e30 : 1.0; },
       false},
      {"9 dB more under the start", SweepBand{20, 20000},
       [](double hz) { return hz < 12.6 ? 7.94 : 1.0; }, false},
      {"11 dB more under the start", SweepBand{20, 20000},
       [](double hz) { return hz < 12.6 ? 12.6 : 1.0; }, true},
      {"rumble 40 dB over a cabinet", SweepBand{20, 20000},
       [](double hz) { return hz < 15 ? 1e4 : std::pow(std::min(1.0, hz / 80), 4); }, true},
      {"the same, the band starting at 40 Hz", SweepBand{40, 20000},
       [](double hz) { return hz < 30 ? 1e4 : 1.0; }, true},
      {"the same, no band", std::nullopt, [](double hz) { return hz < 15 ? 1e4 : 1.0; }, false},
      {"the same, a start under 2 Hz", SweepBand{1.9, 20000},
       [](double hz) { return hz < 1.2 ? 1e4 : 1.0; }, false},
  };
  for (const Case& c : cases) {
    const bool got = holdsSubBandNoise(c.band, fftLen, rate, [&c, binHz](size_t k) {
      return c.power(static_cast<double>(k) * binHz);
    });
    EXPECT_EQ(got, c.noise) << c.name;
  }
}

// The recording of a faded 1 s sweep through a system that starts two seconds late (a gain of
// 0.5), so that what the band's edges ring lies well inside the IR, with what a measurement
// adds under the sweep. The IR is compared in 1/24-octave bands with the regularised quotient
// of the sweep and the clean recording, taken independently (FFTW, the same transform
// length): a clean recording keeps everything under the start too, and a DC offset is taken
// out without a trace, to within 0.05 dB from 1 Hz up. Rumble under 15 Hz (40 dB over the
// system under the start in the plain quotient) is brought 20 dB under the band from 8 Hz down:
// what lies between the low edge and the start, and reaches into the band's first octave,
// stays, and its slice of time spreads it down there. The band from 40 Hz keeps the clean
// quotient within 0.1 dB. Over the end, 60 dB down from a third of an octave over it.
TEST(Deconvolve, TakesOutWhatTheRecordingAddsUnderTheStartAndLeavesTheBandAlone) {
  const std::vector<double> sweep =
      sweepOf({.name = "", .startHz = 20, .endHz = 20000, .fade = 0.05, .bits = 32});
  std::vector<double> clean(sweep.size() + 6 * 96000, 0.0);
  for (size_t i = 0; i < sweep.size(); ++i) clean[i + 2 * 96000] = 0.5 * sweep[i];

  const size_t n = test::powerOfTwoAtLeast(sweep.size() + clean.size());
  const test::Bins s = test::spectrumOf(sweep, n);
  test::Bins r = test::spectrumOf(clean, n);
  double maxPower = 0;
  for (const auto& b : s) maxPower = std::max(maxPower, std::norm(b));
  for (size_t k = 0; k < r.size(); ++k) {
    const double p = std::norm(s[k]);
    r[k] *= std::conj(s[k]) * p / (p * p + 1e-12 * maxPower * maxPower);
  }
  test::Samples regularised = test::signalOf(std::move(r), n);
  regularised.resize(clean.size());

  constexpr size_t m = size_t{1} << 20;
  const auto bandDb = [](const test::Bins& x, double hz) {
    const double binHz = rate / static_cast<double>(m);
    const auto lo = static_cast<size_t>(hz * std::exp2(-1.0 / 48) / binHz);
    const auto hi = static_cast<size_t>(hz * std::exp2(1.0 / 48) / binHz) + 1;
    double sum = 0;
    for (size_t k = lo; k < hi; ++k) sum += std::norm(x[k]);
    return 10 * std::log10(sum / static_cast<double>(hi - lo));
  };
  const test::Bins want = test::spectrumOf(regularised, m);
  // The regularised quotient times n (the tool's raw IR carries fftLen).
  const double scale = 20 * std::log10(static_cast<double>(n));
  const double inBand = bandDb(want, 1000) + scale;

  std::vector<double> rumble(clean.size());
  std::mt19937_64 rng(5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (double& v : rumble) v = gauss(rng);
  for (int i = 0; i < 2; ++i) test::biquad(test::BiquadKind::lowPass, 15, 0.7).run(rumble);
  double rms = 0;
  for (const double v : rumble) rms += v * v;
  rms = std::sqrt(rms / static_cast<double>(rumble.size()));

  struct Quiet {
    double hz, underDb;  // the IR's level there under the band's
  };
  struct Case {
    const char* name;
    double offset, rumble;  // added to the recording: a DC offset, rumble's RMS
    std::vector<Quiet> quiet;
    double keptFromHz, tolerance;  // the band kept from here to a sixth under the end
  };
  const Case cases[] = {
      {"clean", 0, 0, {{25600, 60}, {30000, 60}, {40000, 60}}, 1, 0.05},
      {"a DC offset of -40 dBFS", 0.01, 0, {{25600, 60}, {30000, 60}, {40000, 60}}, 1, 0.05},
      {"rumble of -40 dBFS",
       0,
       0.01,
       {{1, 20}, {5, 20}, {8, 20}, {25600, 60}, {30000, 60}, {40000, 60}},
       40,
       0.1},
  };
  for (const Case& c : cases) {
    std::vector<double> recorded = clean;
    for (size_t i = 0; i < recorded.size(); ++i)
      recorded[i] += c.offset + c.rumble / rms * rumble[i];
    const Signal ir = Deconvolve(sweep, recorded);
    const test::Bins got = test::spectrumOf(Signal(ir.begin(), ir.end()), m);
    for (const Quiet& q : c.quiet) {
      EXPECT_LT(bandDb(got, q.hz), inBand - q.underDb) << c.name << ", " << q.hz << " Hz";
    }
    for (double hz = c.keptFromHz; hz < 20000 * std::exp2(-1.0 / 6); hz *= std::exp2(1.0 / 24)) {
      EXPECT_NEAR(bandDb(got, hz), bandDb(want, hz) + scale, c.tolerance)
          << c.name << ", " << hz << " Hz";
    }
  }
}

}  // namespace
}  // namespace kestrune::convolve

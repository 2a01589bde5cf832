// Deconvolution and the conditioning of the impulse response on signals of a few samples,
// where every expected value can be worked out by hand.
#include "kestrune/convolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/convolve/internal.h"
#include "tests/support/log_capture.h"

namespace kestrune::convolve {
namespace {

// Every sample within `relative` of the larger of 1 and the expected peak magnitude.
void expectSignalNear(std::span<const double> got, const std::vector<double>& want,
                      double relative = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  double peak = 1.0;
  for (const double w : want) peak = std::max(peak, std::fabs(w));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], relative * peak) << "index " << i;
  }
}

TEST(NextPowerOfTwo, GivesTheSmallestPowerOfTwoAtOrAboveTheCount) {
  struct Case {
    int64_t n;
    int64_t want;
  };
  const Case cases[] = {{-5, 1},
                        {0, 1},
                        {1, 1},
                        {2, 2},
                        {3, 4},
                        {5, 8},
                        {1024, 1024},
                        {1025, 2048},
                        {67108864, 67108864},
                        {67108865, 134217728}};
  for (const auto& c : cases) {
    EXPECT_EQ(nextPowerOfTwo(c.n), c.want) << "n = " << c.n;
  }
}

struct DeconvolveCase {
  const char* name;
  std::vector<double> sweep;
  std::vector<double> recorded;
  std::vector<double> want;
};

// The transform length is the power of two at or above len(sweep) + len(recorded); the
// quotient is R conj(S) P / (P^2 + eps^2), P = |S|^2, eps = 1e-6 max P, which matches the plain
// division to 1e-12 on bins as strong as the strongest (hence the looser comparison).
TEST(Deconvolve, DividesSpectraLinearlyAndKeepsTheTransformLengthAsFactor) {
  const DeconvolveCase cases[] = {
      {"delayed Dirac carries the factor fftLen", {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 8, 0, 0}},
      {"recording equal to a sweep with a tail", {1, 0.5, 0, 0}, {1, 0.5, 0, 0}, {8, 0, 0, 0}},
      {"complex division undoes a two-tap system", {1, 0.5, 0, 0}, {0, 1, 0.5, 0}, {0, 8, 0, 0}},
      {"a recording earlier than the sweep lies before time 0 and does not wrap onto the tail",
       {0, 1, 0, 0},
       {1, 0, 0, 0},
       {0, 0, 0, 0}},
      {"a sweep longer than the recording lengthens the transform",
       {2, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 1, 0.5, 0, 0, 0},
       {0, 0, 8, 4, 0, 0, 0}},
      {"a shorter sweep is zero-extended", {2}, {0, 1, 0, 0, 0}, {0, 4, 0, 0, 0}},
      {"empty sweep divides every bin by the floor", {}, {0.5, -0.25}, {1e10, -5e9}},
      {"all-zero sweep divides every bin by the floor", {0, 0, 0}, {0.5, -0.25}, {4e10, -2e10}},
      {"empty recording", {1, 2}, {}, {}},
      {"one sample", {2}, {3}, {3}},
      {"one negative sample", {-0.5}, {1}, {-4}},
      {"a faint sweep is divided by itself, not by the floor", {-1e-10}, {1}, {-2e10}},
      // At the transform length 4 the sweep {1, 1} has no energy at Nyquist, where the
      // recording has 2: plainly divided that bin would come out near 1e10.
      {"a bin the sweep does not excite is suppressed, not inverted", {1, 1}, {1, -1}, {0, -2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedLogCapture logs;
    expectSignalNear(Deconvolve(c.sweep, c.recorded), c.want, 1e-9);
  }
}

TEST(Deconvolve, LogsLengthsBeforeAndAfterTheTransforms) {
  struct Case {
    const char* name;
    std::vector<double> sweep;
    std::vector<double> recorded;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sweep and recording together set the transform length",
       {1, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 1, 0},
       {"[deconvolve] sweep: 9, recorded: 3, resultLen: 3, fftLen: 16",
        "[deconvolve] sweepFFT length: 9, recordedFFT length: 9",
        "[deconvolve] irTime length: 16"}},
      {"an empty recording still runs a transform over the sweep",
       {1, 2},
       {},
       {"[deconvolve] sweep: 2, recorded: 0, resultLen: 0, fftLen: 2",
        "[deconvolve] sweepFFT length: 2, recordedFFT length: 2", "[deconvolve] irTime length: 2"}},
      {"both empty",
       {},
       {},
       {"[deconvolve] sweep: 0, recorded: 0, resultLen: 0, fftLen: 1",
        "[deconvolve] sweepFFT length: 1, recordedFFT length: 1", "[deconvolve] irTime length: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedLogCapture logs;
    const Signal ir = Deconvolve(c.sweep, c.recorded);
    EXPECT_EQ(ir.size(), c.recorded.size());
    EXPECT_EQ(logs.messages(), c.want);
  }
}

TEST(TrimSilence, CutsQuietEndsWithStrictComparisons) {
  struct Case {
    const char* name;
    std::vector<double> data;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"quiet ends are cut", {0, 0, 0.5, 0.2, 0, 0}, {0.5, 0.2}},
      {"negative samples count by magnitude", {1e-6, -0.5, 0, 0.2, -1e-6}, {-0.5, 0, 0.2}},
      {"loud ends keep everything", {0.3, 0, 0, 0.3}, {0.3, 0, 0, 0.3}},
      {"nothing above the threshold comes back whole", {0, 1e-5, 0}, {0, 1e-5, 0}},
      {"a sample equal to the threshold is quiet", {1e-5, 0.5, 0.5, -1e-5}, {0.5, 0.5}},
      {"one loud sample gives nothing", {0, 0.3, 0}, {}},
      {"a one-sample signal gives nothing", {0.3}, {}},
      {"a quiet one-sample signal gives nothing", {0}, {}},
      {"empty stays empty", {}, {}},
      {"the raw IR of a delayed Dirac trims to nothing", {0, 4, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TrimSilence(c.data, 1e-5);
    EXPECT_EQ(Signal(got.begin(), got.end()), c.want);
  }
}

TEST(TrimSilence, ReturnsAViewIntoItsInput) {
  const Signal data{0, 0, 0.5, 0.2, 0};
  const auto got = TrimSilence(data, 1e-5);
  EXPECT_EQ(got.data(), data.data() + 2);
  EXPECT_EQ(got.size(), 2u);
}

TEST(Normalize, ScalesThePeakMagnitudeToTheTarget) {
  struct Case {
    const char* name;
    std::vector<double> data;
    double targetPeak;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"negative peak sample", {0, -2, 1}, 0.5, {0, -0.5, 0.25}},
      {"negative target inverts signs", {0, -2, 1}, -1, {0, 1, -0.5}},
      {"zero target gives zeros", {0, -2, 1}, 0, {0, 0, 0}},
      {"upwards", {0.25, -0.125}, 1, {1, -0.5}},
      {"all zeros come back unchanged", {0, 0, 0}, 0.9, {0, 0, 0}},
      {"empty", {}, 0.9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSignalNear(Normalize(c.data, c.targetPeak), c.want, 1e-15);
    // A signal handed over is scaled in its own storage, to the same values.
    Signal owned = c.data;
    const double* storage = owned.data();
    const Signal scaled = Normalize(std::move(owned), c.targetPeak);
    expectSignalNear(scaled, c.want, 1e-15);
    EXPECT_EQ(scaled.data(), storage);
  }
}

// The largest magnitude by one pass from the start.
double plainPeak(std::span<const double> data) {
  double peak = 0.0;
  for (const double x : data) {
    if (std::fabs(x) > peak) peak = std::fabs(x);
  }
  return peak;
}

// `n` samples of a decaying, sign-changing ramp with the largest magnitude at `peakAt`.
std::vector<double> rampWithPeak(size_t n, size_t peakAt) {
  std::vector<double> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = (i % 2 == 0 ? 0.5 : -0.5) * std::exp(-static_cast<double>(i) * 1e-5);
  }
  s[peakAt] = -0.75;
  return s;
}

TEST(PeakMagnitude, IsTheLargestMagnitudeAOnePassFinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const size_t threaded = (size_t{1} << 17) * 3 + 7;  // split among the worker threads
  struct Case {
    const char* name;
    std::vector<double> samples;
    double want;
  };
  const Case cases[] = {
      {"empty", {}, 0.0},
      {"silent, with a negative zero", {0.0, -0.0, 0.0}, 0.0},
      {"only not-a-number", {nan, -nan}, 0.0},
      {"not a number is never the largest", {0.25, nan, -0.5, nan}, 0.5},
      {"a negative peak", {0.1, -2.0, 1.999}, 2.0},
      {"long, the peak first", rampWithPeak(threaded, 0), 0.75},
      {"long, the peak in the middle", rampWithPeak(threaded, threaded / 2 + 1), 0.75},
      {"long, the peak last", rampWithPeak(threaded, threaded - 1), 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeakMagnitude(c.samples), c.want);
    EXPECT_EQ(PeakMagnitude(c.samples), plainPeak(c.samples));
  }
}

TEST(TrimOrPad, CutsOrZeroExtendsToTheTargetCount) {
  struct Case {
    const char* name;
    int64_t targetSamples;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"pads", 5, {1, 2, 3, 0, 0}},
      {"cuts", 2, {1, 2}},
      {"same length", 3, {1, 2, 3}},
      {"to nothing", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimOrPad(Signal{1, 2, 3}, c.targetSamples), c.want);
  }
  EXPECT_EQ(TrimOrPad(Signal{}, 2), (Signal{0, 0}));
}

TEST(TrimOrPad, CuttingAMovedSignalKeepsItsStorage) {
  Signal data{1, 2, 3, 4};
  const double* storage = data.data();
  const Signal cut = TrimOrPad(std::move(data), 2);
  EXPECT_EQ(cut.data(), storage);
  EXPECT_EQ(cut, (Signal{1, 2}));
}

struct RatePair {
  int64_t from;
  int64_t to;
};
// Every conversion the tool makes: the reader's to 96 kHz, the writer's from it.
constexpr RatePair ratesTheToolMeets[] = {{96000, 44100}, {96000, 48000}, {96000, 88200},
                                          {44100, 96000}, {48000, 96000}, {88200, 96000}};

std::string nameOf(RatePair r) { return std::to_string(r.from) + " -> " + std::to_string(r.to); }

Signal tone(double frequency, int64_t rate, size_t length) {
  Signal out(length);
  for (size_t i = 0; i < length; ++i) {
    out[i] = std::sin(2 * M_PI * frequency * static_cast<double>(i) / static_cast<double>(rate));
  }
  return out;
}

// The least-squares fit of a sine of `frequency` to the middle half of `x` (the ends carry the
// filter's response to the signal switching on and off): its amplitude, and the energy left
// over relative to the fitted sine's.
struct ToneFit {
  double amplitude;
  double residualDb;
};
ToneFit fitTone(std::span<const double> x, double frequency, int64_t rate) {
  const size_t begin = x.size() / 4, end = 3 * x.size() / 4;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t i = begin; i < end; ++i) {
    const double phase = 2 * M_PI * frequency * static_cast<double>(i) / static_cast<double>(rate);
    const double s = std::sin(phase), c = std::cos(phase);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double residual = 0, fitted = 0;
  for (size_t i = begin; i < end; ++i) {
    const double phase = 2 * M_PI * frequency * static_cast<double>(i) / static_cast<double>(rate);
    const double model = a * std::sin(phase) + b * std::cos(phase);
    residual += (x[i] - model) * (x[i] - model);
    fitted += model * model;
  }
  return {std::hypot(a, b), 10 * std::log10(residual / fitted)};
}

TEST(Resample, KeepsTheAudioBandFlatAndRejectsImagesAndAliases) {
  for (const RatePair r : ratesTheToolMeets) {
    for (const double frequency : {1000.0, 20000.0}) {
      SCOPED_TRACE(nameOf(r) + ", " + std::to_string(frequency) + " Hz");
      const Signal out = Resample(tone(frequency, r.from, 24000), r.from, r.to);
      const ToneFit fit = fitTone(out, frequency, r.to);
      // Flat within 0.01 dB; images (upward) and aliases (downward) 100 dB under the tone.
      EXPECT_NEAR(20 * std::log10(fit.amplitude), 0.0, 0.01);
      EXPECT_LT(fit.residualDb, -100.0);
    }
  }
  // Tones the lower rate cannot carry are removed, not folded into the audio band.
  for (const RatePair r :
       {RatePair{96000, 44100}, RatePair{96000, 48000}, RatePair{96000, 88200}}) {
    SCOPED_TRACE(nameOf(r));
    const double frequency = 0.5 * static_cast<double>(r.to) + 2000.0;
    const Signal out = Resample(tone(frequency, r.from, 24000), r.from, r.to);
    double energy = 0;
    for (size_t i = out.size() / 4; i < 3 * out.size() / 4; ++i) energy += out[i] * out[i];
    const double meanSquare = energy / static_cast<double>(out.size() / 2);
    EXPECT_LT(10 * std::log10(meanSquare / 0.5), -100.0);
  }
}

TEST(Resample, AnImpulseKeepsItsTime) {
  for (const RatePair r : ratesTheToolMeets) {
    // Positions that fall near no half sample at any rate: there two samples tie.
    for (const size_t at : {size_t{0}, size_t{38}, size_t{1000}, size_t{1234}}) {
      SCOPED_TRACE(nameOf(r) + ", impulse at " + std::to_string(at));
      Signal impulse(3000, 0.0);
      impulse[at] = 1.0;
      const Signal out = Resample(impulse, r.from, r.to);
      const auto peak = std::max_element(
          out.begin(), out.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
      const double ratio = static_cast<double>(r.to) / static_cast<double>(r.from);
      EXPECT_EQ(peak - out.begin(), std::lround(static_cast<double>(at) * ratio));
    }
  }
}

TEST(Resample, EqualRatesCopyAndShortSignalsGiveWhatTheirLengthAllows) {
  struct Case {
    const char* name;
    std::vector<double> data;
    int64_t from;
    int64_t to;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"equal rates", {0.1, -0.2, 0.3}, 44100, 44100, {0.1, -0.2, 0.3}},
      {"two samples to 44100 Hz round down to nothing", {0.5, 0.5}, 96000, 44100, {}},
      {"empty up", {}, 44100, 96000, {}},
      {"empty down", {}, 96000, 44100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resample(c.data, c.from, c.to), c.want);
  }
  // One sample up: a band-limited impulse, its peak on the sample, two samples long.
  const Signal up = Resample(std::vector<double>{0.7}, 48000, 96000);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_GT(std::fabs(up[0]), std::fabs(up[1]));
}

TEST(Resample, TruncatesTheOutputLengthOfTheRatesTheToolMeets) {
  struct Case {
    int64_t from;
    int64_t to;
    int64_t inputLength;
    int64_t wantLength;
  };
  const Case cases[] = {
      {96000, 44100, 1000, 459},    {96000, 48000, 1000, 500},  {96000, 88200, 1000, 918},
      {44100, 96000, 1000, 2176},   {48000, 96000, 1000, 2000}, {88200, 96000, 1000, 1088},
      {44100, 96000, 44100, 96000}, {96000, 44100, 2, 0},       {44100, 96000, 1, 2},
      {96000, 44100, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    const Signal data(static_cast<size_t>(c.inputLength), 0.25);
    const Signal out = Resample(data, c.from, c.to);
    EXPECT_EQ(static_cast<int64_t>(out.size()), c.wantLength);
    // A constant passes unchanged away from the ends, where it switches on and off.
    if (c.inputLength < 1000) continue;
    for (size_t i = out.size() / 4; i < 3 * out.size() / 4; ++i) ASSERT_NEAR(out[i], 0.25, 1e-6);
  }
}

}  // namespace
}  // namespace kestrune::convolve

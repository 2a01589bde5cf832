// Deconvolution and the conditioning of the impulse response on signals of a few samples,
// where every expected value can be worked out by hand.
#include "pkg/convolve/convolve.h"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(PadOrTruncate, PadsWithZerosOrKeepsTheFront) {
  struct Case {
    const char* name;
    std::vector<double> in;
    int64_t n;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"pads", {1, 2, 3}, 5, {1, 2, 3, 0, 0}},
      {"same length", {1, 2, 3}, 3, {1, 2, 3}},
      {"cuts", {1, 2, 3}, 2, {1, 2}},
      {"empty to zeros", {}, 2, {0, 0}},
      {"to nothing", {1}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(padOrTruncate(std::span<const double>(c.in), c.n), c.want);
  }
  const std::vector<int> ints{7, 8};
  EXPECT_EQ(padOrTruncate(std::span<const int>(ints), 3), (std::vector<int>{7, 8, 0}));
}

struct DeconvolveCase {
  const char* name;
  std::vector<double> sweep;
  std::vector<double> recorded;
  std::vector<double> want;
};

TEST(Deconvolve, DividesSpectraCircularlyAndKeepsTheTransformLengthAsFactor) {
  const DeconvolveCase cases[] = {
      {"delayed Dirac carries the factor fftLen", {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 4, 0, 0}},
      {"recording equal to a sweep with a tail", {1, 0.5, 0, 0}, {1, 0.5, 0, 0}, {4, 0, 0, 0}},
      {"complex division undoes a two-tap system", {1, 0.5, 0, 0}, {0, 1, 0.5, 0}, {0, 4, 0, 0}},
      {"an early recording wraps around", {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 4}},
      {"a sweep longer than the transform loses its tail",
       {2, 0, 0, 0, 0, 0, 0, 0, 9},
       {0, 0, 1, 0.5, 0, 0, 0},
       {0, 0, 4, 2, 0, 0, 0}},
      {"a shorter sweep is zero-extended", {2}, {0, 1, 0, 0, 0}, {0, 4, 0, 0, 0}},
      {"empty sweep divides every bin by the floor", {}, {0.5, -0.25}, {1e10, -5e9}},
      {"all-zero sweep divides every bin by the floor", {0, 0, 0}, {0.5, -0.25}, {1e10, -5e9}},
      {"empty recording", {1, 2}, {}, {}},
      {"one sample", {2}, {3}, {1.5}},
      {"one negative sample", {-0.5}, {1}, {-2}},
      {"a magnitude of exactly 1e-10 keeps its own divisor", {-1e-10}, {1}, {-1e10}},
      {"a magnitude under 1e-10 is replaced by the positive floor", {-1e-11}, {1}, {1e10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedLogCapture logs;
    expectSignalNear(Deconvolve(c.sweep, c.recorded), c.want);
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
      {"the recording alone sets the transform length",
       {1, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 1, 0},
       {"[deconvolve] sweep: 9, recorded: 3, resultLen: 3, fftLen: 4",
        "[deconvolve] sweepFFT length: 3, recordedFFT length: 3", "[deconvolve] irTime length: 4"}},
      {"an empty recording still runs a transform of length 1",
       {1, 2},
       {},
       {"[deconvolve] sweep: 2, recorded: 0, resultLen: 0, fftLen: 1",
        "[deconvolve] sweepFFT length: 1, recordedFFT length: 1", "[deconvolve] irTime length: 1"}},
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

TEST(Resample, InterpolatesLinearlyAndHoldsTheLastSample) {
  struct Case {
    const char* name;
    std::vector<double> data;
    int64_t from;
    int64_t to;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"equal rates", {0.1, -0.2, 0.3}, 44100, 44100, {0.1, -0.2, 0.3}},
      {"doubling holds the end", {0, 1}, 48000, 96000, {0, 0.5, 1, 1}},
      {"halving drops every other sample without filtering", {0, 1, 2, 3}, 96000, 48000, {0, 2}},
      {"two samples to 44100 Hz round down to nothing", {0.5, 0.5}, 96000, 44100, {}},
      {"one sample up is held", {0.7}, 48000, 96000, {0.7, 0.7}},
      {"empty up", {}, 44100, 96000, {}},
      {"empty down", {}, 96000, 44100, {}},
      {"a ramp at 88200 Hz to 96000 Hz",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       88200,
       96000,
       // i / (96000 / 88200); the last output falls past the last input and holds it
       {0, 0.91875, 1.8375, 2.75625, 3.675, 4.59375, 5.5125, 6.43125, 7.35, 8.26875, 9.1875,
        10.10625, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSignalNear(Resample(c.data, c.from, c.to), c.want, 1e-14);
  }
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
      {44100, 96000, 44100, 96000}, {96000, 44100, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    const Signal data(static_cast<size_t>(c.inputLength), 0.25);
    const Signal out = Resample(data, c.from, c.to);
    EXPECT_EQ(static_cast<int64_t>(out.size()), c.wantLength);
    for (const double x : out) ASSERT_EQ(x, 0.25);
  }
}

}  // namespace
}  // namespace kestrune::convolve

// The minimum-phase transform: small responses whose minimum-phase form is known, the kept
// magnitude spectrum, and agreement with a plain O(n^2) DFT version of the same computation.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "tests/support/log_capture.h"
#include "tests/support/oracles.h"

namespace kestrune::convolve {
namespace {

using Complex = std::complex<double>;

// The DFT by its definition: e^(-2 pi i kn/N) forward, e^(+...) and 1/N inverse.
std::vector<Complex> naiveDft(const std::vector<Complex>& x, bool inverse) {
  // Both directions cost n^2 steps, so this suits only the short lengths used here.
  const size_t n = x.size();
  std::vector<Complex> out(n);
  const double sign = inverse ? 1.0 : -1.0;
  for (size_t k = 0; k < n; ++k) {
    Complex sum = 0;
    for (size_t j = 0; j < n; ++j) {
      // (k * j) mod n keeps the angle small, so the twiddles are accurate.
      const double angle =
          sign * 2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
      sum += x[j] * std::polar(1.0, angle);
    }
    // Only the inverse divides by n, so a forward transform followed by an inverse one returns the
    // input at its own scale.
    out[k] = inverse ? sum / static_cast<double>(n) : sum;
  }
  return out;
}

// The tolerance is absolute, so callers scale it by the expected peak or by the floor they test.
void expectSignalNear(const Signal& got, const std::vector<double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance) << "index " << i;
  }
}

// The generator is taken by reference and keeps advancing, so two calls with the same length give
// different signals, while the fixed seeds repeat the whole sequence from run to run.
std::vector<double> randomSignal(std::mt19937_64& rng, size_t length) {
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> out(length);
  for (auto& x : out) x = dist(rng);
  return out;
}

TEST(MinimumPhaseTransform, EmptyInputComesBackWithoutALogLine) {
  const test::ScopedLogCapture logs;
  EXPECT_TRUE(MinimumPhaseTransform({}).empty());
  EXPECT_TRUE(logs.messages().empty());
}

// The logged length is the padded one, but the result has the input's length: 5 samples are
// transformed at length 8 and 5 come back.
TEST(MinimumPhaseTransform, LogsTheTransformLengthAtOrAboveTheInputLength) {
  struct Case {
    size_t length;
    const char* want;
  };
  const Case cases[] = {
      {1, "[MPT] fftLen: 1, padded len: 1"},
      {5, "[MPT] fftLen: 8, padded len: 8"},
      {8, "[MPT] fftLen: 8, padded len: 8"},
      {1024, "[MPT] fftLen: 1024, padded len: 1024"},
      {1025, "[MPT] fftLen: 2048, padded len: 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const test::ScopedLogCapture logs;
    Signal ir(c.length, 0.0);
    ir[0] = 1.0;
    EXPECT_EQ(MinimumPhaseTransform(ir).size(), c.length);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.want});
  }
}

TEST(MinimumPhaseTransform, GivesTheKnownMinimumPhaseOfShortResponses) {
  struct Case {
    const char* name;
    std::vector<double> ir;
    std::vector<double> want;
  };
  // With two samples the bins are the sum and the difference. For {0.5, 1.0} their magnitudes are
  // 1.5 and 0.5, giving (1.5 + 0.5) / 2 = 1.0 and (1.5 - 0.5) / 2 = 0.5. A lone impulse has the
  // same magnitude in every bin, and its delay and sign show only in the phase, so it comes back
  // positive at the front. Magnitudes under 1e-12 are raised to that value.
  const Case cases[] = {
      {"one negative sample keeps its magnitude", {-0.5}, {0.5}},
      {"one positive sample", {2}, {2}},
      {"one tiny sample is floored", {-1e-13}, {1e-12}},
      {"one zero sample is floored", {0}, {1e-12}},
      {"two samples, the later one larger, are swapped", {0.5, 1.0}, {1.0, 0.5}},
      {"two samples already minimum phase", {1.0, 0.5}, {1.0, 0.5}},
      // (|a+b| + |a-b|)/2 and (|a+b| - |a-b|)/2 for a = -0.3, b = 0.7
      {"two samples of opposite sign", {-0.3, 0.7}, {0.7, -0.3}},
      {"a delayed negative impulse moves to the front",
       {0, 0, 0, -0.7, 0, 0, 0, 0},
       {0.7, 0, 0, 0, 0, 0, 0, 0}},
      {"a delayed impulse at the end of a padded input", {0, 0, 0, 0, 2}, {2, 0, 0, 0, 0}},
      {"an impulse at the front stays", {0.25, 0, 0}, {0.25, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedLogCapture logs;
    double peak = 0;
    // Scaling by the peak keeps the floored cases meaningful: for an expected 1e-12 the tolerance
    // is 1e-24, whereas a fixed 1e-12 would also accept zero.
    for (const double w : c.want) peak = std::max(peak, std::fabs(w));
    expectSignalNear(MinimumPhaseTransform(c.ir), c.want, 1e-12 * peak);
  }
}

// Every bin of silence is raised to 1e-12, and a flat spectrum is an impulse of that height at
// sample 0. The tolerance of 1e-21 is a billionth of the floor. Lengths 6 and 33 are padded to 8
// and 64, then cut back.
TEST(MinimumPhaseTransform, SilenceBecomesTheFloorAtTheFront) {
  for (const size_t length : {1u, 2u, 4u, 6u, 33u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const test::ScopedLogCapture logs;
    std::vector<double> want(length, 0.0);
    want[0] = 1e-12;
    expectSignalNear(MinimumPhaseTransform(Signal(length, 0.0)), want, 1e-21);
  }
}

// The lengths are powers of two so that nothing is padded or cut. Cutting a longer result back to
// the input length could drop part of the response, and its spectrum would then no longer have to
// match.
TEST(MinimumPhaseTransform, KeepsTheMagnitudeSpectrumOfPowerOfTwoLengths) {
  std::mt19937_64 rng(3);
  struct Case {
    const char* name;
    std::vector<double> ir;
  };
  const Case cases[] = {
      {"random 16", randomSignal(rng, 16)},
      {"random 64", randomSignal(rng, 64)},
      {"a zero at Nyquist is floored", {1, 1}},
      {"zeros at DC and Nyquist", {1, 0, -1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedLogCapture logs;
    const Signal out = MinimumPhaseTransform(c.ir);
    const auto inSpectrum = naiveDft(std::vector<Complex>(c.ir.begin(), c.ir.end()), false);
    const auto outSpectrum = naiveDft(std::vector<Complex>(out.begin(), out.end()), false);
    double peak = 0;
    for (const auto& x : inSpectrum) peak = std::max(peak, std::abs(x));
    for (size_t k = 0; k < inSpectrum.size(); ++k) {
      // The expected magnitude includes the floor: {1, 1} has bins 2 and 0, so bin 1 is compared
      // with 1e-12. The tolerance follows the strongest bin, because rounding errors from strong
      // bins reach the weak ones.
      EXPECT_NEAR(std::abs(outSpectrum[k]), std::max(std::abs(inSpectrum[k]), 1e-12), 1e-9 * peak)
          << "bin " << k;
    }
  }
}

TEST(MinimumPhaseTransform, AgreesWithAPlainComputationAtShortLengths) {
  std::mt19937_64 rng(5);
  for (const size_t length : {2u, 3u, 7u, 16u, 33u, 100u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const test::ScopedLogCapture logs;
    // A decaying random response, like a room's, and a plain random one.
    auto decaying = randomSignal(rng, length);
    // The factor falls to about 5e-5 by the last of 100 samples.
    for (size_t i = 0; i < length; ++i) decaying[i] *= std::exp(-0.1 * static_cast<double>(i));
    // The list is built once, before the loop body runs, so the second signal is drawn from the
    // generator straight after the first.
    for (const auto& ir : {decaying, randomSignal(rng, length)}) {
      // The reference is handed the DFT by definition as its transform, so the expected values do
      // not rest on the fast transform. Lengths 3, 7, 33 and 100 are not powers of two and take in
      // the padding and cutting as well.
      const std::vector<double> want = oracles::plainMinimumPhase(ir, naiveDft);
      double peak = 0;
      for (const double w : want) peak = std::max(peak, std::fabs(w));
      expectSignalNear(MinimumPhaseTransform(ir), want, 1e-9 * peak);
    }
  }
}

}  // namespace
}  // namespace kestrune::convolve

// The FFT wrappers on tiny signals whose spectra are known exactly: the sign convention, the
// bin count, and the unscaled directions that the deconvolution and the cepstrum rely on.
#include "pkg/convolve/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::convolve {
namespace {

using Complex = std::complex<double>;
// The tolerance is absolute, which suits expected values no larger than 6 in magnitude.
constexpr double tolerance = 1e-12;

// A size mismatch ends only this helper, before indexing could run past the shorter side, and the
// calling test carries on. Real and imaginary parts are compared separately, so a bin with the
// right magnitude but the wrong sign or phase still fails.
void expectNear(std::span<const Complex> got, const std::vector<Complex>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("index " + std::to_string(i));
    EXPECT_NEAR(got[i].real(), want[i].real(), tolerance);
    EXPECT_NEAR(got[i].imag(), want[i].imag(), tolerance);
  }
}

// The sample count sets the transform length n, so each case must list n / 2 + 1 bins.
struct RealSpectrumCase {
  const char* name;
  std::vector<double> samples;
  std::vector<Complex> bins;
};

TEST(RealFft, ForwardGivesTheKnownSpectraOfTinySignals) {
  // q is about 0.7071, so the last case holds sin(2 pi i / 8) for i = 0 to 7. A unit sine of one
  // cycle puts -i n/2 into bin 1, which is the expected (0, -4) for n = 8.
  const double q = std::sin(std::numbers::pi / 4);  // sin(2 pi / 8)
  const RealSpectrumCase cases[] = {
      {"one sample is its own bin", {-0.75}, {{-0.75, 0}}},
      {"two samples give sum and difference", {3, 1}, {{4, 0}, {2, 0}}},
      {"DC", {1, 1, 1, 1}, {{4, 0}, {0, 0}, {0, 0}}},
      {"Dirac", {1, 0, 0, 0}, {{1, 0}, {1, 0}, {1, 0}}},
      {"Nyquist", {1, -1, 1, -1}, {{0, 0}, {0, 0}, {4, 0}}},
      {"delayed Dirac turns the phase clockwise", {0, 1, 0, 0}, {{1, 0}, {0, -1}, {-1, 0}}},
      {"sine of one cycle has a negative imaginary first bin",
       {0, q, 1, q, 0, -q, -1, -q},
       {{0, 0}, {0, -4}, {0, 0}, {0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<int64_t>(c.samples.size());
    const RealFft fft(n);
    RealFftBuffer buffer(n);
    std::copy(c.samples.begin(), c.samples.end(), buffer.samples().begin());
    fft.Forward(buffer);
    // Integer division makes this hold at n = 1 too, where there is 1 bin; n = 8 gives 5.
    EXPECT_EQ(buffer.bins().size(), static_cast<size_t>(n / 2 + 1));
    expectNear(buffer.bins(), c.bins);
  }
}

// An inner bin also stands for its conjugate twin and counts twice, while the DC and Nyquist bins
// count once. For the flat spectrum at n = 4, sample 0 is 1 + 2 + 1 = 4 and sample 1 is 1 + 0 - 1
// = 0. The edge bins enter by their real parts alone: (4, 9) and (2, -9) give 4 + 2 = 6 and 4 - 2
// = 2.
TEST(RealFft, InverseIsUnscaledAndIgnoresImaginaryPartsOfTheEdgeBins) {
  struct Case {
    const char* name;
    std::vector<Complex> bins;
    std::vector<double> samples;
  };
  const Case cases[] = {
      {"one bin", {{2.5, 7}}, {2.5}},
      {"two bins", {{4, 9}, {2, -9}}, {6, 2}},
      {"DC bin", {{1, 3}, {0, 0}, {0, 5}}, {1, 1, 1, 1}},
      {"flat spectrum is a Dirac of height n", {{1, 0}, {1, 0}, {1, 0}}, {4, 0, 0, 0}},
      {"Nyquist bin alternates", {{0, 0}, {0, 0}, {1, -2}}, {1, -1, 1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length comes from the samples because the bin count alone is ambiguous: 2 * (bins - 1)
    // would give 0 for the one-bin case.
    const auto n = static_cast<int64_t>(c.samples.size());
    const RealFft fft(n);
    RealFftBuffer buffer(n);
    std::copy(c.bins.begin(), c.bins.end(), buffer.bins().begin());
    fft.Inverse(buffer);
    for (size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_NEAR(buffer.samples()[i], c.samples[i], tolerance) << "index " << i;
    }
  }
}

TEST(RealFft, RoundTripMultipliesByTheLengthAndOnePlanServesSeveralBuffers) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (const int64_t n : {1, 2, 8, 64, 1024}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    // A single const plan drives both buffers. Both forward transforms finish before either
    // inverse starts, so signal data kept in the plan instead of the buffer would mix the two
    // results.
    const RealFft fft(n);
    RealFftBuffer first(n);
    RealFftBuffer second(n);
    std::vector<double> a(static_cast<size_t>(n));
    std::vector<double> b(static_cast<size_t>(n));
    for (auto& x : a) x = dist(rng);
    for (auto& x : b) x = dist(rng);
    std::copy(a.begin(), a.end(), first.samples().begin());
    std::copy(b.begin(), b.end(), second.samples().begin());
    fft.Forward(first);
    fft.Forward(second);
    fft.Inverse(first);
    fft.Inverse(second);
    for (size_t i = 0; i < a.size(); ++i) {
      // Unscaled output is n times the input, so the allowed error grows by the same factor.
      EXPECT_NEAR(first.samples()[i], static_cast<double>(n) * a[i],
                  1e-12 * static_cast<double>(n));
      EXPECT_NEAR(second.samples()[i], static_cast<double>(n) * b[i],
                  1e-12 * static_cast<double>(n));
    }
  }
}

// Planning is process-wide state in FFTW: threads that plan, run and destroy transforms of
// different lengths at once must each get their own exact results (and, under the sanitizers,
// no race or corrupted heap). The lengths include threaded ones.
TEST(RealFft, ThreadsPlanAndRunTransformsOfDifferentLengthsAtOnce) {
  const std::vector<int64_t> lengths = {2, 16, 512, 4096, threadedMinLength, 2 * threadedMinLength};
  constexpr int callers = 4;
  // Each thread writes only its own element, so no lock is needed, and the strings are read only
  // after the joins. A later failure overwrites an earlier one, leaving the last message for each
  // caller.
  std::vector<std::string> failures(callers);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The two
    // vectors can be captured by reference because they outlive the joins.
    threads.emplace_back([&lengths, &failures, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < lengths.size(); ++i) {
          // Each caller starts at a different length, so different lengths are planned at once.
          const int64_t n = lengths[(i + static_cast<size_t>(t)) % lengths.size()];
          // The plan lives for one iteration only, so its creation and destruction can overlap
          // with the other threads' planning and execution.
          const RealFft fft(n);
          RealFftBuffer buffer(n);
          // A Dirac at sample t + 1: every bin has magnitude 1, and the round trip gives it
          // back n times higher.
          std::fill(buffer.samples().begin(), buffer.samples().end(), 0.0);
          // The remainder keeps the position inside short buffers: at n = 2, caller 1 gets 2 % 2 =
          // 0 and caller 0 gets 1.
          const auto at = static_cast<size_t>(t + 1) % static_cast<size_t>(n);
          buffer.samples()[at] = 1.0;
          fft.Forward(buffer);
          for (const Complex bin : buffer.bins()) {
            // Magnitude alone says nothing about where the impulse sits; the round trip below
            // checks its position.
            if (std::fabs(std::abs(bin) - 1.0) > 1e-9) {
              failures[static_cast<size_t>(t)] = "bin magnitude at n = " + std::to_string(n);
            }
          }
          fft.Inverse(buffer);
          for (size_t j = 0; j < static_cast<size_t>(n); ++j) {
            const double want = j == at ? static_cast<double>(n) : 0.0;
            if (std::fabs(buffer.samples()[j] - want) > 1e-9 * static_cast<double>(n)) {
              failures[static_cast<size_t>(t)] = "round trip at n = " + std::to_string(n);
            }
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < callers; ++t)
    EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "caller " << t;
}

}  // namespace
}  // namespace kestrune::convolve

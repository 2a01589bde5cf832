// The fast kernels against plain versions of the same computations on random signals: the
// real transform against the DFT by its definition and against FFTW's own real transforms,
// and the deconvolution and minimum-phase transform at lengths that take the threaded paths
// against FFTW written out step by step. Each runs with every core and with one thread.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "pkg/convolve/fft.h"
#include "pkg/convolve/internal.h"
#include "pkg/convolve/vector_math.h"
#include "tests/support/log_capture.h"
#include "tests/support/oracles.h"
#include "tests/support/scoped_threads.h"

namespace kestrune::convolve {
namespace {

using Complex = std::complex<double>;
using oracles::padOrTruncate;
using oracles::plainMinimumPhase;

// The thread settings that split this file's deconvolutions and minimum-phase transforms
// (2^17 to 2^19 points) differently, and those that split the transforms alone (up to 2^20).
const auto threadSettings =
    test::ThreadSettingsFor({int64_t{1} << 17, int64_t{1} << 18, int64_t{1} << 19});
const auto transformThreadSettings =
    test::ThreadSettingsFor({int64_t{1} << 17, int64_t{1} << 18, int64_t{1} << 20});

// With the default decay of 0 the factor is 1 and the signal keeps its level. A decay of 5e-5 over
// 2^17 samples ends near e^-6.6, or 0.0014.
std::vector<double> randomSignal(std::mt19937_64& rng, size_t length, double decay = 0.0) {
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> out(length);
  for (size_t i = 0; i < length; ++i)
    out[i] = dist(rng) * std::exp(-decay * static_cast<double>(i));
  return out;
}

double peakOf(const std::vector<double>& x) {
  double peak = 0;
  for (const double v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

// Fails once, at the first sample off by more than 1e-9 of the reference's peak.
void expectCloseToPeak(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  // A reference of all zeros gives a tolerance of 0, so the result must then be zero as well.
  const double tolerance = 1e-9 * peakOf(want);
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::fabs(got[i] - want[i]) > tolerance) {
      ADD_FAILURE() << "index " << i << ": " << got[i] << " against " << want[i];
      return;
    }
  }
}

// FFTW's own in-place real transforms, planned and run plainly.
std::vector<Complex> plainRealForward(std::vector<double> x) {
  const auto n = static_cast<int>(x.size());
  std::vector<Complex> bins(x.size() / 2 + 1);
  // FFTW_ESTIMATE plans without touching the arrays, so the samples already in x survive; a
  // measuring plan would overwrite them. The cast is valid because std::complex<double> is laid
  // out as two adjacent doubles, real part first.
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, x.data(), reinterpret_cast<fftw_complex*>(bins.data()),
                                        FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return bins;
}

// n is passed separately because the bin count does not settle it: lengths 2 and 3 both have 2
// bins. The bins are taken by value because FFTW's c2r transform may overwrite its input, and
// callers go on using theirs. The result is unscaled, n times the signal.
std::vector<double> plainRealInverse(std::vector<Complex> bins, size_t n) {
  std::vector<double> x(n);
  fftw_plan plan = fftw_plan_dft_c2r_1d(
      static_cast<int>(n), reinterpret_cast<fftw_complex*>(bins.data()), x.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return x;
}

// The DFT of real samples by its definition, bins 0 to n/2.
std::vector<Complex> naiveRealDft(const std::vector<double>& x) {
  // For real samples the bins above n/2 are conjugates of those below, so half the spectrum is
  // enough. The bins start at zero and accumulate, and reducing k * j modulo n keeps the angle
  // small and accurate.
  const size_t n = x.size();
  std::vector<Complex> out(n / 2 + 1);
  for (size_t k = 0; k < out.size(); ++k) {
    for (size_t j = 0; j < n; ++j) {
      const double angle =
          -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
      out[k] += x[j] * std::polar(1.0, angle);
    }
  }
  return out;
}

// Runs both directions: it fills bins with the forward spectrum and returns the unscaled round
// trip, about n times x.
std::vector<double> runForward(const std::vector<double>& x, std::vector<Complex>& bins) {
  const auto n = static_cast<int64_t>(x.size());
  const RealFft fft(n);
  RealFftBuffer buffer(n);
  std::copy(x.begin(), x.end(), buffer.samples().begin());
  fft.Forward(buffer);
  // The bins are copied out first because the inverse then works on the same buffer.
  bins.assign(buffer.bins().begin(), buffer.bins().end());
  fft.Inverse(buffer);
  return {buffer.samples().begin(), buffer.samples().end()};
}

void expectBinsNear(const std::vector<Complex>& got, const std::vector<Complex>& want,
                    double tolerance) {
  // The distance is taken in the complex plane, so phase errors count as well as magnitude errors.
  // The tolerance is absolute.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    if (std::abs(got[k] - want[k]) > tolerance) {
      ADD_FAILURE() << "bin " << k << ": " << got[k] << " against " << want[k];
      return;
    }
  }
}

TEST(RealFftReference, AgreesWithTheDefinitionAndWithFftwsRealTransforms) {
  std::mt19937_64 rng(21);
  for (const std::optional<std::string>& threads : transformThreadSettings) {
    // The setting lasts for this iteration and so covers every length below. The generator is not
    // reseeded, so each setting gets fresh signals.
    const test::ScopedThreads scoped(threads);
    for (const size_t n : {1u, 2u, 4u, 8u, 32u, 128u, 1u << 17, 1u << 18, 1u << 20}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", threads " + threads.value_or("all"));
      const auto x = randomSignal(rng, n);
      std::vector<Complex> bins;
      const auto roundTrip = runForward(x, bins);
      // The definition needs about n^2 / 2 terms, which is quick at 128 but over 5e11 at 2^20, so
      // longer signals are checked against FFTW.
      const auto want = n <= 128 ? naiveRealDft(x) : plainRealForward(x);
      // Bins of a random signal grow with the square root of its length, and so does the
      // tolerance: about 1e-6 at n = 2^20.
      expectBinsNear(bins, want, 1e-9 * std::sqrt(static_cast<double>(n)));
      // The inverse, fed with the same bins, against FFTW's unscaled c2r.
      expectCloseToPeak(roundTrip, plainRealInverse(want, n));
    }
  }
}

// The deconvolution as written plainly: FFTW r2c of both signals padded to the power of two
// at or above their summed lengths, the regularised quotient R conj(S) P / (P^2 + eps^2) with
// P = |S|^2 and eps = 1e-6 max P (the floor of 1e-10 when the sweep is silent), c2r, the
// first len(recorded) samples.
std::vector<double> plainDeconvolve(const std::vector<double>& sweep,
                                    const std::vector<double>& recorded) {
  // Lengths 5 and 13 sum to 18 and give 32. A sum that is already a power of two is kept: 2^17 +
  // 2^17 gives 2^18.
  const auto n =
      static_cast<size_t>(nextPowerOfTwo(static_cast<int64_t>(sweep.size() + recorded.size())));
  const auto sweepBins =
      plainRealForward(padOrTruncate(std::span<const double>(sweep), static_cast<int64_t>(n)));
  auto bins =
      plainRealForward(padOrTruncate(std::span<const double>(recorded), static_cast<int64_t>(n)));
  double maxPower = 0;
  // std::norm is the squared magnitude, so this is the greatest power, not the greatest amplitude.
  for (const Complex& s : sweepBins) maxPower = std::max(maxPower, std::norm(s));
  const double eps = 1e-6 * maxPower;
  for (size_t k = 0; k < bins.size(); ++k) {
    // A silent sweep would make both the power and eps zero and the quotient 0 / 0, so it has its
    // own branch, which multiplies each bin by 1e10.
    if (maxPower == 0) {
      bins[k] /= Complex(1e-10);
    } else {
      const double power = std::norm(sweepBins[k]);
      // At the strongest bin eps^2 is only 1e-12 of P^2, so the result is practically R / S. Where
      // P equals eps the factor is P / (2 P^2), half the plain division, and where P is 0 the bin
      // becomes 0.
      bins[k] *= std::conj(sweepBins[k]) * power / (power * power + eps * eps);
    }
  }
  // Nothing divides by n, so the response keeps the transform length as a factor, as the result of
  // Deconvolve does.
  auto ir = plainRealInverse(bins, n);
  // n is at least the recording's length, so this only cuts.
  ir.resize(recorded.size());
  return ir;
}

TEST(DeconvolveReference, AgreesWithAPlainFftwDeconvolution) {
  std::mt19937_64 rng(23);
  struct Case {
    const char* name;
    std::vector<double> sweep;
    std::vector<double> recorded;
  };
  const size_t big = size_t{1} << 17;
  // The signals are drawn once, before the loop over thread settings, so every setting works on
  // the same data. In order, the transform lengths are 2^18, 2^19, 2^19, 2^18 and 32; the second
  // recording's 3 extra samples push the sum past 2^18 and double the length.
  const Case cases[] = {
      {"random, recording a power of two", randomSignal(rng, big - 1000), randomSignal(rng, big)},
      {"decaying recording just over a power of two", randomSignal(rng, big),
       randomSignal(rng, big + 3, 1e-5)},
      {"sweep longer than the recording", randomSignal(rng, 3 * big), randomSignal(rng, big - 7)},
      {"silent sweep, every bin divided by the floor", std::vector<double>(big, 0.0),
       randomSignal(rng, big)},
      {"short lengths", randomSignal(rng, 5), randomSignal(rng, 13)},
  };
  for (const std::optional<std::string>& threads : threadSettings) {
    const test::ScopedThreads scoped(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads.value_or("all"));
      const test::ScopedLogCapture logs;
      expectCloseToPeak(Deconvolve(c.sweep, c.recorded), plainDeconvolve(c.sweep, c.recorded));
    }
  }
}

TEST(MinimumPhaseReference, AgreesWithAPlainComplexComputation) {
  std::mt19937_64 rng(29);
  struct Case {
    const char* name;
    std::vector<double> ir;
  };
  const size_t big = size_t{1} << 17;
  std::vector<double> delayed(big, 0.0);
  // Drawing one sample per step continues the generator's sequence. The burst fills samples 5000
  // to 6999, with silence on both sides.
  for (size_t i = 0; i < 2000; ++i) delayed[5000 + i] = randomSignal(rng, 1)[0];
  // The 100 extra samples of the padded case take the transform from 2^17 to 2^18 points, and the
  // result is cut back to the input length.
  const Case cases[] = {
      {"decaying, a power of two", randomSignal(rng, big, 5e-5)},
      {"decaying, padded", randomSignal(rng, big + 100, 5e-5)},
      {"plain random", randomSignal(rng, big)},
      {"delayed burst in silence, floored bins", delayed},
      {"short", randomSignal(rng, 37, 0.1)},
  };
  for (const std::optional<std::string>& threads : threadSettings) {
    const test::ScopedThreads scoped(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads.value_or("all"));
      const test::ScopedLogCapture logs;
      expectCloseToPeak(MinimumPhaseTransform(c.ir), plainMinimumPhase(c.ir));
    }
  }
}

TEST(VectorMathReference, AgreesWithTheCLibraryBinByBin) {
  // The skip also makes it right for the runs below to leave vector math switched on, since that
  // is the state the test starts in.
  if (!VectorMathInUse()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> exponent(-40.0, 40.0), part(-1.0, 1.0);
  std::vector<double> bins;
  // The values are interleaved real and imaginary parts, with scales from about 4e-18 to 2e17.
  // With the 6 special bins there are 1003, an odd count, so a run cannot divide evenly into
  // groups of 2 or 4.
  for (int i = 0; i < 997; ++i) {
    const double scale = std::exp(exponent(rng));
    bins.push_back(part(rng) * scale);
    bins.push_back(part(rng) * scale);
  }
  const double specials[][2] = {{0.0, 0.0},          {1e-13, 0.0}, {1e200, 1e200},
                                {std::nan(""), 1.0}, {-3.0, 0.0},  {0.0, 1e-12}};
  // Offset 6 is the start of bin 3, so the pairs stay aligned and the specials sit among ordinary
  // bins. Each insertion pushes the earlier ones back, leaving them in reverse order in bins 3 to
  // 8. Squaring 1e200 exceeds the range of a double.
  for (const auto& s : specials) bins.insert(bins.begin() + 6, {s[0], s[1]});
  const size_t count = bins.size() / 2;

  // x is a copy that f changes in place. piece counts bins, hence the pointer step of 2 * k, and
  // the last call takes what is left: with 64 at a time, 15 full runs and one of 43.
  const auto run = [&](void (*f)(double*, size_t), bool vector, std::vector<double> x,
                       size_t piece) {
    SetVectorMath(vector);
    for (size_t k = 0; k < count; k += piece) f(x.data() + 2 * k, std::min(piece, count - k));
    SetVectorMath(true);
    return x;
  };
  for (const auto f : {&LogMagnitudes, &Exponentials}) {
    std::vector<double> input = bins;
    if (f == &Exponentials) {
      // Only the real parts, the exponents, are reduced, to between -30 and 30, where the
      // exponential stays finite. Infinite results could not be compared by their difference.
      for (size_t i = 0; i < input.size(); i += 2) input[i] = std::fmod(input[i], 30.0);
    }
    const auto plain = run(f, false, input, count);
    const auto whole = run(f, true, input, count);
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{64}}) {
      const auto pieces = run(f, true, input, piece);
      for (size_t i = 0; i < whole.size(); ++i) {
        // A bin must give the same bits wherever its run starts or ends. Comparing bytes also lets
        // identical not-a-number values match and tells 0.0 from -0.0, neither of which == would
        // do.
        if (std::memcmp(&pieces[i], &whole[i], sizeof(double)) != 0) {
          ADD_FAILURE() << "runs of " << piece << ": value " << i << " is " << pieces[i] << ", "
                        << whole[i] << " in one run";
          // Leaves only the loop over values, so the remaining piece sizes are still tried.
          break;
        }
      }
    }
    for (size_t i = 0; i < plain.size(); ++i) {
      // Not-a-number gets its own check because EXPECT_NEAR fails on it even when both sides are.
      if (std::isnan(plain[i])) {
        EXPECT_TRUE(std::isnan(whole[i])) << "value " << i;
      } else {
        // The bound is absolute up to magnitude 1 and relative above it: a plain value of 30
        // allows 1.2e-14.
        EXPECT_NEAR(whole[i], plain[i], 4e-16 * std::max(1.0, std::fabs(plain[i])))
            << "value " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::convolve

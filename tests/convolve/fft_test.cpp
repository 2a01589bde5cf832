// The FFT wrappers on tiny signals whose spectra are known exactly: the sign convention, the
// bin count, and the unscaled directions that the deconvolution and the cepstrum rely on.
#include "pkg/convolve/fft.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::convolve {
namespace {

using Complex = std::complex<double>;
constexpr double tolerance = 1e-12;

void expectNear(std::span<const Complex> got, const std::vector<Complex>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("index " + std::to_string(i));
    EXPECT_NEAR(got[i].real(), want[i].real(), tolerance);
    EXPECT_NEAR(got[i].imag(), want[i].imag(), tolerance);
  }
}

struct RealSpectrumCase {
  const char* name;
  std::vector<double> samples;
  std::vector<Complex> bins;
};

TEST(RealFft, ForwardGivesTheKnownSpectraOfTinySignals) {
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
    EXPECT_EQ(buffer.bins().size(), static_cast<size_t>(n / 2 + 1));
    expectNear(buffer.bins(), c.bins);
  }
}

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
  std::vector<std::string> failures(callers);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&lengths, &failures, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < lengths.size(); ++i) {
          // Each caller starts at a different length, so different lengths are planned at once.
          const int64_t n = lengths[(i + static_cast<size_t>(t)) % lengths.size()];
          const RealFft fft(n);
          RealFftBuffer buffer(n);
          // A Dirac at sample t + 1: every bin has magnitude 1, and the round trip gives it
          // back n times higher.
          std::fill(buffer.samples().begin(), buffer.samples().end(), 0.0);
          const auto at = static_cast<size_t>(t + 1) % static_cast<size_t>(n);
          buffer.samples()[at] = 1.0;
          fft.Forward(buffer);
          for (const Complex bin : buffer.bins()) {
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

// What one parallelFor call did: the slices it ran and how often each index was covered.
struct Coverage {
  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> slices;
  std::vector<std::atomic<int>> hits;
  explicit Coverage(int64_t count) : hits(static_cast<size_t>(count)) {}

  void record(int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
    const std::lock_guard lock(mutex);
    slices.emplace_back(begin, end);
  }

  // Empty when every index was covered once by non-empty slices that tile [0, count) in order,
  // at most `threads` of them; else what went wrong.
  std::string check(int64_t threads) {
    for (size_t i = 0; i < hits.size(); ++i) {
      if (hits[i].load() != 1)
        return "index " + std::to_string(i) + " covered " + std::to_string(hits[i].load()) +
               " times";
    }
    std::sort(slices.begin(), slices.end());
    int64_t next = 0;
    for (const auto& [begin, end] : slices) {
      if (begin != next || end <= begin)
        return "slice [" + std::to_string(begin) + ", " + std::to_string(end) + ")";
      next = end;
    }
    if (next != static_cast<int64_t>(hits.size())) return "slices end at " + std::to_string(next);
    if (static_cast<int64_t>(slices.size()) > std::max<int64_t>(threads, 1)) {
      return std::to_string(slices.size()) + " slices";
    }
    return "";
  }
};

TEST(ParallelFor, CoversEveryIndexOnceInDisjointSlices) {
  const int64_t all = workerThreads();
  for (const int64_t count :
       {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, threadedMinLength + 3}) {
    for (const int64_t threads : {int64_t{1}, int64_t{2}, int64_t{3}, all}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", threads " + std::to_string(threads));
      Coverage coverage(count);
      parallelFor(count, threads,
                  [&coverage](int64_t begin, int64_t end) { coverage.record(begin, end); });
      EXPECT_EQ(coverage.check(threads), "");
      if (threads == 1 && count > 0) {
        EXPECT_EQ(coverage.slices.size(), 1u) << "one thread runs the whole range at once";
      }
    }
  }
}

TEST(ParallelFor, TwoCallersAtOnceEachCoverTheirOwnRange) {
  const int64_t threads = std::max<int64_t>(2, workerThreads());
  // Each caller runs several loops of its own length, so that some find the pool busy with
  // the other's job and run alone, and others run on it.
  const auto caller = [threads](int64_t count, std::string& failure) {
    for (int round = 0; round < 20 && failure.empty(); ++round) {
      Coverage coverage(count);
      parallelFor(count, threads,
                  [&coverage](int64_t begin, int64_t end) { coverage.record(begin, end); });
      failure = coverage.check(threads);
    }
  };
  std::string first, second;
  std::thread other(caller, threadedMinLength + 3, std::ref(second));
  caller(threadedMinLength - 5, first);
  other.join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
}

TEST(ParallelFor, ACallFromInsideASliceRunsWholeOnThatThread) {
  constexpr int64_t outer = 4, inner = 1000;
  std::mutex mutex;
  std::vector<std::string> problems;
  parallelFor(outer, outer, [&](int64_t, int64_t) {
    const auto self = std::this_thread::get_id();
    std::vector<std::pair<int64_t, int64_t>> ranges;
    bool sameThread = true;
    parallelFor(inner, outer, [&](int64_t begin, int64_t end) {
      ranges.emplace_back(begin, end);
      sameThread = sameThread && std::this_thread::get_id() == self;
    });
    const std::lock_guard lock(mutex);
    if (ranges != std::vector<std::pair<int64_t, int64_t>>{{0, inner}})
      problems.push_back("ranges");
    if (!sameThread) problems.push_back("another thread");
  });
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// Sets KESTRUNE_THREADS for the life of the object (unsets it for nullopt), then restores it.
class ThreadsVariable {
 public:
  explicit ThreadsVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ThreadsVariable() {
    if (saved_) {
      setenv(name, saved_->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;

 private:
  static constexpr const char* name = "KESTRUNE_THREADS";
  std::optional<std::string> saved_;
};

TEST(WorkerThreads, KestruneThreadsLowersTheCountButNeverAboveTheCoresAllowed) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int64_t cores = CPU_COUNT(&allowed);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    int64_t want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, cores},
      {"one", "1", 1},
      {"the cores allowed", std::to_string(cores), cores},
      {"more than the cores allowed", std::to_string(cores + 5), cores},
      {"zero is ignored", "0", cores},
      {"not a number is ignored", "4x", cores},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreadsVariable variable(c.value);
    EXPECT_EQ(workerThreads(), c.want);
  }
}

}  // namespace
}  // namespace kestrune::convolve

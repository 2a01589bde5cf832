// The worker pool: slices that tile the range, concurrent callers, nested calls, and the
// thread count KESTRUNE_THREADS sets.
#include "pkg/base/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/scoped_threads.h"

namespace kestrune {
namespace {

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
    const test::ScopedThreads variable(c.value);
    EXPECT_EQ(workerThreads(), c.want);
  }
}

// The threads a transform or pass of n points gets, as the README and the architecture notes
// state the rule: one below 2^17 points, then one per 2^18 points but at least 2, at most the
// cores allowed. (The other tests pick their thread rows with ThreadSettingsFor, so a change
// of these numbers changes only this table.)
TEST(ThreadsFor, GrowWithTheLengthFromTheThresholdUpToTheCoresAllowed) {
  const int64_t cores = [] {
    const test::ScopedThreads unset(std::nullopt);
    return workerThreads();
  }();
  struct Row {
    int64_t n;
    int64_t wanted;  // with enough cores
  };
  const Row rows[] = {
      {1, 1},
      {threadedMinLength - 1, 1},
      {threadedMinLength, 2},
      {int64_t{1} << 18, 2},
      {(int64_t{1} << 19) - 1, 2},
      {int64_t{1} << 19, 2},
      {3 * (int64_t{1} << 18), 3},
      {int64_t{1} << 20, 4},
      {int64_t{1} << 24, 64},
  };
  for (const std::optional<std::string>& setting :
       {std::optional<std::string>(), std::optional<std::string>("1"),
        std::optional<std::string>("2"), std::optional<std::string>("3")}) {
    const test::ScopedThreads scoped(setting);
    const int64_t most = setting ? std::min<int64_t>(cores, std::stoll(*setting)) : cores;
    for (const Row& row : rows) {
      SCOPED_TRACE("n " + std::to_string(row.n) + ", KESTRUNE_THREADS " +
                   setting.value_or("unset"));
      EXPECT_EQ(threadsFor(row.n), std::min(row.wanted, most));
    }
  }
  // What the rows elsewhere say: up to 2^19 points a count of 2 or 3 runs what every core runs.
  for (const int64_t n : {threadedMinLength, int64_t{1} << 18, int64_t{1} << 19}) {
    int64_t withAll = 0;
    {
      const test::ScopedThreads scoped(std::nullopt);
      withAll = threadsFor(n);
    }
    for (const char* count : {"2", "3"}) {
      const test::ScopedThreads scoped{std::string(count)};
      EXPECT_EQ(threadsFor(n), withAll) << "n " << n << ", " << count << " threads";
    }
  }
  // At 2^20 points 3 threads split a transform otherwise than every core does, given 4 cores.
  if (cores >= 4) {
    const test::ScopedThreads three(std::string("3"));
    EXPECT_EQ(threadsFor(int64_t{1} << 20), 3);
  }
}

}  // namespace
}  // namespace kestrune

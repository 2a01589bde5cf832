// The test helpers that other tests take their expectations from, checked on their own: the
// zero padding the plain FFTW computations use, and the plain mix of interleaved channels to
// mono. These check the tests, not the tool.
#include "tests/support/oracles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "tests/support/mono_mix.h"

namespace kestrune {
namespace {

using test::ToMono;
using ::testing::ElementsAre;

TEST(OraclePadOrTruncate, PadsWithZerosOrKeepsTheFront) {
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
    EXPECT_EQ(oracles::padOrTruncate(std::span<const double>(c.in), c.n), c.want);
  }
  const std::vector<int> ints{7, 8};
  EXPECT_EQ(oracles::padOrTruncate(std::span<const int>(ints), 3), (std::vector<int>{7, 8, 0}));
}

TEST(OracleToMono, AveragesEachWholeFrameInChannelOrder) {
  EXPECT_THAT(ToMono({0.5, -0.5}, 2), ElementsAre(0.0));
  EXPECT_THAT(ToMono({1, 2, 3, 4, 5}, 2), ElementsAre(1.5, 3.5));
  EXPECT_THAT(ToMono({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3), ElementsAre(2.0, 5.0, 8.0));
  EXPECT_THAT(ToMono({0.25, -1.0, 7.0}, 1), ElementsAre(0.25, -1.0, 7.0));
  EXPECT_THAT(ToMono({0.25, -1.0}, 0), ElementsAre(0.25, -1.0));
  EXPECT_TRUE(ToMono({1, 2}, 3).empty());
}

}  // namespace
}  // namespace kestrune

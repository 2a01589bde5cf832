// Writing a signal scaled while it is quantised: the same file, byte for byte, as normalising a
// copy and writing that, at every depth, for samples that clip, that are not numbers, and for
// targets that invert the signal; and for a signal long enough to be quantised in slices on the
// worker threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "kestrune/wav.h"
#include "tests/support/temp_dir.h"

namespace kestrune::wav {
namespace {

using test::ReadFileBytes;
using test::TempDir;

// The factor Normalize applies: the target over the largest magnitude, NaN never the largest.
double normalizeFactor(const std::vector<double>& data, double target) {
  double peak = 0.0;
  for (const double x : data) {
    if (std::fabs(x) > peak) peak = std::fabs(x);
  }
  return target / peak;
}

// A deterministic signal of `n` samples in (-1, 1) with a few runs of quiet samples, long
// enough from 2^17 on to be split among the worker threads.
std::vector<double> noise(size_t n) {
  std::vector<double> s(n);
  uint64_t x = 0x2545F4914F6CDD1Du;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double u = static_cast<double>(x >> 11) * 0x1p-53;  // [0, 1)
    s[i] = (2.0 * u - 1.0) * (i % 1000 < 10 ? 1e-6 : 1.0);
  }
  return s;
}

TEST(PrepareScaledWAVFile, WritesTheBytesOfNormalizeThenThePlainWriter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Signal {
    const char* name;
    std::vector<double> samples;
  };
  const Signal signals[] = {
      {"a negative peak", {0.25, -0.8, 0.5, 0.0, -0.0, 1e-300, 0.7999999999999999}},
      {"not a number among the samples", {nan, 0.3, -nan, -0.6, 0.1}},
      {"one sample", {-0.123456789}},
      {"samples far above full scale", {3.0, -7.5, 2.0, 0.001}},
      {"an infinite sample: every product is 0 or not a number", {0.5, inf, -0.25}},
      {"long enough for the worker threads", noise((size_t{1} << 17) + 12345)},
  };
  // The full-scale targets land on +-1.0 or a rounding away from it; 1.5 clips, negative ones
  // invert the signal, 1e-9 truncates most codes to 0 or -1.
  const double targets[] = {0.95, 1.0, -1.0, -0.5, 1.5, -3.0, 1e-9};
  TempDir dir;
  const std::string normalized = dir.file("normalized.wav");
  const std::string scaled = dir.file("scaled.wav");
  for (const Signal& signal : signals) {
    for (const double target : targets) {
      for (const int64_t depth : writableBitDepths) {
        SCOPED_TRACE(std::string(signal.name) + ", target " + std::to_string(target) + ", " +
                     std::to_string(depth) + " bits");
        ASSERT_TRUE(WriteWAVFileWithOptions(
            normalized, convolve::Normalize(std::span<const double>(signal.samples), target), 96000,
            depth));
        auto pending = PrepareScaledWAVFile(scaled, signal.samples,
                                            normalizeFactor(signal.samples, target), 96000, depth);
        ASSERT_TRUE(pending);
        ASSERT_TRUE(pending->Commit());
        EXPECT_EQ(ReadFileBytes(scaled), ReadFileBytes(normalized));
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::wav

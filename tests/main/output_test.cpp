// The output side of the capture action against the plain steps it stands for: the IR
// normalised while it is written.
#include "main/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "kestrune/wav.h"
#include "tests/support/temp_dir.h"

namespace kestrune::main {
namespace {

using ::kestrune::test::ReadFileBytes;
using ::kestrune::test::TempDir;

// `n` samples of a decaying, sign-changing ramp with the largest magnitude at `peakAt`.
std::vector<double> longSignal(size_t n, size_t peakAt) {
  std::vector<double> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = (i % 2 == 0 ? 0.5 : -0.5) * std::exp(-static_cast<double>(i) * 1e-5);
  }
  // The other samples stay within 0.5, the magnitude at index 0, so this one is the only largest,
  // and it is negative. `peakAt` must be below `n`, as the index is not checked.
  s[peakAt] = -0.75;
  return s;
}

TEST(WriteNormalized, WritesTheBytesOfNormalizeThenTheWriter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> ir;
    double target;
  };
  // No expected samples are listed, since the plain steps below supply them. The long signal has
  // 131072 + 3 samples, an odd number, so it cannot be split evenly into two, four or eight parts.
  const Case cases[] = {
      {"the default target", {0.01, -0.02, 0.005, nan, 0.0}, 0.95},
      {"a negative target inverts", {0.3, -0.1, 0.2}, -0.5},
      {"a target above full scale clips", {0.3, -0.1, 0.2}, 1.5},
      {"a silent IR is written as it is", {0.0, -0.0}, 0.95},
      {"long enough for the worker threads", longSignal((size_t{1} << 17) + 3, 99), -1.0},
  };
  // Each round overwrites the same two files. A failed step leaves the test, so files from an
  // earlier round are not compared.
  TempDir dir;
  for (const Case& c : cases) {
    for (const int64_t depth : wav::writableBitDepths) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(depth) + " bits");
      const OutputFormat format{.sampleRate = 96000, .bitDepth = depth, .peak = c.target};
      auto fused = writeNormalized("IR", LookAt(dir.file("fused.wav")), c.ir, format);
      ASSERT_TRUE(fused);
      // The commit has to succeed before fused.wav is read back.
      ASSERT_TRUE(fused->Commit());
      // The rate and depth must match those in `format`, or the files would differ for reasons
      // other than the normalising.
      ASSERT_TRUE(wav::WriteWAVFileWithOptions(
          dir.file("plain.wav"), convolve::Normalize(std::span<const double>(c.ir), c.target),
          96000, depth));
      // Whole files are compared, headers included, so even a difference of one step in one sample
      // fails.
      EXPECT_EQ(ReadFileBytes(dir.file("fused.wav")), ReadFileBytes(dir.file("plain.wav")));
    }
  }
}

}  // namespace
}  // namespace kestrune::main

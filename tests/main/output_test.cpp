// The output side of the capture action against the plain steps it stands for: the IR
// normalised while it is written, and the companion made from the first deconvolution,
// which must be the file a second deconvolution of the same inputs gives, with the same log, at
// one, two and every thread.
#include "main/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "kestrune/wav.h"
#include "main/capture.h"
#include "main/run.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/temp_dir.h"

namespace kestrune::main {
namespace {

using ::kestrune::test::ReadFileBytes;
using ::kestrune::test::ScopedLogCapture;
using ::kestrune::test::TempDir;

// The threshold the capture trims silence with.
constexpr double trimThreshold = 1e-5;

// `n` samples of a decaying, sign-changing ramp with the largest magnitude at `peakAt`.
std::vector<double> longSignal(size_t n, size_t peakAt) {
  std::vector<double> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = (i % 2 == 0 ? 0.5 : -0.5) * std::exp(-static_cast<double>(i) * 1e-5);
  }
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
  const Case cases[] = {
      {"the default target", {0.01, -0.02, 0.005, nan, 0.0}, 0.95},
      {"a negative target inverts", {0.3, -0.1, 0.2}, -0.5},
      {"a target above full scale clips", {0.3, -0.1, 0.2}, 1.5},
      {"a silent IR is written as it is", {0.0, -0.0}, 0.95},
      {"long enough for the worker threads", longSignal((size_t{1} << 17) + 3, 99), -1.0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (const int64_t depth : wav::writableBitDepths) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(depth) + " bits");
      const OutputFormat format{.sampleRate = 96000, .bitDepth = depth, .peak = c.target};
      auto fused = writeNormalized("IR", LookAt(dir.file("fused.wav")), c.ir, format);
      ASSERT_TRUE(fused);
      ASSERT_TRUE(fused->Commit());
      ASSERT_TRUE(wav::WriteWAVFileWithOptions(
          dir.file("plain.wav"), convolve::Normalize(std::span<const double>(c.ir), c.target),
          96000, depth));
      EXPECT_EQ(ReadFileBytes(dir.file("fused.wav")), ReadFileBytes(dir.file("plain.wav")));
    }
  }
}

// A small measurement: a 40000-sample exponential sweep, and its recording through a short
// room (a direct sound, a reflection and a decaying tail) with a little deterministic noise.
// Together they take a transform of 2^17 points, the length from which it runs on the worker
// threads.
void writeMeasurement(const std::string& sweepPath, const std::string& recordedPath) {
  constexpr size_t sweepSamples = 40000;
  constexpr size_t recordedSamples = 52000;
  constexpr double rate = 96000.0;
  const double f1 = 20.0, f2 = 20000.0, duration = sweepSamples / rate;
  const double k = std::log(f2 / f1);
  std::vector<double> sweep(sweepSamples);
  for (size_t i = 0; i < sweepSamples; ++i) {
    const double t = static_cast<double>(i) / rate;
    sweep[i] = 0.5 * std::sin(2.0 * std::numbers::pi * f1 * duration / k *
                              (std::exp(t / duration * k) - 1.0));
  }
  std::vector<double> room(3000, 0.0);
  room[40] = 0.9;
  room[700] = -0.3;
  for (size_t i = 41; i < room.size(); ++i) {
    room[i] +=
        0.05 * std::exp(-static_cast<double>(i) / 400.0) * std::sin(0.3 * static_cast<double>(i));
  }
  std::vector<double> recorded(recordedSamples, 0.0);
  for (size_t i = 0; i < sweepSamples; ++i) {
    for (size_t j = 0; j < room.size() && i + j < recordedSamples; ++j) {
      recorded[i + j] += 0.5 * sweep[i] * room[j];
    }
  }
  uint32_t x = 12345;
  for (double& s : recorded) {
    x = x * 1664525u + 1013904223u;
    s += 1e-4 * (static_cast<double>(x >> 8) / 16777216.0 - 0.5);
  }
  ASSERT_TRUE(wav::WriteWAVFileWithOptions(sweepPath, sweep, 96000, 24));
  ASSERT_TRUE(wav::WriteWAVFileWithOptions(recordedPath, recorded, 96000, 24));
}

TEST(Capture, TheCompanionFromTheFirstDeconvolutionIsTheOneASecondGives) {
  TempDir dir;
  writeMeasurement(dir.file("sweep.wav"), dir.file("recorded.wav"));
  auto sweep = wav::ReadWAVFile(dir.file("sweep.wav"));
  auto recorded = wav::ReadWAVFile(dir.file("recorded.wav"));
  ASSERT_TRUE(sweep && recorded);
  constexpr double target = -0.8;
  // Each thread setting that splits the transform of 2^17 points differently.
  for (const std::optional<std::string>& threads : test::ThreadSettingsFor({int64_t{1} << 17})) {
    SCOPED_TRACE("KESTRUNE_THREADS=" + threads.value_or("unset"));
    const test::ScopedThreads scoped(threads);

    // The steps as they were: the IR normalised from the trimmed result; the companion from
    // the inputs deconvolved a second time, trimmed, transformed and normalised.
    std::vector<std::string> secondCall;
    Signal first, second, mpt;
    {
      const ScopedLogCapture log;
      first = convolve::Deconvolve(sweep->PCMData, recorded->PCMData);
      second = convolve::Deconvolve(sweep->PCMData, recorded->PCMData);
      const std::vector<std::string> calls = log.messages();
      ASSERT_EQ(calls.size(), 6u);
      secondCall.assign(calls.begin() + 3, calls.end());
      mpt = convolve::MinimumPhaseTransform(convolve::TrimSilence(second, trimThreshold));
    }
    ASSERT_EQ(first, second);
    const Signal ir = convolve::Normalize(convolve::TrimSilence(first, trimThreshold), target);
    const Signal companion = convolve::Normalize(std::span<const double>(mpt), target);

    for (const int64_t depth : wav::writableBitDepths) {
      SCOPED_TRACE(std::to_string(depth) + " bits");
      CaptureOptions options = DefaultCaptureOptions();
      options.sweep = dir.file("sweep.wav");
      options.recorded = dir.file("recorded.wav");
      options.output = dir.file("ir.wav");
      options.mpt = true;
      options.bitDepth = depth;
      options.normalize = target;
      std::vector<std::string> messages;
      {
        const ScopedLogCapture log;
        ASSERT_TRUE(Capture(options));
        messages = log.messages();
      }
      ASSERT_TRUE(wav::WriteWAVFileWithOptions(dir.file("want.wav"), ir, 96000, depth));
      ASSERT_TRUE(wav::WriteWAVFileWithOptions(dir.file("want_mpt.wav"), companion, 96000, depth));
      EXPECT_EQ(ReadFileBytes(dir.file("ir.wav")), ReadFileBytes(dir.file("want.wav")));
      EXPECT_EQ(ReadFileBytes(dir.file("ir_mpt.wav")), ReadFileBytes(dir.file("want_mpt.wav")));

      // The IR's three deconvolution lines, and the companion's, are those the second call
      // logs.
      for (const char* stage :
           {"Performing deconvolution...", "Generating minimum phase transform..."}) {
        SCOPED_TRACE(stage);
        const auto lines = test::LinesFrom(messages, stage);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4), secondCall);
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::main

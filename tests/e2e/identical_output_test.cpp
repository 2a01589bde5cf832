// The files written do not depend on the thread count or on the vectorised math: a measurement
// long enough for the threaded transforms and passes (2^18 points) gives the same bytes on one
// thread, two and all, plain and with the minimum-phase companion. The capture run in this
// process with SLEEF's functions switched off gives the same IR; its companion may differ,
// since SLEEF's log, exp and sincos and the C library's do not always agree in the last bit:
// a sample that lies on a rounding boundary of the quantiser may take the code next to it,
// never one further.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/wav.h"
#include "main/capture.h"
#include "main/run.h"
#include "pkg/convolve/vector_math.h"
#include "tests/support/log_capture.h"
#include "tests/support/measurement.h"
#include "tests/support/run_process.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/written_wav.h"

namespace kestrune::test {
namespace {

TEST(IdenticalOutput, TheBytesWrittenDoNotDependOnTheThreadCount) {
  const SweepParams params{measurementRate, 0.75, 20, 20000, 0.05, 0.01};
  const Samples sweep = makeSweep(params);
  const Samples recorded = record(sweep, params, roomIR(0.3, 0.1), RecordingParams{});
  const TempDir dir;
  const std::string sweepPath = dir.file("sweep.wav"), recordedPath = dir.file("recorded.wav");
  ASSERT_TRUE(wav::WriteWAVFileWithOptions(sweepPath, sweep, measurementRate, 24));
  ASSERT_TRUE(wav::WriteWAVFileWithOptions(recordedPath, recorded, measurementRate, 24));

  for (const bool mpt : {false, true}) {
    std::optional<std::vector<unsigned char>> firstIR, firstCompanion;
    // Each thread setting that splits the transform of 262144 points differently (the first
    // is every core).
    for (const std::optional<std::string>& threads : ThreadSettingsFor({int64_t{1} << 18})) {
      SCOPED_TRACE(std::string(mpt ? "--mpt" : "plain") + ", threads " + threads.value_or("all"));
      const test::ScopedThreads setting(threads);
      const std::string out = dir.file("ir.wav");
      std::vector<std::string> args = {KESTRUNE_BINARY, "--sweep",  sweepPath, "--recorded",
                                       recordedPath,    "--output", out};
      if (mpt) args.push_back("--mpt");
      const ProcessResult run = RunProcess(args);
      ASSERT_EQ(run.status, 0) << run.err;
      ASSERT_NE(run.err.find("fftLen: 262144"), std::string::npos) << run.err;
      const auto ir = ReadFileBytes(out);
      if (!firstIR) firstIR = ir;
      EXPECT_TRUE(ir == *firstIR) << "the IR differs from the first run";
      if (mpt) {
        const auto companion = ReadFileBytes(dir.file("ir_mpt.wav"));
        if (!firstCompanion) firstCompanion = companion;
        EXPECT_TRUE(companion == *firstCompanion) << "the companion differs";
      }
    }
    for (const bool vectorMath : {false, true}) {
      SCOPED_TRACE(std::string(mpt ? "--mpt" : "plain") + ", in this process, vector math " +
                   (vectorMath ? "on" : "off"));
      const bool before = convolve::VectorMathInUse();
      convolve::SetVectorMath(vectorMath);
      const ScopedLogCapture logs;
      main::CaptureOptions options = main::DefaultCaptureOptions();
      options.sweep = sweepPath;
      options.recorded = recordedPath;
      options.output = dir.file("own.wav");
      options.mpt = mpt;
      const auto done = main::Capture(options);
      convolve::SetVectorMath(before);
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_TRUE(ReadFileBytes(dir.file("own.wav")) == *firstIR);
      if (mpt && vectorMath) {
        EXPECT_TRUE(ReadFileBytes(dir.file("own_mpt.wav")) == *firstCompanion);
      } else if (mpt) {
        const auto got = ParseWrittenWav(ReadFileBytes(dir.file("own_mpt.wav")));
        const auto want = ParseWrittenWav(*firstCompanion);
        ASSERT_TRUE(got && want);
        ASSERT_EQ(got->samples.size(), want->samples.size());
        const double step = std::ldexp(1.0, 1 - static_cast<int>(want->bitDepth));
        size_t apart = 0;
        for (size_t i = 0; i < want->samples.size(); ++i) {
          EXPECT_LE(std::fabs(got->samples[i] - want->samples[i]), step) << "sample " << i;
          if (got->samples[i] != want->samples[i]) ++apart;
        }
        RecordProperty("companion samples one code apart", static_cast<int>(apart));
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::test

// The real binary on real files: streams, exit statuses and the files it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/golden.h"
#include "tests/support/log_lines.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/written_wav.h"

namespace {

using ::kestrune::test::IsDatedLog;
using ::kestrune::test::LineStartingWith;
using ::kestrune::test::LoggedCount;
using ::kestrune::test::LogMessages;
using ::kestrune::test::ProcessOptions;
using ::kestrune::test::ProcessResult;
using ::kestrune::test::ReadFileBytes;
using ::kestrune::test::ReadWrittenWav;
using ::kestrune::test::RunProcess;
using ::kestrune::test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<unsigned char>;

// Each test starts the built binary as a child process, usually through kestrune(), then judges it
// by exit status, captured standard output and standard error, and the files in a temporary
// directory. The log lines serve as a second source of truth: sample counts read from them are
// compared with what the written WAV files hold. The fixture supplies the example inputs and an
// output path, so a test adds just the options it is about. Paths to the examples are built from
// the source directory compiled in, so the working directory does not matter.
const std::string examples = std::string(KESTRUNE_SOURCE_DIR) + "/examples/";
const std::string exampleSweep = examples + "sweep.wav";
const std::string exampleRecorded = examples + "recorded.wav";

ProcessResult kestrune(std::vector<std::string> args, const ProcessOptions& options = {}) {
  // The program path has to come first, as the command to run; args is a by-value copy, so the
  // insertion does not reach the caller's list.
  args.insert(args.begin(), KESTRUNE_BINARY);
  return RunProcess(args, options);
}

// The messages of the log lines on standard error, each checked for the date and time prefix.
std::vector<std::string> logMessages(const std::string& err) {
  // An EXPECT, since gtest's ASSERT macros need a function returning void; after a failure the
  // messages are still returned and the test goes on.
  EXPECT_TRUE(IsDatedLog(err)) << "not a log of whole dated lines:\n" << err;
  return LogMessages(err);
}

std::string readText(const std::string& path) {
  const Bytes b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// The sample count of a mono file in the writer's layout, or -1 when it is not one of that
// rate and depth.
int64_t samplesInIR(const std::string& path, uint32_t sampleRate, uint32_t bitDepth) {
  const auto w = ReadWrittenWav(path);
  // The null test must stay first, as the other operands dereference w. The -1 can't pass for a
  // real length, because callers compare it with a count they expect to be above 0.
  if (!w || w->channels != 1 || w->sampleRate != sampleRate || w->bitDepth != bitDepth) return -1;
  return static_cast<int64_t>(w->samples.size());
}

// Where the largest magnitude of a mono file in the writer's layout lies, or -1.
int64_t peakIndex(const std::string& path) {
  const auto w = ReadWrittenWav(path);
  if (!w || w->samples.empty()) return -1;
  // Magnitudes are compared, so a negative peak counts too; among equal ones max_element returns
  // the earliest.
  const auto largest =
      std::max_element(w->samples.begin(), w->samples.end(),
                       [](double a, double b) { return std::fabs(a) < std::fabs(b); });
  return largest - w->samples.begin();
}

class KestruneTest : public ::testing::Test {
 protected:
  std::vector<std::string> withInputs(std::vector<std::string> more) const {
    // One input is given as two arguments and the other with an equals sign, so both spellings are
    // exercised by each test that uses this.
    std::vector<std::string> args = {"--sweep", exampleSweep, "--recorded=" + exampleRecorded};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir dir;
  // Initialised from dir, so it must stay declared after it: members are initialised in
  // declaration order.
  const std::string ir = dir.file("ir.wav");
};

TEST_F(KestruneTest, RunOnTheExamplesWritesTheIRAndLogsDatedLines) {
  const ProcessResult r = kestrune(withInputs({"--output", ir}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, IsEmpty());
  const std::vector<std::string> m = logMessages(r.err);
  // Stops the test before front(), back() and the unsigned size() - 2 are used on a log too short
  // for them.
  ASSERT_GE(m.size(), 13u) << r.err;
  EXPECT_EQ(m.front(), "Sweep: 96000 samples, 1 channels");
  EXPECT_EQ(m[m.size() - 2], "Writing IR to: " + ir + " (96000Hz, 24-bit WAV)");
  EXPECT_EQ(m.back(), "Impulse response generated successfully!");

  const int64_t irSamples = LoggedCount(m, "Final IR: ");
  EXPECT_GT(irSamples, 0);
  EXPECT_EQ(samplesInIR(ir, 96000, 24), irSamples);
  // The example system delays the direct sound by 2 ms, 192 samples, and its low-pass adds a
  // few more; the trim ends the IR where it falls under the threshold, after the 200 ms tail
  // and before the end of this clean recording.
  EXPECT_GT(irSamples, 192 + 19200);
  const std::string recorded = LineStartingWith(m, "Recorded: ");
  // Must hold before the substr below, which throws when the line is shorter than the prefix;
  // stoll then reads the leading number and ignores the text after it.
  ASSERT_TRUE(recorded.starts_with("Recorded: ")) << recorded;
  EXPECT_LT(irSamples, std::stoll(recorded.substr(std::string_view("Recorded: ").size())));
  const int64_t directSound = peakIndex(ir);
  // 2 ms at 96000 Hz is 192 samples; the upper bound of 200 leaves 8 for the low-pass.
  EXPECT_GE(directSound, 192);
  EXPECT_LE(directSound, 200);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ir_mpt.wav")));
}

TEST_F(KestruneTest, MptWritesTheCompanionNextToTheIR) {
  const ProcessResult r =
      kestrune(withInputs({"--output=" + ir, "--mpt", "--sample-rate=48000", "--bit-depth=16"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> m = logMessages(r.err);
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[m.size() - 2], "Minimum phase transform IR generated successfully!");
  const int64_t resampled = LoggedCount(m, "Resampled IR: ");
  EXPECT_GT(resampled, 0);
  // One logged count is held against both files, so the companion must be exactly as long as the
  // IR and share its rate and depth.
  EXPECT_EQ(samplesInIR(ir, 48000, 16), resampled);
  EXPECT_EQ(samplesInIR(dir.file("ir_mpt.wav"), 48000, 16), resampled);
}

TEST_F(KestruneTest, PipesServeAsInputs) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "needs bash for <(...)";
  const ProcessResult plain = kestrune(withInputs({"--output", ir}));
  ASSERT_EQ(plain.status, 0) << plain.err;

  // The sweep through a process substitution, the recording through standard input.
  const std::string piped = dir.file("piped.wav");
  const std::string recorded = readText(exampleRecorded);
  ProcessOptions options;
  // Only a pointer is stored, so recorded has to outlive the run.
  options.stdinData = &recorded;
  // With bash -c the first argument after the script becomes $0, here the binary, then $1 is the
  // sweep and $2 the output. exec replaces the shell, so the status checked below is the binary's
  // own.
  const ProcessResult r = RunProcess(
      {"/bin/bash", "-c", R"(exec "$0" --sweep <(cat "$1") --recorded /dev/stdin --output "$2")",
       KESTRUNE_BINARY, exampleSweep, piped},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(piped), ReadFileBytes(ir));
}

TEST_F(KestruneTest, NoArgumentsShowsHelpAndNamesTheRequiredOptions) {
  const ProcessResult r = kestrune({});
  EXPECT_EQ(r.status, 1);
  // Help goes to standard output while the error goes to standard error as a dated log line.
  EXPECT_EQ(r.out, kestrune::test::ReadGolden("main_help.txt"));
  EXPECT_THAT(logMessages(r.err),
              ElementsAre(R"(Required flags "sweep, recorded, output" not set)"));
}

TEST_F(KestruneTest, HelpOnAnUnknownTopicEndsWithItsOwnStatusAndWritesNoFile) {
  const ProcessResult r = kestrune(withInputs({"--output", ir, "help", "nosuch"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.out, IsEmpty());
  // Compared raw, not through logMessages: this message carries no date prefix.
  EXPECT_EQ(r.err, "No help topic for 'nosuch'\n");
  EXPECT_FALSE(std::filesystem::exists(ir));
}

TEST_F(KestruneTest, UsageErrorsPrintTheBannerAndTouchNoFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"a decimal fraction for an integer",
       {"--sample-rate=48000.0"},
       R"(invalid value "48000.0" for flag -sample-rate: parse error)"},
      {"a word for a double",
       {"--trim-threshold", "abc"},
       R"(invalid value "abc" for flag -trim-threshold: parse error)"},
      {"names are case-sensitive", {"--Sweep=x"}, "flag provided but not defined: -Sweep"},
  };
  const std::string help = kestrune::test::ReadGolden("main_help.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These arguments lack --output as well, yet a single message is expected, so the parsing
    // error must end the run before missing flags are reported.
    const ProcessResult r = kestrune(withInputs(c.args));
    EXPECT_EQ(r.status, 1);
    // The same message appears twice: on standard output after a prefix and ahead of the full
    // help, and alone in the log.
    EXPECT_EQ(r.out, "Incorrect Usage: " + c.message + "\n\n" + help);
    EXPECT_THAT(logMessages(r.err), ElementsAre(c.message));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace

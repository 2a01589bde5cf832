// The real binary on real files: streams, exit statuses and the files it leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/golden.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::kestrune::testing::ProcessOptions;
using ::kestrune::testing::ProcessResult;
using ::kestrune::testing::ReadFileBytes;
using ::kestrune::testing::RunProcess;
using ::kestrune::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<unsigned char>;

const std::string examples = std::string(KESTRUNE_SOURCE_DIR) + "/examples/";
const std::string exampleSweep = examples + "sweep.wav";
const std::string exampleRecorded = examples + "recorded.wav";

ProcessResult kestrune(std::vector<std::string> args, const ProcessOptions& options = {}) {
  args.insert(args.begin(), KESTRUNE_BINARY);
  return RunProcess(args, options);
}

// The messages of the log lines on standard error, each checked for the date and time prefix.
std::vector<std::string> logMessages(const std::string& err) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> messages;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_search(line, prefix)) << "not a log line: " << line;
    messages.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  EXPECT_TRUE(err.empty() || err.back() == '\n') << "unfinished last line";
  return messages;
}

std::string readText(const std::string& path) {
  const Bytes b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

uint32_t le(const Bytes& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// The sample count of a mono file in the writer's 44-byte layout, or -1 when it is not one.
int64_t samplesInIR(const std::string& path, uint32_t sampleRate, uint32_t bitDepth) {
  const Bytes b = ReadFileBytes(path);
  if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 16) != "WAVEfmt " ||
      std::string(b.begin() + 36, b.begin() + 40) != "data" || le(b, 22, 2) != 1 ||
      le(b, 24, 4) != sampleRate || le(b, 34, 2) != bitDepth) {
    return -1;
  }
  const uint32_t dataSize = le(b, 40, 4);
  if (le(b, 4, 4) != b.size() - 8 || b.size() != 44 + dataSize + dataSize % 2) return -1;
  return dataSize / (bitDepth / 8);
}

// Where the largest magnitude of a 24-bit mono file in the writer's layout lies.
int64_t peakIndex24(const std::string& path) {
  const Bytes b = ReadFileBytes(path);
  int64_t at = -1;
  int32_t largest = -1;
  for (size_t i = 44; i + 3 <= b.size(); i += 3) {
    const auto code = static_cast<int32_t>(le(b, i, 3) << 8) >> 8;
    if (std::abs(code) > largest) {
      largest = std::abs(code);
      at = static_cast<int64_t>((i - 44) / 3);
    }
  }
  return at;
}

// The count that the log line "<prefix>%d samples" reports, or -1.
int64_t loggedCount(const std::vector<std::string>& messages, const std::string& prefix) {
  for (const auto& m : messages) {
    if (m.starts_with(prefix) && m.ends_with(" samples")) {
      return std::stoll(m.substr(prefix.size()));
    }
  }
  return -1;
}

class KestruneTest : public ::testing::Test {
 protected:
  std::vector<std::string> withInputs(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--sweep", exampleSweep, "--recorded=" + exampleRecorded};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir dir;
  const std::string ir = dir.file("ir.wav");
};

TEST_F(KestruneTest, RunOnTheExamplesWritesTheIRAndLogsDatedLines) {
  const ProcessResult r = kestrune(withInputs({"--output", ir}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, IsEmpty());
  const std::vector<std::string> m = logMessages(r.err);
  ASSERT_GE(m.size(), 13u) << r.err;
  EXPECT_EQ(m.front(), "Sweep: 96000 samples, 1 channels");
  EXPECT_EQ(m[m.size() - 2], "Writing IR to: " + ir + " (96000Hz, 24-bit WAV)");
  EXPECT_EQ(m.back(), "Impulse response generated successfully!");

  const int64_t irSamples = loggedCount(m, "Final IR: ");
  EXPECT_GT(irSamples, 0);
  EXPECT_EQ(samplesInIR(ir, 96000, 24), irSamples);
  // The example system delays the direct sound by 2 ms, 192 samples, and its low-pass adds a
  // few more; the trim ends the IR where it falls under the threshold, after the 200 ms tail
  // and before the end of the recording.
  EXPECT_GT(irSamples, 192 + 19200);
  const std::string recorded = "Recorded: ";
  ASSERT_TRUE(m[1].starts_with(recorded)) << m[1];
  EXPECT_LT(irSamples, std::stoll(m[1].substr(recorded.size())));
  const int64_t directSound = peakIndex24(ir);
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
  const int64_t resampled = loggedCount(m, "Resampled IR: ");
  EXPECT_GT(resampled, 0);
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
  options.stdinData = &recorded;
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
  EXPECT_EQ(r.out, kestrune::testing::ReadGolden("main_help.txt"));
  EXPECT_THAT(logMessages(r.err),
              ElementsAre(R"(Required flags "sweep, recorded, output" not set)"));
}

TEST_F(KestruneTest, HelpOnAnUnknownTopicEndsWithStatusThree) {
  const ProcessResult r = kestrune(withInputs({"--output", ir, "help", "nosuch"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.out, IsEmpty());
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
  const std::string help =
      kestrune::testing::ReadGolden("main_help.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = kestrune(withInputs(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Incorrect Usage: " + c.message + "\n\n" + help);
    EXPECT_THAT(logMessages(r.err), ElementsAre(c.message));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(KestruneTest, OutputThatCannotBeWrittenEndsTheRunWithItsReason) {
  struct Case {
    const char* name;
    std::string output;
    std::string message;
  };
  const std::string missing = dir.file("no/such/dir/ir.wav");
  const Case cases[] = {
      {"a full device", "/dev/full",
       "failed to write audio data: write /dev/full: no space left on device"},
      {"a directory", dir.path().string(),
       "failed to create file " + dir.path().string() + ": open " + dir.path().string() +
           ": is a directory"},
      {"a missing directory", missing,
       "failed to create file " + missing + ": open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = kestrune(withInputs({"--output", c.output}));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, IsEmpty());
    const std::vector<std::string> m = logMessages(r.err);
    ASSERT_GE(m.size(), 2u) << r.err;
    EXPECT_EQ(m[m.size() - 2], "Writing IR to: " + c.output + " (96000Hz, 24-bit WAV)");
    EXPECT_EQ(m.back(), c.message);
  }
}

}  // namespace

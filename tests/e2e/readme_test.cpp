// What README.md shows a new user, run for real: the worked example's command and log, and the
// table of --length-ms values that give a loader's fixed sample counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/written_wav.h"

namespace {

using ::kestrune::test::IsDatedLog;
using ::kestrune::test::LogMessages;
using ::kestrune::test::ProcessOptions;
using ::kestrune::test::ProcessResult;
using ::kestrune::test::ReadWrittenWav;
using ::kestrune::test::RunProcess;
using ::kestrune::test::TempDir;

const std::string sourceDir = KESTRUNE_SOURCE_DIR;
const std::string shownCommand = "$ build/release/kestrune ";

std::string readme() {
  std::ifstream in(sourceDir + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A directory whose `examples` is the source tree's, as the README's commands expect.
void linkExamples(const TempDir& dir) {
  std::filesystem::create_directory_symlink(sourceDir + "/examples", dir.file("examples"));
}

// The tool, started in `dir`.
ProcessResult runIn(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), KESTRUNE_BINARY);
  const std::string cwd = dir.path().string();
  ProcessOptions options;
  options.beforeExec = [&cwd] {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  };
  return RunProcess(args, options);
}

TEST(Readme, TheWorkedExampleLogsWhatItShowsAndWrites69109Samples) {
  const std::string text = readme();
  const auto at = text.find("\n" + shownCommand);
  ASSERT_NE(at, std::string::npos) << "README.md shows no run of build/release/kestrune";
  const auto logStart = text.find('\n', at + 1) + 1;
  const auto logEnd = text.find("\n```", logStart);
  ASSERT_NE(logEnd, std::string::npos);
  const std::string shownLog = text.substr(logStart, logEnd + 1 - logStart);
  ASSERT_TRUE(IsDatedLog(shownLog)) << shownLog;

  const std::string commandLine = text.substr(at + 1, logStart - 1 - (at + 1));
  const auto args = words(commandLine.substr(shownCommand.size()));
  TempDir dir;
  linkExamples(dir);
  const auto run = runIn(dir, args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LogMessages(run.err), LogMessages(shownLog));

  const auto ir = ReadWrittenWav(dir.file("ir.wav"));
  ASSERT_TRUE(ir.has_value());
  EXPECT_EQ(ir->channels, 1u);
  EXPECT_EQ(ir->sampleRate, 96000u);
  EXPECT_EQ(ir->bitDepth, 24u);
  EXPECT_EQ(ir->samples.size(), 69109u);
  EXPECT_NE(shownLog.find("Final IR: 69109 samples\n"), std::string::npos);
}

// A loader's fixed lengths: the --length-ms value the README gives for each, and the samples
// it must give (length-ms x rate / 1000, the fraction dropped).
struct LengthRow {
  const char* ms;
  int rate;
  size_t samples;
};

TEST(Readme, TheLengthTableGivesTheSampleCountsItNames) {
  const LengthRow rows[] = {
      {.ms = "23.22", .rate = 44100, .samples = 1024},
      {.ms = "46.44", .rate = 44100, .samples = 2048},
      {.ms = "92.88", .rate = 44100, .samples = 4096},
      {.ms = "21.3334", .rate = 48000, .samples = 1024},
      {.ms = "42.6667", .rate = 48000, .samples = 2048},
      {.ms = "85.3334", .rate = 48000, .samples = 4096},
      {.ms = "10.6667", .rate = 96000, .samples = 1024},
      {.ms = "21.3334", .rate = 96000, .samples = 2048},
      {.ms = "42.6667", .rate = 96000, .samples = 4096},
  };
  const std::string text = readme();
  TempDir dir;
  linkExamples(dir);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.ms) + " ms at " + std::to_string(row.rate) + " Hz");
    EXPECT_NE(text.find(std::string("`--length-ms ") + row.ms + "`"), std::string::npos)
        << "README.md does not give this value";
    const auto run = runIn(
        dir, {"--sweep", "examples/sweep.wav", "--recorded", "examples/recorded.wav", "--output",
              "ir.wav", "--sample-rate", std::to_string(row.rate), "--length-ms", row.ms});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto ir = ReadWrittenWav(dir.file("ir.wav"));
    ASSERT_TRUE(ir.has_value());
    EXPECT_EQ(ir->samples.size(), row.samples);
  }
}

}  // namespace

// What README.md and doc/measuring.md show a new user, run for real: the worked example's command
// and log, and the table of --length-ms values that give a loader's fixed sample counts; and the
// texts the README repeats from their homes: the help screen and the departures' labels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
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

// KESTRUNE_SOURCE_DIR comes from the build, so README.md and the examples are found wherever the
// test is started.
const std::string sourceDir = KESTRUNE_SOURCE_DIR;
// Has to match README.md character for character, trailing space included: the command's arguments
// are what follows this prefix.
const std::string shownCommand = "$ build/release/kestrune ";

std::string sourceFile(const std::string& path) {
  std::ifstream in(sourceDir + "/" + path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readme() { return sourceFile("README.md"); }

// Splits at whitespace only and knows no quotes or backslashes, so the README's command must stay
// on one line with plain arguments.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A directory whose `examples` is the source tree's, as the README's commands expect.
void linkExamples(const TempDir& dir) {
  // Throws if `examples` already exists in `dir`, so call it once for each directory.
  std::filesystem::create_directory_symlink(sourceDir + "/examples", dir.file("examples"));
}

// The tool, started in `dir`.
ProcessResult runIn(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), KESTRUNE_BINARY);
  const std::string cwd = dir.path().string();
  ProcessOptions options;
  // The hook only calls chdir and _exit, which are allowed between fork and exec; the string is
  // built beforehand and outlives the call. Status 126 keeps the tool from running in the wrong
  // directory.
  options.beforeExec = [&cwd] {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  };
  return RunProcess(args, options);
}

TEST(Readme, TheWorkedExampleLogsWhatItShowsAndWritesTheSamplesItShows) {
  const std::string text = readme();
  const auto at = text.find("\n" + shownCommand);
  ASSERT_NE(at, std::string::npos) << "README.md shows no run of build/release/kestrune";
  const auto logStart = text.find('\n', at + 1) + 1;
  const auto logEnd = text.find("\n```", logStart);
  ASSERT_NE(logEnd, std::string::npos);
  const std::string shownLog = text.substr(logStart, logEnd + 1 - logStart);
  ASSERT_TRUE(IsDatedLog(shownLog)) << shownLog;
  std::smatch finalIR;
  ASSERT_TRUE(std::regex_search(shownLog, finalIR, std::regex("Final IR: ([0-9]+) samples\n")))
      << shownLog;

  const std::string commandLine = text.substr(at + 1, logStart - 1 - (at + 1));
  const auto args = words(commandLine.substr(shownCommand.size()));
  TempDir dir;
  linkExamples(dir);
  const auto run = runIn(dir, args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LogMessages(run.err), LogMessages(shownLog));

  // The file holds what the log shows, in the example's format.
  const auto ir = ReadWrittenWav(dir.file("ir.wav"));
  ASSERT_TRUE(ir.has_value());
  EXPECT_EQ(ir->channels, 1u);
  EXPECT_EQ(ir->sampleRate, 96000u);
  EXPECT_EQ(ir->bitDepth, 24u);
  EXPECT_EQ(std::to_string(ir->samples.size()), finalIR[1].str());
}

// A loader's fixed lengths: the --length-ms value the measuring guide (and the manual page)
// gives for each, and the samples it must give (length-ms x rate / 1000, the fraction dropped).
struct LengthRow {
  // Kept as text because the same digits are searched for in the README and passed to the tool.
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
  const std::string guide = sourceFile("doc/measuring.md");
  const std::string manPage = sourceFile("kestrune.1");
  TempDir dir;
  linkExamples(dir);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.ms) + " ms at " + std::to_string(row.rate) + " Hz");
    EXPECT_NE(guide.find(std::string("`--length-ms ") + row.ms + "`"), std::string::npos)
        << "doc/measuring.md does not give this value";
    EXPECT_NE(manPage.find(row.ms), std::string::npos) << "kestrune.1 does not give this value";
    const auto run = runIn(
        dir, {"--sweep", "examples/sweep.wav", "--recorded", "examples/recorded.wav", "--output",
              "ir.wav", "--sample-rate", std::to_string(row.rate), "--length-ms", row.ms});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto ir = ReadWrittenWav(dir.file("ir.wav"));
    ASSERT_TRUE(ir.has_value());
    EXPECT_EQ(ir->samples.size(), row.samples);
  }
}

// The help screen the README shows is the command's, byte for byte: the golden file the help
// screen itself is tested against.
TEST(Readme, ShowsTheHelpScreenAsTheCommandPrintsIt) {
  const std::string text = readme();
  const auto start = text.find("```\nNAME:\n");
  ASSERT_NE(start, std::string::npos) << "README.md shows no help screen";
  const auto bodyStart = start + 4;
  const auto end = text.find("```", bodyStart);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text.substr(bodyStart, end - bodyStart), sourceFile("tests/golden/main_help.txt"));
}

// The README's short speed table quotes doc/speed.md, where each figure is measured and
// explained: every time, size and ratio in it stands there too.
TEST(Readme, TheSpeedTableQuotesTheSpeedFigures) {
  const std::string text = readme();
  const auto start = text.find("\n## Speed\n");
  ASSERT_NE(start, std::string::npos);
  const std::string table = text.substr(start, text.find("\n## ", start + 1) - start);
  const std::string speed = sourceFile("doc/speed.md");
  const std::regex figure("[0-9.]+ (ms|s|MiB)\\b|[0-9.]+×");
  int quoted = 0;
  for (std::sregex_iterator it(table.begin(), table.end(), figure), end; it != end; ++it) {
    const std::string value = it->str();
    if (value.rfind("3 s", 0) == 0 || value.rfind("60 s", 0) == 0 || value.rfind("300 s", 0) == 0) {
      continue;  // the measurement's length, not a figure
    }
    ++quoted;
    EXPECT_NE(speed.find(value), std::string::npos) << value << " is not in doc/speed.md";
  }
  EXPECT_GT(quoted, 0) << "no figure found in README.md's speed table";
}

// Every file the README and the documents under doc/ link to is in the source tree.
TEST(Readme, LinksOnlyToFilesThatExist) {
  const std::regex link(R"(\]\(([^)#:]+)(#[^)]*)?\))");  // not those to a scheme: or #
  for (const std::string document : {"README.md", "doc/measuring.md", "doc/speed.md"}) {
    const std::string text = sourceFile(document);
    const auto base = std::filesystem::path(sourceDir) / document;
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      const auto target = base.parent_path() / (*it)[1].str();
      EXPECT_TRUE(std::filesystem::exists(target)) << document << " links to " << (*it)[1];
    }
  }
}

// The label numbers of a list of departures, in the order they stand.
std::vector<int> labels(const std::string& text, const std::regex& label) {
  std::vector<int> out;
  for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1].str()));
  }
  return out;
}

// The README gives one line to each departure the manual page explains, by the same label and in
// the same order, and numbers them from D1 without a gap.
TEST(Readme, ListsEveryDepartureOfTheManualPageByItsLabel) {
  const std::string manPage = sourceFile("kestrune.1");
  const auto notes = manPage.find("\n.SH NOTES\n");
  ASSERT_NE(notes, std::string::npos);
  const auto inPage = labels(manPage.substr(notes), std::regex("\n\\.TP\n\\.B D([0-9]+)\n"));
  const auto inReadme = labels(readme(), std::regex("\n\\| D([0-9]+) \\| "));
  ASSERT_FALSE(inPage.empty());
  EXPECT_EQ(inReadme, inPage);
  for (size_t i = 0; i < inPage.size(); ++i) {
    EXPECT_EQ(inPage[i], static_cast<int>(i) + 1) << "kestrune.1's departure entry " << i + 1;
  }
}

}  // namespace

// The manual page against the help screen of the built command: every option's entry must open
// with the names and usage text the help screen shows, and the page must render without warnings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace {

using kestrune::test::RunProcess;

const std::string manPage = std::string(KESTRUNE_SOURCE_DIR) + "/kestrune.1";
const std::string groff = "/usr/bin/groff";

struct HelpOption {
  std::string names;  // "--sweep value", "--help, -h"
  std::string usage;  // "Path to the sweep WAV file (96kHz 24bit)", with " (default: ...)"
};

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Runs of blanks and newlines become one blank, so text that roff filled or broke compares as
// written.
std::string collapseBlanks(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The option lines of the main help screen: three blanks, the names cell, two or more blanks,
// the usage cell.
std::vector<HelpOption> helpScreenOptions() {
  const auto help = RunProcess({KESTRUNE_BINARY, "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::istringstream lines(help.out);
  std::vector<HelpOption> options;
  bool inOptions = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "GLOBAL OPTIONS:") {
      inOptions = true;
      continue;
    }
    if (!inOptions || line.empty()) continue;
    const auto gap = line.find("  ", 3);
    if (line.rfind("   ", 0) != 0 || gap == std::string::npos) {
      ADD_FAILURE() << "unexpected help line: " << line;
      continue;
    }
    options.push_back({line.substr(3, gap - 3), trim(line.substr(gap))});
  }
  EXPECT_FALSE(options.empty()) << "no GLOBAL OPTIONS section in:\n" << help.out;
  return options;
}

// The page as plain text, with a line length long enough that no paragraph is broken or
// hyphenated.
std::string renderedPage() {
  const auto rendered = RunProcess({groff, "-man", "-Tascii", "-rLL=20000n", "-P-cbou", manPage});
  EXPECT_EQ(rendered.status, 0) << rendered.err;
  return rendered.out;
}

std::string section(const std::string& page, const std::string& name, const std::string& next) {
  const auto start = page.find("\n" + name + "\n");
  const auto end = page.find("\n" + next + "\n");
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  return page.substr(start, end - start);
}

class ManPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(groff.c_str(), X_OK) != 0) GTEST_SKIP() << groff << " is not installed";
  }
};

TEST_F(ManPageTest, RendersWithoutWarnings) {
  const auto checked = RunProcess({groff, "-ww", "-man", "-z", manPage});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "");
}

TEST_F(ManPageTest, EveryOptionEntryOpensWithItsHelpText) {
  const std::string options = collapseBlanks(section(renderedPage(), "OPTIONS", "FILES"));
  ASSERT_FALSE(options.empty());
  for (const HelpOption& option : helpScreenOptions()) {
    SCOPED_TRACE(option.names);
    EXPECT_NE(options.find(" " + option.names + " " + option.usage + " "), std::string::npos)
        << "the OPTIONS section has no entry \"" << option.names << "\" opening with \""
        << option.usage << "\"";
  }
}

// An entry the help screen does not have would document an option the command refuses.
TEST_F(ManPageTest, DocumentsNoOptionTheCommandLacks) {
  const std::string options = section(renderedPage(), "OPTIONS", "FILES");
  std::vector<std::string> known;
  for (const HelpOption& option : helpScreenOptions()) known.push_back(option.names);
  std::istringstream lines(options);
  for (std::string line; std::getline(lines, line);) {
    // Entry tags sit at the section's indentation of seven blanks; their text is indented more.
    if (line.rfind("       -", 0) != 0) continue;
    const std::string tag = trim(line);
    bool found = false;
    for (const std::string& names : known) {
      if (tag.rfind(names, 0) == 0) found = true;
    }
    EXPECT_TRUE(found) << "entry without a help-screen option: " << tag;
  }
}

}  // namespace

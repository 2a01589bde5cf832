// The help screens against their golden files, byte for byte, and the cells they are made of.
#include "main/help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kestrune::main {
namespace {

std::string readGolden(const std::string& name) {
  std::ifstream file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/golden/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << "cannot open golden file " << name;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Equal texts, or a failure naming the first offset where they differ.
void expectSameBytes(const std::string& got, const std::string& want) {
  if (got == want) return;
  const auto mismatch = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto offset = mismatch.first - got.begin();
  ADD_FAILURE() << "first difference at byte " << offset << "\n--- got:\n"
                << got << "\n--- want:\n"
                << want;
}

TEST(MainHelpScreen, MatchesTheGoldenFile) {
  expectSameBytes(MainHelpScreen(), readGolden("main_help.txt"));
}

TEST(HelpCommandScreen, MatchesTheGoldenFile) {
  expectSameBytes(HelpCommandScreen(), readGolden("help_command.txt"));
}

TEST(MainHelpScreen, StartsEveryUsageCellAtTheSameColumn) {
  std::istringstream lines(MainHelpScreen());
  std::string line;
  while (std::getline(lines, line) && line != "GLOBAL OPTIONS:") {
  }
  int optionLines = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    ++optionLines;
    ASSERT_GT(line.size(), 27u);
    EXPECT_EQ(line[26], ' ');
    EXPECT_NE(line[27], ' ');
  }
  EXPECT_EQ(optionLines, 10);
}

TEST(NamesCell, DashesNamesAndAddsThePlaceholderForValues) {
  struct Case {
    OptionId id;
    std::string_view want;
  };
  const Case cases[] = {
      {OptionId::sweep, "--sweep value"},
      {OptionId::mpt, "--mpt"},
      {OptionId::trimThreshold, "--trim-threshold value"},
      {OptionId::help, "--help, -h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(NamesCell(Spec(c.id)), c.want);
  }
  const OptionSpec oneLetter{"x", "", OptionKind::integer, "1", false, "u"};
  EXPECT_EQ(NamesCell(oneLetter), "-x value");
}

TEST(UsageCell, ShowsDefaultsInTheirPlainForm) {
  const OptionSpec text{"t", "", OptionKind::text, "a b", false, " padded usage "};
  EXPECT_EQ(UsageCell(text), "padded usage  (default: \"a b\")");
  const OptionSpec emptyText{"t", "", OptionKind::text, "", false, "usage"};
  EXPECT_EQ(UsageCell(emptyText), "usage");
  const OptionSpec hexInteger{"i", "", OptionKind::integer, "0x10", false, "usage"};
  EXPECT_EQ(UsageCell(hexInteger), "usage (default: 16)");
  const OptionSpec longDouble{"d", "", OptionKind::real, "0.9500", false, "usage"};
  EXPECT_EQ(UsageCell(longDouble), "usage (default: 0.95)");
  const OptionSpec trueBoolean{"b", "", OptionKind::boolean, "T", false, "usage"};
  EXPECT_EQ(UsageCell(trueBoolean), "usage (default: true)");
  EXPECT_EQ(UsageCell(Spec(OptionId::help)), "show help");
}

}  // namespace
}  // namespace kestrune::main

// The help screens against their golden files, byte for byte, and the cells they are made of.
#include "main/help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/golden.h"

namespace kestrune::main {
namespace {

using test::ExpectSameBytes;
using test::ReadGolden;

// Compares two complete screens with stored golden text, then tests smaller parts of the same
// output. The option lines of the main screen are scanned for alignment, while NamesCell and
// UsageCell are called directly, on rows of the real table and on hand-built OptionSpec values.
// The hand-built ones bring in spellings of names, defaults and padding without changing the
// table.
TEST(MainHelpScreen, MatchesTheGoldenFile) {
  ExpectSameBytes(MainHelpScreen(), ReadGolden("main_help.txt"));
}

TEST(HelpCommandScreen, MatchesTheGoldenFile) {
  ExpectSameBytes(HelpCommandScreen(), ReadGolden("help_command.txt"));
}

TEST(MainHelpScreen, StartsEveryUsageCellAtTheSameColumn) {
  std::istringstream lines(MainHelpScreen());
  std::string line;
  // Reads past the heading itself. If the heading were absent, this would drain the stream, the
  // loop below would not run, and the count of 10 at the end would fail.
  while (std::getline(lines, line) && line != "GLOBAL OPTIONS:") {
  }
  int optionLines = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    ++optionLines;
    // Makes the reads at indexes 26 and 27 valid. It also means a blank line after the heading
    // fails the test.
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
    EXPECT_EQ(NamesCell(Row(c.id)), c.want);
  }
  const OptionSpec oneLetter{"x", "", OptionKind::integer, "1", false, "u"};
  EXPECT_EQ(NamesCell(oneLetter), "-x value");
}

TEST(UsageCell, ShowsDefaultsInTheirPlainForm) {
  // Leading padding is dropped but the trailing blank stays, hence two blanks before the default.
  const OptionSpec text{"t", "", OptionKind::text, "a b", false, " padded usage "};
  EXPECT_EQ(UsageCell(text), "padded usage  (default: \"a b\")");
  const OptionSpec emptyText{"t", "", OptionKind::text, "", false, "usage"};
  EXPECT_EQ(UsageCell(emptyText), "usage");
  // The default is shown by value, not as spelled: 0x10 becomes 16.
  const OptionSpec hexInteger{"i", "", OptionKind::integer, "0x10", false, "usage"};
  EXPECT_EQ(UsageCell(hexInteger), "usage (default: 16)");
  const OptionSpec longDouble{"d", "", OptionKind::real, "0.9500", false, "usage"};
  EXPECT_EQ(UsageCell(longDouble), "usage (default: 0.95)");
  const OptionSpec trueBoolean{"b", "", OptionKind::boolean, "T", false, "usage"};
  EXPECT_EQ(UsageCell(trueBoolean), "usage (default: true)");
  EXPECT_EQ(UsageCell(Row(OptionId::help)), "show help");
}

}  // namespace
}  // namespace kestrune::main

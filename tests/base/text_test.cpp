// The textual pieces of messages: %q quoting, %v lists, %g, %.2f and the shortest double.
#include "pkg/base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {
namespace {

TEST(Quote, EscapesWhatWouldNotReadBack) {
  // Views rather than C strings, because a view carries its own length: the nul row passes 1
  // explicitly, and without it the text would end before the nul and be empty.
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "48000.0", R"("48000.0")"},
      {"blank and punctuation", "a b=c", R"("a b=c")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul", std::string_view("\0", 1), R"("\x00")"},
      {"other control", "\x1b[0m", R"("\x1b[0m")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"two-byte letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte sign", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte emoji", "\xf0\x9f\x8e\xb5", "\"\xf0\x9f\x8e\xb5\""},
      {"no-break space stands", "\xc2\xa0", "\"\xc2\xa0\""},
      {"first C1 control", "\xc2\x80", R"("\u0080")"},
      {"last C1 control", "\xc2\x9f", R"("\u009f")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"high byte", "a\xff", R"("a\xff")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"valid after invalid", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
      {"replacement character stands", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

TEST(FormatList, SeparatesWithBlanksInsideBrackets) {
  EXPECT_EQ(FormatList(std::vector<int64_t>{44100, 48000, 88200, 96000}),
            "[44100 48000 88200 96000]");
  EXPECT_EQ(FormatList(std::vector<int64_t>{-1}), "[-1]");
  EXPECT_EQ(FormatList(std::vector<int64_t>{}), "[]");
}

TEST(FormatG, MatchesPrintf) {
  EXPECT_EQ(FormatG(0.95), "0.95");
  // %g keeps six significant digits and turns to an exponent below 1e-4 or from 1e6 up, so 1234567
  // rounds to 1.23457e+06.
  EXPECT_EQ(FormatG(1e-5), "1e-05");
  EXPECT_EQ(FormatG(1234567.0), "1.23457e+06");
  EXPECT_EQ(FormatG(0.0), "0");
}

TEST(FormatFixed2, RoundsToTwoDecimals) {
  EXPECT_EQ(FormatFixed2(1.005), "1.00");  // 1.005 is stored just below
  EXPECT_EQ(FormatFixed2(2.5), "2.50");
  // -0.125 is exact in binary, a true tie, and goes to the even digit: -0.12, not -0.13.
  EXPECT_EQ(FormatFixed2(-0.125), "-0.12");
  // The largest double, about 1.8e308, has 309 digits before the point; the point and two decimals
  // add 3.
  EXPECT_EQ(FormatFixed2(std::numeric_limits<double>::max()).size(), 309u + 3u);
}

TEST(ShortestDouble, GivesTheShortestTextThatReadsBack) {
  EXPECT_EQ(ShortestDouble(0.95), "0.95");
  EXPECT_EQ(ShortestDouble(0.001), "0.001");
  EXPECT_EQ(ShortestDouble(0.0), "0");
  EXPECT_EQ(ShortestDouble(96000.0), "96000");
  // The sum is not the double nearest 0.3, so "0.3" would read back as a different value; 17
  // digits are needed.
  EXPECT_EQ(ShortestDouble(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace kestrune

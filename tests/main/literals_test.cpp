// Integer, double and boolean words: the values they give and the reasons they are refused.
#include "main/literals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kestrune::main {
namespace {

// These two texts are compared for equality with the message of a refusal, so a change of wording
// in the parsers has to be made here too.
constexpr std::string_view parse = "parse error";
constexpr std::string_view range = "value out of range";

// Shared by both integer tests. The table of accepted words leaves `reason` at its default, and
// the table of refused words puts 0 in `want`, which that test does not read.
struct IntegerCase {
  const char* name;
  std::string_view word;
  int64_t want;                  // when `reason` is empty
  std::string_view reason = {};  // the refusal, or empty for success
};

TEST(ParseInteger, ReadsEveryBaseAndSign) {
  // The prefix picks the base, and a bare leading zero counts as one: 010 is 1 * 8 + 0 = 8, while
  // 0xBB80 is 45056 + 2816 + 128 = 48000. An underscore may stand between digits or right after a
  // prefix. The smallest value has the magnitude 2^63, one more than the largest positive value,
  // so it fits only when the sign is taken into account.
  const IntegerCase cases[] = {
      {"decimal", "96000", 96000},
      {"zero", "0", 0},
      {"plus sign", "+44100", 44100},
      {"minus sign", "-24", -24},
      {"minus zero", "-0", 0},
      {"hex", "0xBB80", 48000},
      {"hex upper prefix, lower digits", "0Xbb80", 48000},
      {"octal prefix", "0o17", 15},
      {"octal upper prefix", "0O17", 15},
      {"bare leading zero is octal", "010", 8},
      {"binary", "0b101", 5},
      {"binary upper prefix", "0B101", 5},
      {"negative hex", "-0x10", -16},
      {"underscores between digits", "48_000", 48000},
      {"underscore after prefix", "0x_BB80", 48000},
      {"underscore after bare zero", "0_17", 15},
      {"largest", "9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"smallest", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"largest in hex", "0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"smallest in hex", "-0x8000000000000000", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseInteger(c.word);
    // A refusal holds no value to read, so the check must come before `*got`. It also leaves the
    // test, so the cases after a failing one do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInteger, RefusesMalformedAndOutOfRangeWords) {
  // A leading zero commits the word to octal, which is why 096000 is refused at its 9 instead of
  // being read as decimal. The nul case gives its length, 2, because a view made from the bare
  // literal would end before the nul and hold the valid word "1". Where a word has two faults the
  // order matters: twenty nines have left the range before the x is reached, but in 9x99 and so on
  // the x comes second, while the number still fits.
  const IntegerCase cases[] = {
      {"empty", "", 0, parse},
      {"sign alone", "-", 0, parse},
      {"two signs", "+-1", 0, parse},
      {"fraction", "48000.0", 0, parse},
      {"digit 9 after bare zero", "096000", 0, parse},
      {"digit 8 in octal", "0o8", 0, parse},
      {"digit 2 in binary", "0b102", 0, parse},
      {"prefix without digits", "0x", 0, parse},
      {"prefix with only an underscore", "0x_", 0, parse},
      {"letter", "12a", 0, parse},
      {"blank", " 1", 0, parse},
      {"trailing blank", "1 ", 0, parse},
      {"leading underscore", "_1", 0, parse},
      {"trailing underscore", "1_", 0, parse},
      {"double underscore", "1__0", 0, parse},
      {"underscore before prefix letter", "0_x10", 0, parse},
      {"exponent", "1e3", 0, parse},
      {"nul byte", std::string_view("1\0", 2), 0, parse},
      {"one past largest", "9223372036854775808", 0, range},
      {"one past smallest", "-9223372036854775809", 0, range},
      {"past 2^64", "99999999999999999999", 0, range},
      {"hex past largest", "0x8000000000000000", 0, range},
      // Digits are read left to right and the first fault decides.
      {"overflow before a bad character", "99999999999999999999x", 0, range},
      {"bad character before an overflow", "9x9999999999999999999", 0, parse},
      {"overflow before a misplaced underscore", "99999999999999999999_", 0, range},
      {"misplaced underscore in a fitting number", "1__0", 0, parse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseInteger(c.word);
    // `*got` is evaluated only when the assertion fails, which is just when there is a value to
    // print.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message, c.reason);
  }
}

struct DoubleCase {
  const char* name;
  std::string_view word;
  // Compared exactly, with no tolerance, so a word must give the same double as the literal here.
  // NaN equals nothing, itself included, and so has a test of its own.
  double want;
};

TEST(ParseDouble, ReadsDecimalHexAndSpecialWords) {
  const double inf = std::numeric_limits<double>::infinity();
  // Unlike for integers, a leading zero does not mean octal: 010 is 10. A hex word takes a binary
  // exponent after p, so 0x1.8p3 is 1.5 * 2^3 = 12. The two ends of the range differ: 1e-400 is
  // accepted as zero, while the table of refusals has 1e309 as out of range.
  const DoubleCase cases[] = {
      {"integer form", "96000", 96000.0},
      {"fraction", "0.95", 0.95},
      {"leading point", ".5", 0.5},
      {"trailing point", "5.", 5.0},
      {"plus sign", "+0.001", 0.001},
      {"minus sign", "-2.5", -2.5},
      {"exponent", "1e3", 1000.0},
      {"upper exponent with sign", "2.5E-1", 0.25},
      {"exponent plus", "1e+2", 100.0},
      {"leading zeros are decimal", "010", 10.0},
      {"underscores", "1_000.000_5", 1000.0005},
      {"underscore in exponent", "1e1_0", 1e10},
      {"hex with exponent", "0x1.8p3", 12.0},
      {"hex upper", "0X1P-2", 0.25},
      {"hex without integer digits", "0x.8p1", 1.0},
      {"hex underscore after prefix", "0x_1p4", 16.0},
      {"negative hex", "-0x1p1", -2.0},
      {"inf", "inf", inf},
      {"Infinity", "Infinity", inf},
      {"signed inf", "+INF", inf},
      {"negative infinity", "-infinity", -inf},
      {"underflow is zero", "1e-400", 0.0},
      {"subnormal", "4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"largest", "1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Correct rounding: halfway between 1 and the next double rounds to even.
      {"halfway rounds to even", "1.00000000000000011102230246251565404236316680908203125", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseDouble(c.word);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Equality holds for the infinities, but it also takes 0.0 and -0.0 as equal, so the sign of a
    // zero is not checked.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDouble, ReadsNanWithoutSignInAnyCase) {
  for (const std::string_view word : {"nan", "NaN", "NAN"}) {
    SCOPED_TRACE(std::string(word));
    const auto got = ParseDouble(word);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

TEST(ParseDouble, RefusesMalformedAndOverflowingWords) {
  struct Case {
    const char* name;
    std::string_view word;
    std::string_view reason;
  };
  // An underscore needs a digit on both sides, except after the hex prefix. In 0x1e3 the e is a
  // hex digit, which leaves the word without its required p exponent. The huge exponent would not
  // fit 64 bits itself, yet the word is well formed and must be reported as out of range. 0x1p1024
  // is the first power of two past the largest double.
  const Case cases[] = {
      {"empty", "", parse},
      {"sign alone", "+", parse},
      {"point alone", ".", parse},
      {"letters", "abc", parse},
      {"trailing letter", "1.5x", parse},
      {"two points", "1.2.3", parse},
      {"exponent without digits", "1e", parse},
      {"exponent sign without digits", "1e+", parse},
      {"exponent without mantissa", "e5", parse},
      {"hex without exponent", "0x1.8", parse},
      {"hex without digits", "0xp1", parse},
      {"hex exponent with e", "0x1e3", parse},
      {"signed nan", "-nan", parse},
      {"nan with payload", "nan(1)", parse},
      {"partial infinity", "infin", parse},
      {"leading underscore", "_1.5", parse},
      {"underscore before point", "1_.5", parse},
      {"underscore after point", "1._5", parse},
      {"underscore before exponent", "1_e5", parse},
      {"underscore starting exponent", "1e_5", parse},
      {"trailing underscore", "1.5_", parse},
      {"double underscore", "1__5", parse},
      {"blank", " 1", parse},
      {"comma", "0,5", parse},
      {"binary prefix", "0b1", parse},
      {"overflow", "1e309", range},
      {"negative overflow", "-1e309", range},
      {"hex overflow", "0x1p1024", range},
      {"huge exponent", "1e99999999999999999999", range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseDouble(c.word);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message, c.reason);
  }
}

TEST(ParseBoolean, AcceptsOnlyTheSpellingsOfTrueAndFalse) {
  // Words are accepted in lower case, upper case or with a capital first letter; other mixtures,
  // such as tRUE, are among the refusals below.
  for (const std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(std::string(word));
    EXPECT_EQ(ParseBoolean(word), true);
  }
  for (const std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(std::string(word));
    EXPECT_EQ(ParseBoolean(word), false);
  }
  // A number other than 0 and 1 is no boolean, and a leading blank is not skipped.
  for (const std::string_view word : {"", "yes", "tRUE", "2", " true", "FaLsE"}) {
    SCOPED_TRACE(std::string(word));
    const auto got = ParseBoolean(word);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, parse);
  }
}

}  // namespace
}  // namespace kestrune::main

// The option syntax: dashes, "=" and next-word values, booleans, where parsing stops, and the
// usage error each malformed command line gets.
#include "main/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/help.h"
#include "main/literals.h"

namespace kestrune::main {
namespace {

// Runs whole command lines through Parse and checks either the parsed options or the usage error
// that comes back. This helper returns the raw variant for the test that expects errors, while
// mustParse unwraps it for tests that expect success. Those then read values through the typed
// accessors by option id, and use the given flags to tell an option that was written from one
// still at its default. Most checks are tables of cases, run in a loop under a trace that names
// the failing row.
std::variant<ParsedOptions, UsageError> parseWords(std::vector<std::string_view> words) {
  return Parse(words);
}

// Unwraps a parse that should succeed. ADD_FAILURE marks the test as failed without leaving it, so
// the caller carries on with empty options and its later expectations may fail too; the usage
// error is the failure to read first.
ParsedOptions mustParse(std::vector<std::string_view> words) {
  auto result = parseWords(std::move(words));
  if (const auto* error = std::get_if<UsageError>(&result)) {
    ADD_FAILURE() << "usage error: " << error->message;
    return {};
  }
  return std::get<ParsedOptions>(result);
}

// Whether the option was written on the command line.
bool given(const ParsedOptions& parsed, OptionId id) {
  // The enumerator's value is the index into the flags, so the two must stay in the same order.
  return parsed.given[static_cast<size_t>(id)];
}

TEST(Parse, StartsFromTheTableDefaults) {
  const ParsedOptions parsed = mustParse({});
  EXPECT_EQ(parsed.Text(OptionId::sweep), "");
  EXPECT_FALSE(parsed.Boolean(OptionId::mpt));
  EXPECT_EQ(parsed.Integer(OptionId::sampleRate), 96000);
  EXPECT_EQ(parsed.Integer(OptionId::bitDepth), 24);
  // Exact equality with no tolerance: the default read from text must be the very double that the
  // literal gives.
  EXPECT_EQ(parsed.Real(OptionId::normalize), 0.95);
  EXPECT_EQ(parsed.Real(OptionId::trimThreshold), 0.001);
  EXPECT_EQ(parsed.Real(OptionId::lengthMs), 0.0);
  EXPECT_FALSE(parsed.Boolean(OptionId::help));
  // The loop variable hides the helper of the same name. Holding a default must not count as being
  // given.
  for (bool given : parsed.given) EXPECT_FALSE(given);
  EXPECT_TRUE(parsed.positional.empty());
}

// Each default is read with the literal rules of its kind, as a value given on the command line
// would be: a default such as "96k" for an integer must fail here, not fall back to zero.
TEST(Parse, EveryTableDefaultIsReadable) {
  // Walks the table itself, so an option added there is checked without a change here.
  for (const OptionSpec& option : optionTable) {
    SCOPED_TRACE(std::string(option.name));
    const std::string_view text = option.defaultText;
    // There is no default branch: a new kind needs its own case, or its defaults pass through
    // unchecked.
    switch (option.kind) {
      case OptionKind::text:
        EXPECT_EQ(std::get<std::string>(DefaultValue(option)), text);
        break;
      case OptionKind::boolean: {
        const auto read = ParseBoolean(text);
        // ASSERT leaves the test at once, because reading the value of a failed result below would
        // be invalid. Options later in the table then go unchecked for that run.
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(std::get<bool>(DefaultValue(option)), *read);
        break;
      }
      case OptionKind::integer: {
        const auto read = ParseInteger(text);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        // std::get throws if the variant holds another type, so this also checks that an integer
        // default is stored as int64_t.
        EXPECT_EQ(std::get<int64_t>(DefaultValue(option)), *read);
        break;
      }
      case OptionKind::real: {
        const auto read = ParseDouble(text);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(std::get<double>(DefaultValue(option)), *read);
        break;
      }
    }
  }
}

// The name ends at the first equals sign, so "--sweep=a=b" gives the value "a=b". Without one, the
// next word is taken whatever it looks like, even "--" or the name of another option.
TEST(Parse, TakesValuesAfterEqualsOrAsTheNextWord) {
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    std::string_view wantSweep;
  };
  const Case cases[] = {
      {"two dashes, next word", {"--sweep", "a.wav"}, "a.wav"},
      {"one dash, next word", {"-sweep", "a.wav"}, "a.wav"},
      {"two dashes, equals", {"--sweep=a.wav"}, "a.wav"},
      {"one dash, equals", {"-sweep=a.wav"}, "a.wav"},
      {"equals inside the value", {"--sweep=a=b"}, "a=b"},
      {"empty after equals", {"--sweep="}, ""},
      {"next word that looks like an option", {"--sweep", "--recorded"}, "--recorded"},
      {"next word a lone dash", {"--sweep", "-"}, "-"},
      {"next word a double dash", {"--sweep", "--"}, "--"},
      {"next word empty", {"--sweep", ""}, ""},
      {"last value wins", {"--sweep", "a", "-sweep=b"}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedOptions parsed = mustParse(c.words);
    EXPECT_EQ(parsed.Text(OptionId::sweep), c.wantSweep);
    // The flag matters most for the empty values: "" is also the default of sweep, so the text
    // alone could not show that the option was read.
    EXPECT_TRUE(given(parsed, OptionId::sweep));
    // An empty list shows that the value was consumed, and that a "--" taken as a value is not
    // left over as a word.
    EXPECT_TRUE(parsed.positional.empty());
  }
}

TEST(Parse, ReadsNumbersOfEachKind) {
  // Mixes bases, dash counts and both ways of giving a value in one line. 0xBB80 is 48000 and 0o20
  // is 16; "-2.5" is taken as a value although it starts with a dash.
  const ParsedOptions parsed =
      mustParse({"--sample-rate", "0xBB80", "-bit-depth=0o20", "--normalize=0.5",
                 "--trim-threshold", "1e-3", "--length-ms", "-2.5"});
  EXPECT_EQ(parsed.Integer(OptionId::sampleRate), 48000);
  EXPECT_EQ(parsed.Integer(OptionId::bitDepth), 16);
  EXPECT_EQ(parsed.Real(OptionId::normalize), 0.5);
  EXPECT_EQ(parsed.Real(OptionId::trimThreshold), 0.001);
  EXPECT_EQ(parsed.Real(OptionId::lengthMs), -2.5);
}

// A boolean takes a value only after an equals sign. In "--mpt false" the option becomes true, and
// "false" is a plain word that ends the options.
TEST(Parse, BooleansNeverTakeTheNextWord) {
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    bool wantMpt;
    std::vector<std::string> wantPositional;
  };
  const Case cases[] = {
      {"bare", {"--mpt"}, true, {}},
      {"next word false stays positional", {"--mpt", "false"}, true, {"false"}},
      {"equals false", {"--mpt=false"}, false, {}},
      {"equals 0", {"-mpt=0"}, false, {}},
      {"equals T", {"-mpt=T"}, true, {}},
      {"last value wins", {"--mpt", "--mpt=False"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedOptions parsed = mustParse(c.words);
    EXPECT_EQ(parsed.Boolean(OptionId::mpt), c.wantMpt);
    EXPECT_EQ(parsed.positional, c.wantPositional);
  }
}

TEST(Parse, HelpIsGivenByEachSpellingOfItsNameAndAlias) {
  for (const std::string_view word : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(std::string(word));
    EXPECT_TRUE(mustParse({word}).Boolean(OptionId::help));
  }
  // Repeating one name is allowed and the last value wins, whatever the number of dashes. Mixing h
  // with help is an error instead, which the malformed lines below check.
  EXPECT_FALSE(mustParse({"-h", "-h=false"}).Boolean(OptionId::help));
  EXPECT_TRUE(mustParse({"--help", "-help"}).Boolean(OptionId::help));
}

// From the stopping word on, words are kept as written, even those that look like options. Only a
// "--" that itself stops the parsing is dropped, so "-- --" leaves one "--".
TEST(Parse, StopsAtTheFirstWordThatIsNoOption) {
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    std::vector<std::string> wantPositional;
    bool wantSweepGiven;
  };
  const Case cases[] = {
      {"plain word first", {"x", "--sweep", "a"}, {"x", "--sweep", "a"}, false},
      {"plain word after an option", {"--sweep", "a", "help", "-h"}, {"help", "-h"}, true},
      {"lone dash is kept", {"-", "--sweep", "a"}, {"-", "--sweep", "a"}, false},
      {"double dash is dropped", {"--", "--sweep", "a"}, {"--sweep", "a"}, false},
      {"only the first double dash is dropped", {"--", "--"}, {"--"}, false},
      {"empty word", {"", "--sweep", "a"}, {"", "--sweep", "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedOptions parsed = mustParse(c.words);
    EXPECT_EQ(parsed.positional, c.wantPositional);
    // Seeing "--sweep" among the positional words is not enough; it must also not have been
    // applied as an option.
    EXPECT_EQ(given(parsed, OptionId::sweep), c.wantSweepGiven);
  }
}

TEST(Parse, RecordsWhichOptionsWereGiven) {
  // "--sweep=" sets the same empty text as the default, yet must count as given.
  const ParsedOptions parsed = mustParse({"--sweep=", "--output", "o.wav"});
  EXPECT_TRUE(given(parsed, OptionId::sweep));
  EXPECT_FALSE(given(parsed, OptionId::recorded));
  EXPECT_TRUE(given(parsed, OptionId::output));
  EXPECT_FALSE(given(parsed, OptionId::mpt));
}

// Messages about a known or unknown name show it with one dash, however many were typed, while bad
// syntax repeats the word as it stood.
TEST(Parse, GivesTheUsageErrorOfEachMalformedLine) {
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    std::string_view want;
  };
  // 9223372036854775808 is one more than the largest int64_t, so it is out of range rather than a
  // parse error. "096000" is refused, not read as decimal 96000. In a quoted value a newline
  // appears as a backslash and n. Two names of one option clash even when one sets false.
  const Case cases[] = {
      {"unknown name", {"--nosuch"}, "flag provided but not defined: -nosuch"},
      {"unknown name with value", {"-nosuch=1"}, "flag provided but not defined: -nosuch"},
      {"names are case-sensitive", {"--Sweep", "a"}, "flag provided but not defined: -Sweep"},
      {"unknown one-letter name", {"-x"}, "flag provided but not defined: -x"},
      {"empty name before equals is bad syntax", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes and equals", {"--=x"}, "bad flag syntax: --=x"},
      {"three dashes", {"---sweep", "a"}, "bad flag syntax: ---sweep"},
      {"three dashes alone", {"---"}, "bad flag syntax: ---"},
      {"text without its value", {"--sweep"}, "flag needs an argument: -sweep"},
      {"integer without its value",
       {"--sweep", "a", "-sample-rate"},
       "flag needs an argument: -sample-rate"},
      {"fractional integer",
       {"--sample-rate=48000.0"},
       "invalid value \"48000.0\" for flag -sample-rate: parse error"},
      {"nine after bare zero",
       {"--sample-rate", "096000"},
       "invalid value \"096000\" for flag -sample-rate: parse error"},
      {"integer out of range",
       {"-bit-depth=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -bit-depth: value out of range"},
      {"double word",
       {"--trim-threshold", "abc"},
       "invalid value \"abc\" for flag -trim-threshold: parse error"},
      {"double out of range",
       {"--normalize=1e999"},
       "invalid value \"1e999\" for flag -normalize: value out of range"},
      {"empty integer", {"--length-ms="}, "invalid value \"\" for flag -length-ms: parse error"},
      {"value quoted with escapes",
       {"--bit-depth", "a\"b\\c\n"},
       "invalid value \"a\\\"b\\\\c\\n\" for flag -bit-depth: parse error"},
      {"boolean word", {"--mpt=yes"}, "invalid boolean value \"yes\" for -mpt: parse error"},
      {"empty boolean", {"-h="}, "invalid boolean value \"\" for -h: parse error"},
      {"help under both names", {"-h", "--help"}, "Cannot use two forms of the same flag: h help"},
      {"help under both names, other dashes",
       {"--h=false", "-help"},
       "Cannot use two forms of the same flag: h help"},
      {"first fault wins", {"--nosuch", "--sweep"}, "flag provided but not defined: -nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parseWords(c.words);
    // The pointer leads into the result, which must therefore be a named variable that outlives
    // it. It is null when the line parsed, hence the assertion before the message is read.
    const auto* error = std::get_if<UsageError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.want);
  }
}

}  // namespace
}  // namespace kestrune::main

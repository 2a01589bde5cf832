// Dispatch of a whole command line: what reaches standard output, standard error and the
// log, the exit status, and the values the capture action is handed. The capture is a
// recorder, so no file is touched.
#include "main/run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/golden.h"
#include "tests/support/log_capture.h"

namespace kestrune::main {
namespace {

using test::ReadGolden;

// What one call of Run left behind. The starting status of -1 differs from each status the tests
// expect (0, 1 and 3).
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> log;
  std::vector<CaptureOptions> captures;
};

// Runs the command on `words` (the program's path is added) with a recording capture that
// answers `captureResult`.
Outcome run(std::vector<std::string_view> words, Expected<> captureResult = {}) {
  // Declared before the callbacks below because they hold references to it and fill it while Run
  // is working.
  Outcome outcome;
  // Element 0 stands where a program finds its own path, so Run must not read it as an option or a
  // command. The main screen cannot depend on it either: ToleratesAnEmptyArgumentList passes no
  // element 0 and expects the same main_help.txt.
  std::vector<std::string_view> args{"/usr/bin/kestrune-under-another-name"};
  args.insert(args.end(), words.begin(), words.end());
  const Io io{[&](std::string_view text) { outcome.out += text; },
              [&](std::string_view text) { outcome.err += text; }};
  // Records the options before answering, so a run whose capture reports an error still counts as
  // one capture.
  const CaptureFn capture = [&](const CaptureOptions& options) {
    outcome.captures.push_back(options);
    return captureResult;
  };
  // Log output goes to this object until run() returns, when its destructor puts the previous sink
  // and clock back. messages() builds a new vector, so outcome.log outlives the capture.
  test::ScopedLogCapture logCapture;
  outcome.status = Run(args, io, capture);
  outcome.log = logCapture.messages();
  return outcome;
}

// What standard output must hold in full: nothing, one of the two golden screens, or the usage
// error line followed by a blank line and the main screen.
enum class Screen { none, main, helpCommand, usageBanner };

// One row of the table. The rows are filled by position, so a new field belongs at the end with a
// default, or the existing rows shift.
struct DispatchCase {
  const char* name;
  std::vector<std::string_view> words;
  Screen screen;
  std::vector<std::string> log;
  int status;
  // True means exactly one call of the capture, false means none.
  bool captured = false;
  // The whole of standard error, final newline included. It stays empty even where a message is
  // logged, since the log is collected separately.
  std::string err = {};
  std::string banner = {};  // the message of the "Incorrect Usage:" line
};

TEST(Run, DispatchesEachCommandLineToItsOutcome) {
  // All three required options, so that a row built on them passes the required check and its
  // outcome comes from the words it adds.
  const std::vector<std::string_view> all = {"--sweep", "s.wav",    "--recorded",
                                             "r.wav",   "--output", "o.wav"};
  const auto withAll = [&](std::vector<std::string_view> more) {
    std::vector<std::string_view> words = all;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // Option names appear with one dash in the message even though the row passes "--nosuch". The
  // same text is expected in the log and in the banner.
  const std::string usage = "flag provided but not defined: -nosuch";
  // The rows pin an order of precedence. A usage error beats the help option ("-h --nosuch" gives
  // the banner), and the help option beats the required check ("-h" alone exits 0). The required
  // check beats the help command's success: "help" alone shows its screen but still logs the
  // missing options and exits 1. An unknown topic also differs by route: "-help nosuch" logs it
  // and exits 1, while the help command writes it to standard error and exits 3.
  const DispatchCase cases[] = {
      {"no arguments", {}, Screen::main, {"Required flags \"sweep, recorded, output\" not set"}, 1},
      {"only sweep",
       {"--sweep", "s.wav"},
       Screen::main,
       {"Required flags \"recorded, output\" not set"},
       1},
      {"sweep and recorded",
       {"--sweep", "s.wav", "--recorded", "r.wav"},
       Screen::main,
       {"Required flag \"output\" not set"},
       1},
      {"empty values count as present",
       {"--sweep=", "--recorded=", "--output="},
       Screen::none,
       {},
       0,
       true},
      {"help option alone", {"-h"}, Screen::main, {}, 0},
      {"help option among all the others", withAll({"-h", "--mpt"}), Screen::main, {}, 0},
      {"help option with the help topic", {"--help", "help"}, Screen::helpCommand, {}, 0},
      {"help option with the h topic", {"--help", "h", "more"}, Screen::helpCommand, {}, 0},
      {"help option with another topic",
       {"-help", "nosuch"},
       Screen::none,
       {"No help topic for 'nosuch'"},
       1},
      {"help option set false", withAll({"-h=false"}), Screen::none, {}, 0, true},
      {"help under both names",
       {"-h", "--help"},
       Screen::usageBanner,
       {"Cannot use two forms of the same flag: h help"},
       1,
       false,
       "",
       "Cannot use two forms of the same flag: h help"},
      {"unknown option", withAll({"--nosuch"}), Screen::usageBanner, {usage}, 1, false, "", usage},
      {"usage error before the help option",
       {"-h", "--nosuch"},
       Screen::usageBanner,
       {usage},
       1,
       false,
       "",
       usage},
      {"fractional sample rate",
       withAll({"--sample-rate=48000.0"}),
       Screen::usageBanner,
       {"invalid value \"48000.0\" for flag -sample-rate: parse error"},
       1,
       false,
       "",
       "invalid value \"48000.0\" for flag -sample-rate: parse error"},
      {"capitalised name",
       {"--Sweep", "s.wav"},
       Screen::usageBanner,
       {"flag provided but not defined: -Sweep"},
       1,
       false,
       "",
       "flag provided but not defined: -Sweep"},
      {"word before the options makes them positional",
       {"x", "--sweep", "s.wav", "--recorded", "r.wav", "--output", "o.wav"},
       Screen::none,
       {"Required flags \"sweep, recorded, output\" not set"},
       1},
      {"required absent, help topic shows its screen",
       {"help"},
       Screen::helpCommand,
       {"Required flags \"sweep, recorded, output\" not set"},
       1},
      {"required absent, help command topic dropped",
       {"help", "nosuch"},
       Screen::helpCommand,
       {"Required flags \"sweep, recorded, output\" not set"},
       1},
      {"other positional word with all options runs the capture",
       withAll({"extra", "words"}),
       Screen::none,
       {},
       0,
       true},
      {"help command", withAll({"help"}), Screen::main, {}, 0},
      {"h command", withAll({"h"}), Screen::main, {}, 0},
      {"help command about help", withAll({"help", "help"}), Screen::helpCommand, {}, 0},
      {"h command about h", withAll({"h", "h", "ignored"}), Screen::helpCommand, {}, 0},
      {"help command asked for its own help",
       withAll({"help", "--help"}),
       Screen::helpCommand,
       {},
       0},
      {"help command about no command",
       withAll({"help", "nosuch", "help"}),
       Screen::none,
       {},
       3,
       false,
       "No help topic for 'nosuch'\n"},
      {"double dash ends the options", withAll({"--", "help"}), Screen::main, {}, 0},
      {"help after a value is still the command",
       {"--sweep", "a", "--recorded", "b", "--output", "help", "help"},
       Screen::main,
       {},
       0},
  };
  // Read once for all rows. ReadGolden reports a file it cannot open as a test failure without
  // stopping the test.
  const std::string mainScreen = ReadGolden("main_help.txt");
  const std::string helpScreen = ReadGolden("help_command.txt");
  for (const auto& c : cases) {
    // The rows share the same expectation lines, so the name is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.words);
    switch (c.screen) {
      case Screen::none:
        EXPECT_EQ(got.out, "");
        break;
      case Screen::main:
        EXPECT_EQ(got.out, mainScreen);
        break;
      case Screen::helpCommand:
        EXPECT_EQ(got.out, helpScreen);
        break;
      case Screen::usageBanner:
        // For the unknown option this is "Incorrect Usage: flag provided but not defined:
        // -nosuch", an empty line, then the main screen.
        EXPECT_EQ(got.out, "Incorrect Usage: " + c.banner + "\n\n" + mainScreen);
        break;
    }
    EXPECT_EQ(got.log, c.log);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.captures.size(), c.captured ? 1u : 0u);
  }
}

TEST(Run, HandsTheCaptureTheDefaults) {
  const Outcome got = run({"--sweep", "s.wav", "--recorded", "r.wav", "--output", "o.wav"});
  // A fatal check, because taking captures[0] from an empty vector would be undefined behaviour.
  ASSERT_EQ(got.captures.size(), 1u);
  const CaptureOptions& o = got.captures[0];
  EXPECT_EQ(o.sweep, "s.wav");
  EXPECT_EQ(o.recorded, "r.wav");
  EXPECT_EQ(o.output, "o.wav");
  EXPECT_FALSE(o.mpt);
  EXPECT_EQ(o.sampleRate, 96000);
  EXPECT_EQ(o.bitDepth, 24);
  // Compared exactly, without a tolerance: the default must be the very double that the literal
  // 0.95 gives.
  EXPECT_EQ(o.normalize, 0.95);
  EXPECT_EQ(o.lengthMs, 0.0);
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.log.empty());
  EXPECT_EQ(got.out, "");
}

TEST(Run, HandsTheCaptureTheValuesGiven) {
  struct Case {
    const char* name;
    std::vector<std::string_view> words;
    // The complete options expected, not just the ones a row changes, so a side effect on another
    // compared field shows up as well.
    CaptureOptions want;
  };
  // Carries the defaults that HandsTheCaptureTheDefaults pins. mpt and lengthMs are not set here,
  // so they keep the values CaptureOptions starts with, and the loop compares those too.
  CaptureOptions base;
  base.sampleRate = 96000;
  base.bitDepth = 24;
  base.normalize = 0.95;
  base.sweep = "s.wav";
  base.recorded = "r.wav";
  base.output = "o.wav";
  // Works on a copy of base, so one row's change never reaches another row.
  const auto with = [&](auto change) {
    CaptureOptions o = base;
    change(o);
    return o;
  };
  // Written as one dash and "=", where the other tests mostly use two dashes and a separate word,
  // so both spellings are exercised.
  const std::vector<std::string_view> all = {"-sweep=s.wav", "-recorded=r.wav", "-output=o.wav"};
  const auto words = [&](std::vector<std::string_view> more) {
    std::vector<std::string_view> w = all;
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  // Integers follow their prefix: 0xBB80 is 48000, and 020 is octal, 2 * 8 = 16. An underscore may
  // separate digits. A bare --mpt does not take the next word as its value, so "false" is left as
  // a positional word and mpt stays true; only the "=" form can switch it off.
  const Case cases[] = {
      {"hex sample rate", words({"--sample-rate", "0xBB80"}),
       with([](CaptureOptions& o) { o.sampleRate = 48000; })},
      {"sample rate with underscore", words({"--sample-rate=48_000"}),
       with([](CaptureOptions& o) { o.sampleRate = 48000; })},
      {"octal bit depth", words({"--bit-depth", "020"}),
       with([](CaptureOptions& o) { o.bitDepth = 16; })},
      {"last value wins", words({"--bit-depth=16", "--bit-depth", "32"}),
       with([](CaptureOptions& o) { o.bitDepth = 32; })},
      {"mpt bare then false as positional", words({"--mpt", "false"}),
       with([](CaptureOptions& o) { o.mpt = true; })},
      {"mpt set false", words({"--mpt", "--mpt=0"}), base},
      {"normalize and length", words({"--normalize", "0.5", "--length-ms=-1e2"}),
       with([](CaptureOptions& o) {
         o.normalize = 0.5;
         // -1e2 is -100: exponent notation is accepted, and a negative length is handed on without
         // being clamped or refused.
         o.lengthMs = -100.0;
       })},
      {"trim threshold read but not handed on", words({"--trim-threshold", "0.5"}), base},
      {"value that looks like an option",
       {"--sweep", "--recorded", "--recorded", "-", "--output", "--"},
       with([](CaptureOptions& o) {
         // An option that needs a value takes the next word whatever it looks like. The six words
         // therefore form three pairs, and the last "--" is the output name, not the end of the
         // options.
         o.sweep = "--recorded";
         o.recorded = "-";
         o.output = "--";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.words);
    // Also guards the index below. Being fatal, it ends the whole test at the first row without a
    // capture, so later rows are not tried.
    ASSERT_EQ(got.captures.size(), 1u);
    const CaptureOptions& o = got.captures[0];
    // Fields are compared one by one, which names the differing field; a field added to
    // CaptureOptions goes unchecked until it gets a line here.
    EXPECT_EQ(o.sweep, c.want.sweep);
    EXPECT_EQ(o.recorded, c.want.recorded);
    EXPECT_EQ(o.output, c.want.output);
    EXPECT_EQ(o.mpt, c.want.mpt);
    EXPECT_EQ(o.sampleRate, c.want.sampleRate);
    EXPECT_EQ(o.bitDepth, c.want.bitDepth);
    EXPECT_EQ(o.normalize, c.want.normalize);
    EXPECT_EQ(o.lengthMs, c.want.lengthMs);
    EXPECT_EQ(got.status, 0);
  }
}

TEST(Run, LogsTheCaptureErrorUnchanged) {
  // The error text must come out as the only log message, with no prefix added and nothing
  // repeated on standard error.
  const Outcome got = run({"--sweep", "s.wav", "--recorded", "r.wav", "--output", "o.wav"},
                          Fail("failed to open file s.wav: open s.wav: no such file or directory"));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.log, std::vector<std::string>{
                         "failed to open file s.wav: open s.wav: no such file or directory"});
}

TEST(Run, TurnsAnEscapingExceptionIntoOneLogLine) {
  struct Case {
    const char* name;
    // A callable rather than an exception object, so that rows can throw unrelated types, even a
    // plain int.
    std::function<void()> thrower;
    std::string want;
  };
  // std::bad_alloc is itself a std::exception, so it has to be recognised before the general case,
  // or its row would log "internal error: " plus its what() text.
  const Case cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, "not enough memory"},
      {"standard exception", [] { throw std::runtime_error("broken"); }, "internal error: broken"},
      {"anything else", [] { throw 42; }, "internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passed straight to Run, so the program name has to be included here. All required options
    // are present, or the capture that throws would never be reached.
    const std::vector<std::string_view> args = {"kestrune", "--sweep=s", "--recorded=r",
                                                "--output=o"};
    const Io io{[](std::string_view) {}, [](std::string_view) {}};
    // The return type is spelled out because "return {}" gives the compiler nothing to deduce it
    // from.
    const CaptureFn capture = [&](const CaptureOptions&) -> Expected<> {
      c.thrower();
      return {};
    };
    test::ScopedLogCapture logCapture;
    EXPECT_EQ(kestrune::main::Run(args, io, capture), 1);
    EXPECT_EQ(logCapture.messages(), std::vector<std::string>{c.want});
  }
}

TEST(Run, ToleratesAnEmptyArgumentList) {
  test::ScopedLogCapture logCapture;
  std::string out;
  const Io io{[&](std::string_view text) { out += text; }, [](std::string_view) {}};
  // With not even a program name, the result matches a command line without arguments: the main
  // screen, status 1 and one log message, whose text is not checked here.
  EXPECT_EQ(kestrune::main::Run({}, io, [](const CaptureOptions&) -> Expected<> { return {}; }), 1);
  EXPECT_EQ(out, ReadGolden("main_help.txt"));
  EXPECT_EQ(logCapture.messages().size(), 1u);
}

}  // namespace
}  // namespace kestrune::main

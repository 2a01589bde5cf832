// The entry point's logic: parse, then answer with a help screen, a usage error, the message
// about absent required options, the help command, or the capture action.
#include "main/run.h"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrune/log.h"
#include "main/help.h"
#include "main/options.h"
#include "main/parser.h"
#include "pkg/base/text.h"

namespace kestrune::main {
namespace {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitNoHelpTopic = 3;

std::string noHelpTopic(std::string_view topic) {
  return "No help topic for '" + std::string(topic) + "'";
}

// What a help screen request shows for the given topic word: the main screen without one,
// the help command's screen for help or h; any other word names no topic.
struct HelpAnswer {
  std::optional<std::string> screen;
  std::optional<std::string> topicError;
};

HelpAnswer helpForTopic(const std::vector<std::string>& words, size_t topicIndex) {
  if (topicIndex >= words.size()) return {MainHelpScreen(), std::nullopt};
  const std::string& topic = words[topicIndex];
  if (IsHelpCommand(topic)) return {HelpCommandScreen(), std::nullopt};
  return {std::nullopt, noHelpTopic(topic)};
}

// The option-table names of the required options that were not written, joined by ", ".
std::string absentRequired(const ParsedOptions& parsed, size_t& count) {
  std::string names;
  count = 0;
  for (size_t i = 0; i < optionCount; ++i) {
    if (!optionTable[i].required || parsed.given[i]) continue;
    if (count++ > 0) names += ", ";
    names += optionTable[i].name;
  }
  return names;
}

// A word after the help command that asks for the help command's own help.
bool isHelpOptionWord(std::string_view word) {
  return word == "-h" || word == "--h" || word == "-help" || word == "--help";
}

CaptureOptions captureOptions(const ParsedOptions& parsed) {
  CaptureOptions options;
  options.sweep = parsed.Text(OptionId::sweep);
  options.recorded = parsed.Text(OptionId::recorded);
  options.output = parsed.Text(OptionId::output);
  options.mpt = parsed.Boolean(OptionId::mpt);
  options.sampleRate = parsed.Integer(OptionId::sampleRate);
  options.bitDepth = parsed.Integer(OptionId::bitDepth);
  options.normalize = parsed.Real(OptionId::normalize);
  options.lengthMs = parsed.Real(OptionId::lengthMs);
  return options;
}

// The help command, positional[0]: its own screen for a help option after it, otherwise the
// screen of the topic after it. Words after the topic are ignored; the help command reads no
// options of its own beyond its help option.
int helpCommand(const std::vector<std::string>& positional, const Io& io) {
  if (positional.size() > 1 && isHelpOptionWord(positional[1])) {
    io.out(HelpCommandScreen());
    return exitSuccess;
  }
  const HelpAnswer answer = helpForTopic(positional, 1);
  if (answer.topicError) {
    io.err(*answer.topicError + "\n");
    return exitNoHelpTopic;
  }
  io.out(*answer.screen);
  return exitSuccess;
}

int dispatch(std::span<const std::string_view> args, const Io& io, const CaptureFn& capture) {
  const auto words = args.empty() ? args : args.subspan(1);
  auto result = Parse(words);

  if (const auto* usage = std::get_if<UsageError>(&result)) {
    io.out("Incorrect Usage: " + usage->message + "\n\n" + MainHelpScreen());
    Log(usage->message);
    return exitFailure;
  }
  const auto& parsed = std::get<ParsedOptions>(result);

  if (parsed.Boolean(OptionId::help)) {
    const HelpAnswer answer = helpForTopic(parsed.positional, 0);
    if (answer.topicError) {
      Log(*answer.topicError);
      return exitFailure;
    }
    io.out(*answer.screen);
    return exitSuccess;
  }

  size_t absentCount = 0;
  const std::string absent = absentRequired(parsed, absentCount);
  if (absentCount > 0) {
    // The screen is shown for what it is worth; a topic error is not reported here.
    const HelpAnswer answer = helpForTopic(parsed.positional, 0);
    if (answer.screen) io.out(*answer.screen);
    Log((absentCount == 1 ? "Required flag " : "Required flags ") + Quote(absent) + " not set");
    return exitFailure;
  }

  if (!parsed.positional.empty() && IsHelpCommand(parsed.positional[0])) {
    return helpCommand(parsed.positional, io);
  }

  const auto captured = capture(captureOptions(parsed));
  if (!captured) {
    Log(captured.error().message);
    return exitFailure;
  }
  return exitSuccess;
}

// Logging itself may fail for want of memory; there is then nothing left to report with.
void logQuietly(std::string_view message) noexcept {
  try {
    Log(message);
  } catch (...) {
  }
}

}  // namespace

CaptureOptions DefaultCaptureOptions() {
  return captureOptions(std::get<ParsedOptions>(Parse({})));
}

int Run(std::span<const std::string_view> args, const Io& io, const CaptureFn& capture) {
  try {
    return dispatch(args, io, capture);
  } catch (const std::bad_alloc&) {
    logQuietly("not enough memory");
  } catch (const std::exception& e) {
    try {
      logQuietly("internal error: " + std::string(e.what()));
    } catch (...) {
      logQuietly("internal error");
    }
  } catch (...) {
    logQuietly("internal error");
  }
  return exitFailure;
}

}  // namespace kestrune::main

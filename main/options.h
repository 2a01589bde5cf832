// The command's options and its help command, held once as data: the parser, the help screens
// and the message about absent required options all read them from here.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrune::main {

enum class OptionKind { text, boolean, integer, real };

// One row of the option table. `defaultText` is written as a user would type the value; the
// parser reads it with the same literal rules to get the default.
struct OptionSpec {
  std::string_view name;
  std::string_view alias;  // empty when the option has only its name
  OptionKind kind;
  std::string_view defaultText;
  bool required;
  std::string_view usage;
};

// The rows of the table by position, in the order the main help screen lists them.
enum class OptionId : size_t {
  sweep,
  recorded,
  output,
  mpt,
  sampleRate,
  bitDepth,
  normalize,
  trimThreshold,
  lengthMs,
  help,
};

inline constexpr size_t optionCount = 10;

extern const std::array<OptionSpec, optionCount> optionTable;

inline const OptionSpec& Row(OptionId id) { return optionTable[static_cast<size_t>(id)]; }

// The row whose name or alias is `name` exactly (names are case-sensitive).
std::optional<OptionId> FindOption(std::string_view name);

// Whether the option takes a value after "=" or as the next word (every kind but boolean).
inline bool TakesValue(const OptionSpec& option) { return option.kind != OptionKind::boolean; }

inline constexpr std::string_view commandName = "kestrune";
inline constexpr std::string_view commandUsage =
    "Convolve sweep and recorded WAV files to create impulse responses";

inline constexpr std::string_view helpCommandName = "help";
inline constexpr std::string_view helpCommandAlias = "h";
inline constexpr std::string_view helpCommandUsage =
    "Shows a list of commands or help for one command";
inline constexpr std::string_view helpCommandArgs = "[command]";

inline bool IsHelpCommand(std::string_view word) {
  return word == helpCommandName || word == helpCommandAlias;
}

}  // namespace kestrune::main

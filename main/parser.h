// The command line's option syntax: argument words in, option values or a usage error out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/options.h"

namespace kestrune::main {

// One option's value; the alternative follows the option's kind (text, boolean, integer, real).
using OptionValue = std::variant<std::string, bool, int64_t, double>;

struct ParsedOptions {
  std::array<OptionValue, optionCount> values;  // the defaults, overwritten by what was given
  std::array<bool, optionCount> given{};        // written on the command line, any value
  std::vector<std::string> positional;          // from the first word that is not an option

  const std::string& Text(OptionId id) const;
  bool Boolean(OptionId id) const;
  int64_t Integer(OptionId id) const;
  double Real(OptionId id) const;
};

// The message of a usage error, as the "Incorrect Usage:" banner and the log line show it.
struct UsageError {
  std::string message;
};

// Reads the argument words (the program's path not among them). Performs no I/O.
std::variant<ParsedOptions, UsageError> Parse(std::span<const std::string_view> words);

// The option's default: its default text read as if the user had typed it.
OptionValue DefaultValue(const OptionSpec& option);

}  // namespace kestrune::main

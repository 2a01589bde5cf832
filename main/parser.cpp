// Reads options written as -name, --name, -name=value, --name=value or a name followed by its
// value as the next word, until the first word that is not an option.
#include "main/parser.h"

#include "main/literals.h"
#include "pkg/base/text.h"

namespace kestrune::main {
namespace {

size_t indexOf(OptionId id) { return static_cast<size_t>(id); }

UsageError usageError(std::string message) { return UsageError{std::move(message)}; }

// Converts `text` to a value of the option's kind, or gives the reason it cannot.
Expected<OptionValue> readValue(const OptionSpec& option, std::string_view text) {
  switch (option.kind) {
    case OptionKind::text:
      return OptionValue{std::string(text)};
    case OptionKind::boolean:
      return ParseBoolean(text).map([](bool v) { return OptionValue{v}; });
    case OptionKind::integer:
      return ParseInteger(text).map([](int64_t v) { return OptionValue{v}; });
    case OptionKind::real:
      return ParseDouble(text).map([](double v) { return OptionValue{v}; });
  }
  return Fail(std::string(parseErrorReason));
}

}  // namespace

OptionValue DefaultValue(const OptionSpec& option) {
  auto value = readValue(option, option.defaultText);
  if (value) return *value;
  // Only an unreadable default in the table gets here; the tests read every default.
  switch (option.kind) {
    case OptionKind::text:
      return std::string();
    case OptionKind::boolean:
      return false;
    case OptionKind::integer:
      return int64_t{0};
    case OptionKind::real:
      return 0.0;
  }
  return std::string();
}

const std::string& ParsedOptions::Text(OptionId id) const {
  return std::get<std::string>(values[indexOf(id)]);
}
bool ParsedOptions::Boolean(OptionId id) const { return std::get<bool>(values[indexOf(id)]); }
int64_t ParsedOptions::Integer(OptionId id) const { return std::get<int64_t>(values[indexOf(id)]); }
double ParsedOptions::Real(OptionId id) const { return std::get<double>(values[indexOf(id)]); }

std::variant<ParsedOptions, UsageError> Parse(std::span<const std::string_view> words) {
  ParsedOptions parsed;
  for (size_t i = 0; i < optionCount; ++i) parsed.values[i] = DefaultValue(optionTable[i]);

  // Which written forms of each option appeared, to refuse an option given under both names.
  std::array<bool, optionCount> byName{};
  std::array<bool, optionCount> byAlias{};

  size_t next = 0;
  while (next < words.size()) {
    const std::string_view word = words[next];
    if (word.size() < 2 || word[0] != '-') break;  // a lone "-" is positional too
    if (word == "--") {
      ++next;
      break;
    }
    ++next;

    const size_t dashes = word[1] == '-' ? 2 : 1;
    std::string_view name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: " + std::string(word));
    }
    std::string_view value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const auto id = FindOption(name);
    if (!id) return usageError("flag provided but not defined: -" + std::string(name));
    const size_t index = indexOf(*id);
    const OptionSpec& option = optionTable[index];

    if (!TakesValue(option)) {
      bool on = true;
      if (hasValue) {
        const auto b = ParseBoolean(value);
        if (!b) {
          return usageError("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                            ": " + b.error().message);
        }
        on = *b;
      }
      parsed.values[index] = on;
    } else {
      if (!hasValue) {
        // The next word is the value whatever it looks like, even "-x" or "--".
        if (next >= words.size()) {
          return usageError("flag needs an argument: -" + std::string(name));
        }
        value = words[next++];
      }
      auto v = readValue(option, value);
      if (!v) {
        return usageError("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                          ": " + v.error().message);
      }
      parsed.values[index] = std::move(*v);
    }
    parsed.given[index] = true;
    (name == option.name ? byName : byAlias)[index] = true;
  }

  for (size_t i = 0; i < optionCount; ++i) {
    if (byName[i] && byAlias[i]) {
      return usageError("Cannot use two forms of the same flag: " +
                        std::string(optionTable[i].alias) + " " + std::string(optionTable[i].name));
    }
  }

  parsed.positional.assign(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
  return parsed;
}

}  // namespace kestrune::main

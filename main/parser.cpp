// Reads options written as -name, --name, -name=value, --name=value or a name followed by its
// value as the next word, until the first word that is not an option.
#include "main/parser.h"

#include <cassert>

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
  // Every default in the table is readable: the parser's tests read each one.
  auto value = readValue(option, option.defaultText);
  assert(value);
  return std::move(*value);
}

const std::string& ParsedOptions::Text(OptionId id) const {
  return std::get<std::string>(values[indexOf(id)]);
}
bool ParsedOptions::Boolean(OptionId id) const { return std::get<bool>(values[indexOf(id)]); }
int64_t ParsedOptions::Integer(OptionId id) const { return std::get<int64_t>(values[indexOf(id)]); }
double ParsedOptions::Real(OptionId id) const { return std::get<double>(values[indexOf(id)]); }

namespace {

// One option word taken apart: -name, --name, -name=value or --name=value.
struct OptionWord {
  std::string_view name;
  std::string_view value;
  bool hasValue = false;
};

std::variant<OptionWord, UsageError> splitWord(std::string_view word) {
  const size_t dashes = word[1] == '-' ? 2 : 1;
  OptionWord split{word.substr(dashes), {}, false};
  if (split.name.empty() || split.name[0] == '-' || split.name[0] == '=') {
    return usageError("bad flag syntax: " + std::string(word));
  }
  if (const size_t eq = split.name.find('='); eq != std::string_view::npos) {
    split.value = split.name.substr(eq + 1);
    split.name = split.name.substr(0, eq);
    split.hasValue = true;
  }
  return split;
}

// The value of the option `word` names: a boolean's is true unless written after "="; any
// other kind's is written after "=" or is the next word (words[next], then taken), whatever
// it looks like, even "-x" or "--".
std::variant<OptionValue, UsageError> optionValue(const OptionSpec& option, const OptionWord& word,
                                                  std::span<const std::string_view> words,
                                                  size_t& next) {
  const std::string name(word.name);
  if (!TakesValue(option)) {
    if (!word.hasValue) return OptionValue{true};
    const auto b = ParseBoolean(word.value);
    if (!b) {
      return usageError("invalid boolean value " + Quote(word.value) + " for -" + name + ": " +
                        b.error().message);
    }
    return OptionValue{*b};
  }
  std::string_view value = word.value;
  if (!word.hasValue) {
    if (next >= words.size()) return usageError("flag needs an argument: -" + name);
    value = words[next++];
  }
  auto v = readValue(option, value);
  if (!v) {
    return usageError("invalid value " + Quote(value) + " for flag -" + name + ": " +
                      v.error().message);
  }
  return std::move(*v);
}

}  // namespace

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
    ++next;
    if (word == "--") break;

    auto split = splitWord(word);
    if (auto* error = std::get_if<UsageError>(&split)) return std::move(*error);
    const OptionWord& option = std::get<OptionWord>(split);
    const auto id = FindOption(option.name);
    if (!id) return usageError("flag provided but not defined: -" + std::string(option.name));
    const size_t index = indexOf(*id);
    auto value = optionValue(optionTable[index], option, words, next);
    if (auto* error = std::get_if<UsageError>(&value)) return std::move(*error);
    parsed.values[index] = std::move(std::get<OptionValue>(value));
    parsed.given[index] = true;
    (option.name == optionTable[index].name ? byName : byAlias)[index] = true;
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

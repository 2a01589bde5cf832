// The help screens. Lines are never wrapped; the option lines share one usage column, two
// blanks past the longest names cell.
#include "main/help.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include "main/parser.h"
#include "pkg/base/text.h"

namespace kestrune::main {
namespace {

// Its length counts toward the usage column in MainHelpScreen, so changing it shifts names and
// usage texts together.
constexpr std::string_view indent = "   ";
constexpr std::string_view valuePlaceholder = "value";

// A one-letter name gets one dash and a longer one two: "h" gives "-h", "help" gives "--help". An
// empty name would give a lone "-", which is why NamesCell skips it.
std::string dashed(std::string_view name) {
  std::string text(name.size() > 1 ? "--" : "-");
  text += name;
  return text;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Compares addresses, not contents: a copy of the help row would not be recognised, so callers
// must pass options by reference.
bool isHelpOption(const OptionSpec& option) { return &option == &Row(OptionId::help); }

}  // namespace

std::string NamesCell(const OptionSpec& option) {
  std::string cell;
  for (const std::string_view name : {option.name, option.alias}) {
    if (name.empty()) continue;
    if (!cell.empty()) cell += ", ";
    cell += dashed(name);
    // Inside the loop, so the placeholder follows both the name and the alias.
    if (TakesValue(option)) {
      cell += ' ';
      cell += valuePlaceholder;
    }
  }
  return cell;
}

// The option's kind must match the type held in its default, or std::get throws
// std::bad_variant_access.
std::string DefaultText(const OptionSpec& option) {
  const OptionValue value = DefaultValue(option);
  switch (option.kind) {
    case OptionKind::text: {
      const auto& text = std::get<std::string>(value);
      return text.empty() ? std::string() : Quote(text);
    }
    case OptionKind::boolean:
      return std::get<bool>(value) ? "true" : "false";
    case OptionKind::integer:
      return std::to_string(std::get<int64_t>(value));
    case OptionKind::real:
      return ShortestDouble(std::get<double>(value));
  }
  return std::string();
}

std::string UsageCell(const OptionSpec& option) {
  std::string cell(option.usage);
  const std::string shown = isHelpOption(option) ? std::string() : DefaultText(option);
  if (!shown.empty()) cell += " (default: " + shown + ")";
  // With an empty usage text the cell would start with the blank before "(default: "; trimming
  // removes it.
  return std::string(trimBlanks(cell));
}

std::string MainHelpScreen() {
  std::string screen;
  screen += "NAME:\n";
  screen +=
      std::string(indent) + std::string(commandName) + " - " + std::string(commandUsage) + "\n";
  screen += "\nUSAGE:\n";
  screen += std::string(indent) + std::string(commandName) +
            " [global options] command [command options]\n";
  screen += "\nCOMMANDS:\n";
  screen += std::string(indent) + std::string(helpCommandName) + ", " +
            std::string(helpCommandAlias) + "  " + std::string(helpCommandUsage) + "\n";
  screen += "\nGLOBAL OPTIONS:\n";

  // A first pass finds the widest cell: if that is "--help, -h", 3 + 10 gives 13, and usage starts
  // after 15 characters.
  size_t column = 0;
  for (const OptionSpec& option : optionTable) {
    column = std::max(column, indent.size() + NamesCell(option).size());
  }
  column += 2;
  for (const OptionSpec& option : optionTable) {
    std::string line(indent);
    line += NamesCell(option);
    // resize would cut a longer line, but the column exceeds every indented names cell by at least
    // two.
    line.resize(column, ' ');
    line += UsageCell(option);
    screen += line + "\n";
  }
  return screen;
}

std::string HelpCommandScreen() {
  const OptionSpec& help = Row(OptionId::help);
  std::string screen;
  screen += "NAME:\n";
  screen += std::string(indent) + std::string(commandName) + " " + std::string(helpCommandName) +
            " - " + std::string(helpCommandUsage) + "\n";
  screen += "\nUSAGE:\n";
  screen += std::string(indent) + std::string(commandName) + " " + std::string(helpCommandName) +
            " [command options] " + std::string(helpCommandArgs) + "\n";
  screen += "\nOPTIONS:\n";
  // A single row needs no shared column, so two fixed blanks suffice.
  screen += std::string(indent) + NamesCell(help) + "  " + std::string(help.usage) + "\n";
  return screen;
}

}  // namespace kestrune::main

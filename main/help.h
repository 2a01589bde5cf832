// The two help screens, made from the option table so that they always match what the parser
// accepts.
#pragma once

#include <string>

#include "main/options.h"

namespace kestrune::main {

// The main help screen: NAME, USAGE, COMMANDS and GLOBAL OPTIONS, ending with a newline.
std::string MainHelpScreen();

// The help command's own screen: NAME, USAGE and OPTIONS, ending with a newline.
std::string HelpCommandScreen();

// "--name value" or "--help, -h": the option's names as the screens list them.
std::string NamesCell(const OptionSpec& option);

// The usage text followed by " (default: ...)" when the option shows a default.
std::string UsageCell(const OptionSpec& option);

// The default as the screens show it: integers in decimal, doubles in the shortest form that
// reads back the same, booleans true or false, a text in double quotes; empty for none.
std::string DefaultText(const OptionSpec& option);

}  // namespace kestrune::main

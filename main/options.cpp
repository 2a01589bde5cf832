// The option table: names, kinds, defaults, required flags and usage texts of the command.
#include "main/options.h"

namespace kestrune::main {

// Defines the option table as compile-time data and finds rows in it by the word a user wrote. A
// row's position is its OptionId, so a lookup result can index the table directly, and the
// assertion below stops the build when the two orders part. A new option needs a row, an
// enumerator at the same position, a larger optionCount and its own clause in the assertion.
constexpr std::array<OptionSpec, optionCount> optionTable{{
    {"sweep", "", OptionKind::text, "", true, "Path to the sweep WAV file (96kHz 24bit)"},
    {"recorded", "", OptionKind::text, "", true, "Path to the recorded WAV file (96kHz 24bit)"},
    {"output", "", OptionKind::text, "", true, "Path to the output IR WAV file (96kHz 24bit)"},
    {"mpt", "", OptionKind::boolean, "false", false,
     "Generate minimum phase transform IR in addition to regular IR"},
    {"sample-rate", "", OptionKind::integer, "96000", false,
     "Output sample rate (44, 48, 88, 96 kHz)"},
    {"bit-depth", "", OptionKind::integer, "24", false, "Output bit depth (16, 24, 32 bit)"},
    {"normalize", "", OptionKind::real, "0.95", false,
     "Normalize output to this peak value (0.0-1.0, default 0.95)"},
    {"trim-threshold", "", OptionKind::real, "0.001", false,
     "Silence threshold for trimming (0.0-1.0, default 0.001)"},
    {"length-ms", "", OptionKind::real, "0", false,
     "Optional: Output IR length in milliseconds (will trim or zero-pad as needed)"},
    {"help", "h", OptionKind::boolean, "false", false, "show help"},
}};

namespace {

constexpr bool rowIs(OptionId id, std::string_view name) {
  return optionTable[static_cast<size_t>(id)].name == name;
}

// OptionId must name the rows in table order.
static_assert(rowIs(OptionId::sweep, "sweep") && rowIs(OptionId::recorded, "recorded") &&
              rowIs(OptionId::output, "output") && rowIs(OptionId::mpt, "mpt") &&
              rowIs(OptionId::sampleRate, "sample-rate") &&
              rowIs(OptionId::bitDepth, "bit-depth") && rowIs(OptionId::normalize, "normalize") &&
              rowIs(OptionId::trimThreshold, "trim-threshold") &&
              rowIs(OptionId::lengthMs, "length-ms") && rowIs(OptionId::help, "help"));

}  // namespace

std::optional<OptionId> FindOption(std::string_view name) {
  // Rows without an alias hold an empty one, so an empty name would otherwise match the first row,
  // sweep.
  if (name.empty()) return std::nullopt;
  for (size_t i = 0; i < optionTable.size(); ++i) {
    // The position found becomes the id: "h" equals the alias of row 9, which gives
    // OptionId::help.
    if (optionTable[i].name == name || optionTable[i].alias == name) return OptionId{i};
  }
  return std::nullopt;
}

}  // namespace kestrune::main

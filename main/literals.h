// Number and boolean words as the command line reads them. A failure's message is the reason
// the usage error shows: "parse error" or "value out of range".
#pragma once

#include <cstdint>
#include <string_view>

#include "kestrune/expected.h"

namespace kestrune::main {

inline constexpr std::string_view parseErrorReason = "parse error";
inline constexpr std::string_view rangeErrorReason = "value out of range";

// An integer literal: optional sign, then decimal digits, or 0x/0o/0b (either case) or a bare
// leading 0 (octal) with their digits; single underscores between digits or right after a
// prefix. It must fit int64_t. Digits are read left to right and the first fault decides the
// reason; misplaced underscores are judged last.
Expected<int64_t> ParseInteger(std::string_view word);

// A double literal: decimal with optional sign, fraction and exponent; a hexadecimal literal
// with a required p exponent; inf or infinity with an optional sign; nan. Letters in any case,
// underscores as for integers, the whole word the number. Rounded to nearest; a finite word
// beyond the double range is "value out of range", an underflow gives zero or a subnormal.
Expected<double> ParseDouble(std::string_view word);

// 1 t T TRUE true True, and 0 f F FALSE false False.
Expected<bool> ParseBoolean(std::string_view word);

}  // namespace kestrune::main

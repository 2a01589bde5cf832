// Readers of integer, double and boolean words. The syntax is checked here character by
// character; the C library only rounds a double word that has already passed.
#include "main/literals.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace kestrune::main {
namespace {

tl::unexpected<Error> parseError() { return Fail(std::string(parseErrorReason)); }
tl::unexpected<Error> rangeError() { return Fail(std::string(rangeErrorReason)); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  const char l = lower(c);
  return isDecimalDigit(c) || (l >= 'a' && l <= 'f');
}

// The value of `c` as a digit of any base up to 36, or 36 when it is no digit at all.
unsigned digitValue(char c) {
  const char l = lower(c);
  if (isDecimalDigit(c)) return static_cast<unsigned>(c - '0');
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return 36;
}

// Underscores may only separate digits, or follow a base prefix: "48_000" and "0x_BB80" pass,
// "_1", "1_", "1__0" and "1_.5" do not. Letters a-f count as digits after 0x.
bool underscoresOk(std::string_view word) {
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.remove_prefix(1);
  enum class Last { start, digit, underscore, other };
  Last last = Last::start;
  size_t i = 0;
  bool hex = false;
  if (word.size() >= 2 && word[0] == '0') {
    const char p = lower(word[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      last = Last::digit;  // an underscore may follow the prefix
      hex = p == 'x';
    }
  }
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (isDecimalDigit(c) || (hex && isHexDigit(c))) {
      last = Last::digit;
    } else if (c == '_') {
      if (last != Last::digit) return false;
      last = Last::underscore;
    } else {
      if (last == Last::underscore) return false;
      last = Last::other;
    }
  }
  return last != Last::underscore;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether `text` from `pos` on is an exponent's digits (at least one, underscores allowed
// among them) after an optional sign; on success `pos` ends past them.
bool readExponentDigits(std::string_view text, size_t& pos) {
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  if (pos >= text.size() || !isDecimalDigit(text[pos])) return false;
  while (pos < text.size() && (isDecimalDigit(text[pos]) || text[pos] == '_')) ++pos;
  return true;
}

// Checks the syntax of a finite double literal (sign already removed).
bool isFiniteDoubleSyntax(std::string_view body) {
  size_t pos = 0;
  bool hex = false;
  if (body.size() > 2 && body[0] == '0' && lower(body[1]) == 'x') {
    hex = true;
    pos = 2;
  }
  bool sawDigit = false;
  bool sawPoint = false;
  for (; pos < body.size(); ++pos) {
    const char c = body[pos];
    if (c == '_') continue;
    if (c == '.') {
      if (sawPoint) break;
      sawPoint = true;
      continue;
    }
    if (hex ? isHexDigit(c) : isDecimalDigit(c)) {
      sawDigit = true;
      continue;
    }
    break;
  }
  if (!sawDigit) return false;
  const char exponentLetter = hex ? 'p' : 'e';
  if (pos < body.size() && lower(body[pos]) == exponentLetter) {
    ++pos;
    if (!readExponentDigits(body, pos)) return false;
  } else if (hex) {
    return false;  // a hexadecimal literal needs its binary exponent
  }
  return pos == body.size();
}

}  // namespace

Expected<int64_t> ParseInteger(std::string_view word) {
  std::string_view rest = word;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return parseError();

  unsigned base = 10;
  if (rest[0] == '0') {
    const char p = rest.size() >= 3 ? lower(rest[1]) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      rest.remove_prefix(2);
    } else {
      base = 8;  // a bare leading zero: the zero itself is an octal digit
    }
  }

  // The magnitude may reach 2^63 only for a negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool underscores = false;
  for (const char c : rest) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const unsigned digit = digitValue(c);
    if (digit >= base) return parseError();
    if (magnitude > (limit - digit) / base) return rangeError();
    magnitude = magnitude * base + digit;
  }
  if (underscores && !underscoresOk(word)) return parseError();

  if (!negative) return static_cast<int64_t>(magnitude);
  if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

Expected<double> ParseDouble(std::string_view word) {
  std::string_view body = word;
  bool negative = false;
  const bool hasSign = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (hasSign) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (!hasSign && equalsIgnoringCase(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!isFiniteDoubleSyntax(body)) return parseError();
  if (body.find('_') != std::string_view::npos && !underscoresOk(word)) return parseError();

  // strtod reads exactly this syntax (and rounds correctly); hand it the word without
  // separators so it stops only at the end.
  std::string digits;
  digits.reserve(word.size());
  for (const char c : word) {
    if (c != '_') digits += c;
  }
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) return parseError();
  if (errno == ERANGE && std::isinf(value)) return rangeError();
  return value;
}

Expected<bool> ParseBoolean(std::string_view word) {
  if (word == "1" || word == "t" || word == "T" || word == "TRUE" || word == "true" ||
      word == "True") {
    return true;
  }
  if (word == "0" || word == "f" || word == "F" || word == "FALSE" || word == "false" ||
      word == "False") {
    return false;
  }
  return parseError();
}

}  // namespace kestrune::main

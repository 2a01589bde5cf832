// %q: a text as a double-quoted literal, so that a value the user typed shows unambiguously in
// a message whatever bytes it holds.
#include <cstdint>

#include "pkg/base/text.h"

namespace kestrune {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += hexDigits[byte >> 4];
  out += hexDigits[byte & 0x0F];
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when its first
// byte does not begin one (overlong forms, surrogates and values past U+10FFFF included).
size_t sequenceLength(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (at(1) < secondLow || at(1) > secondHigh) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(at(i))) return 0;
  }
  return length;
}

// One byte below 0x80: a quote or backslash behind a backslash, a control character escaped,
// any other as it is.
void appendAsciiByte(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        appendHexByte(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    const size_t length = sequenceLength(text);
    if (length == 0) {
      appendHexByte(out, byte);
      text.remove_prefix(1);
      continue;
    }
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls
      out += "\\u00";
      const auto low = static_cast<unsigned char>(text[1]);
      out += hexDigits[low >> 4];
      out += hexDigits[low & 0x0F];
      text.remove_prefix(2);
      continue;
    }
    if (length > 1) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    appendAsciiByte(out, byte);
    text.remove_prefix(1);
  }
  out += '"';
  return out;
}

}  // namespace kestrune

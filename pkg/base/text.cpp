// Number and list forms of messages, and the wording of system errors.
#include "pkg/base/text.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kestrune {

// Each function builds its result in a local buffer or string and returns it by value;
// FileOperationCause alone builds on another, ending its text with SystemReason's.
std::string FormatList(std::span<const int64_t> values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    // The blank precedes every element but the first, so an empty list gives "[]".
    if (i > 0) text += ' ';
    text += std::to_string(values[i]);
  }
  text += ']';
  return text;
}

// Six significant digits are kept: 0.1234567 gives "0.123457".
std::string FormatG(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string FormatFixed2(double value) {
  char buffer[512];  // %.2f of the largest double has 309 digits before the point
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

std::string ShortestDouble(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating null, so result.ptr marks the end.
  return std::string(buffer, result.ptr);
}

std::string SystemReason(int errnum) {
  std::string reason = std::generic_category().message(errnum);
  if (!reason.empty()) {
    // Without the unsigned char cast, a negative char would be outside tolower's domain.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

// The error number arrives by value, so the string work here cannot disturb it.
std::string FileOperationCause(std::string_view operation, std::string_view path, int errnum) {
  std::string cause(operation);
  cause += ' ';
  cause += path;
  cause += ": ";
  cause += SystemReason(errnum);
  return cause;
}

std::string NotEnoughMemory(int64_t samples) {
  return "not enough memory to process " + std::to_string(samples) + " samples";
}

}  // namespace kestrune

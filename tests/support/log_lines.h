// Log lines found by what they say rather than by where they stand, so that a line added
// elsewhere in a run cannot shift what a test checks; and the messages of a log the tool wrote
// on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::test {

// The messages of a log, each line without its "YYYY/MM/DD HH:MM:SS " date and time. A line
// without them is kept whole, so that comparing it fails.
inline std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex dated(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    std::smatch m;
    messages.push_back(std::regex_match(line, m, dated) ? std::string(m[1]) : line);
    start = end + 1;
  }
  return messages;
}

// Whether every line of `err` carries the date and time and the last one is finished.
inline bool IsDatedLog(const std::string& err) {
  static const std::regex dated(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  if (!err.empty() && err.back() != '\n') return false;
  for (size_t start = 0; start < err.size(); start = err.find('\n', start) + 1) {
    if (!std::regex_search(err.begin() + static_cast<std::ptrdiff_t>(start), err.end(), dated)) {
      return false;
    }
  }
  return true;
}

// Where the first message that starts with `prefix` stands; messages.size() when none does.
inline size_t FindLine(const std::vector<std::string>& messages, std::string_view prefix) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with(prefix)) return i;
  }
  return messages.size();
}

// The first message that starts with `prefix`, or a text saying there is none (which no test
// expects).
inline std::string LineStartingWith(const std::vector<std::string>& messages,
                                    std::string_view prefix) {
  const size_t at = FindLine(messages, prefix);
  return at < messages.size() ? messages[at]
                              : "<no line starting with \"" + std::string(prefix) + "\">";
}

// The messages from the first that starts with `prefix` to the end; none when no message does.
inline std::vector<std::string> LinesFrom(const std::vector<std::string>& messages,
                                          std::string_view prefix) {
  return {messages.begin() + static_cast<std::ptrdiff_t>(FindLine(messages, prefix)),
          messages.end()};
}

// The count N of the first message "<prefix>N samples", or -1 when there is no such message.
inline int64_t LoggedCount(const std::vector<std::string>& messages, std::string_view prefix) {
  const size_t at = FindLine(messages, prefix);
  if (at == messages.size()) return -1;
  const std::string& m = messages[at];
  constexpr std::string_view unit = " samples";
  if (!m.ends_with(unit) || m.size() <= prefix.size() + unit.size()) return -1;
  const std::string digits = m.substr(prefix.size(), m.size() - prefix.size() - unit.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

}  // namespace kestrune::test

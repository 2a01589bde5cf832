// Captures what the process logger writes, for the life of the object, with a fixed clock.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/log.h"

namespace kestrune::test {

class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    previousSink_ = SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
    previousClock_ = SetLogClock([] { return std::time_t{0}; });
  }
  ~ScopedLogCapture() {
    SetLogSink(std::move(previousSink_));
    SetLogClock(std::move(previousClock_));
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Whole lines as written, date and newline included.
  const std::vector<std::string>& lines() const { return lines_; }

  // The messages: each line without its "YYYY/MM/DD HH:MM:SS " prefix and final newline.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      std::string m = line.size() >= 20 ? line.substr(20) : line;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
  LogSink previousSink_;
  LogClock previousClock_;
};

}  // namespace kestrune::test

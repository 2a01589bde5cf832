// The process logger. A mutex keeps whole lines together should a worker thread ever log.
#include "pkg/base/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "pkg/base/fd.h"

namespace kestrune {
namespace {

std::mutex logMutex;
LogSink currentSink;
LogClock currentClock;

void writeToStderr(std::string_view line) {
  // Nowhere is left to report a failing stderr, and the run goes on without its log.
  static_cast<void>(WriteAll(2, line));
}

}  // namespace

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[96];  // room for any int the fields could hold
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  std::lock_guard lock(logMutex);
  const std::time_t now = currentClock ? currentClock() : std::time(nullptr);
  const std::string line = FormatLogLine(now, message);
  if (currentSink) {
    currentSink(line);
  } else {
    writeToStderr(line);
  }
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(logMutex);
  return std::exchange(currentSink, std::move(sink));
}

LogClock SetLogClock(LogClock clock) {
  std::lock_guard lock(logMutex);
  return std::exchange(currentClock, std::move(clock));
}

}  // namespace kestrune

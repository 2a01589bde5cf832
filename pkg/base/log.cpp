// The process logger. A mutex keeps whole lines together should a worker thread ever log.
#include "kestrune/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "pkg/base/fd.h"

namespace kestrune {
namespace {

// The logger's state lives in one function-local object, built on first use: a static
// initialiser in another file that logs, or sets a sink, then finds it ready whatever order the
// linker gave the files.
struct LoggerState {
  std::mutex mutex;
  LogSink sink;
  LogClock clock;
};

LoggerState& state() {
  static LoggerState logger;
  return logger;
}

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
  LoggerState& logger = state();
  std::lock_guard lock(logger.mutex);
  const std::time_t now = logger.clock ? logger.clock() : std::time(nullptr);
  const std::string line = FormatLogLine(now, message);
  if (logger.sink) {
    logger.sink(line);
  } else {
    writeToStderr(line);
  }
}

LogSink SetLogSink(LogSink sink) {
  LoggerState& logger = state();
  std::lock_guard lock(logger.mutex);
  return std::exchange(logger.sink, std::move(sink));
}

LogClock SetLogClock(LogClock clock) {
  LoggerState& logger = state();
  std::lock_guard lock(logger.mutex);
  return std::exchange(logger.clock, std::move(clock));
}

}  // namespace kestrune

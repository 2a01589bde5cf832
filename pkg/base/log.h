// The process logger: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message", written in one piece.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune {

// Formats `message` with the local time and hands the whole line to the sink.
void Log(std::string_view message);

// The line Log writes for `message` at `when`: date, time, one blank, the message and a
// newline (unless the message already ends with one).
std::string FormatLogLine(std::time_t when, std::string_view message);

// Where finished lines go, and where the time comes from. The defaults write to file
// descriptor 2 and read the system clock. Tests replace them (see tests/support/log_capture.h).
using LogSink = std::function<void(std::string_view line)>;
using LogClock = std::function<std::time_t()>;
LogSink SetLogSink(LogSink sink);     // returns the previous sink; an empty one restores stderr
LogClock SetLogClock(LogClock clock);  // returns the previous clock; an empty one restores the system's

}  // namespace kestrune

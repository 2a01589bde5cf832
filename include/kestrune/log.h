// The process logger: one line per message, "YYYY/MM/DD HH:MM:SS message", written in one
// piece. The library logs its progress through it (Deconvolve's three lines, the
// minimum-phase transform's one). By default every line goes to standard error (file
// descriptor 2); a program that wants them elsewhere, or not at all, sets its own sink with
// SetLogSink before calling the library:
//
//   kestrune::SetLogSink([](std::string_view line) { myLog.append(line); });  // redirect
//   kestrune::SetLogSink([](std::string_view) {});                             // silence
//   kestrune::SetLogSink(nullptr);                                             // stderr again
//
// The sink is process-wide and called from whichever thread logs, one call per whole line,
// with the logger's lock held (a sink that logs itself would wait for ever).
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
// descriptor 2 and read the system clock; tests replace both to capture lines with a fixed time.
using LogSink = std::function<void(std::string_view line)>;
using LogClock = std::function<std::time_t()>;
LogSink SetLogSink(LogSink sink);  // returns the previous sink; an empty one restores stderr
LogClock SetLogClock(
    LogClock clock);  // returns the previous clock; an empty one restores the system's

}  // namespace kestrune

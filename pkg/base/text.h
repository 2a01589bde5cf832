// Pieces of messages: the textual forms that log lines and errors are built from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

// %q: `text` as a double-quoted literal. '"' and '\' get a backslash; \a \b \f \n \r \t \v
// for those controls; other bytes below 0x20, 0x7F and bytes that are not valid UTF-8 as
// \xNN; U+0080..U+009F as \u0080..\u009f; every other character as it is.
std::string Quote(std::string_view text);

// %v of a list of integers: "[44100 48000 88200 96000]".
std::string FormatList(std::span<const int64_t> values);

// %g as C's printf gives it.
std::string FormatG(double value);

// %.2f as C's printf gives it.
std::string FormatFixed2(double value);

// The shortest decimal text that reads back as the same double: 0.95, 0.001, 0, 96000.
std::string ShortestDouble(double value);

// The C library's text for `errnum` with its first letter in lower case:
// "no such file or directory".
std::string SystemReason(int errnum);

// "<operation> <path>: <reason>", the cause of a failed file operation.
std::string FileOperationCause(std::string_view operation, std::string_view path, int errnum);

// "not enough memory to process %d samples": an allocation failed with `samples` in hand.
std::string NotEnoughMemory(int64_t samples);

}  // namespace kestrune

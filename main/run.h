// The entry point's logic: parse the arguments, print help or usage errors, run the capture.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "kestrune/expected.h"
#include "main/capture.h"

namespace kestrune::main {

// The streams the command writes to besides the logger: help screens and banners go to
// `out`, the help command's plain "No help topic" line to `err`.
struct Io {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The capture options of a command line that gives none: the option table's defaults.
CaptureOptions DefaultCaptureOptions();

using CaptureFn = std::function<Expected<>(const CaptureOptions&)>;

// Runs the command on `args` (args[0] is the program's path) and returns the exit status:
// 0, 1 or 3. Errors are logged as one line through the process logger. Never throws.
int Run(std::span<const std::string_view> args, const Io& io, const CaptureFn& capture);

}  // namespace kestrune::main

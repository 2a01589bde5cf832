// Runs the command on an argument vector made from arbitrary bytes (words split at NUL bytes),
// with the capture action replaced by a recorder and every stream caught in memory. Whatever
// the words, the run ends with status 0, 1 or 3 and reports the way that status promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kestrune/expected.h"
#include "kestrune/log.h"
#include "main/capture.h"
#include "main/run.h"

namespace {

using kestrune::fuzz::check;

// The logger's sink and clock, caught for the life of the process: the fuzzer calls the
// target many times and every call looks only at its own lines.
std::vector<std::string>& logLines() {
  static std::vector<std::string> lines;
  static const bool installed = [] {
    kestrune::SetLogSink([](std::string_view line) { lines.emplace_back(line); });
    kestrune::SetLogClock([] { return std::time_t{0}; });
    return true;
  }();
  (void)installed;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> args = {"kestrune"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // An empty input is a command line without words; otherwise every NUL ends a word.
  for (size_t start = 0; size > 0 && start <= input.size();) {
    const size_t end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::string>& lines = logLines();
  lines.clear();
  std::string out, err;
  const kestrune::main::Io io{[&](std::string_view text) { out += text; },
                              [&](std::string_view text) { err += text; }};
  int captures = 0;
  // The capture fails for an empty output path, so both of its outcomes are reached.
  const kestrune::main::CaptureFn capture =
      [&](const kestrune::main::CaptureOptions& options) -> kestrune::Expected<> {
    ++captures;
    if (options.output.empty()) return kestrune::Fail("failed to create file : fake");
    return {};
  };

  const int status = kestrune::main::Run(args, io, capture);

  check(status == 0 || status == 1 || status == 3, "the status is 0, 1 or 3");
  check(captures <= 1, "the capture runs at most once");
  for (const auto& line : lines) {
    check(!line.empty() && line.back() == '\n', "each log line ends with a newline");
  }
  switch (status) {
    case 0:
      check(lines.empty() && err.empty(), "a success logs nothing");
      check((captures == 1) != !out.empty(), "a success either captures or shows a screen");
      break;
    case 1:
      check(lines.size() == 1 && err.empty(), "a failure logs exactly one line");
      break;
    default:
      check(lines.empty() && out.empty() && captures == 0, "the help command only writes err");
      check(err.starts_with("No help topic for '") && err.ends_with("'\n"),
            "an unknown help topic is named on err");
      break;
  }
  return 0;
}

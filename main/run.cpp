// Placeholder until the command line lands: runs the capture with --name=value options.
#include "main/run.h"

#include <string>

#include "pkg/base/log.h"

namespace kestrune::main {

int Run(std::span<const std::string_view> args, const Io&, const CaptureFn& capture) {
  CaptureOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const auto eq = a.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = a.substr(0, eq), value = a.substr(eq + 1);
    if (name == "--sweep") options.sweep = value;
    if (name == "--recorded") options.recorded = value;
    if (name == "--output") options.output = value;
  }
  auto result = capture(options);
  if (!result) {
    Log(result.error().message);
    return 1;
  }
  return 0;
}

}  // namespace kestrune::main

// The capture action: one pass from the sweep and the recording to the IR file(s).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/expected.h"

namespace kestrune::main {

// The option values the capture action reads.
struct CaptureOptions {
  std::string sweep;
  std::string recorded;
  std::string output;
  bool mpt = false;
  int64_t sampleRate = 96000;
  int64_t bitDepth = 24;
  double normalize = 0.95;
  double lengthMs = 0.0;
};

// Reads both inputs, deconvolves, trims, normalises, converts rate and length, writes the IR
// and, with `mpt`, its minimum-phase companion. Logs a line at every stage; returns the first
// error unchanged.
[[nodiscard]] Expected<> Capture(const CaptureOptions& options);

// The companion file's path: `output` less a final ".wav" (when it is longer than four bytes),
// followed by "_mpt.wav".
std::string CompanionPath(std::string_view output);

}  // namespace kestrune::main

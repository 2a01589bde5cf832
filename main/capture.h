// The capture action: one pass from the sweep and the recording to the IR file(s).
#pragma once

#include <cstdint>
#include <string>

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

// Checks the outputs against the inputs, reads both inputs, deconvolves, trims, normalises,
// converts rate and length, writes the IR and, with `mpt`, its minimum-phase companion, and
// puts them in place only once both are whole. Logs a line at every stage; returns the first
// error unchanged.
[[nodiscard]] Expected<> Capture(const CaptureOptions& options);

}  // namespace kestrune::main

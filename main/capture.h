// The capture action: one pass from the sweep and the recording to the IR file(s).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kestrune/expected.h"

namespace kestrune::main {

// The output sample rates the capture action accepts (the bit depths are the writer's,
// wav::writableBitDepths).
inline constexpr std::array<int64_t, 4> validSampleRates = {44100, 48000, 88200, 96000};

// The option values the capture action reads. Their defaults are the option table's
// (DefaultCaptureOptions in run.h); a value-initialised record holds zeros.
struct CaptureOptions {
  std::string sweep;
  std::string recorded;
  std::string output;
  bool mpt{};
  int64_t sampleRate{};
  int64_t bitDepth{};
  double normalize{};
  double lengthMs{};
};

// Checks the outputs against the inputs, reads both inputs, deconvolves, trims, normalises,
// converts rate and length, writes the IR and, with `mpt`, its minimum-phase companion, and
// puts them in place only once both are whole. Logs a line at every stage; returns the first
// error unchanged.
[[nodiscard]] Expected<> Capture(const CaptureOptions& options);

}  // namespace kestrune::main

// The minimum-phase branch of the capture action.
#pragma once

#include <cstdint>
#include <span>

#include "kestrune/convolve.h"
#include "kestrune/signal.h"
#include "pkg/convolve/deconvolution_buffers.h"

namespace kestrune::main {

// Trimming always uses this threshold; the trim-threshold option is accepted but not read.
inline constexpr double trimThreshold = 1e-5;

// The minimum-phase companion of `trimmedIR`, the raw IR `raw` trimmed and not yet normalised,
// with the log lines of the branch: "Generating minimum phase transform...", the three lines a
// second deconvolution of the same inputs would log, the transform's line and "MPT IR: %d samples".
// The deconvolution is not run again: it is the same computation on the same samples, and its
// result the same bits as the one `trimmedIR` was cut from.
Signal minimumPhaseCompanion(const convolve::RawIR& raw, std::span<const double> trimmedIR);

}  // namespace kestrune::main

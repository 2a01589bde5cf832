// Pieces of the capture action shared by the main IR and its minimum-phase companion.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "main/capture.h"
#include "pkg/base/expected.h"
#include "pkg/base/signal.h"
#include "pkg/wav/wav.h"

namespace kestrune::main {

// Trimming always uses this threshold; the trim-threshold option is accepted but not read.
inline constexpr double trimThreshold = 1e-5;

// Converts a normalised working-rate IR to the output rate and length, logging
// "Resampling <label> from 96kHz to %dHz...", "Resampled <label>: %d samples" and
// "Trimming or padding <label> to %d samples (%.2f ms)..." where those steps apply.
// `label` is "IR" or "MPT IR". Fails only for a length no WAV file can hold.
[[nodiscard]] Expected<Signal> fitToOutput(Signal ir, const CaptureOptions& options,
                                           std::string_view label);

// Logs "Writing <label> to: %s (%dHz, %d-bit WAV)" and writes `ir` to `path` at the output
// rate and depth; returns the writer's error unchanged.
[[nodiscard]] Expected<> writeOutput(std::string_view label, const std::string& path,
                                     std::span<const double> ir, const CaptureOptions& options);

// The minimum-phase branch: a second deconvolution of the inputs in memory, the transform,
// the same conditioning as the main IR, and the companion file. Returns the write's error.
[[nodiscard]] Expected<> writeCompanion(const CaptureOptions& options,
                                        const wav::WAVData& sweepData,
                                        const wav::WAVData& recordedData);

}  // namespace kestrune::main

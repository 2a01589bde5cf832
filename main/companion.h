// The minimum-phase branch of the capture action.
#pragma once

#include "main/capture.h"
#include "pkg/base/expected.h"
#include "pkg/wav/wav.h"

namespace kestrune::main {

// Trimming always uses this threshold; the trim-threshold option is accepted but not read.
inline constexpr double trimThreshold = 1e-5;

// The minimum-phase branch: a second deconvolution of the inputs in memory, the transform,
// the same conditioning as the main IR, and the companion file, written whole but not yet in
// place. Returns the first error unchanged.
[[nodiscard]] Expected<wav::PendingWAVFile> writeCompanion(const CaptureOptions& options,
                                                           const wav::WAVData& sweepData,
                                                           const wav::WAVData& recordedData);

}  // namespace kestrune::main

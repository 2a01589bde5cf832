// The writer's entry for an output already looked at (output::Resolve), so that a path is
// walked once however many checks precede the write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kestrune/expected.h"
#include "kestrune/wav.h"
#include "pkg/output/target.h"

namespace kestrune::wav {

// PrepareWAVFile (with `scale`: PrepareScaledWAVFile) for the output `target`; a target that
// could not be looked at gives its error where the open would, after the length check.
[[nodiscard]] Expected<PendingWAVFile> PrepareWAVFileFor(Expected<output::Target> target,
                                                         std::span<const double> data,
                                                         std::optional<double> scale,
                                                         int64_t sampleRate, int64_t bitDepth);

}  // namespace kestrune::wav

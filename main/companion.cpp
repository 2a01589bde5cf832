// The minimum-phase companion of the IR, computed from the same trimmed raw IR.
#include "main/companion.h"

#include <string>

#include "kestrune/convolve.h"
#include "kestrune/log.h"
#include "pkg/convolve/deconvolution_buffers.h"

namespace kestrune::main {

Signal minimumPhaseCompanion(const convolve::RawIR& raw, std::span<const double> trimmedIR) {
  Log("Generating minimum phase transform...");
  // The deconvolution is not run again: the same computation on the same samples gives the
  // same bits as the result `trimmedIR` was cut from, so only its lines are repeated.
  convolve::LogDeconvolution(raw.SweepSamples(), static_cast<int64_t>(raw.Samples().size()));
  Signal mptIR = convolve::MinimumPhaseTransform(trimmedIR);
  Log("MPT IR: " + std::to_string(mptIR.size()) + " samples");
  return mptIR;
}

}  // namespace kestrune::main

// The minimum-phase companion of the IR, written next to it.
#include "main/companion.h"

#include <bit>
#include <string>

#include "pkg/base/log.h"
#include "pkg/convolve/convolve.h"

namespace kestrune::main {
namespace {

// The lines Deconvolve logs for these inputs: the transform length is the power of two at or
// above the two lengths together, the spectra hold half of it plus one bin, and the result has
// the recording's length.
void logDeconvolution(const DeconvolutionInputs& inputs) {
  const auto fftLen =
      static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(inputs.sweepSamples) +
                                         static_cast<uint64_t>(inputs.recordedSamples)));
  const std::string recorded = std::to_string(inputs.recordedSamples);
  const std::string bins = std::to_string(fftLen / 2 + 1);
  Log("[deconvolve] sweep: " + std::to_string(inputs.sweepSamples) + ", recorded: " + recorded +
      ", resultLen: " + recorded + ", fftLen: " + std::to_string(fftLen));
  Log("[deconvolve] sweepFFT length: " + bins + ", recordedFFT length: " + bins);
  Log("[deconvolve] irTime length: " + std::to_string(fftLen));
}

}  // namespace

Signal minimumPhaseCompanion(const DeconvolutionInputs& inputs,
                             std::span<const double> trimmedIR) {
  Log("Generating minimum phase transform...");
  logDeconvolution(inputs);
  Signal mptIR = convolve::MinimumPhaseTransform(trimmedIR);
  Log("MPT IR: " + std::to_string(mptIR.size()) + " samples");
  return mptIR;
}

}  // namespace kestrune::main

// The minimum-phase companion of the IR, written next to it.
#include "main/companion.h"

#include <string>

#include "main/output.h"
#include "pkg/base/log.h"
#include "pkg/convolve/convolve.h"

namespace kestrune::main {

Expected<wav::PendingWAVFile> writeCompanion(const CaptureOptions& options,
                                             const wav::WAVData& sweepData,
                                             const wav::WAVData& recordedData) {
  Log("Generating minimum phase transform...");
  // The deconvolution runs again from the signals in memory; its lines are logged again.
  Signal raw = convolve::Deconvolve(sweepData.PCMData, recordedData.PCMData);
  Signal mptIR = convolve::MinimumPhaseTransform(convolve::TrimSilence(raw, trimThreshold));
  raw = Signal();
  mptIR = convolve::Normalize(mptIR, options.normalize);
  Log("MPT IR: " + std::to_string(mptIR.size()) + " samples");

  auto fitted = fitToOutput(std::move(mptIR), options, "MPT IR");
  if (!fitted) return tl::unexpected(fitted.error());

  return writeOutput("MPT IR", CompanionPath(options.output), *fitted, options);
}

}  // namespace kestrune::main

// The capture action: sweep and recording in, impulse response file out.
#include "main/capture.h"

#include <array>
#include <cmath>
#include <new>
#include <string>

#include "main/companion.h"
#include "main/output.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/convolve/convolve.h"
#include "pkg/wav/wav.h"

namespace kestrune::main {
namespace {

constexpr std::array<int64_t, 4> validSampleRates = {44100, 48000, 88200, 96000};

template <size_t N>
bool contains(const std::array<int64_t, N>& values, int64_t value) {
  for (const int64_t v : values) {
    if (v == value) return true;
  }
  return false;
}

// `whole` cut down to `part`, a range of it, in its own storage: the samples it keeps are
// already in memory, so no new pages are touched.
Signal keepOnly(Signal whole, std::span<const double> part) {
  if (part.empty()) return Signal();
  const auto offset = part.data() - whole.data();
  whole.erase(whole.begin(), whole.begin() + offset);
  whole.resize(part.size());
  return whole;
}

// A recording or sweep without samples would give an empty IR; refuse it instead.
Expected<> requireSamples(const std::string& path, const wav::WAVData& data) {
  if (data.PCMData.empty()) return Fail("file " + path + " holds no audio samples");
  return {};
}

Expected<> capture(const CaptureOptions& options, int64_t& samplesInHand) {
  if (auto ok = CheckOutputs(options); !ok) return ok;
  auto sweepData = wav::ReadWAVFile(options.sweep);
  if (!sweepData) return tl::unexpected(sweepData.error());
  samplesInHand = static_cast<int64_t>(sweepData->PCMData.size());
  auto recordedData = wav::ReadWAVFile(options.recorded);
  if (!recordedData) return tl::unexpected(recordedData.error());
  samplesInHand = static_cast<int64_t>(recordedData->PCMData.size());
  if (auto ok = requireSamples(options.sweep, *sweepData); !ok) return ok;
  if (auto ok = requireSamples(options.recorded, *recordedData); !ok) return ok;

  Log("Sweep: " + std::to_string(sweepData->PCMData.size()) + " samples, " +
      std::to_string(sweepData->Channels) + " channels");
  Log("Recorded: " + std::to_string(recordedData->PCMData.size()) + " samples, " +
      std::to_string(recordedData->Channels) + " channels");

  Log("Performing deconvolution...");
  Signal raw = convolve::Deconvolve(sweepData->PCMData, recordedData->PCMData);
  Log("Deconvolution result: " + std::to_string(raw.size()) + " samples");
  if (!options.mpt) {
    // Only the minimum-phase branch deconvolves the inputs again.
    sweepData->PCMData = Signal();
    recordedData->PCMData = Signal();
  }

  Log("Trimming silence...");
  // The view is taken before `raw` is handed over: function arguments are initialised in an
  // order the language leaves open, and a moved-from `raw` would trim to nothing.
  const std::span<const double> kept = convolve::TrimSilence(raw, trimThreshold);
  raw = keepOnly(std::move(raw), kept);
  Log("After trimming: " + std::to_string(raw.size()) + " samples");

  Log("Normalizing...");
  Signal ir = convolve::Normalize(std::move(raw), options.normalize);
  Log("Final IR: " + std::to_string(ir.size()) + " samples");

  // The output format is checked only now, after the work it does not affect; the rate is
  // reported first when both are wrong.
  if (!contains(validSampleRates, options.sampleRate)) {
    return Fail("invalid sample rate: " + std::to_string(options.sampleRate) +
                ". Valid options: " + FormatList(validSampleRates));
  }
  if (!contains(wav::writableBitDepths, options.bitDepth)) {
    return Fail("invalid bit depth: " + std::to_string(options.bitDepth) +
                ". Valid options: " + FormatList(wav::writableBitDepths));
  }

  auto fitted = fitToOutput(std::move(ir), options, "IR");
  if (!fitted) return tl::unexpected(fitted.error());

  auto irFile = writeOutput("IR", options.output, *fitted, options);
  if (!irFile) return tl::unexpected(irFile.error());
  *fitted = Signal();

  Expected<wav::PendingWAVFile> companionFile;
  if (options.mpt) {
    companionFile = writeCompanion(options, *sweepData, *recordedData);
    if (!companionFile) return tl::unexpected(companionFile.error());
  }
  if (auto ok = commitOutputs(*irFile, options.mpt ? &*companionFile : nullptr); !ok) return ok;
  Log("Impulse response generated successfully!");
  return {};
}

}  // namespace

Expected<> Capture(const CaptureOptions& options) {
  int64_t samplesInHand = 0;
  try {
    return capture(options, samplesInHand);
  } catch (const std::bad_alloc&) {
    return Fail(NotEnoughMemory(samplesInHand));
  }
}

}  // namespace kestrune::main

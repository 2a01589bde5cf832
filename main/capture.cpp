// The capture action: sweep and recording in, impulse response file out.
#include "main/capture.h"

#include <array>
#include <cmath>
#include <new>
#include <span>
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
  const DeconvolutionInputs inputs{static_cast<int64_t>(sweepData->PCMData.size()),
                                   static_cast<int64_t>(recordedData->PCMData.size())};
  Signal rawIR = convolve::Deconvolve(sweepData->PCMData, recordedData->PCMData);
  const std::span<const double> raw = rawIR;
  Log("Deconvolution result: " + std::to_string(raw.size()) + " samples");
  // The companion starts from this same result, so the inputs are not needed again.
  sweepData->PCMData = Signal();
  recordedData->PCMData = Signal();

  Log("Trimming silence...");
  // A view into the raw IR: the IR and its companion both start from these samples.
  const std::span<const double> trimmed = convolve::TrimSilence(raw, trimThreshold);
  Log("After trimming: " + std::to_string(trimmed.size()) + " samples");

  // The IR is normalised as it is written, below; only its length is known now.
  Log("Normalizing...");
  Log("Final IR: " + std::to_string(trimmed.size()) + " samples");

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

  auto irFile = writeNormalised("IR", options.output, trimmed, options);
  if (!irFile) return tl::unexpected(irFile.error());

  Expected<wav::PendingWAVFile> companionFile;
  if (options.mpt) {
    Signal mptIR = minimumPhaseCompanion(inputs, trimmed);
    rawIR = Signal();
    companionFile = writeNormalised("MPT IR", CompanionPath(options.output), mptIR, options);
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

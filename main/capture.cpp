// The capture action: sweep and recording in, impulse response file out.
#include "main/capture.h"

#include <array>
#include <cmath>
#include <new>
#include <optional>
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

// The inputs of the deconvolution: its result, or, where there was no memory for the transform
// buffers before reading, both files read whole, so that the run goes on as it would have
// without this path and fails where it would have, with the same lines.
struct InPlaceResult {
  std::optional<convolve::RawIR> ir;
  DeconvolutionInputs lengths;
  Expected<wav::WAVData> sweep;
  Expected<wav::WAVData> recorded;
};

// A file the reader held as a signal (a pipe, another rate) as it is; one left in the file,
// read again whole.
Expected<wav::WAVData> readWhole(const std::string& path, wav::OpenedWAV& opened) {
  if (opened.InPlace()) return wav::ReadWAVFile(path);
  return opened.TakeData();
}

// Both files decoded straight into the deconvolution's transform buffers, where the reader can
// leave their samples in the file until then (regular files at the working rate); the others
// are read whole first and copied in. Errors come in the order of reading each file whole, the
// sweep before the recording.
Expected<InPlaceResult> deconvolveInPlace(const CaptureOptions& options, int64_t& samplesInHand) {
  auto sweep = wav::OpenWAVFile(options.sweep);
  if (!sweep) return tl::unexpected(sweep.error());
  samplesInHand = sweep->Samples();
  auto recorded = wav::OpenWAVFile(options.recorded);
  if (!recorded) {
    if (sweep->InPlace()) {
      if (auto whole = wav::ReadWAVFile(options.sweep); !whole) {
        return tl::unexpected(whole.error());
      }
    }
    return tl::unexpected(recorded.error());
  }
  samplesInHand = recorded->Samples();
  std::optional<convolve::DeconvolutionInput> input;
  try {
    input.emplace(sweep->Samples(), recorded->Samples());
  } catch (const std::bad_alloc&) {
    InPlaceResult whole;
    whole.sweep = readWhole(options.sweep, *sweep);
    if (!whole.sweep) return tl::unexpected(whole.sweep.error());
    samplesInHand = static_cast<int64_t>(whole.sweep->PCMData.size());
    whole.recorded = readWhole(options.recorded, *recorded);
    if (!whole.recorded) return tl::unexpected(whole.recorded.error());
    samplesInHand = static_cast<int64_t>(whole.recorded->PCMData.size());
    return whole;
  }
  if (auto ok = sweep->DecodeInto(input->Sweep()); !ok) return tl::unexpected(ok.error());
  if (auto ok = recorded->DecodeInto(input->Recorded()); !ok) return tl::unexpected(ok.error());
  if (sweep->Samples() == 0) return Fail("file " + options.sweep + " holds no audio samples");
  if (recorded->Samples() == 0) {
    return Fail("file " + options.recorded + " holds no audio samples");
  }

  Log("Sweep: " + std::to_string(sweep->Samples()) + " samples, " +
      std::to_string(sweep->Data().Channels) + " channels");
  Log("Recorded: " + std::to_string(recorded->Samples()) + " samples, " +
      std::to_string(recorded->Data().Channels) + " channels");

  Log("Performing deconvolution...");
  InPlaceResult result;
  result.lengths = {sweep->Samples(), recorded->Samples()};
  result.ir.emplace(convolve::Deconvolve(std::move(*input)));
  return result;
}

Expected<> capture(const CaptureOptions& options, int64_t& samplesInHand) {
  if (auto ok = CheckOutputs(options); !ok) return ok;
  auto inPlace = deconvolveInPlace(options, samplesInHand);
  if (!inPlace) return tl::unexpected(inPlace.error());

  // Where the transform buffers could not be had before reading, both files were read whole
  // and are deconvolved as signals, failing where memory runs out with the same lines.
  Signal rawSignal;
  if (!inPlace->ir) {
    wav::WAVData& sweepData = *inPlace->sweep;
    wav::WAVData& recordedData = *inPlace->recorded;
    if (auto ok = requireSamples(options.sweep, sweepData); !ok) return ok;
    if (auto ok = requireSamples(options.recorded, recordedData); !ok) return ok;
    Log("Sweep: " + std::to_string(sweepData.PCMData.size()) + " samples, " +
        std::to_string(sweepData.Channels) + " channels");
    Log("Recorded: " + std::to_string(recordedData.PCMData.size()) + " samples, " +
        std::to_string(recordedData.Channels) + " channels");
    Log("Performing deconvolution...");
    inPlace->lengths = {static_cast<int64_t>(sweepData.PCMData.size()),
                        static_cast<int64_t>(recordedData.PCMData.size())};
    rawSignal = convolve::Deconvolve(sweepData.PCMData, recordedData.PCMData);
    // The companion starts from this same result, so the inputs are not needed again.
    sweepData.PCMData = Signal();
    recordedData.PCMData = Signal();
  }
  const std::span<const double> raw =
      inPlace->ir ? inPlace->ir->Samples() : std::span<const double>(rawSignal);
  Log("Deconvolution result: " + std::to_string(raw.size()) + " samples");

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
    Signal mptIR = minimumPhaseCompanion(inPlace->lengths, trimmed);
    inPlace->ir.reset();
    rawSignal = Signal();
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

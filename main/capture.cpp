// The capture action: sweep and recording in, impulse response file out.
#include "main/capture.h"

#include <algorithm>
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

// A recording or sweep without samples would give an empty IR; refuse it instead.
Expected<> requireSamples(const std::string& path, int64_t samples) {
  if (samples == 0) return Fail("file " + path + " holds no audio samples");
  return {};
}

// Refuses an empty input, the sweep first, then logs what each holds and that the
// deconvolution starts.
Expected<> logInputs(const CaptureOptions& options, const DeconvolutionInputs& lengths,
                     int64_t sweepChannels, int64_t recordedChannels) {
  if (auto ok = requireSamples(options.sweep, lengths.sweepSamples); !ok) return ok;
  if (auto ok = requireSamples(options.recorded, lengths.recordedSamples); !ok) return ok;
  Log("Sweep: " + std::to_string(lengths.sweepSamples) + " samples, " +
      std::to_string(sweepChannels) + " channels");
  Log("Recorded: " + std::to_string(lengths.recordedSamples) + " samples, " +
      std::to_string(recordedChannels) + " channels");
  Log("Performing deconvolution...");
  return {};
}

// The raw IR and the lengths of the inputs it came from. The IR is the result of the
// deconvolution in the transform buffers, or, where there was no memory for them before
// reading, of the deconvolution of both files read whole.
struct Deconvolved {
  std::optional<convolve::RawIR> inPlace;
  Signal whole;
  DeconvolutionInputs lengths;

  std::span<const double> Samples() const {
    return inPlace ? inPlace->Samples() : std::span<const double>(whole);
  }
  // Gives back the raw IR once nothing more is cut from it.
  void Release() {
    inPlace.reset();
    whole = Signal();
  }
};

// A file the reader held as a signal (a pipe, another rate) as it is; one left in the file,
// read again whole.
Expected<wav::WAVData> readWhole(const std::string& path, wav::OpenedWAV& opened) {
  if (opened.InPlace()) return wav::ReadWAVFile(path);
  return opened.TakeData();
}

// Both files decoded straight into the deconvolution's transform buffers, where the reader can
// leave their samples in the file until then (regular files at the working rate); the others
// are read whole first and copied in. Where the buffers cannot be had, both files are read
// whole and deconvolved as signals, so that the run goes on as it would have without the
// buffers and fails where memory runs out with the same lines. Errors come in the order of
// reading each file whole, the sweep before the recording.
Expected<Deconvolved> deconvolve(const CaptureOptions& options, int64_t& samplesInHand) {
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
  Expected<wav::WAVData> sweepWhole;
  Expected<wav::WAVData> recordedWhole;
  try {
    input.emplace(sweep->Samples(), recorded->Samples());
  } catch (const std::bad_alloc&) {
    sweepWhole = readWhole(options.sweep, *sweep);
    if (!sweepWhole) return tl::unexpected(sweepWhole.error());
    samplesInHand = static_cast<int64_t>(sweepWhole->PCMData.size());
    recordedWhole = readWhole(options.recorded, *recorded);
    if (!recordedWhole) return tl::unexpected(recordedWhole.error());
    samplesInHand = static_cast<int64_t>(recordedWhole->PCMData.size());
  }

  Deconvolved result;
  if (input) {
    if (auto ok = sweep->DecodeInto(input->Sweep()); !ok) return tl::unexpected(ok.error());
    if (auto ok = recorded->DecodeInto(input->Recorded()); !ok) return tl::unexpected(ok.error());
    result.lengths = {sweep->Samples(), recorded->Samples()};
    if (auto ok = logInputs(options, result.lengths, sweep->Data().Channels,
                            recorded->Data().Channels);
        !ok) {
      return tl::unexpected(ok.error());
    }
    result.inPlace.emplace(convolve::Deconvolve(std::move(*input)));
  } else {
    result.lengths = {static_cast<int64_t>(sweepWhole->PCMData.size()),
                      static_cast<int64_t>(recordedWhole->PCMData.size())};
    if (auto ok = logInputs(options, result.lengths, sweepWhole->Channels,
                            recordedWhole->Channels);
        !ok) {
      return tl::unexpected(ok.error());
    }
    // The inputs are given back on return: the companion starts from this same result.
    result.whole = convolve::Deconvolve(sweepWhole->PCMData, recordedWhole->PCMData);
  }
  return result;
}

Expected<> capture(const CaptureOptions& options, int64_t& samplesInHand) {
  if (auto ok = CheckOutputs(options); !ok) return ok;
  auto deconvolved = deconvolve(options, samplesInHand);
  if (!deconvolved) return tl::unexpected(deconvolved.error());
  const std::span<const double> raw = deconvolved->Samples();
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
  if (std::ranges::find(validSampleRates, options.sampleRate) == validSampleRates.end()) {
    return Fail("invalid sample rate: " + std::to_string(options.sampleRate) +
                ". Valid options: " + FormatList(validSampleRates));
  }
  if (std::ranges::find(wav::writableBitDepths, options.bitDepth) ==
      wav::writableBitDepths.end()) {
    return Fail("invalid bit depth: " + std::to_string(options.bitDepth) +
                ". Valid options: " + FormatList(wav::writableBitDepths));
  }

  auto irFile = writeNormalised("IR", options.output, trimmed, options);
  if (!irFile) return tl::unexpected(irFile.error());

  std::optional<wav::PendingWAVFile> companionFile;
  if (options.mpt) {
    Signal mptIR = minimumPhaseCompanion(deconvolved->lengths, trimmed);
    deconvolved->Release();
    auto written = writeNormalised("MPT IR", CompanionPath(options.output), mptIR, options);
    if (!written) return tl::unexpected(written.error());
    companionFile.emplace(std::move(*written));
  }
  if (auto ok = commitOutputs(*irFile, companionFile ? &*companionFile : nullptr); !ok) return ok;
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

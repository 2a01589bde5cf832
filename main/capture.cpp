// The capture action: sweep and recording in, impulse response file out.
#include "main/capture.h"

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "kestrune/convolve.h"
#include "kestrune/log.h"
#include "kestrune/wav.h"
#include "main/checks.h"
#include "main/output.h"
#include "pkg/base/text.h"
#include "pkg/convolve/deconvolution_buffers.h"
#include "pkg/wav/opened_wav.h"

namespace kestrune::main {
namespace {

// Trimming always uses this threshold; the trim-threshold option is accepted but not read.
constexpr double trimThreshold = 1e-5;

// A recording or sweep without samples would give an empty IR; refuse it instead.
Expected<> requireSamples(const std::string& path, int64_t samples) {
  if (samples == 0) return Fail("file " + path + " holds no audio samples");
  return {};
}

// Refuses an empty input, the sweep first, then logs what each holds and that the
// deconvolution starts.
Expected<> logInputs(const CaptureOptions& options, int64_t sweepSamples, int64_t recordedSamples,
                     int64_t sweepChannels, int64_t recordedChannels) {
  if (auto ok = requireSamples(options.sweep, sweepSamples); !ok) return ok;
  if (auto ok = requireSamples(options.recorded, recordedSamples); !ok) return ok;
  Log("Sweep: " + std::to_string(sweepSamples) + " samples, " + std::to_string(sweepChannels) +
      " channels");
  Log("Recorded: " + std::to_string(recordedSamples) + " samples, " +
      std::to_string(recordedChannels) + " channels");
  Log("Performing deconvolution...");
  return {};
}

// The two files' lengths and channels, once both are decoded.
Expected<> logInputs(const CaptureOptions& options, const wav::OpenedWAV& sweep,
                     const wav::OpenedWAV& recorded) {
  return logInputs(options, sweep.Samples(), recorded.Samples(), sweep.Channels(),
                   recorded.Channels());
}

// The format both outputs are written in.
OutputFormat outputFormat(const CaptureOptions& options) {
  return OutputFormat{.sampleRate = options.sampleRate,
                      .bitDepth = options.bitDepth,
                      .lengthMs = options.lengthMs,
                      .peak = options.normalize};
}

// The minimum-phase companion of `trimmedIR`, the raw IR `raw` trimmed and not yet normalised,
// with the lines of its branch: "Generating minimum phase transform...", the three lines a
// second deconvolution of the same inputs would log, the transform's line and "MPT IR: %d
// samples". The deconvolution is not run again: the same computation on the same samples gives
// the same bits as the result `trimmedIR` was cut from, so only its lines are repeated.
Signal minimumPhaseCompanion(const convolve::RawIR& raw, std::span<const double> trimmedIR) {
  Log("Generating minimum phase transform...");
  convolve::LogDeconvolution(raw.SweepSamples(), static_cast<int64_t>(raw.Samples().size()));
  Signal mptIR = convolve::MinimumPhaseTransform(trimmedIR);
  Log("MPT IR: " + std::to_string(mptIR.size()) + " samples");
  return mptIR;
}

// The deconvolution's transform buffers, or none where there is no memory for them.
std::optional<convolve::DeconvolutionBuffers> transformBuffers(int64_t sweepSamples,
                                                               int64_t recordedSamples) {
  try {
    return std::optional<convolve::DeconvolutionBuffers>(std::in_place, sweepSamples,
                                                         recordedSamples);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// `step`, a shortage of memory in it reported as one of `samples` samples.
template <class Step>
auto withShortageOf(int64_t samples, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Fail(NotEnoughMemory(samples));
  }
}

// Where the files are not read whole, a run that cannot go on (the recording cannot be opened,
// or there is no memory for the transform buffers) still ends as reading both whole would: the
// sweep's errors first; then, when the recording opened, its errors, the lines up to the
// deconvolution's first; and only then `failure`.
Error failAsWholeReadsWould(const CaptureOptions& options, wav::OpenedWAV&& sweep,
                            wav::OpenedWAV* recorded, Error failure) {
  const auto sweepWhole = std::move(sweep).ReadWhole();
  if (!sweepWhole) return sweepWhole.error();
  if (recorded == nullptr) return failure;
  const auto recordedWhole = std::move(*recorded).ReadWhole();
  if (!recordedWhole) return recordedWhole.error();
  const auto sweepSamples = static_cast<int64_t>(sweepWhole->PCMData.size());
  const auto recordedSamples = static_cast<int64_t>(recordedWhole->PCMData.size());
  if (auto ok = logInputs(options, sweepSamples, recordedSamples, sweepWhole->Channels,
                          recordedWhole->Channels);
      !ok) {
    return ok.error();
  }
  convolve::LogDeconvolutionStart(sweepSamples, recordedSamples);
  return failure;
}

// The raw IR with what the measurement checks read of the inputs.
struct Deconvolved {
  convolve::RawIR raw;
  int64_t sweepSamples = 0;  // up to the sweep's last sounding sample
  int64_t clippedSamples = 0;
};

// Both files decoded straight into the deconvolution's transform buffers and deconvolved
// there.
Expected<Deconvolved> deconvolveInPlace(const CaptureOptions& options, wav::OpenedWAV& sweep,
                                        wav::OpenedWAV& recorded) {
  auto buffers = transformBuffers(sweep.Samples(), recorded.Samples());
  if (!buffers) {
    return tl::unexpected(failAsWholeReadsWould(options, std::move(sweep), &recorded,
                                                Error{NotEnoughMemory(recorded.Samples())}));
  }
  if (auto ok = sweep.DecodeInto(buffers->Sweep()); !ok) return tl::unexpected(ok.error());
  if (auto ok = recorded.DecodeInto(buffers->Recorded()); !ok) return tl::unexpected(ok.error());
  if (auto ok = logInputs(options, sweep, recorded); !ok) return tl::unexpected(ok.error());
  const int64_t sounding = SoundingLength(buffers->Sweep());
  return Deconvolved{convolve::Deconvolve(std::move(*buffers)), sounding,
                     recorded.SamplesAtLimit()};
}

// The output format is checked only after the work it does not affect; the rate is reported
// first when both are wrong.
Expected<> checkOutputFormat(const CaptureOptions& options) {
  if (std::ranges::find(validSampleRates, options.sampleRate) == validSampleRates.end()) {
    return Fail("invalid sample rate: " + std::to_string(options.sampleRate) +
                ". Valid options: " + FormatList(validSampleRates));
  }
  if (wav::FindOutputDepth(options.bitDepth) == nullptr) {
    return Fail("invalid bit depth: " + std::to_string(options.bitDepth) +
                ". Valid options: " + FormatList(wav::writableBitDepths));
  }
  return {};
}

// The measurement's warnings, for a sine sweep only: noise, an MLS or an impulse are not
// judged. Returns the raw IR's peak magnitude where the checks took it: the trimmed IR's too,
// which holds every sample over the threshold.
std::optional<double> logWarnings(const CaptureOptions& options, const convolve::RawIR& raw,
                                  const Deconvolved& deconvolved, std::span<const double> trimmed) {
  if (!raw.FromSineSweep()) return std::nullopt;
  const Measurement measurement{
      .ir = raw.Samples(),
      .beforeTimeZero = raw.BeforeTimeZero(),
      .sweepSamples = deconvolved.sweepSamples,
      .clippedSamples = deconvolved.clippedSamples,
      .trimmedStart = trimmed.empty() ? 0 : trimmed.data() - raw.Samples().data(),
      .lengthMs = options.lengthMs};
  const SignalPeak peak = PeakOf(measurement.ir);
  for (const std::string& warning : MeasurementWarnings(measurement, peak)) Log(warning);
  return peak.magnitude;
}

// From the raw IR on: trimmed, checked, written to `outputs`; with `mpt` its companion too;
// both put in place.
Expected<> fromRawIR(const CaptureOptions& options, Outputs&& outputs, Deconvolved&& deconvolved) {
  std::optional<convolve::RawIR> raw(std::move(deconvolved.raw));
  Log("Deconvolution result: " + std::to_string(raw->Samples().size()) + " samples");
  // A view into the raw IR: the IR and its companion both start from these samples.
  const std::span<const double> trimmed = convolve::TrimSilence(raw->Samples(), trimThreshold);
  const std::optional<double> peak = logWarnings(options, *raw, deconvolved, trimmed);

  Log("Trimming silence...");
  Log("After trimming: " + std::to_string(trimmed.size()) + " samples");
  // As an input without samples is refused, so is an IR that trimming left empty (a recording
  // of one sample): no file of silence is written for it.
  if (trimmed.empty()) return Fail("the IR holds no audio samples after trimming silence");

  // The IR is normalised as it is written, below; only its length is known now.
  Log("Normalizing...");
  Log("Final IR: " + std::to_string(trimmed.size()) + " samples");
  if (auto ok = checkOutputFormat(options); !ok) return ok;

  auto irFile = writeNormalized("IR", std::move(outputs.ir), trimmed, outputFormat(options), peak);
  if (!irFile) return tl::unexpected(irFile.error());

  std::optional<wav::PendingWAVFile> companionFile;
  if (options.mpt) {
    Signal mptIR = minimumPhaseCompanion(*raw, trimmed);
    // The raw IR's buffer is given back before the companion is written.
    raw.reset();
    auto written =
        writeNormalized("MPT IR", std::move(*outputs.companion), mptIR, outputFormat(options));
    if (!written) return tl::unexpected(written.error());
    companionFile.emplace(std::move(*written));
  }
  if (auto ok = commitOutputs(*irFile, companionFile ? &*companionFile : nullptr); !ok) return ok;
  Log("Impulse response generated successfully!");
  return {};
}

// A shortage of memory is reported with the samples of the last file opened: none before the
// sweep, the sweep's until the recording is open, the recording's from then on.
Expected<> capture(const CaptureOptions& options) {
  auto outputs = CheckOutputs(options.output, options.mpt, options.sweep, options.recorded);
  if (!outputs) return tl::unexpected(outputs.error());
  auto sweep = wav::OpenWAVFile(options.sweep);
  if (!sweep) return tl::unexpected(sweep.error());
  return withShortageOf(sweep->Samples(), [&]() -> Expected<> {
    auto recorded = wav::OpenWAVFile(options.recorded);
    if (!recorded) {
      return tl::unexpected(
          failAsWholeReadsWould(options, std::move(*sweep), nullptr, recorded.error()));
    }
    return withShortageOf(recorded->Samples(), [&]() -> Expected<> {
      auto deconvolved = deconvolveInPlace(options, *sweep, *recorded);
      if (!deconvolved) return tl::unexpected(deconvolved.error());
      return fromRawIR(options, std::move(*outputs), std::move(*deconvolved));
    });
  });
}

}  // namespace

Expected<> Capture(const CaptureOptions& options) {
  return withShortageOf(0, [&] { return capture(options); });
}

}  // namespace kestrune::main

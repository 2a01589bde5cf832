// The capture action: sweep and recording in, impulse response file out.
#include "main/capture.h"

#include <array>
#include <cmath>
#include <new>
#include <string>

#include "main/companion.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/convolve/convolve.h"
#include "pkg/wav/wav.h"

namespace kestrune::main {
namespace {

constexpr std::array<int64_t, 4> validSampleRates = {44100, 48000, 88200, 96000};
constexpr std::array<int64_t, 3> validBitDepths = {16, 24, 32};

constexpr double millisecondsPerSecond = 1000.0;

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
  if (!contains(validBitDepths, options.bitDepth)) {
    return Fail("invalid bit depth: " + std::to_string(options.bitDepth) +
                ". Valid options: " + FormatList(validBitDepths));
  }

  auto fitted = fitToOutput(std::move(ir), options, "IR");
  if (!fitted) return tl::unexpected(fitted.error());

  if (auto written = writeOutput("IR", options.output, *fitted, options); !written) return written;
  *fitted = Signal();

  if (options.mpt) {
    if (auto companion = writeCompanion(options, *sweepData, *recordedData); !companion) {
      return companion;
    }
  }
  Log("Impulse response generated successfully!");
  return {};
}

}  // namespace

Expected<Signal> fitToOutput(Signal ir, const CaptureOptions& options, std::string_view label) {
  const std::string name(label);
  if (options.sampleRate != workingRate) {
    Log("Resampling " + name + " from 96kHz to " + std::to_string(options.sampleRate) + "Hz...");
    ir = convolve::Resample(ir, workingRate, options.sampleRate);
    Log("Resampled " + name + ": " + std::to_string(ir.size()) + " samples");
  }
  // NaN, zero and negative lengths keep the IR as it is.
  if (options.lengthMs > 0) {
    const double samples =
        options.lengthMs * static_cast<double>(options.sampleRate) / millisecondsPerSecond;
    // Compared as doubles, so that +Inf and huge values are refused before any conversion.
    if (!(samples < static_cast<double>(wav::MaxSamples(options.bitDepth)) + 1.0)) {
      return Fail("invalid length-ms: " + FormatG(options.lengthMs) + ": too long for a WAV file");
    }
    const auto targetSamples = static_cast<int64_t>(samples);
    Log("Trimming or padding " + name + " to " + std::to_string(targetSamples) + " samples (" +
        FormatFixed2(options.lengthMs) + " ms)...");
    ir = convolve::TrimOrPad(std::move(ir), targetSamples);
  }
  return ir;
}

Expected<> writeOutput(std::string_view label, const std::string& path,
                       std::span<const double> ir, const CaptureOptions& options) {
  Log("Writing " + std::string(label) + " to: " + path + " (" +
      std::to_string(options.sampleRate) + "Hz, " + std::to_string(options.bitDepth) +
      "-bit WAV)");
  return wav::WriteWAVFileWithOptions(path, ir, options.sampleRate, options.bitDepth);
}

std::string CompanionPath(std::string_view output) {
  constexpr std::string_view extension = ".wav";
  if (output.size() > extension.size() && output.ends_with(extension)) {
    output.remove_suffix(extension.size());
  }
  std::string path(output);
  path += "_mpt.wav";
  return path;
}

Expected<> Capture(const CaptureOptions& options) {
  int64_t samplesInHand = 0;
  try {
    return capture(options, samplesInHand);
  } catch (const std::bad_alloc&) {
    return Fail("not enough memory to process " + std::to_string(samplesInHand) + " samples");
  }
}

}  // namespace kestrune::main

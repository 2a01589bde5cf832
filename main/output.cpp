// The path both outputs take from a finished IR to a file on disk.
#include "main/output.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "kestrune/log.h"
#include "pkg/base/text.h"

namespace kestrune::main {
namespace {

constexpr double millisecondsPerSecond = 1000.0;

// The regular file at `path`, links followed, or nothing.
std::optional<struct stat> regularFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status;
}

void logWriting(std::string_view label, const std::string& path, const CaptureOptions& options) {
  Log("Writing " + std::string(label) + " to: " + path + " (" + std::to_string(options.sampleRate) +
      "Hz, " + std::to_string(options.bitDepth) + "-bit WAV)");
}

}  // namespace

std::string CompanionPath(std::string_view output) {
  constexpr std::string_view extension = ".wav";
  if (output.size() > extension.size() && output.ends_with(extension)) {
    output.remove_suffix(extension.size());
  }
  std::string path(output);
  path += "_mpt.wav";
  return path;
}

Expected<> CheckOutputs(const CaptureOptions& options) {
  if (options.mpt && !wav::IsReplacedWhole(options.output)) {
    return Fail("cannot write a companion next to " + options.output + ": not a regular file");
  }
  // Only a regular input can be overwritten and lost; a terminal or a pipe named as both an
  // input and the output is left to the system.
  std::vector<std::string> outputs = {options.output};
  if (options.mpt) outputs.push_back(CompanionPath(options.output));
  for (const std::string* input : {&options.sweep, &options.recorded}) {
    const auto in = regularFile(*input);
    if (!in) continue;
    for (const std::string& output : outputs) {
      const auto out = regularFile(output);
      if (out && out->st_dev == in->st_dev && out->st_ino == in->st_ino) {
        return Fail("output file " + output + " is the input file " + *input);
      }
    }
  }
  return {};
}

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

Expected<wav::PendingWAVFile> writeOutput(std::string_view label, const std::string& path,
                                          std::span<const double> ir,
                                          const CaptureOptions& options) {
  logWriting(label, path, options);
  return wav::PrepareWAVFile(path, ir, options.sampleRate, options.bitDepth);
}

Expected<wav::PendingWAVFile> writeNormalized(std::string_view label, const std::string& path,
                                              std::span<const double> ir,
                                              const CaptureOptions& options) {
  if (options.sampleRate == workingRate && !(options.lengthMs > 0)) {
    // Normalize's factor, applied sample by sample as it would be; a silent IR is written as
    // it is.
    const std::optional<double> factor = convolve::NormalizeFactor(ir, options.normalize);
    logWriting(label, path, options);
    if (!factor) return wav::PrepareWAVFile(path, ir, options.sampleRate, options.bitDepth);
    return wav::PrepareScaledWAVFile(path, ir, *factor, options.sampleRate, options.bitDepth);
  }
  auto fitted = fitToOutput(convolve::Normalize(ir, options.normalize), options, label);
  if (!fitted) return tl::unexpected(fitted.error());
  return writeOutput(label, path, *fitted, options);
}

Expected<> commitOutputs(wav::PendingWAVFile& ir, wav::PendingWAVFile* companion) {
  // Both files in place in one step before either is reported: a log line that blocks (a full
  // pipe on standard error) never holds the pair half replaced.
  if (auto committed = wav::CommitWAVFiles(ir, companion); !committed) return committed;
  if (companion != nullptr) Log("Minimum phase transform IR generated successfully!");
  return {};
}

}  // namespace kestrune::main

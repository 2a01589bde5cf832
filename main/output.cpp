// The path both outputs take from a finished IR to a file on disk.
#include "main/output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "kestrune/log.h"
#include "pkg/base/fd.h"
#include "pkg/base/text.h"
#include "pkg/wav/writer.h"

namespace kestrune::main {
namespace {

constexpr double millisecondsPerSecond = 1000.0;

// The regular input file at `path`, links followed by the kernel, or nothing.
std::optional<output::FileId> regularInput(const std::string& path) {
  auto opened = OpenFile(path.c_str(), O_PATH | O_CLOEXEC);
  struct stat status {};
  if (!opened || ::fstat(opened->Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return output::FileId{status.st_dev, status.st_ino};
}

// The regular file an output would replace, or nothing.
std::optional<output::FileId> replacedFile(const OutputFile& file) {
  if (!file.target || file.target->kind != output::Kind::file) return std::nullopt;
  return file.target->id();
}

void logWriting(std::string_view label, const std::string& path, const OutputFormat& format) {
  Log("Writing " + std::string(label) + " to: " + path + " (" + std::to_string(format.sampleRate) +
      "Hz, " + std::to_string(format.bitDepth) + "-bit WAV)");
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

OutputFile LookAt(std::string path) {
  auto target = output::Resolve(path);
  return OutputFile{std::move(path), std::move(target)};
}

Expected<Outputs> CheckOutputs(const std::string& output, bool mpt, const std::string& sweep,
                               const std::string& recorded) {
  Outputs outputs{LookAt(output), std::nullopt};
  const OutputFile& ir = outputs.ir;
  // An output that cannot be reached is reported by the write, as it would be without `mpt`.
  if (mpt && ir.target && ir.target->kind != output::Kind::file) {
    return Fail("cannot write a companion next to " + output + ": not a regular file");
  }
  if (mpt) {
    outputs.companion = LookAt(CompanionPath(output));
    // Two names of one file (a link to the other, both links to one file): one output would
    // be lost under the other.
    const auto irFile = replacedFile(ir);
    if (irFile && replacedFile(*outputs.companion) == irFile) {
      return Fail("output file " + outputs.companion->path + " is the output file " + ir.path);
    }
  }
  // Only a regular input can be overwritten and lost; a terminal or a pipe named as both an
  // input and the output is left to the system.
  for (const std::string* input : {&sweep, &recorded}) {
    const auto in = regularInput(*input);
    if (!in) continue;
    const OutputFile* companion = outputs.companion ? &*outputs.companion : nullptr;
    for (const OutputFile* file : {&ir, companion}) {
      if (file != nullptr && replacedFile(*file) == in) {
        return Fail("output file " + file->path + " is the input file " + *input);
      }
    }
  }
  return outputs;
}

Expected<Signal> fitToOutput(Signal ir, const OutputFormat& format, std::string_view label) {
  const std::string name(label);
  if (format.sampleRate != workingRate) {
    Log("Resampling " + name + " from 96kHz to " + std::to_string(format.sampleRate) + "Hz...");
    ir = convolve::Resample(ir, workingRate, format.sampleRate);
    Log("Resampled " + name + ": " + std::to_string(ir.size()) + " samples");
  }
  // NaN, zero and negative lengths keep the IR as it is.
  if (format.lengthMs > 0) {
    const double samples =
        format.lengthMs * static_cast<double>(format.sampleRate) / millisecondsPerSecond;
    // Compared as doubles, so that +Inf and huge values are refused before any conversion.
    if (!(samples < static_cast<double>(wav::MaxSamples(format.bitDepth)) + 1.0)) {
      return Fail("invalid length-ms: " + FormatG(format.lengthMs) + ": too long for a WAV file");
    }
    const auto targetSamples = static_cast<int64_t>(samples);
    Log("Trimming or padding " + name + " to " + std::to_string(targetSamples) + " samples (" +
        FormatFixed2(format.lengthMs) + " ms)...");
    ir = convolve::TrimOrPad(std::move(ir), targetSamples);
  }
  return ir;
}

Expected<wav::PendingWAVFile> writeOutput(std::string_view label, OutputFile file,
                                          std::span<const double> ir, const OutputFormat& format) {
  logWriting(label, file.path, format);
  return wav::PrepareWAVFileFor(std::move(file.target), ir, std::nullopt, format.sampleRate,
                                format.bitDepth);
}

Expected<wav::PendingWAVFile> writeNormalized(std::string_view label, OutputFile file,
                                              std::span<const double> ir,
                                              const OutputFormat& format,
                                              std::optional<double> peak) {
  // Normalize's factor, applied sample by sample as it would be; a silent IR is written as it
  // is.
  const std::optional<double> factor = peak ? convolve::NormalizeFactorOfPeak(*peak, format.peak)
                                            : convolve::NormalizeFactor(ir, format.peak);
  if (format.sampleRate == workingRate && !(format.lengthMs > 0)) {
    logWriting(label, file.path, format);
    return wav::PrepareWAVFileFor(std::move(file.target), ir, factor, format.sampleRate,
                                  format.bitDepth);
  }
  Signal normalized(ir.begin(), ir.end());
  if (factor) {
    for (double& x : normalized) x = *factor * x;
  }
  auto fitted = fitToOutput(std::move(normalized), format, label);
  if (!fitted) return tl::unexpected(fitted.error());
  return writeOutput(label, std::move(file), *fitted, format);
}

Expected<> commitOutputs(wav::PendingWAVFile& ir, wav::PendingWAVFile* companion) {
  // Both files in place in one step before either is reported: a log line that blocks (a full
  // pipe on standard error) never holds the pair half replaced.
  if (auto committed = wav::CommitWAVFiles(ir, companion); !committed) return committed;
  if (companion != nullptr) Log("Minimum phase transform IR generated successfully!");
  return {};
}

}  // namespace kestrune::main

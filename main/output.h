// What the IR and its minimum-phase companion share on their way to disk: the checks made
// before any input is read, the fitting to the output rate and length, the writing with its log
// line, the companion's path, and the commit that puts both files in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrune/expected.h"
#include "kestrune/signal.h"
#include "kestrune/wav.h"
#include "pkg/output/target.h"

namespace kestrune::main {

// What both outputs are written as: the rate and depth of the file, the length it is trimmed
// or padded to (NaN, zero and negative keep the IR's own), and the peak it is normalised to.
struct OutputFormat {
  int64_t sampleRate{};
  int64_t bitDepth{};
  double lengthMs{};
  double peak{};
};

// The companion file's path: `output` less a final ".wav" (when it is longer than four bytes),
// followed by "_mpt.wav".
std::string CompanionPath(std::string_view output);

// An output path and where it leads, looked at once (an output that cannot be looked at keeps
// its error for the write to report, as the write would find it).
struct OutputFile {
  std::string path;
  Expected<output::Target> target;
};
OutputFile LookAt(std::string path);

// The run's outputs: the IR and, with `mpt`, the companion.
struct Outputs {
  OutputFile ir;
  std::optional<OutputFile> companion;
};

// Looks at `output` and, with `mpt`, its companion, and refuses, before any input is read, those
// that would lose data: with `mpt`, an output that is not a regular file ("cannot write a
// companion next to %s: not a regular file"); a companion that is the same file as the output,
// links followed ("output file %s is the output file %s", the companion first); an output or
// companion that is the same file as the sweep or the recording ("output file %s is the input
// file %s", the sweep looked at first).
[[nodiscard]] Expected<Outputs> CheckOutputs(const std::string& output, bool mpt,
                                             const std::string& sweep, const std::string& recorded);

// Converts a normalised working-rate IR to the output rate and length, logging
// "Resampling <label> from 96kHz to %dHz...", "Resampled <label>: %d samples" and
// "Trimming or padding <label> to %d samples (%.2f ms)..." where those steps apply.
// `label` is "IR" or "MPT IR". Fails only for a length no WAV file can hold.
[[nodiscard]] Expected<Signal> fitToOutput(Signal ir, const OutputFormat& format,
                                           std::string_view label);

// The trimmed IR `ir`, normalised to the format's peak, converted to the output rate and length
// and written for `file` whole but not yet in place, with the log lines of fitToOutput and
// writeOutput. At the working rate with no length to fit, the samples are scaled while they
// are quantised, straight from `ir` into the file's buffer; otherwise a normalised copy is
// converted and fitted first. The bytes are the same either way as those of Normalize, then
// fitToOutput, then the writer. `peak`, where the caller has it, is PeakMagnitude(ir), which is
// then not taken again. Returns the first error unchanged.
[[nodiscard]] Expected<wav::PendingWAVFile> writeNormalized(std::string_view label, OutputFile file,
                                                            std::span<const double> ir,
                                                            const OutputFormat& format,
                                                            std::optional<double> peak = {});

// Logs "Writing <label> to: %s (%dHz, %d-bit WAV)" and writes `ir` for `file` at the output
// rate and depth, whole but not yet in place; returns the writer's error unchanged.
[[nodiscard]] Expected<wav::PendingWAVFile> writeOutput(std::string_view label, OutputFile file,
                                                        std::span<const double> ir,
                                                        const OutputFormat& format);

// Puts the finished files in place as one step (wav::CommitWAVFiles: the companion first, the
// IR last, the earlier pair back should the IR fail), then logs "Minimum phase transform IR
// generated successfully!" when there is a companion. Returns the commit's error unchanged.
[[nodiscard]] Expected<> commitOutputs(wav::PendingWAVFile& ir, wav::PendingWAVFile* companion);

}  // namespace kestrune::main

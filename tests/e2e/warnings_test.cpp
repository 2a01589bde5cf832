// The measurement checks through the real binary, on simulated captures of a guitar cabinet and
// a room: a sound capture logs no warning; each way a capture goes wrong logs its line right
// after "Deconvolution result: %d samples", and the run still ends with status 0 and writes the
// bytes that the library's own steps, which check nothing, write from the same files.
//
// KESTRUNE_BASELINE_BINARY names a build without the checks: each run is then compared with
// it too, the files byte for byte and the log line for line with the warnings left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune/convolve.h"
#include "kestrune/wav.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/measurement.h"
#include "tests/support/row_name.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/written_wav.h"

namespace kestrune::test {
namespace {

// The starts of the warnings, one per check.
constexpr const char* lateStart = "Warning: the recording seems to start about ";
constexpr const char* clipped = " samples of the recording are at full scale";
constexpr const char* stoppedEarly = "Warning: the recording seems to stop before the response";
constexpr const char* wrongSweep = "Warning: the IR has no dominant arrival";
constexpr const char* lengthKeepsNone = "Warning: the response starts about ";

// How the capture was made, and what went wrong with it.
struct Row {
  const char* name;
  SweepParams sweep;
  System system;
  RecordingParams recording;
  double latencySeconds = 0;    // of the system: the recording started this much early
  double lateSeconds = 0;       // the recording started this much after the sweep
  double gainDb = 0;            // the recording this much too hot, clipped at full scale
  const SweepParams* played{};  // another sweep played than the one given
  bool swapped = false;         // the two files given the other way round
  double lengthMs = 0;          // --length-ms
  bool mpt = false;
  std::vector<const char*> expected{};  // a piece of each warning line, in order
};

// sox -r 96000 -n sweep.wav synth 3 sine 20/20000 gain -3 [fade h 0.1 3 0.1]
constexpr SweepParams abrupt3s{measurementRate, 3.0, 20, 20000, 0, 0, 0.708};
constexpr SweepParams faded3s{measurementRate, 3.0, 20, 20000, 0.1, 0.1, 0.708};
constexpr SweepParams abrupt10s{measurementRate, 10.0, 20, 20000, 0, 0, 0.708};
constexpr SweepParams faded10s{measurementRate, 10.0, 20, 20000, 0.1, 0.1, 0.708};
constexpr SweepParams other5s{measurementRate, 5.0, 50, 10000, 0, 0, 0.708};

constexpr RecordingParams cabTake{.tailSeconds = 0.2, .noiseDbfs = -70};
constexpr RecordingParams roomTake{.tailSeconds = 1.2, .noiseDbfs = -70};

const Row rows[] = {
    // Sound captures.
    {.name = "cabinet, abrupt 3 s sweep, -90 dBFS noise",
     .sweep = abrupt3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -90}},
    {.name = "cabinet, faded 3 s sweep, -50 dBFS noise",
     .sweep = faded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -50}},
    {.name = "cabinet, faded 10 s sweep, 5 % THD",
     .sweep = faded10s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .thd = 0.05}},
    {.name = "cabinet, abrupt 3 s sweep, 5 % THD, latency 37 samples",
     .sweep = abrupt3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -80, .thd = 0.05},
     .latencySeconds = 37.0 / measurementRate},
    {.name = "bright cabinet, abrupt 3 s sweep, latency 0",
     .sweep = abrupt3s,
     .system = System::brightCabinet,
     .recording = cabTake},
    {.name = "bright cabinet, faded 3 s sweep, 5 % THD, -50 dBFS noise, latency 0",
     .sweep = faded3s,
     .system = System::brightCabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -50, .thd = 0.05}},
    {.name = "cabinet, faded 3 s sweep, recording started half a second early",
     .sweep = faded3s,
     .system = System::cabinet,
     .recording = cabTake,
     .latencySeconds = 0.5},
    {.name = "cabinet, faded 3 s sweep, with the companion",
     .sweep = faded3s,
     .system = System::cabinet,
     .recording = cabTake,
     .mpt = true},
    {.name = "cabinet, faded 3 s sweep, the pre-delay kept by the length",
     .sweep = faded3s,
     .system = System::cabinet,
     .recording = cabTake,
     .lengthMs = 20},
    {.name = "room, faded 3 s sweep, -50 dBFS noise",
     .sweep = faded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.2, .noiseDbfs = -50}},
    {.name = "room, abrupt 10 s sweep, 5 % THD, -90 dBFS noise",
     .sweep = abrupt10s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.2, .noiseDbfs = -90, .thd = 0.05}},
    {.name = "room, abrupt 3 s sweep, recording started half a second early",
     .sweep = abrupt3s,
     .system = System::largeRoom,
     .recording = roomTake,
     .latencySeconds = 0.5},
    {.name = "ringing room, faded 3 s sweep, recorded 2 s after it",
     .sweep = faded3s,
     .system = System::ringingRoom,
     .recording = {.tailSeconds = 2.0, .noiseDbfs = -70}},
    // Faults.
    // Late by the time named after the system's own start: the cabinet and the room lose that
    // much of their response after their 2 ms of pre-delay.
    {.name = "bright cabinet, recording started 2 ms late",
     .sweep = faded3s,
     .system = System::brightCabinet,
     .recording = cabTake,
     .lateSeconds = 0.002,
     .expected = {lateStart}},
    {.name = "cabinet, recording started 5 ms late",
     .sweep = abrupt3s,
     .system = System::cabinet,
     .recording = cabTake,
     .lateSeconds = 0.002 + 0.005,
     .expected = {lateStart}},
    {.name = "room, recording started 30 ms late",
     .sweep = faded3s,
     .system = System::largeRoom,
     .recording = roomTake,
     .lateSeconds = 0.002 + 0.030,
     .expected = {lateStart}},
    {.name = "cabinet, recording 12 dB too hot",
     .sweep = faded3s,
     .system = System::cabinet,
     .recording = cabTake,
     .gainDb = 12,
     .expected = {clipped}},
    {.name = "cabinet, recording 12 dB too hot, with the companion",
     .sweep = faded3s,
     .system = System::cabinet,
     .recording = cabTake,
     .gainDb = 12,
     .mpt = true,
     .expected = {clipped}},
    {.name = "ringing room, recording stopped 0.1 s after the sweep",
     .sweep = faded3s,
     .system = System::ringingRoom,
     .recording = {.tailSeconds = 0.1, .noiseDbfs = -70},
     .expected = {stoppedEarly}},
    {.name = "cabinet, a 50 Hz - 10 kHz 5 s sweep played",
     .sweep = abrupt3s,
     .system = System::cabinet,
     .recording = cabTake,
     .played = &other5s,
     .expected = {wrongSweep}},
    {.name = "cabinet, the two files given the other way round",
     .sweep = faded3s,
     .system = System::cabinet,
     .recording = cabTake,
     .swapped = true,
     .expected = {lateStart}},
    {.name = "cabinet, recording started half a second early, cut to 200 ms",
     .sweep = faded3s,
     .system = System::cabinet,
     .recording = cabTake,
     .latencySeconds = 0.5,
     .lengthMs = 200,
     .expected = {lengthKeepsNone}},
};

void write24(const std::string& path, const Samples& x) {
  auto written = wav::WriteWAVFileWithOptions(path, x, measurementRate, 24);
  if (!written) throw std::runtime_error(written.error().message);
}

// The recording the row describes.
Samples recordingOf(const Row& row, const Samples& sweep) {
  Samples ir = systemIR(row.system);
  ir.insert(ir.begin(), static_cast<size_t>(std::lround(row.latencySeconds * measurementRate)),
            0.0);
  const SweepParams& played = row.played != nullptr ? *row.played : row.sweep;
  Samples recorded =
      record(row.played != nullptr ? makeSweep(played) : sweep, played, ir, row.recording);
  recorded.erase(recorded.begin(),
                 recorded.begin() + std::lround(row.lateSeconds * measurementRate));
  const double gain = std::pow(10.0, row.gainDb / 20);
  for (double& v : recorded) v = std::clamp(v * gain, -1.0, 1.0);
  return recorded;
}

// What the library's steps write from the two files, with nothing checked: read, deconvolved,
// trimmed, normalised to 0.95, cut or padded to the length, written at 24 bits.
std::vector<unsigned char> uncheckedIR(const std::string& sweepPath,
                                       const std::string& recordedPath, double lengthMs,
                                       const std::string& out) {
  const ScopedLogCapture quiet;
  const auto sweep = wav::ReadWAVFile(sweepPath);
  const auto recorded = wav::ReadWAVFile(recordedPath);
  if (!sweep || !recorded) throw std::runtime_error("the inputs cannot be read back");
  const Signal raw = convolve::Deconvolve(sweep->PCMData, recorded->PCMData);
  Signal ir = convolve::Normalize(convolve::TrimSilence(raw, 1e-5), 0.95);
  if (lengthMs > 0) {
    ir =
        convolve::TrimOrPad(std::move(ir), static_cast<int64_t>(lengthMs * measurementRate / 1000));
  }
  write24(out, ir);
  return ReadFileBytes(out);
}

std::vector<std::string> withoutWarnings(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
               [](const std::string& line) { return !line.starts_with("Warning: "); });
  return kept;
}

class WarningsTest : public ::testing::TestWithParam<Row> {};

TEST_P(WarningsTest, EachFaultGivesItsLineAndNothingElseChanges) {
  const Row& row = GetParam();
  const Samples sweep = makeSweep(row.sweep);
  const Samples recorded = recordingOf(row, sweep);

  const TempDir dir;
  const std::string sweepPath = dir.file("sweep.wav"), recordedPath = dir.file("recorded.wav");
  write24(row.swapped ? recordedPath : sweepPath, sweep);
  write24(row.swapped ? sweepPath : recordedPath, recorded);
  const auto runOn = [&](const std::string& binary) {
    std::vector<std::string> args = {binary,       "--sweep",  sweepPath,         "--recorded",
                                     recordedPath, "--output", dir.file("ir.wav")};
    if (row.lengthMs > 0) args.push_back("--length-ms=" + std::to_string(row.lengthMs));
    if (row.mpt) args.push_back("--mpt");
    return RunProcess(args);
  };
  // The build without the checks first, when there is one: both write the same files.
  const char* baseline = std::getenv("KESTRUNE_BASELINE_BINARY");
  std::optional<ProcessResult> before;
  std::vector<unsigned char> baselineIR, baselineCompanion;
  if (baseline != nullptr && *baseline != '\0') {
    before = runOn(baseline);
    baselineIR = ReadFileBytes(dir.file("ir.wav"));
    if (row.mpt) baselineCompanion = ReadFileBytes(dir.file("ir_mpt.wav"));
  }
  const ProcessResult run = runOn(KESTRUNE_BINARY);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = LogMessages(run.err);
  std::vector<std::string> warnings;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(warnings),
               [](const std::string& line) { return line.starts_with("Warning: "); });
  for (const std::string& w : warnings) std::printf("[warnings] %s: %s\n", row.name, w.c_str());

  ASSERT_EQ(warnings.size(), row.expected.size()) << run.err;
  for (size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_NE(warnings[i].find(row.expected[i]), std::string::npos) << warnings[i];
  }
  // Right after the deconvolution's result, all together.
  const size_t result = FindLine(lines, "Deconvolution result: ");
  ASSERT_LT(result + warnings.size(), lines.size());
  for (size_t i = 0; i < warnings.size(); ++i) EXPECT_EQ(lines[result + 1 + i], warnings[i]);

  EXPECT_TRUE(ReadFileBytes(dir.file("ir.wav")) ==
              uncheckedIR(sweepPath, recordedPath, row.lengthMs, dir.file("unchecked.wav")))
      << "the IR differs from the one written with nothing checked";

  if (before) {
    EXPECT_EQ(before->status, 0);
    EXPECT_EQ(withoutWarnings(lines), LogMessages(before->err));
    EXPECT_TRUE(ReadFileBytes(dir.file("ir.wav")) == baselineIR) << "the IR differs";
    if (row.mpt) {
      EXPECT_TRUE(ReadFileBytes(dir.file("ir_mpt.wav")) == baselineCompanion)
          << "the companion differs";
    }
  }
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(Row, WarningsTest, ::testing::ValuesIn(rows), RowName<Row>);

}  // namespace
}  // namespace kestrune::test

// Simulated measurements of known systems through the real binary: sweeps faded and abrupt,
// files at 96, 48 and 44.1 kHz, noise and distortion, the IR written at other rates and its
// minimum-phase companion. Each row writes 24-bit files in a temporary directory, runs the
// binary on them and measures the written IR against the system's true one.
//
// Every row prints its figures. KESTRUNE_MEASURED_BINARY runs the table on another build of
// the tool (its figures printed, its failures reported as any others).
#include "tests/support/measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/wav.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/written_wav.h"

namespace kestrune::test {
namespace {

// The samples of a file the tool's writer made (the rate is not converted).
Samples samplesOf(const std::string& path) {
  std::optional<WrittenWav> file = ReadWrittenWav(path);
  if (!file) throw std::runtime_error("not a whole WAV file of the writer's layout: " + path);
  return std::move(file->samples);
}

constexpr double unchecked = std::numeric_limits<double>::quiet_NaN();

// The guitar cabinet and the small room start after 2 ms; the bright cabinet and the plug-in
// chain at sample 0.
enum class System { cabinet, room, largeRoom, brightCabinet, plugin };

Samples systemIR(System system) {
  switch (system) {
    case System::cabinet:
      return cabinetIR();
    case System::room:
      return roomIR(0.3, 0.35);
    case System::largeRoom:
      return roomIR(0.5, 1.0);
    case System::brightCabinet:
      return brightCabinetIR();
    case System::plugin:
      return pluginIR();
  }
  return {};
}

struct Row {
  const char* name;
  SweepParams sweep;
  System system;
  RecordingParams recording;
  int64_t outputRate = measurementRate;
  bool mpt = false;
  // Bounds; NaN where the row does not check the figure.
  double peakTolerance = unchecked;  // samples between the written and the true peak
  double minEarlyShare = unchecked;  // of the energy in the first 200 ms
  double maxP95Db = unchecked;       // 95th percentile of the 1/24-octave deviation
  // Against the system through the band's low edge:
  double maxErrorDb = unchecked;      // error energy in 20 Hz - 20 kHz re the IR's
  double maxDeviationDb = unchecked;  // largest 1/24-octave deviation from 20 Hz to 18 kHz
  double t30Tolerance = unchecked;    // relative, in the 1 kHz octave
  double maxCompanionDb = unchecked;  // the companion's energy above 20 kHz re below
  bool matchesPlainQuotient = false;  // the IR's response equals the plain quotient's in the
                                      // sweep's band
};

std::string binary() {
  const char* other = std::getenv("KESTRUNE_MEASURED_BINARY");
  return other != nullptr && *other != '\0' ? other : KESTRUNE_BINARY;
}

constexpr SweepParams soxFaded{measurementRate, 1.0, 20, 20000, 0.05, 0.01};
constexpr SweepParams soxAbrupt{measurementRate, 1.0, 20, 20000};
constexpr SweepParams soxFadedLong{measurementRate, 10.0, 20, 20000, 0.05, 0.01};
constexpr SweepParams toNyquist{measurementRate, 1.0, 20, 0};
constexpr SweepParams at48k{48000, 1.0, 20, 20000};
constexpr SweepParams at44k{44100, 1.0, 20, 20000};
// sox -r 96000 -n sweep.wav synth 3 sine 20/20000 gain -3 fade h 0.1 3 0.1
constexpr SweepParams soxFaded3s{measurementRate, 3.0, 20, 20000, 0.1, 0.1, 0.708};

const Row rows[] = {
    {.name = "faded sweep, -80 dBFS noise, with the companion",
     .sweep = soxFaded,
     .system = System::cabinet,
     .recording = {.noiseDbfs = -80},
     .mpt = true,
     .peakTolerance = 1,
     .minEarlyShare = 0.99,
     .maxP95Db = 0.5,
     .maxCompanionDb = -40},
    {.name = "10 s faded sweep, no noise",
     .sweep = soxFadedLong,
     .system = System::cabinet,
     .recording = {},
     .peakTolerance = 1,
     .minEarlyShare = 0.99,
     .maxP95Db = 0.5},
    {.name = "48 kHz files, no noise",
     .sweep = at48k,
     .system = System::cabinet,
     .recording = {.rate = 48000},
     .maxErrorDb = -60},
    {.name = "44.1 kHz files, no noise",
     .sweep = at44k,
     .system = System::cabinet,
     .recording = {.rate = 44100},
     .maxErrorDb = -60},
    {.name = "96 kHz written at 48 kHz, -80 dBFS noise",
     .sweep = soxAbrupt,
     .system = System::cabinet,
     .recording = {.noiseDbfs = -80},
     .outputRate = 48000,
     .maxP95Db = 0.1},
    {.name = "96 kHz written at 44.1 kHz, -80 dBFS noise",
     .sweep = soxAbrupt,
     .system = System::cabinet,
     .recording = {.noiseDbfs = -80},
     .outputRate = 44100,
     .maxP95Db = 0.1},
    {.name = "sweep at 96 kHz, recording at 48 kHz",
     .sweep = soxAbrupt,
     .system = System::cabinet,
     .recording = {.rate = 48000},
     .peakTolerance = 1,
     .minEarlyShare = 0.99},
    // A recording of 129600 samples, just under 2^17: in a transform of that length the
    // harmonic responses, 0.1 and 0.16 s before the main one, would wrap into its tail.
    {.name = "room with 4 % THD",
     .sweep = soxAbrupt,
     .system = System::room,
     .recording = {.tailSeconds = 0.35, .thd = 0.04},
     .t30Tolerance = 0.1},
    {.name = "unfaded sweep, no noise, vs plain quotient",
     .sweep = soxAbrupt,
     .system = System::cabinet,
     .recording = {},
     .matchesPlainQuotient = true},
    {.name = "unfaded to Nyquist, no noise, vs plain quotient",
     .sweep = toNyquist,
     .system = System::cabinet,
     .recording = {},
     .matchesPlainQuotient = true},
    // Below the sweep's start the faded sweep still leaks -9 to -50 dB of its energy; whatever
    // the recording holds there must not be amplified into the IR's low end. The IR is kept
    // inside the sweep's band by a causal low edge, which rings after time 0 only: nothing of
    // the system is cut off with negative time, and its magnitude is the edge's exactly,
    // also for a room, whose low end is as strong as the rest.
    {.name = "DC offset of -60 dBFS under a faded 3 s sweep, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -70, .dcDbfs = -60},
     .maxP95Db = 0.5},
    {.name = "DC offset of -40 dBFS under a faded 3 s sweep, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -70, .dcDbfs = -40},
     .maxP95Db = 0.5},
    {.name = "DC offset of -60 dBFS under a faded 3 s sweep, a cabinet",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .dcDbfs = -60},
     .maxP95Db = 0.5},
    {.name = "DC offset of -40 dBFS under a faded 3 s sweep, a cabinet",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .dcDbfs = -40},
     .maxP95Db = 0.5},
    {.name = "rumble under 15 Hz at -40 dBFS under a faded 3 s sweep",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .rumbleDbfs = -40},
     .maxP95Db = 0.5},
    {.name = "asymmetric stage with 5 % THD, faded 3 s sweep",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .evenThd = 0.05},
     .maxP95Db = 2},
    // Nothing before time 0 hides what an edge rings there. The abrupt sweep ends at 20 kHz;
    // over it the division brings the quotient down where the sweep holds less than a
    // millionth of its strongest power (2.5 dB down at 22 kHz, 14 dB at 25 kHz), and what that
    // takes away before time 0 of a system that starts at sample 0 droops the top octave: 0.15
    // dB at 18 kHz for the cabinet, 0.37 dB for the chain, which is 10 dB stronger there,
    // whose error in the band is -42 dB. Those are the figures without any band: the band's
    // high edge, 66 dB down from 25.2 kHz, takes away no more.
    {.name = "bright cabinet starting at sample 0, unfaded sweep",
     .sweep = soxAbrupt,
     .system = System::brightCabinet,
     .recording = {},
     .maxErrorDb = -50,
     .maxDeviationDb = 0.2},
    {.name = "plug-in chain starting at sample 0, unfaded sweep",
     .sweep = soxAbrupt,
     .system = System::plugin,
     .recording = {},
     .maxErrorDb = -41,
     .maxDeviationDb = 0.4},
};

bool checks(double bound) { return !std::isnan(bound); }

void write24(const std::string& path, const Samples& x, int64_t rate) {
  auto written = wav::WriteWAVFileWithOptions(path, x, rate, 24);
  if (!written) throw std::runtime_error(written.error().message);
}

class MeasurementTest : public ::testing::TestWithParam<Row> {};

TEST_P(MeasurementTest, IRIsTheSystems) {
  const Row& row = GetParam();
  const Samples trueIR = systemIR(row.system);
  const Samples sweep = makeSweep(row.sweep);
  const Samples recorded = record(sweep, row.sweep, trueIR, row.recording);

  // The files hold the signals as they are: nothing clips.
  ASSERT_LT(std::fabs(recorded[static_cast<size_t>(peakIndex(recorded))]), 1.0);

  const TempDir dir;
  const std::string sweepPath = dir.file("sweep.wav"), recordedPath = dir.file("recorded.wav");
  const std::string irPath = dir.file("ir.wav");
  write24(sweepPath, sweep, row.sweep.rate);
  write24(recordedPath, recorded, row.recording.rate);
  std::vector<std::string> args = {
      binary(),     "--sweep",  sweepPath, "--recorded",
      recordedPath, "--output", irPath,    "--sample-rate=" + std::to_string(row.outputRate)};
  if (row.mpt) args.push_back("--mpt");
  const ProcessResult run = RunProcess(args);
  ASSERT_EQ(run.status, 0) << run.err;

  const int64_t rate = row.outputRate;
  const Samples ir = samplesOf(irPath);
  const Samples truth = idealResample(trueIR, measurementRate, rate);
  // Every sweep here starts at 20 Hz: the tool delivers the system through the band's low
  // edge, a causal high-pass that turns the phase of the low and middle range. The error and
  // the largest deviation are taken against that; the p95 against the system itself.
  const Samples delivered = idealResample(throughLowEdge(trueIR), measurementRate, rate);
  const int64_t peak = peakIndex(ir), truePeak = peakIndex(truth);
  const double early = earlyShare(ir, rate);
  const double p95 = percentile(deviationsDb(ir, truth, rate), 0.95);
  // The bands are 1/24 octave apart from 20 Hz: 18 kHz is the 235th.
  const std::vector<double> deviations = deviationsDb(ir, delivered, rate);
  const double maxDeviation = *std::max_element(deviations.begin(), deviations.begin() + 236);
  const double error = bandErrorDb(ir, delivered, rate, 20, 20000);
  std::string figures = "peak " + std::to_string(peak) + " (true " + std::to_string(truePeak) +
                        "), early " + std::to_string(early) + ", p95 " + std::to_string(p95) +
                        " dB, error " + std::to_string(error) + " dB, max deviation to 18 kHz " +
                        std::to_string(maxDeviation) + " dB";
  double t30 = 0, trueT30 = 0, companion = 0;
  if (checks(row.t30Tolerance)) {
    t30 = test::t30(ir), trueT30 = test::t30(truth);
    figures += ", T30 " + std::to_string(t30) + " s (true " + std::to_string(trueT30) + ")";
  }
  if (row.mpt) {
    companion = aboveBelowDb(samplesOf(dir.file("ir_mpt.wav")), rate);
    figures += ", companion above 20 kHz " + std::to_string(companion) + " dB";
  }
  double plainDeviation = 0, plainSlopeDeviation = 0, plainDifference = 0;
  if (row.matchesPlainQuotient) {
    // Limited to the sweep's band, from its start to its end frequency.
    const double endHz = row.sweep.endHz > 0 ? row.sweep.endHz : static_cast<double>(rate) / 2;
    const Samples plain =
        plainQuotientIR(samplesOf(sweepPath), samplesOf(recordedPath), rate, endHz);
    const auto fromPlain = deviationsDb(ir, plain, rate);
    // The bands at 20 and 20.6 Hz lie on the low edge's slope (0.2 dB down at 20 Hz), where
    // the start the tool estimates from the sweep, a few thousandths of a hertz from 20 Hz,
    // moves the response by a few hundredths of a dB; from 21.2 Hz on it is within 0.02 dB.
    plainSlopeDeviation = std::max(fromPlain[0], fromPlain[1]);
    plainDeviation = *std::max_element(fromPlain.begin() + 2, fromPlain.end());
    // Both are normalised to their peak sample, which out-of-band content moves: the levels
    // are matched by least squares before the difference is taken.
    plainDifference = bandErrorDb(ir, plain, rate, 20, 20000);
    figures += ", against the plain quotient: max deviation " + std::to_string(plainDeviation) +
               " dB (" + std::to_string(plainSlopeDeviation) + " dB at 20 Hz), difference " +
               std::to_string(plainDifference) + " dB";
  }
  std::printf("[measurement] %s: %s\n", row.name, figures.c_str());
  RecordProperty("figures", figures);

  if (checks(row.peakTolerance)) {
    EXPECT_LE(std::llabs(peak - truePeak), static_cast<long long>(row.peakTolerance));
  }
  if (checks(row.minEarlyShare)) {
    EXPECT_GE(early, row.minEarlyShare);
  }
  if (checks(row.maxP95Db)) {
    EXPECT_LE(p95, row.maxP95Db);
  }
  if (checks(row.maxErrorDb)) {
    EXPECT_LE(error, row.maxErrorDb);
  }
  if (checks(row.maxDeviationDb)) {
    EXPECT_LE(maxDeviation, row.maxDeviationDb);
  }
  if (checks(row.t30Tolerance)) {
    EXPECT_NEAR(t30, trueT30, row.t30Tolerance * trueT30);
  }
  if (checks(row.maxCompanionDb)) {
    EXPECT_LE(companion, row.maxCompanionDb);
  }
  if (row.matchesPlainQuotient) {
    EXPECT_LE(plainDeviation, 0.01);
    EXPECT_LE(plainSlopeDeviation, 0.05);
    EXPECT_LE(plainDifference, -75);
  }
}

// A row shows as its name in failure messages, not as the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)))
      name += *c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Row, MeasurementTest, ::testing::ValuesIn(rows), rowName);

}  // namespace
}  // namespace kestrune::test

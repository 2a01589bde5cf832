// Simulated measurements of known systems through the real binary: sweeps faded and abrupt,
// files at 96, 48 and 44.1 kHz, noise and distortion, the IR written at other rates and its
// minimum-phase companion. Each row writes 24-bit files in a temporary directory, runs the
// binary on them and measures the written IR against the system's true one, whole or cut as
// a convolution loader cuts it (its first 1024 to 4096 samples).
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
#include "tests/support/row_name.h"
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

struct Row {
  const char* name;
  SweepParams sweep;
  System system;
  RecordingParams recording;
  int64_t outputRate = measurementRate;
  bool mpt = false;
  // Bounds; NaN where the row does not check the figure.
  double peakTolerance = unchecked;      // samples between the written and the true peak
  double minEarlyShare = unchecked;      // of the energy in the first 200 ms
  double maxP95Db = unchecked;           // 95th percentile of the 1/24-octave deviation
  double maxErrorDb = unchecked;         // error energy in 20 Hz - 20 kHz re the IR's
  double maxDeviationDb = unchecked;     // largest 1/24-octave deviation from 20 Hz to 18 kHz
  double maxLowDeviationDb = unchecked;  // the same from 20 to 200 Hz
  // The written IR and the true one cut to their first this many samples, as a loader cuts
  // them; 0 keeps both whole.
  size_t cut = 0;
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
constexpr SweepParams faded3sAt48k{48000, 3.0, 20, 20000, 0.1, 0.1, 0.708};
constexpr SweepParams faded3sAt44k{44100, 3.0, 20, 20000, 0.1, 0.1, 0.708};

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
    // the recording holds there comes out of the division raised by as much, and spreads over
    // the band when the IR is cut to the recording's length. The bounds of the rows without
    // an offset, rumble or drift are the figures of the regularised quotient alone (nothing
    // taken out of the recording, no band) on the same files, plus 0.02 dB of p95 and 1 dB of
    // error; that quotient's own figures on the rows with an offset: p95 0.29 and 5.6 dB for
    // the room, 6.0 and 21 dB for the cabinet, 9.8 dB with rumble under the cabinet. An offset
    // is held to the figures without it: p95 under 0.1 dB, the error within 1 dB.
    {.name = "faded 3 s sweep, -70 dBFS noise, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -70},
     .maxP95Db = 0.048,
     .maxErrorDb = -26.6},
    {.name = "faded 3 s sweep, -70 dBFS noise, a cabinet",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70},
     .maxP95Db = 0.040,
     .maxErrorDb = -49.0},
    {.name = "DC offset of -60 dBFS under a faded 3 s sweep, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -70, .dcDbfs = -60},
     .maxP95Db = 0.1,
     .maxErrorDb = -26.6},
    {.name = "DC offset of -40 dBFS under a faded 3 s sweep, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -70, .dcDbfs = -40},
     .maxP95Db = 0.1,
     .maxErrorDb = -26.6},
    {.name = "DC offset of -60 dBFS under a faded 3 s sweep, a cabinet",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .dcDbfs = -60},
     .maxP95Db = 0.1,
     .maxErrorDb = -49.0},
    {.name = "DC offset of -40 dBFS under a faded 3 s sweep, a cabinet",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .dcDbfs = -40},
     .maxP95Db = 0.1,
     .maxErrorDb = -49.0},
    // Rumble reaches into the band's first third of an octave, where nothing tells it from the
    // system; under the start the quotient holds it 19 to 33 dB over the system, and the band's
    // low edge takes it out there.
    {.name = "rumble under 15 Hz at -40 dBFS under a faded 3 s sweep",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .rumbleDbfs = -40},
     .maxP95Db = 0.5},
    {.name = "rumble under 15 Hz at -40 dBFS under a faded 3 s sweep, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -70, .rumbleDbfs = -40},
     .maxP95Db = 1.0},
    {.name = "asymmetric stage with 5 % THD, faded 3 s sweep",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .evenThd = 0.05},
     .maxP95Db = 0.5},
    {.name = "asymmetric stage with 5 % THD, faded 10 s sweep",
     .sweep = soxFadedLong,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70, .evenThd = 0.05},
     .maxP95Db = 0.5},
    {.name = "faded 3 s sweep, -50 dBFS noise, a cabinet",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -50},
     .maxP95Db = 0.561,
     .maxErrorDb = -29.1},
    {.name = "faded 3 s sweep, -50 dBFS noise, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -50},
     .maxP95Db = 0.030,
     .maxErrorDb = -25.5},
    // Late starts: the IR keeps the silence before the system, and the peak where it is.
    {.name = "37 samples late, unfaded sweep",
     .sweep = soxAbrupt,
     .system = System::cabinet,
     .recording = {.latency = 37},
     .peakTolerance = 0,
     .maxP95Db = 0.021,
     .maxErrorDb = -115.8},
    {.name = "half a second late, faded 3 s sweep, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -70, .latency = 48000},
     .peakTolerance = 0,
     .maxP95Db = 0.034,
     .maxErrorDb = -25.0},
    // A loader keeps the IR's first samples; what the IR holds past them is lost with them,
    // and what an edge rings there with it (a causal high-pass a third of an octave under the
    // start bent these rows by up to 2.7 dB of p95). Bounds: the regularised quotient's
    // figures alone plus 0.05 dB of p95 and 0.1 dB of the largest deviation from 20 to 200 Hz;
    // with an offset, the same as without it.
    {.name = "48 kHz, cut to 1024, a cabinet",
     .sweep = faded3sAt48k,
     .system = System::cabinet,
     .recording = {.rate = 48000, .tailSeconds = 0.2, .noiseDbfs = -70},
     .outputRate = 48000,
     .maxP95Db = 0.107,
     .maxLowDeviationDb = 0.171,
     .cut = 1024},
    {.name = "48 kHz, cut to 2048, a cabinet",
     .sweep = faded3sAt48k,
     .system = System::cabinet,
     .recording = {.rate = 48000, .tailSeconds = 0.2, .noiseDbfs = -70},
     .outputRate = 48000,
     .maxP95Db = 0.105,
     .maxLowDeviationDb = 0.178,
     .cut = 2048},
    {.name = "48 kHz, cut to 4096, a cabinet",
     .sweep = faded3sAt48k,
     .system = System::cabinet,
     .recording = {.rate = 48000, .tailSeconds = 0.2, .noiseDbfs = -70},
     .outputRate = 48000,
     .maxP95Db = 0.090,
     .maxLowDeviationDb = 0.140,
     .cut = 4096},
    {.name = "44.1 kHz, cut to 1024, a cabinet",
     .sweep = faded3sAt44k,
     .system = System::cabinet,
     .recording = {.rate = 44100, .tailSeconds = 0.2, .noiseDbfs = -70},
     .outputRate = 44100,
     .maxP95Db = 0.133,
     .maxLowDeviationDb = 0.293,
     .cut = 1024},
    {.name = "44.1 kHz, cut to 2048, a cabinet",
     .sweep = faded3sAt44k,
     .system = System::cabinet,
     .recording = {.rate = 44100, .tailSeconds = 0.2, .noiseDbfs = -70},
     .outputRate = 44100,
     .maxP95Db = 0.111,
     .maxLowDeviationDb = 0.190,
     .cut = 2048},
    {.name = "44.1 kHz, cut to 4096, a cabinet",
     .sweep = faded3sAt44k,
     .system = System::cabinet,
     .recording = {.rate = 44100, .tailSeconds = 0.2, .noiseDbfs = -70},
     .outputRate = 44100,
     .maxP95Db = 0.094,
     .maxLowDeviationDb = 0.159,
     .cut = 4096},
    {.name = "96 kHz, cut to 200 ms, a cabinet",
     .sweep = soxFaded3s,
     .system = System::cabinet,
     .recording = {.tailSeconds = 0.2, .noiseDbfs = -70},
     .maxP95Db = 0.071,
     .maxLowDeviationDb = 0.132,
     .cut = 19200},
    {.name = "48 kHz, cut to 1024, a room",
     .sweep = faded3sAt48k,
     .system = System::largeRoom,
     .recording = {.rate = 48000, .tailSeconds = 1.0, .noiseDbfs = -70},
     .outputRate = 48000,
     .maxP95Db = 0.095,
     .maxLowDeviationDb = 0.155,
     .cut = 1024},
    {.name = "48 kHz, cut to 2048, a room",
     .sweep = faded3sAt48k,
     .system = System::largeRoom,
     .recording = {.rate = 48000, .tailSeconds = 1.0, .noiseDbfs = -70},
     .outputRate = 48000,
     .maxP95Db = 0.082,
     .maxLowDeviationDb = 0.180,
     .cut = 2048},
    {.name = "48 kHz, cut to 4096, a room",
     .sweep = faded3sAt48k,
     .system = System::largeRoom,
     .recording = {.rate = 48000, .tailSeconds = 1.0, .noiseDbfs = -70},
     .outputRate = 48000,
     .maxP95Db = 0.080,
     .maxLowDeviationDb = 0.252,
     .cut = 4096},
    {.name = "44.1 kHz, cut to 1024, a room",
     .sweep = faded3sAt44k,
     .system = System::largeRoom,
     .recording = {.rate = 44100, .tailSeconds = 1.0, .noiseDbfs = -70},
     .outputRate = 44100,
     .maxP95Db = 0.096,
     .maxLowDeviationDb = 0.184,
     .cut = 1024},
    {.name = "44.1 kHz, cut to 2048, a room",
     .sweep = faded3sAt44k,
     .system = System::largeRoom,
     .recording = {.rate = 44100, .tailSeconds = 1.0, .noiseDbfs = -70},
     .outputRate = 44100,
     .maxP95Db = 0.095,
     .maxLowDeviationDb = 0.164,
     .cut = 2048},
    {.name = "44.1 kHz, cut to 4096, a room",
     .sweep = faded3sAt44k,
     .system = System::largeRoom,
     .recording = {.rate = 44100, .tailSeconds = 1.0, .noiseDbfs = -70},
     .outputRate = 44100,
     .maxP95Db = 0.092,
     .maxLowDeviationDb = 0.217,
     .cut = 4096},
    {.name = "96 kHz, cut to 200 ms, a room",
     .sweep = soxFaded3s,
     .system = System::largeRoom,
     .recording = {.tailSeconds = 1.0, .noiseDbfs = -70},
     .maxP95Db = 0.078,
     .maxLowDeviationDb = 0.244,
     .cut = 19200},
    {.name = "48 kHz, DC offset of -60 dBFS, cut to 2048, a cabinet",
     .sweep = faded3sAt48k,
     .system = System::cabinet,
     .recording = {.rate = 48000, .tailSeconds = 0.2, .noiseDbfs = -70, .dcDbfs = -60},
     .outputRate = 48000,
     .maxP95Db = 0.155,
     .maxLowDeviationDb = 0.178,
     .cut = 2048},
    {.name = "48 kHz, DC offset of -40 dBFS, cut to 2048, a cabinet",
     .sweep = faded3sAt48k,
     .system = System::cabinet,
     .recording = {.rate = 48000, .tailSeconds = 0.2, .noiseDbfs = -70, .dcDbfs = -40},
     .outputRate = 48000,
     .maxP95Db = 0.155,
     .maxLowDeviationDb = 0.178,
     .cut = 2048},
    {.name = "48 kHz, DC offset of -60 dBFS, cut to 2048, a room",
     .sweep = faded3sAt48k,
     .system = System::largeRoom,
     .recording = {.rate = 48000, .tailSeconds = 1.0, .noiseDbfs = -70, .dcDbfs = -60},
     .outputRate = 48000,
     .maxP95Db = 0.132,
     .maxLowDeviationDb = 0.180,
     .cut = 2048},
    {.name = "48 kHz, DC offset of -40 dBFS, cut to 2048, a room",
     .sweep = faded3sAt48k,
     .system = System::largeRoom,
     .recording = {.rate = 48000, .tailSeconds = 1.0, .noiseDbfs = -70, .dcDbfs = -40},
     .outputRate = 48000,
     .maxP95Db = 0.132,
     .maxLowDeviationDb = 0.180,
     .cut = 2048},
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
  Samples ir = samplesOf(irPath);
  Samples late(row.recording.latency * static_cast<size_t>(measurementRate / row.recording.rate),
               0.0);
  late.insert(late.end(), trueIR.begin(), trueIR.end());
  Samples truth = idealResample(late, measurementRate, rate);
  if (row.cut > 0) {
    ir.resize(std::min(ir.size(), row.cut));
    truth.resize(row.cut);
  }
  const int64_t peak = peakIndex(ir), truePeak = peakIndex(truth);
  const double early = earlyShare(ir, rate);
  const std::vector<double> deviations = deviationsDb(ir, truth, rate);
  const double p95 = percentile(deviations, 0.95);
  // The bands are 1/24 octave apart from 20 Hz: 200 Hz is the 80th, 18 kHz the 235th.
  const double maxDeviation = *std::max_element(deviations.begin(), deviations.begin() + 236);
  const double maxLowDeviation = *std::max_element(deviations.begin(), deviations.begin() + 80);
  const double error = bandErrorDb(ir, truth, rate, 20, 20000);
  std::string figures = "peak " + std::to_string(peak) + " (true " + std::to_string(truePeak) +
                        "), early " + std::to_string(early) + ", p95 " + std::to_string(p95) +
                        " dB, error " + std::to_string(error) + " dB, max deviation to 18 kHz " +
                        std::to_string(maxDeviation) + " dB, to 200 Hz " +
                        std::to_string(maxLowDeviation) + " dB";
  double t30 = 0, trueT30 = 0, companion = 0;
  if (checks(row.t30Tolerance)) {
    t30 = test::t30(ir), trueT30 = test::t30(truth);
    figures += ", T30 " + std::to_string(t30) + " s (true " + std::to_string(trueT30) + ")";
  }
  if (row.mpt) {
    companion = aboveBelowDb(samplesOf(dir.file("ir_mpt.wav")), rate);
    figures += ", companion above 20 kHz " + std::to_string(companion) + " dB";
  }
  double plainDeviation = 0, plainDifference = 0;
  if (row.matchesPlainQuotient) {
    // Limited to the sweep's band over its end frequency; under its start the IR of a clean
    // recording is the quotient's, as in the band.
    const double endHz = row.sweep.endHz > 0 ? row.sweep.endHz : static_cast<double>(rate) / 2;
    const Samples plain =
        plainQuotientIR(samplesOf(sweepPath), samplesOf(recordedPath), rate, endHz);
    const auto fromPlain = deviationsDb(ir, plain, rate);
    plainDeviation = *std::max_element(fromPlain.begin(), fromPlain.end());
    // Both are normalised to their peak sample, which out-of-band content moves: the levels
    // are matched by least squares before the difference is taken.
    plainDifference = bandErrorDb(ir, plain, rate, 20, 20000);
    figures += ", against the plain quotient: max deviation " + std::to_string(plainDeviation) +
               " dB, difference " + std::to_string(plainDifference) + " dB";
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
  if (checks(row.maxLowDeviationDb)) {
    EXPECT_LE(maxLowDeviation, row.maxLowDeviationDb);
  }
  if (checks(row.t30Tolerance)) {
    EXPECT_NEAR(t30, trueT30, row.t30Tolerance * trueT30);
  }
  if (checks(row.maxCompanionDb)) {
    EXPECT_LE(companion, row.maxCompanionDb);
  }
  if (row.matchesPlainQuotient) {
    EXPECT_LE(plainDeviation, 0.01);
    EXPECT_LE(plainDifference, -75);
  }
}

// A row shows as its name in failure messages, not as the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(Row, MeasurementTest, ::testing::ValuesIn(rows), RowName<Row>);

}  // namespace
}  // namespace kestrune::test

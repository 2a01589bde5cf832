// The measurement checks on small signals at the working rate: a clean IR with a noise floor,
// and each fault made into it by hand.
#include "main/checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::main {
namespace {

// A deterministic floor of +-1e-6 (about -120 dB under the IR's peak of 1).
std::vector<double> floorOf(size_t n) {
  std::vector<double> x(n);
  uint32_t state = 12345;
  for (double& v : x) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2e-6;
  }
  return x;
}

// 20000 samples of IR (208 ms) whose peak of 1 lies at sample 100, after 9600 samples before
// time 0 (100 ms); a sweep of 10000 samples, so that the last 104 ms of the IR are whole.
struct Fixture {
  std::vector<double> ir = floorOf(20000);
  std::vector<double> before = floorOf(9600);
  int64_t sweepSamples = 10000;
  int64_t clipped = 0;
  double lengthMs = 0;

  Fixture() { ir[100] = 1.0; }

  std::vector<std::string> warnings() const {
    return MeasurementWarnings({.ir = ir,
                                .beforeTimeZero = before,
                                .sweepSamples = sweepSamples,
                                .clippedSamples = clipped,
                                .trimmedStart = 0,
                                .lengthMs = lengthMs},
                               PeakOf(ir));
  }
};

// A decay from `level` at sample 200 falling by 60 dB in `rt60` seconds, added to the IR.
void addDecay(Fixture& f, double level, double rt60) {
  for (size_t i = 200; i < f.ir.size(); ++i) {
    const double t = static_cast<double>(i - 200) / 96000.0;
    f.ir[i] += (i % 2 == 0 ? level : -level) * std::pow(10.0, -3 * t / rt60);
  }
}

const std::string lateText =
    " ms after the sweep: the start of the response is lost; start the recording before the "
    "sweep (or, if the two files are given the other way round, swap --sweep and --recorded)";

TEST(MeasurementWarnings, EachFaultGivesItsLineAndASoundMeasurementNone) {
  struct Case {
    const char* name;
    void (*make)(Fixture&);
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"sound: a short decay under the floor by the IR's end",
       [](Fixture& f) { addDecay(f, 0.1, 0.02); },
       {}},
      {"one sample at full scale is a peak, not clipping", [](Fixture& f) { f.clipped = 1; }, {}},
      {"clipped",
       [](Fixture& f) { f.clipped = 2; },
       {"Warning: 2 samples of the recording are at full scale: it clipped, and the clipper's "
        "distortion is in the IR; record with less gain"}},
      {"the response 3 ms before time 0",
       [](Fixture& f) { f.before[9600 - 288] = 2.0; },
       {"Warning: the recording seems to start about 3" + lateText}},
      {"harmonics 20 dB under the peak, 10 ms before time 0, are no late start",
       [](Fixture& f) { f.before[9600 - 960] = 0.1; },
       {}},
      {"something 60 ms before time 0 is no late start",
       [](Fixture& f) { f.before[9600 - 5760] = 1.0; },
       {}},
      // Uniform noise over +-1: its peak of about 1 holds 1 / (20000 / 3) of the energy.
      {"no dominant arrival: noise as loud as the peak all through",
       [](Fixture& f) {
         f.ir = floorOf(20000);
         for (double& v : f.ir) v *= 1e6;
       },
       {"Warning: the IR has no dominant arrival (its peak holds 0.015 % of its energy): the "
        "sweep given may not be the one that was played"}},
      {"still ringing, 26 dB under the peak, where the recording ends",
       [](Fixture& f) { addDecay(f, 0.1, 1.0); },
       {"Warning: the recording seems to stop before the response has died away: 104 ms after "
        "the sweep it is still 99 dB over the noise floor and falling; record longer after the "
        "sweep"}},
      {"a steady tone is not a decay",
       [](Fixture& f) {
         for (size_t i = 200; i < f.ir.size(); ++i) f.ir[i] += i % 2 == 0 ? 0.01 : -0.01;
       },
       {}},
      {"ringing 70 dB under the peak has died away enough",
       [](Fixture& f) { addDecay(f, 3e-4, 1.0); },
       {}},
      {"the recording shorter than the sweep",
       [](Fixture& f) { f.sweepSamples = 20001; },
       {"Warning: the recording ends before the sweep does: the end of the response is lost; "
        "record until the sound has died away after the sweep"}},
      {"a length that ends before 10 ms past the peak",
       [](Fixture& f) {
         f.ir[50] = 0.02;  // the onset, within 40 dB of the peak
         f.lengthMs = 11;
       },
       {"Warning: the response starts about 1 ms into the IR, and the length asked for keeps "
        "little or none of it; cut the pre-delay first (kestrune-plot prints the onset), or ask "
        "for a longer length"}},
      {"a length that keeps 10 ms past the peak", [](Fixture& f) { f.lengthMs = 11.1; }, {}},
      {"the response before time 0 says nothing of the IR's end or length",
       [](Fixture& f) {
         f.before[9600 - 288] = 2.0;
         f.sweepSamples = 30000;
         f.lengthMs = 1;
       },
       {"Warning: the recording seems to start about 3" + lateText}},
      {"clipped and late, both",
       [](Fixture& f) {
         f.clipped = 5000;
         f.before[9600 - 96 * 20] = 1.0;
       },
       {"Warning: 5000 samples of the recording are at full scale: it clipped, and the "
        "clipper's distortion is in the IR; record with less gain",
        "Warning: the recording seems to start about 20" + lateText}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f);
    EXPECT_EQ(f.warnings(), c.expected);
  }
}

TEST(MeasurementWarnings, ASilentIRGivesNone) {
  const std::vector<double> zeros(1000, 0.0);
  EXPECT_TRUE(MeasurementWarnings({.ir = zeros, .beforeTimeZero = zeros, .sweepSamples = 2000},
                                  PeakOf(zeros))
                  .empty());
}

TEST(SoundingLength, LeavesOutTheSweepsTrailingSilence) {
  const std::vector<double> sweep = {0.5, -0.2, 0.0, 1e-6, -1e-6, 0.0};
  EXPECT_EQ(SoundingLength(sweep), 2);
  EXPECT_EQ(SoundingLength(std::vector<double>{0.0, 1e-5}), 0);
  EXPECT_EQ(SoundingLength(std::vector<double>{0.0, 2e-5}), 2);
}

// kestrune-plot prints the onset a user cuts the pre-delay at; the length warning names the same
// onset, so the plot tool's threshold is this one.
TEST(MeasurementWarnings, FindTheOnsetAsThePlotToolDoes) {
  std::ifstream in(KESTRUNE_SOURCE_DIR "/tools/plot-ir");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  const std::string source = text.str();
  ASSERT_TRUE(std::regex_search(source, match, std::regex("\nONSET_DB = ([0-9.]+)")));
  EXPECT_EQ(std::stod(match[1].str()), onsetUnderPeakDb);
}

}  // namespace
}  // namespace kestrune::main

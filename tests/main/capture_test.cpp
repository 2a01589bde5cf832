// The capture action in-process: its log lines in order, the output checks, the length
// fitting, refused inputs and lengths, and the minimum-phase companion.
#include "main/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "main/output.h"
#include "main/run.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/measurement.h"
#include "tests/support/oracles.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"
#include "tests/support/written_wav.h"

namespace kestrune::main {
namespace {

using ::kestrune::test::AppendLE;
using ::kestrune::test::Bytes;
using ::kestrune::test::FindLine;
using ::kestrune::test::Fmt;
using ::kestrune::test::LinesFrom;
using ::kestrune::test::LoggedCount;
using ::kestrune::test::NamesIn;
using ::kestrune::test::ReadFileBytes;
using ::kestrune::test::ReadWrittenWav;
using ::kestrune::test::ScopedLogCapture;
using ::kestrune::test::SimpleWav;
using ::kestrune::test::TempDir;
using ::kestrune::test::WavBuilder;
using ::kestrune::test::WriteFileBytes;
using ::testing::ElementsAreArray;

// The 16-bit code of a sample the fixtures write.
long code16(double sample) { return std::lround(sample * 32767.0); }

// A 16-bit integer-PCM file at 96000 Hz; each frame repeats the sample on every channel.
Bytes wav16(const std::vector<double>& samples, uint16_t channels = 1) {
  Bytes codes;
  for (const double s : samples) {
    // A negative code wraps modulo 2^64 in this cast, and its low two bytes are still its 16-bit
    // two's complement form: -0.25 gives -8192, written as 00 E0.
    const auto code = static_cast<uint64_t>(code16(s));
    for (uint16_t c = 0; c < channels; ++c) AppendLE(codes, code, 2);
  }
  return SimpleWav(codes, 16, channels);
}

// A valid file without samples: an empty data chunk, or none at all.
Bytes silentWav(bool withDataChunk) {
  return withDataChunk ? SimpleWav({}) : WavBuilder().fmt(Fmt()).bytes();
}

// 200 samples of a linear sweep from 306 Hz to 46 kHz: broadband enough that no bin of its
// spectrum is near zero.
std::vector<double> testSweep() {
  constexpr double rate = 96000;
  // In radians per sample the sweep starts at 0.02 and ends 3.0 higher, at 3.02. That is just
  // under pi, so the highest frequency stays below half the sample rate and does not alias.
  constexpr double startHz = 0.02 * rate / (2 * std::numbers::pi);
  return test::makeSweep({.rate = 96000,
                          .seconds = 200 / rate,
                          .startHz = startHz,
                          .endHz = startHz + 1.5 * rate / std::numbers::pi,
                          .law = test::SweepLaw::linear});
}

// The sweep through a short echo, 300 samples long.
std::vector<double> testRecording() {
  const std::vector<double> sweep = testSweep();
  // The two leading zeros delay the response by two samples.
  const double h[] = {0.0, 0.0, 0.6, -0.25, 0.1};
  std::vector<double> r(300, 0.0);
  for (size_t i = 0; i < sweep.size(); ++i) {
    // Direct convolution, one tap at a time. The last index written is 199 + 4 = 203, so the 300
    // samples hold the whole response and the final 96 stay zero. A longer sweep or echo needs a
    // larger r.
    for (size_t k = 0; k < 5; ++k) r[i + k] += h[k] * sweep[i];
  }
  return r;
}

// The largest magnitude, so that a negative peak counts as much as a positive one; 0 for no
// samples.
double peak(const std::vector<double>& samples) {
  double p = 0.0;
  for (const double s : samples) p = std::max(p, std::fabs(s));
  return p;
}

// The samples the fixture's IR keeps after trimming, from the signals as their files hold them:
// the plain regularised quotient R conj(S) P / (P^2 + eps^2), P = |S|^2, eps = 1e-6 max P, over
// 512 points, unscaled as the tool's raw IR is, then the samples from the first to the last
// over the trim threshold of 1e-5.
int64_t trimmedFixtureSamples() {
  // Repeats the trip through the 16-bit file: samples are scaled by 32767 when written and divided
  // by 32768 here, so 1.0 comes back as 32767/32768. The count of samples over so low a threshold
  // can depend on this rounding, so the ideal signals would not do.
  const auto decoded = [](std::vector<double> x) {
    for (double& v : x) v = static_cast<double>(code16(v)) / 32768.0;
    return x;
  };
  const test::Samples sweep = decoded(testSweep()), recorded = decoded(testRecording());
  // The same length as the fftLen in deconvolveLines. If the fixture's signals change length, this
  // number and those lines have to change together.
  constexpr size_t n = 512;
  const test::Bins s = test::spectrumOf(sweep, n);
  test::Bins r = test::spectrumOf(recorded, n);
  double maxPower = 0;
  for (const auto& bin : s) maxPower = std::max(maxPower, std::norm(bin));
  const double eps = 1e-6 * maxPower;
  // Where P is far above eps the factor is close to 1/S, a plain division of the spectra. Where P
  // is far below eps it tends to 0, so a weak bin is suppressed instead of amplified, and a bin of
  // exactly zero gives 0 rather than a division by zero.
  for (size_t k = 0; k < r.size(); ++k) {
    const double power = std::norm(s[k]);
    r[k] *= std::conj(s[k]) * power / (power * power + eps * eps);
  }
  test::Samples ir = test::signalOf(std::move(r), n);
  // Only the first 300 of the 512 points belong to the result, as in the logged resultLen, so a
  // loud sample after them must not count as the last one.
  ir.resize(recorded.size());
  // The factor n brings the values to the unscaled form that the threshold applies to: with n =
  // 512 a sample counts as loud from about 2e-8 upwards.
  const auto loud = [](double v) { return std::fabs(v) * static_cast<double>(n) > 1e-5; };
  const auto first = std::find_if(ir.begin(), ir.end(), loud);
  const auto last = std::find_if(ir.rbegin(), ir.rend(), loud);
  // For the reverse iterator, rend() - last is the index of the last loud sample plus one. With
  // loud samples from index 2 to index 9 this gives 10 - 2 = 8. At least one sample must be loud,
  // or the result is negative.
  return (ir.rend() - last) - (first - ir.begin());
}

// What one deconvolution of the fixture logs. The result is as long as the longer input, 300; 512
// is the next power of two, and a real transform of 512 points has 512 / 2 + 1 = 257 bins. A run
// with the companion logs these lines twice.
const std::vector<std::string> deconvolveLines = {
    "[deconvolve] sweep: 200, recorded: 300, resultLen: 300, fftLen: 512",
    "[deconvolve] sweepFFT length: 257, recordedFFT length: 257",
    "[deconvolve] irTime length: 512",
};

// Gives each test its own directory with a readable sweep and recording, and options that point at
// them, so a test changes only what it is about. Tests that run several cases open a further log
// capture for each case, so that the messages compared are those of a single run.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(sweepPath, wav16(testSweep()));
    // The recording has two equal channels, while the log is expected to say "300 samples, 1
    // channels": the 600 stored values must be reduced to 300, and equal channels keep the
    // expected signal the same as for a mono file.
    WriteFileBytes(recordedPath, wav16(testRecording(), 2));
    options.sweep = sweepPath;
    options.recorded = recordedPath;
    options.output = outputPath;
  }

  // The messages a run on the fixture logs up to and including "Final IR: %d samples".
  static std::vector<std::string> linesToFinalIR() {
    // The count comes from the separate calculation above and not from the tool's own log, so a
    // change in the tool's deconvolution or trimming that alters the length shows up as a
    // mismatch.
    const int64_t irSamples = trimmedFixtureSamples();
    std::vector<std::string> want = {"Sweep: 200 samples, 1 channels",
                                     "Recorded: 300 samples, 1 channels",
                                     "Performing deconvolution..."};
    want.insert(want.end(), deconvolveLines.begin(), deconvolveLines.end());
    want.insert(want.end(), {"Deconvolution result: 300 samples", "Trimming silence..."});
    want.push_back("After trimming: " + std::to_string(irSamples) + " samples");
    want.push_back("Normalizing...");
    // Normalising scales the samples and drops none, so the count is the one logged after
    // trimming.
    want.push_back("Final IR: " + std::to_string(irSamples) + " samples");
    return want;
  }

  // Members are initialised in the order of declaration and the paths below are built from dir, so
  // it has to stay first. It is also destroyed last.
  TempDir dir;
  const std::string sweepPath = dir.file("sweep.wav");
  const std::string recordedPath = dir.file("recorded.wav");
  const std::string outputPath = dir.file("ir.wav");
  CaptureOptions options = DefaultCaptureOptions();
  ScopedLogCapture log;
};

TEST_F(CaptureTest, DefaultRunLogsEveryStageInOrderAndWritesTheIR) {
  ASSERT_TRUE(Capture(options).has_value());

  const int64_t irSamples = trimmedFixtureSamples();
  std::vector<std::string> want = linesToFinalIR();
  want.push_back("Writing IR to: " + outputPath + " (96000Hz, 24-bit WAV)");
  want.push_back("Impulse response generated successfully!");
  EXPECT_THAT(log.messages(), ElementsAreArray(want));

  const auto written = ReadWrittenWav(outputPath);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->sampleRate, 96000u);
  EXPECT_EQ(written->bitDepth, 24u);
  EXPECT_EQ(written->channels, 1u);
  EXPECT_EQ(static_cast<int64_t>(written->samples.size()), irSamples);
  // The tolerance is about eight steps of a 24-bit sample, each 2^-23 or 1.2e-7, which leaves room
  // for the quantising but not for a wrong scale.
  EXPECT_NEAR(peak(written->samples), 0.95, 1e-6);
  EXPECT_FALSE(std::filesystem::exists(CompanionPath(outputPath)));
}

TEST_F(CaptureTest, OutputFormatSetsTheResamplingAndWritingLines) {
  struct Case {
    const char* name;
    int64_t sampleRate;
    int64_t bitDepth;
    double normalize;
  };
  const Case cases[] = {
      {"32 bits at the working rate: no resampling", 96000, 32, 0.5},
      {"16 bits at 44100 Hz", 44100, 16, 0.95},
      {"a negative peak passes unchanged", 88200, 24, -0.8},
  };
  // The options keep their values from one case to the next, so each case sets all three fields
  // that vary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture runLog;
    options.sampleRate = c.sampleRate;
    options.bitDepth = c.bitDepth;
    options.normalize = c.normalize;
    ASSERT_TRUE(Capture(options).has_value());

    const std::vector<std::string> m = runLog.messages();
    const int64_t irSamples = LoggedCount(m, "Final IR: ");
    ASSERT_GT(irSamples, 0);
    std::vector<std::string> want = {"Final IR: " + std::to_string(irSamples) + " samples"};
    int64_t outSamples = irSamples;
    if (c.sampleRate != 96000) {
      // The ratio is formed first and the product truncated, not rounded: 300 samples at 44100 Hz
      // would be 0.459375 * 300 = 137.8, giving 137.
      outSamples = static_cast<int64_t>(static_cast<double>(c.sampleRate) / 96000.0 *
                                        static_cast<double>(irSamples));
      want.push_back("Resampling IR from 96kHz to " + std::to_string(c.sampleRate) + "Hz...");
      want.push_back("Resampled IR: " + std::to_string(outSamples) + " samples");
    }
    want.push_back("Writing IR to: " + outputPath + " (" + std::to_string(c.sampleRate) + "Hz, " +
                   std::to_string(c.bitDepth) + "-bit WAV)");
    want.push_back("Impulse response generated successfully!");
    EXPECT_THAT(LinesFrom(m, "Final IR: "), ElementsAreArray(want));

    const auto written = ReadWrittenWav(outputPath);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->sampleRate, static_cast<uint32_t>(c.sampleRate));
    EXPECT_EQ(written->bitDepth, static_cast<uint32_t>(c.bitDepth));
    EXPECT_EQ(static_cast<int64_t>(written->samples.size()), outSamples);
    // Resampling need not hit the sample that holds the peak, so the level is compared only at the
    // working rate. The magnitude is taken because the option may be negative.
    if (c.sampleRate == 96000) {
      EXPECT_NEAR(peak(written->samples), std::fabs(c.normalize), 1e-4);
    }
  }
}

TEST_F(CaptureTest, RefusesAnOutputFormatAfterNormalisingAndWritesNothing) {
  struct Case {
    const char* name;
    int64_t sampleRate;
    int64_t bitDepth;
    const char* want;
  };
  const Case cases[] = {
      {"rate in kHz", 48, 24, "invalid sample rate: 48. Valid options: [44100 48000 88200 96000]"},
      {"rate and depth both wrong: only the rate is reported", 48, 8,
       "invalid sample rate: 48. Valid options: [44100 48000 88200 96000]"},
      {"depth of 8 bits", 96000, 8, "invalid bit depth: 8. Valid options: [16 24 32]"},
      {"depth of 20 bits", 44100, 20, "invalid bit depth: 20. Valid options: [16 24 32]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture runLog;
    options.sampleRate = c.sampleRate;
    options.bitDepth = c.bitDepth;
    // With the companion asked for as well, the checks below show that a refused format leaves
    // neither of the two files behind.
    options.mpt = true;
    const auto result = Capture(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);

    // The whole list is compared, so the test also fails if a line about resampling or writing
    // follows "Final IR", or if the refusal comes before the IR is computed.
    EXPECT_THAT(runLog.messages(), ElementsAreArray(linesToFinalIR()));
    EXPECT_FALSE(std::filesystem::exists(outputPath));
    EXPECT_FALSE(std::filesystem::exists(CompanionPath(outputPath)));
  }
}

TEST_F(CaptureTest, LengthFittingCountsSamplesAtTheOutputRate) {
  struct Case {
    const char* name;
    double lengthMs;
    int64_t sampleRate;
    const char* wantLine;  // nullptr: no fitting line, the IR keeps its length
    int64_t wantSamples;
  };
  // The expected counts are the length times the output rate, truncated: 100 ms at 48000 Hz is
  // 4800, 10.5 ms at 44100 Hz is 463.05 and so 463, and 0.01 ms is 0.441 and so 0. The last three
  // rows use -1 to mean that the IR keeps the length it had.
  const Case cases[] = {
      {"100 ms at 48000 Hz", 100, 48000, "Trimming or padding IR to 4800 samples (100.00 ms)...",
       4800},
      {"463.05 truncated", 10.5, 44100, "Trimming or padding IR to 463 samples (10.50 ms)...", 463},
      {"under one sample: an IR without samples", 0.01, 44100,
       "Trimming or padding IR to 0 samples (0.01 ms)...", 0},
      {"zero keeps the length", 0, 96000, nullptr, -1},
      {"a negative length keeps the length", -5, 96000, nullptr, -1},
      {"not a number keeps the length", std::numeric_limits<double>::quiet_NaN(), 96000, nullptr,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture runLog;
    options.lengthMs = c.lengthMs;
    options.sampleRate = c.sampleRate;
    ASSERT_TRUE(Capture(options).has_value());

    const std::vector<std::string> m = runLog.messages();
    const size_t writing = FindLine(m, "Writing IR to: ");
    // These two checks guard the index below: at 0, writing - 1 would wrap round to a huge value,
    // and from m.size() on there is no such line.
    ASSERT_GT(writing, 0u);
    ASSERT_LT(writing, m.size());
    // Fitting is the last step before writing, so its line has to stand directly before the
    // writing line. If nothing is fitted at the working rate, "Final IR" stands there instead.
    const std::string& beforeWriting = m[writing - 1];
    const int64_t irSamples = LoggedCount(m, "Final IR: ");
    if (c.wantLine != nullptr) {
      EXPECT_EQ(beforeWriting, c.wantLine);
    } else {
      EXPECT_EQ(beforeWriting, "Final IR: " + std::to_string(irSamples) + " samples");
    }
    // 0 is a real expectation here, an IR without samples, so only a negative value selects the
    // logged length.
    const int64_t want = c.wantSamples >= 0 ? c.wantSamples : irSamples;
    const auto written = ReadWrittenWav(outputPath);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(static_cast<int64_t>(written->samples.size()), want);
  }
}

TEST_F(CaptureTest, RefusesALengthNoWAVFileCanHoldBeforeWriting) {
  struct Case {
    const char* name;
    double lengthMs;
    const char* want;
  };
  // Each row passes a different limit. Infinity has no integer value at all; 1e300 ms is about
  // 1e302 samples, beyond 64 bits; 1e9 ms is 9.6e10 samples at 96000 Hz, which a 64-bit count
  // holds but whose 2.88e11 bytes at 24 bits do not fit a 32-bit size field.
  const Case cases[] = {
      {"infinity", std::numeric_limits<double>::infinity(),
       "invalid length-ms: inf: too long for a WAV file"},
      {"past 64-bit counts", 1e300, "invalid length-ms: 1e+300: too long for a WAV file"},
      {"past 32-bit sizes", 1e9, "invalid length-ms: 1e+09: too long for a WAV file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture runLog;
    options.lengthMs = c.lengthMs;
    options.mpt = true;
    const auto result = Capture(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);
    const std::vector<std::string> m = runLog.messages();
    ASSERT_FALSE(m.empty());
    // "Final IR" as the last line shows that the length is refused before any fitting or writing
    // line is logged.
    EXPECT_TRUE(m.back().starts_with("Final IR: ")) << m.back();
    EXPECT_FALSE(std::filesystem::exists(outputPath));
    EXPECT_FALSE(std::filesystem::exists(CompanionPath(outputPath)));
  }
}

// Reports whether `path` was opened while `run` ran.
template <class F>
bool opensFile(const std::string& path, F run) {
  // Non-blocking, because a file that is never opened leaves no event to read: a blocking read
  // would then wait for ever, where this one fails at once and counts as not opened.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch is set on an existing file, so `path` must be there before the call; for the
  // recording, SetUp has seen to that.
  if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
    ADD_FAILURE() << "inotify unavailable";
    if (fd >= 0) close(fd);
    // The failure is already recorded above; returning true also keeps a caller that expects no
    // opening from passing without a working watch.
    return true;
  }
  // The watch stands before the run starts, and the kernel queues each event as it happens, so one
  // read after the run is enough to learn whether there was any.
  run();
  char buffer[4096];
  const bool opened = read(fd, buffer, sizeof buffer) > 0;
  close(fd);
  return opened;
}

TEST_F(CaptureTest, ASweepThatCannotBeReadEndsTheRunBeforeTheRecordingIsOpened) {
  struct Case {
    const char* name;
    std::string sweep;
    std::string want;
  };
  const std::string missing = dir.file("missing.wav");
  const std::string notWav = dir.file("text.wav");
  // Six bytes of text: the file exists and opens, so it is refused for its content, with a
  // different message from the missing file's.
  WriteFileBytes(notWav, Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  const Case cases[] = {
      {"missing", missing,
       "failed to open file " + missing + ": open " + missing + ": no such file or directory"},
      {"empty path", "", "failed to open file : open : no such file or directory"},
      {"not a WAV file", notWav, "file " + notWav + " is not a valid WAV file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture runLog;
    options.sweep = c.sweep;
    Expected<> result;
    EXPECT_FALSE(opensFile(recordedPath, [&] { result = Capture(options); }));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);
    EXPECT_THAT(runLog.messages(), ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(outputPath));
  }
  // The watch itself works: a run that gets past the sweep opens the recording.
  options.sweep = sweepPath;
  EXPECT_TRUE(opensFile(recordedPath, [&] { (void)Capture(options); }));
}

TEST_F(CaptureTest, ARecordingThatCannotBeReadEndsTheRunWithoutProgressLines) {
  options.recorded = dir.file("missing.wav");
  const auto result = Capture(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to open file " + options.recorded + ": open " +
                                        options.recorded + ": no such file or directory");
  // The sweep is readable here, yet no "Sweep: 200 samples" line is expected: the lines about the
  // inputs are logged only after both files have been read.
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(outputPath));
}

TEST_F(CaptureTest, RefusesAnInputWithoutSamplesTheSweepFirst) {
  struct Case {
    const char* name;
    Bytes sweep;
    Bytes recorded;
    bool sweepReported;
  };
  const Case cases[] = {
      {"sweep with an empty data chunk", silentWav(true), wav16(testRecording()), true},
      {"recording with an empty data chunk", wav16(testSweep()), silentWav(true), false},
      {"recording without a data chunk", wav16(testSweep()), silentWav(false), false},
      {"both empty: the sweep is reported", silentWav(false), silentWav(true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture runLog;
    // Both files are written anew for each case, so an empty file from one case cannot decide the
    // next.
    WriteFileBytes(sweepPath, c.sweep);
    WriteFileBytes(recordedPath, c.recorded);
    options.mpt = true;
    const auto result = Capture(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "file " + (c.sweepReported ? sweepPath : recordedPath) + " holds no audio samples");
    EXPECT_THAT(runLog.messages(), ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(outputPath));
  }
}

TEST(CompanionPath, DropsAFinalLowerCaseExtensionOfALongerPath) {
  struct Case {
    const char* output;
    const char* want;
  };
  // The extension is dropped only if it is exactly ".wav" and something stands before it. "a.wav"
  // has five characters and becomes "a" plus "_mpt.wav"; ".wav" has only the four of the extension
  // and is kept whole, as is "IR.WAV" for its capitals.
  const Case cases[] = {
      {"ir.wav", "ir_mpt.wav"},
      {"out/take1.wav", "out/take1_mpt.wav"},
      {"IR.WAV", "IR.WAV_mpt.wav"},
      {"ir", "ir_mpt.wav"},
      {"a.wav", "a_mpt.wav"},
      {".wav", ".wav_mpt.wav"},
      {"x.wav.bak", "x.wav.bak_mpt.wav"},
      {"", "_mpt.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(CompanionPath(c.output), c.want);
  }
}

TEST_F(CaptureTest, CompanionLogsTheDeconvolutionLinesAgainAndWritesTheSameLength) {
  options.mpt = true;
  ASSERT_TRUE(Capture(options).has_value());

  const std::vector<std::string> m = log.messages();
  const int64_t irSamples = LoggedCount(m, "Final IR: ");
  ASSERT_GT(irSamples, 0);
  // The smallest power of two that is not below the IR's length: 298 samples would give 512, while
  // exactly 256 would stay 256.
  const int64_t fftLen = [&] {
    int64_t n = 1;
    while (n < irSamples) n *= 2;
    return n;
  }();
  const std::string companion = dir.file("ir_mpt.wav");
  std::vector<std::string> want = {"Final IR: " + std::to_string(irSamples) + " samples",
                                   "Writing IR to: " + outputPath + " (96000Hz, 24-bit WAV)",
                                   "Generating minimum phase transform..."};
  // The deconvolution lines are expected a second time, after the line for the main IR: the
  // companion starts from a deconvolution of its own and not from the IR already trimmed and
  // normalised.
  want.insert(want.end(), deconvolveLines.begin(), deconvolveLines.end());
  want.push_back("[MPT] fftLen: " + std::to_string(fftLen) +
                 ", padded len: " + std::to_string(fftLen));
  want.push_back("MPT IR: " + std::to_string(irSamples) + " samples");
  want.push_back("Writing MPT IR to: " + companion + " (96000Hz, 24-bit WAV)");
  want.push_back("Minimum phase transform IR generated successfully!");
  want.push_back("Impulse response generated successfully!");
  EXPECT_THAT(LinesFrom(m, "Final IR: "), ElementsAreArray(want));

  const auto main = ReadWrittenWav(outputPath);
  const auto mpt = ReadWrittenWav(companion);
  ASSERT_TRUE(main.has_value() && mpt.has_value());
  EXPECT_EQ(static_cast<int64_t>(mpt->samples.size()), irSamples);
  EXPECT_EQ(mpt->sampleRate, 96000u);
  EXPECT_EQ(mpt->bitDepth, 24u);
  // The companion is brought to the peak of 0.95 by itself, since the transform changes the shape
  // and with it the peak.
  EXPECT_NEAR(peak(mpt->samples), 0.95, 1e-6);
  // Length, format and peak are the same for both files, so only this check would notice the IR
  // being written twice.
  EXPECT_NE(main->samples, mpt->samples);
}

// The companion is the minimum-phase response of the IR written: the real cepstrum folded,
// computed here with a DFT by its definition, normalised to the same peak. Written at 32 bits,
// so that the quantising of either file is far under the tolerance.
TEST_F(CaptureTest, TheCompanionIsTheMinimumPhaseResponseOfTheIR) {
  options.mpt = true;
  options.bitDepth = 32;
  ASSERT_TRUE(Capture(options).has_value());
  const auto ir = ReadWrittenWav(outputPath);
  const auto companion = ReadWrittenWav(CompanionPath(outputPath));
  ASSERT_TRUE(ir.has_value() && companion.has_value());

  using Complex = std::complex<double>;
  // Forward with a negative angle and no scale, inverse with a positive angle and the factor 1/n,
  // so that one after the other returns the input. The time grows with the square of the length,
  // which is bearable for the few hundred samples of the fixture.
  const auto dft = [](const std::vector<Complex>& x, bool inverse) {
    const size_t n = x.size();
    std::vector<Complex> out(n);
    for (size_t k = 0; k < n; ++k) {
      for (size_t j = 0; j < n; ++j) {
        // (j k) mod n keeps the angle small, so that the twiddles stay accurate.
        const double angle =
            2 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
        out[k] += x[j] * std::polar(1.0, inverse ? angle : -angle);
      }
      if (inverse) out[k] /= static_cast<double>(n);
    }
    return out;
  };
  std::vector<double> want = oracles::plainMinimumPhase(ir->samples, dft);
  // The oracle's response has its own level while the file was normalised to 0.95, so the two are
  // brought to the same peak before they are compared.
  const double scale = 0.95 / peak(want);
  for (double& v : want) v *= scale;

  // The loop below indexes both vectors by the length of one, so a difference in length has to end
  // the test here.
  ASSERT_EQ(companion->samples.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(companion->samples[i], want[i], 1e-6) << "sample " << i;
  }
}

TEST_F(CaptureTest, CompanionIsResampledAndFittedLikeTheIR) {
  options.mpt = true;
  options.sampleRate = 48000;
  options.bitDepth = 16;
  options.lengthMs = 100;
  ASSERT_TRUE(Capture(options).has_value());

  const std::vector<std::string> m = log.messages();
  const int64_t irSamples = LoggedCount(m, "Final IR: ");
  ASSERT_GT(irSamples, 0);
  // 48000 / 96000 is 0.5, and an odd count is truncated: 299 samples become 149.
  const std::string resampled =
      std::to_string(static_cast<int64_t>(0.5 * static_cast<double>(irSamples)));
  const std::string companion = dir.file("ir_mpt.wav");
  const std::vector<std::string> wantAfterTransform = {
      "MPT IR: " + std::to_string(irSamples) + " samples",
      "Resampling MPT IR from 96kHz to 48000Hz...",
      "Resampled MPT IR: " + resampled + " samples",
      "Trimming or padding MPT IR to 4800 samples (100.00 ms)...",
      "Writing MPT IR to: " + companion + " (48000Hz, 16-bit WAV)",
      "Minimum phase transform IR generated successfully!",
      "Impulse response generated successfully!",
  };
  EXPECT_THAT(LinesFrom(m, "MPT IR: "), ElementsAreArray(wantAfterTransform));

  // The IR has at most 300 samples, the length of the raw result, and so at most 150 after
  // resampling. Both files therefore reach 4800 samples by padding, not by trimming.
  for (const std::string& path : {outputPath, companion}) {
    SCOPED_TRACE(path);
    const auto written = ReadWrittenWav(path);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->samples.size(), 4800u);
    EXPECT_EQ(written->sampleRate, 48000u);
    EXPECT_EQ(written->bitDepth, 16u);
  }
}

TEST_F(CaptureTest, AFailedCompanionWriteLeavesTheEarlierIRInPlace) {
  // An IR of an earlier measurement stands at the output; the new one must not replace it
  // while its companion cannot be written.
  const Bytes earlier = wav16({0.25, -0.25});
  WriteFileBytes(outputPath, earlier);
  const std::string companion = dir.file("ir_mpt.wav");
  // A directory in the companion's place makes opening that path for writing fail whatever the
  // user's rights are; file permissions would not stop a test run as root.
  std::filesystem::create_directory(companion);
  options.mpt = true;
  const auto result = Capture(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "failed to create file " + companion + ": open " + companion + ": is a directory");

  const std::vector<std::string> m = log.messages();
  // The fixture's messages up to "Final IR" are eleven, so a shorter log means the run ended
  // before the stage this test is about.
  ASSERT_GE(m.size(), 11u);
  // As the last message this also shows that neither of the success lines was logged.
  EXPECT_EQ(m.back(), "Writing MPT IR to: " + companion + " (96000Hz, 24-bit WAV)");
  EXPECT_EQ(ReadFileBytes(outputPath), earlier);
  EXPECT_TRUE(std::filesystem::is_directory(companion));
  // The directory must hold these four names and no others, so a partly written file under another
  // name is noticed too.
  EXPECT_EQ(NamesIn(dir.path()),
            (std::vector<std::string>{"ir.wav", "ir_mpt.wav", "recorded.wav", "sweep.wav"}))
      << "no temporary file is left";
}

TEST_F(CaptureTest, RefusesOutputsThatWouldLoseDataBeforeReadingAnything) {
  const std::string link = dir.file("link.wav");
  // The link has another name than the recording but leads to the same file, so comparing the two
  // paths as text would not find the clash.
  std::filesystem::create_symlink(recordedPath, link);
  // With --mpt the companion of "sweep.wav" would be "sweep_mpt.wav": name the sweep so.
  const std::string sweepAsCompanion = dir.file("sweep_mpt.wav");
  // In that case the output is the fixture's sweep.wav, which is then not an input; only the
  // companion's path meets one. The copy gives the run a readable sweep under that name.
  std::filesystem::copy_file(sweepPath, sweepAsCompanion);
  struct Case {
    const char* name;
    std::string sweep;
    std::string output;
    bool mpt;
    std::string want;
  };
  const Case cases[] = {
      {"the recording", sweepPath, recordedPath, false,
       "output file " + recordedPath + " is the input file " + recordedPath},
      {"a link to the recording", sweepPath, link, false,
       "output file " + link + " is the input file " + recordedPath},
      {"the companion on the sweep", sweepAsCompanion, dir.file("sweep.wav"), true,
       "output file " + sweepAsCompanion + " is the input file " + sweepAsCompanion},
      {"a companion beside a stream", sweepPath, "/dev/stdout", true,
       "cannot write a companion next to /dev/stdout: not a regular file"},
  };
  // Taken before the first case, so that the comparison after each one reveals an input that was
  // truncated or overwritten although the run reported a refusal.
  const Bytes recording = ReadFileBytes(recordedPath);
  const Bytes sweep = ReadFileBytes(sweepAsCompanion);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedLogCapture caseLog;
    options.sweep = c.sweep;
    options.output = c.output;
    options.mpt = c.mpt;
    const auto result = Capture(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);
    EXPECT_THAT(caseLog.messages(), ::testing::IsEmpty()) << "nothing is read";
    EXPECT_EQ(ReadFileBytes(recordedPath), recording);
    EXPECT_EQ(ReadFileBytes(sweepAsCompanion), sweep);
  }
}

}  // namespace
}  // namespace kestrune::main

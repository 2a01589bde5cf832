// The real binary against broken and hostile input files. Every run ends with status 0 or 1 and
// one final log line, prints nothing on standard output, leaves no IR where an input was
// refused, and never takes memory the file's declared sizes ask for instead of its real bytes.
// (Outputs that cannot be written are output_safety_test.cpp's.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"

namespace {

using ::kestrune::test::Bytes;
using ::kestrune::test::Fmt;
using ::kestrune::test::ProcessOptions;
using ::kestrune::test::ProcessResult;
using ::kestrune::test::RunProcess;
using ::kestrune::test::Samples16;
using ::kestrune::test::SamplesF32;
using ::kestrune::test::ScopedEnv;
using ::kestrune::test::TempDir;
using ::kestrune::test::WavBuilder;
using ::kestrune::test::WithPath;
using ::kestrune::test::WriteFileBytes;

// Every input here is a few dozen bytes, however large its declared sizes; a run that
// trusted a declared size of near 4 GiB would pass this by far (the sanitizers' shadow memory
// fits well within it).
constexpr long peakMemoryBoundKiB = 200 * 1024;

constexpr const char* success = "Impulse response generated successfully!";

const Bytes sweepFile = WavBuilder().fmt(Fmt()).data(Samples16({8192, 4000, 0, 0, 0, 0})).bytes();
// The sweep through a system of two taps, 1 and 0.5, one sample late: an IR that keeps two
// samples through the trim, so that every accepted run writes one (a single tap would trim to
// nothing).
const Bytes samples = Samples16({0, 8192, 8096, 2000});
// 52 bytes: RIFF header 0-11, fmt header 12-19, format record 20-35, data header 36-43,
// samples 44-51.
const WavBuilder plain = WavBuilder().fmt(Fmt()).data(samples);

std::string invalid(const std::string& path) {
  return WithPath("file @ is not a valid WAV file", path);
}
std::string noSamples(const std::string& path) {
  return WithPath("file @ holds no audio samples", path);
}
constexpr const char* trimmedToNothing = "the IR holds no audio samples after trimming silence";

class HostileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sweep_ = dir_.file("sweep.wav");
    WriteFileBytes(sweep_, sweepFile);
  }

  ProcessResult run(std::vector<std::string> args, const ProcessOptions& options = {}) {
    args.insert(args.begin(), KESTRUNE_BINARY);
    peakBefore_ = childrenPeakKiB();
    return RunProcess(args, options);
  }

  // The peak resident size of the largest child waited for so far.
  static long childrenPeakKiB() {
    rusage usage{};
    return getrusage(RUSAGE_CHILDREN, &usage) == 0 ? usage.ru_maxrss : -1;
  }

  // The run's status, its last log line and its standard output, and the memory it took.
  void expectEnding(const ProcessResult& r, int status, const std::string& message) {
    EXPECT_EQ(r.termSignal, 0) << r.err;
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastLogMessage(r.err), message) << r.err;
    // Only the largest child so far can be seen. When an earlier test of this program left a
    // larger one, this run cannot be told apart from it (ctest runs each test on its own).
    if (peakBefore_ <= peakMemoryBoundKiB) {
      EXPECT_LE(childrenPeakKiB(), peakMemoryBoundKiB);
    }
  }

  static std::string lastLogMessage(const std::string& err) {
    static const std::regex line(R"((?:^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n$)");
    std::smatch m;
    if (!std::regex_search(err, m, line)) return "<no final log line>";
    return m[1];
  }

  TempDir dir_;
  std::string sweep_;
  long peakBefore_ = 0;
};

TEST_F(HostileFilesTest, EachInputEndsWithItsOneLineAndWritesOnlyWhenAccepted) {
  enum Outcome { refused, empty, trimmedAway, written };
  struct Case {
    std::string name;
    Bytes file;
    Outcome outcome;
  };
  std::vector<Case> cases;
  // Cut before the whole format record: not a WAV file; cut before the first whole sample:
  // a file without samples; after it, the samples that are there. One sample makes an IR of one
  // sample, which trims to nothing.
  for (const size_t cut : {0u, 3u, 4u, 8u, 11u, 12u, 16u, 19u, 20u, 27u, 35u, 36u, 40u, 43u, 44u,
                           45u, 46u, 50u, 51u}) {
    cases.push_back({"cut at " + std::to_string(cut), plain.cut(cut),
                     cut < 36   ? refused
                     : cut < 46 ? empty
                     : cut < 48 ? trimmedAway
                                : written});
  }
  const Bytes dataFirst = WavBuilder().data(samples).fmt(Fmt()).bytes();
  const Case more[] = {
      {"fmt size 0", WavBuilder().chunk("fmt ", Fmt().content(), 0).data(samples).bytes(), refused},
      {"fmt size 15", WavBuilder().chunk("fmt ", Fmt().content(), 15).data(samples).bytes(),
       written},
      {"fmt size 0xFFFFFFFF", WavBuilder().fmt(Fmt(), 0xFFFFFFFF).data(samples).bytes(), empty},
      {"LIST size 0xFFFFFFFF before fmt",
       WavBuilder().chunk("LIST", Bytes(4, 0), 0xFFFFFFFF).fmt(Fmt()).data(samples).bytes(),
       refused},
      {"odd LIST size before fmt, padded",
       WavBuilder().chunk("LIST", Bytes(3, 'x')).fmt(Fmt()).data(samples).bytes(), written},
      {"data size 0", WavBuilder().fmt(Fmt()).data(samples, 0).bytes(), empty},
      {"odd data size: one sample", WavBuilder().fmt(Fmt()).data(samples, 3).bytes(), trimmedAway},
      {"data size 0xFFFFFFFF", WavBuilder().fmt(Fmt()).data(samples, 0xFFFFFFFF).bytes(), written},
      {"data size 0xFFFFFFFE", WavBuilder().fmt(Fmt()).data(samples, 0xFFFFFFFE).bytes(), written},
      {"data before fmt declared past the end",
       WavBuilder().data(samples, 0xFFFFFF00).fmt(Fmt()).bytes(), refused},
      {"RIFF size 0", WavBuilder().riffSize(0).fmt(Fmt()).data(samples).bytes(), refused},
      {"RIFF size 0xFFFFFFFF", WavBuilder().riffSize(0xFFFFFFFF).fmt(Fmt()).data(samples).bytes(),
       written},
      {"zero channels", WavBuilder().fmt(Fmt().Channels(0)).data(samples).bytes(), refused},
      {"zero byte rate", WavBuilder().fmt(Fmt().ByteRate(0)).data(samples).bytes(), refused},
      {"data before fmt", dataFirst, written},
      {"two fmt and two data chunks",
       WavBuilder().fmt(Fmt()).fmt(Fmt().Channels(0)).data(samples).data({}, 0xFFFFFFFF).bytes(),
       written},
      {"no data chunk", WavBuilder().fmt(Fmt()).bytes(), empty},
      {"extensible integer PCM",
       WavBuilder().fmt(Fmt().Extensible(1).Channels(2)).data(samples).bytes(), written},
      {"extensible float",
       WavBuilder().fmt(Fmt().Extensible(3).Bits(32)).data(SamplesF32({0.5f, -0.5f})).bytes(),
       written},
      {"empty file", {}, refused},
      {"RF64, ds64 before fmt, sizes 0xFFFFFFFF",
       ::kestrune::test::Rf64(samples.size()).fmt(Fmt()).data(samples, 0xFFFFFFFF).bytes(),
       written},
      {"RF64 cut short of its ds64 data size",
       ::kestrune::test::Rf64(100).fmt(Fmt()).data(samples, 0xFFFFFFFF).bytes(), written},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir_.file("input.wav");
    const std::string output = dir_.file("ir.wav");
    WriteFileBytes(input, c.file);
    std::filesystem::remove(output);
    const auto r = run({"--sweep", sweep_, "--recorded", input, "--output", output});
    const std::string want = c.outcome == written       ? success
                             : c.outcome == empty       ? noSamples(input)
                             : c.outcome == trimmedAway ? trimmedToNothing
                                                        : invalid(input);
    expectEnding(r, c.outcome == written ? 0 : 1, want);
    EXPECT_EQ(std::filesystem::exists(output), c.outcome == written);
  }
}

TEST_F(HostileFilesTest, InputsThatAreNotWavFilesAreNamedInTheLine) {
  const std::string subdir = dir_.file("a-directory");
  std::filesystem::create_directory(subdir);
  const std::string missing = dir_.file("missing.wav");
  const std::string adpcm = dir_.file("adpcm.wav");
  WriteFileBytes(adpcm, WavBuilder().fmt(Fmt().Extensible(2)).data(samples).bytes());
  const std::string ima = dir_.file("ima-adpcm.wav");
  WriteFileBytes(ima, WavBuilder().fmt(Fmt().Tag(17).Bits(4)).data(samples).bytes());
  const std::string slow = dir_.file("999hz.wav");
  WriteFileBytes(slow, WavBuilder().fmt(Fmt().Rate(999)).data(samples).bytes());
  const std::string nan = dir_.file("nan.wav");
  WriteFileBytes(nan, WavBuilder()
                          .fmt(Fmt().Tag(3).Bits(32))
                          .data(SamplesF32({0.5f, std::numeric_limits<float>::quiet_NaN()}))
                          .bytes());
  // Finite, but the transforms' sums would overflow to infinity and the IR come out silent.
  const std::string huge = dir_.file("huge.wav");
  WriteFileBytes(huge, WavBuilder()
                           .fmt(Fmt().Tag(3).Bits(64))
                           .data(::kestrune::test::SamplesF64({0.0, 0.5, 1.7e308, 0.25}))
                           .bytes());
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"a directory", subdir, WithPath("failed to read file @: read @: is a directory", subdir)},
      {"a missing file", missing,
       WithPath("failed to open file @: open @: no such file or directory", missing)},
      {"an extensible sub-format that is not PCM", adpcm,
       WithPath("file @ has an unsupported sample format: extensible format with sub-format 2, 16 "
                "bits per sample",
                adpcm)},
      {"a codec of 4 bits per sample", ima,
       WithPath("file @ has an unsupported sample format: format tag 17, 4 bits per sample", ima)},
      {"a sample rate below 1000 Hz", slow,
       WithPath("file @ has an unsupported sample rate: 999 Hz", slow)},
      {"a float sample that is not a number", nan,
       WithPath("file @ holds a sample that is not a finite number", nan)},
      {"a float sample too large to add up", huge,
       WithPath("file @ holds a sample that is not a finite number", huge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir_.file("ir.wav");
    // As the sweep the file is refused before the recording is opened: that one is missing.
    const auto r =
        run({"--sweep", c.input, "--recorded", dir_.file("nothing.wav"), "--output", output});
    expectEnding(r, 1, c.want);
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

TEST_F(HostileFilesTest, AReadErrorInTheRecordingEndsTheRunWithTheSystemsReason) {
  // The recording's disk fails after `after` bytes (a preloaded read() that returns EIO), in
  // the file header, the fmt chunk, the data header and the samples: the run ends with the
  // read error, never with the samples read by then.
  const std::string recorded = dir_.file("recorded.wav");
  const Bytes file = plain.bytes();
  WriteFileBytes(recorded, file);
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  // The sanitizers' runtime must otherwise be the first library loaded.
  const ScopedEnv asan("ASAN_OPTIONS", std::string(asanOptions != nullptr ? asanOptions : "") +
                                           ":verify_asan_link_order=0");
  const ScopedEnv preload("LD_PRELOAD", KESTRUNE_IO_FAULTS);
  const ScopedEnv fault("KESTRUNE_IO_FAULT", "read-fails");
  const ScopedEnv path("KESTRUNE_IO_FAULT_PATH", recorded);
  for (const size_t after :
       {size_t{0}, size_t{6}, size_t{30}, size_t{40}, size_t{46}, file.size() - 1, file.size()}) {
    SCOPED_TRACE("failing after " + std::to_string(after) + " bytes");
    const ScopedEnv limit("KESTRUNE_IO_FAULT_AFTER", std::to_string(after));
    const std::string output = dir_.file("ir.wav");
    std::filesystem::remove(output);
    const auto r = run({"--sweep", sweep_, "--recorded", recorded, "--output", output});
    if (after < file.size()) {
      expectEnding(r, 1, WithPath("failed to read file @: read @: input/output error", recorded));
      EXPECT_FALSE(std::filesystem::exists(output));
    } else {
      // Every byte was there before the failure: the run is unchanged.
      expectEnding(r, 0, success);
    }
  }
}

TEST_F(HostileFilesTest, APipeAsInputIsReadToItsEndAndTheRunEnds) {
  struct Case {
    const char* name;
    Bytes file;
    bool accepted;
  };
  const Case cases[] = {
      {"a valid file", plain.bytes(), true},
      {"data declared far past the end", WavBuilder().fmt(Fmt()).data(samples, 0xFFFFFFFF).bytes(),
       true},
      {"a chunk before fmt declared far past the end",
       WavBuilder().chunk("LIST", Bytes(4, 0), 0xFFFFFFF0).fmt(Fmt()).data(samples).bytes(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir_.file("ir.wav");
    std::filesystem::remove(output);
    const std::string stdinData(c.file.begin(), c.file.end());
    ProcessOptions options;
    options.stdinData = &stdinData;
    const auto r =
        run({"--sweep", sweep_, "--recorded", "/dev/stdin", "--output", output}, options);
    expectEnding(r, c.accepted ? 0 : 1, c.accepted ? success : invalid("/dev/stdin"));
    EXPECT_EQ(std::filesystem::exists(output), c.accepted);
  }
}

TEST_F(HostileFilesTest, AnEndlessPipeWhoseDataComesBeforeTheFormatEndsShortOfMemory) {
#ifdef KESTRUNE_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  // An RF64 recording on standard input whose data chunk runs "to the end" and comes before
  // any fmt chunk, then zero bytes without end: the samples are kept raw for a format that
  // never comes. Under 512 MiB of address space the run must end with the samples in hand,
  // never none; a run that never ended is ended by the alarm.
  static const Bytes header = ::kestrune::test::Rf64(0).data({}, 0xFFFFFFFF).bytes();
  ProcessOptions options;
  options.beforeExec = ::kestrune::test::EndlessStdin(header, rlim_t{512} << 20);
  const std::string output = dir_.file("ir.wav");
  const auto r = run({"--sweep", sweep_, "--recorded", "/dev/stdin", "--output", output}, options);
  EXPECT_EQ(r.termSignal, 0) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  static const std::regex shortage(R"(^not enough memory to process (\d+) samples$)");
  std::smatch m;
  const std::string last = lastLogMessage(r.err);
  ASSERT_TRUE(std::regex_match(last, m, shortage)) << r.err;
  EXPECT_GT(std::stoll(m[1]), 0) << "the samples in hand, never none";
  EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace

// A recording too long for the memory at hand ends the run with one log line, not a crash.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"

namespace {

using ::kestrune::test::Bytes;
using ::kestrune::test::IsDatedLog;
using ::kestrune::test::LogMessages;
using ::kestrune::test::ProcessOptions;
using ::kestrune::test::RunProcess;
using ::kestrune::test::SimpleWav;
using ::kestrune::test::TempDir;
using ::kestrune::test::WriteFileBytes;

// An 8-bit mono file at 96000 Hz whose samples are a slow ramp.
Bytes wav8(uint32_t samples) {
  Bytes codes(samples);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<unsigned char>(i & 0xFF);
  return SimpleWav(codes, 8);
}

TEST(OutOfMemory, AnAllocationFailureEndsTheRunWithOneLine) {
#ifdef KESTRUNE_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  // 2^24 + 1 samples of 8 bits: 16 MiB of file, 128 MiB as doubles. Reading them needs the
  // 8 bytes a sample of the signal itself; the deconvolution then needs two transform buffers
  // of 2^25 doubles, 256 MiB each, on top of the recording.
  constexpr uint32_t samples = (1u << 24) + 1;
  struct Case {
    const char* name;
    rlim_t limit;
    bool recordingRead;  // whether the failure comes after the recording was read whole
  };
  const Case cases[] = {
      {"too little to read the recording", 100ull << 20, false},
      {"enough to read, too little to deconvolve", 300ull << 20, true},
      // Room for the transform buffers but not for FFTW's planner, which would end the
      // process on its own if asked to plan without the memory for it.
      {"enough for the buffers, too little to plan the transforms", 500ull << 20, true},
      // More room, still short of the plans, the worker threads' stacks and the transforms'
      // own scratch: a thread that cannot start must not leave the transform waiting for it,
      // and FFTW, which ends the process when an allocation fails, must not be reached short
      // of memory (a check that the optimiser removed let clang builds abort here).
      {"too little for every worker thread", 700ull << 20, true},
  };
  TempDir dir;
  const std::string sweep = dir.file("sweep.wav"), recorded = dir.file("recorded.wav");
  WriteFileBytes(sweep, wav8(256));
  WriteFileBytes(recorded, wav8(samples));

  static const std::regex outOfMemory(R"(^not enough memory to process (\d+) samples$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    const rlim_t limit = c.limit;
    options.beforeExec = [limit] {
      const rlimit r{limit, limit};
      setrlimit(RLIMIT_AS, &r);
    };
    const auto r = RunProcess({KESTRUNE_BINARY, "--sweep=" + sweep, "--recorded=" + recorded,
                               "--output=" + dir.file("ir.wav")},
                              options);
    EXPECT_EQ(r.status, 1) << "ended by signal " << r.termSignal;
    // Progress lines, then the one error line.
    EXPECT_TRUE(IsDatedLog(r.err)) << r.err;
    const std::vector<std::string> m = LogMessages(r.err);
    ASSERT_FALSE(m.empty()) << r.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(m.back(), match, outOfMemory)) << r.err;
    if (c.recordingRead) {
      EXPECT_EQ(match[1], std::to_string(samples));
      EXPECT_NE(std::find(m.begin(), m.end(), "Performing deconvolution..."), m.end()) << r.err;
    } else {
      EXPECT_LE(std::stoll(match[1]), samples);
      EXPECT_GT(std::stoll(match[1]), 0) << "the samples in hand, never none";
      EXPECT_EQ(m.size(), 1u) << "no progress line before the recording is read";
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("ir.wav")));
  }
}

}  // namespace

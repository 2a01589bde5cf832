// A recording too long for the memory at hand ends the run with one log line, not a crash.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::kestrune::test::ProcessOptions;
using ::kestrune::test::RunProcess;
using ::kestrune::test::TempDir;

void put(std::ofstream& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An 8-bit mono file at 96000 Hz whose samples are a slow ramp.
void writeWav8(const std::string& path, uint32_t samples) {
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put(out, 36 + samples + samples % 2, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);      // integer PCM
  put(out, 1, 2);      // mono
  put(out, 96000, 4);  // sample rate
  put(out, 96000, 4);  // byte rate
  put(out, 1, 2);      // block align
  put(out, 8, 2);      // bits per sample
  out.write("data", 4);
  put(out, samples, 4);
  std::vector<char> block(1 << 16);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i & 0xFF);
  for (uint32_t left = samples; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(block.size()));
    out.write(block.data(), n);
    left -= n;
  }
  if (samples % 2 != 0) out.put(0);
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
  writeWav8(sweep, 256);
  writeWav8(recorded, samples);

  static const std::regex outOfMemory(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d not enough memory to process (\d+) samples\n$)");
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
    const size_t lastLine = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
    const std::string last = lastLine == std::string::npos ? r.err : r.err.substr(lastLine + 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(last, match, outOfMemory)) << r.err;
    if (c.recordingRead) {
      EXPECT_EQ(match[1], std::to_string(samples));
      EXPECT_NE(r.err.find("Performing deconvolution...\n"), std::string::npos) << r.err;
    } else {
      EXPECT_LE(std::stoll(match[1]), samples);
      EXPECT_EQ(r.err, last) << "no progress line before the recording is read";
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("ir.wav")));
  }
}

}  // namespace

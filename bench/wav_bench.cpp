// Timings for WAV files through the public interface: decoding a 24-bit mono file at the
// working rate (ReadWAVFile) and quantising a signal to 24 bits (WriteWAVFileWithOptions), at
// 2^16, 2^20 and 2^23 samples, and the quantising pass alone at each depth. The files live in the
// system's temporary directory, so the figures include the page cache but not the disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <string_view>
#include <system_error>

#include "bench/sizes.h"
#include "kestrune/log.h"
#include "kestrune/signal.h"
#include "kestrune/wav.h"
#include "pkg/wav/opened_wav.h"

namespace kestrune {
namespace {

constexpr int64_t bitDepth = 24;

Signal makeTone(int64_t length) {
  Signal s(static_cast<size_t>(length));
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = 0.8 * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(i) /
                          static_cast<double>(workingRate));
  }
  return s;
}

// A file name of this process in the temporary directory, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(std::string_view stem)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(stem) + "-" + std::to_string(getpid()) + ".wav")) {}
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

void BM_ReadWAVFile(benchmark::State& state) {
  SetLogSink([](std::string_view) {});
  const int64_t n = state.range(0);
  const TempFile file("kestrune-bench-read");
  if (!wav::WriteWAVFileWithOptions(file.path(), makeTone(n), workingRate, bitDepth)) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  for (auto _ : state) {
    auto data = wav::ReadWAVFile(file.path());
    if (!data) {
      state.SkipWithError(data.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(data->PCMData.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The same file decoded into memory already in place (as into a transform buffer): large
// reads, each decoded on the worker threads.
void BM_DecodeWAVFileInto(benchmark::State& state) {
  SetLogSink([](std::string_view) {});
  const int64_t n = state.range(0);
  const TempFile file("kestrune-bench-decode");
  if (!wav::WriteWAVFileWithOptions(file.path(), makeTone(n), workingRate, bitDepth)) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  Signal out(static_cast<size_t>(n));
  for (auto _ : state) {
    auto opened = wav::OpenWAVFile(file.path());
    if (!opened || !opened->DecodeInto(out)) {
      state.SkipWithError("cannot decode the input file");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_WriteWAVFile(benchmark::State& state) {
  SetLogSink([](std::string_view) {});
  const int64_t n = state.range(0);
  const Signal tone = makeTone(n);
  const TempFile file("kestrune-bench-write");
  for (auto _ : state) {
    if (!wav::WriteWAVFileWithOptions(file.path(), tone, workingRate, bitDepth)) {
      state.SkipWithError("cannot write the file");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The quantising pass alone, at each depth: the file goes to /dev/null, which is opened and
// written like a pipe, so no disk, page cache or flush is timed.
void BM_QuantiseToDevNull(benchmark::State& state) {
  SetLogSink([](std::string_view) {});
  const int64_t n = state.range(0);
  const int64_t depth = state.range(1);
  const Signal tone = makeTone(n);
  for (auto _ : state) {
    if (!wav::WriteWAVFileWithOptions("/dev/null", tone, workingRate, depth)) {
      state.SkipWithError("cannot write to /dev/null");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void QuantiseSizes(benchmark::internal::Benchmark* b) {
  for (const int64_t depth : wav::writableBitDepths) {
    for (const int64_t n : {int64_t{1} << 16, int64_t{1} << 20, int64_t{1} << 23}) {
      b->Args({n, depth});
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ReadWAVFile)->Apply(KernelSizes);
BENCHMARK(BM_DecodeWAVFileInto)->Apply(KernelSizes);
BENCHMARK(BM_WriteWAVFile)->Apply(KernelSizes);
BENCHMARK(BM_QuantiseToDevNull)->Apply(QuantiseSizes);

}  // namespace
}  // namespace kestrune

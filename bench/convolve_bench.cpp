// Kernel timings for the signal processing: deconvolution, resampling and the minimum-phase
// transform at 2^16, 2^20 and 2^23 samples. The large sizes are registered but take seconds
// each; run them by hand, for instance
//   kestrune_bench --benchmark_filter='/8388608' --benchmark_min_time=1
// KESTRUNE_THREADS caps the threads of the transforms and passes (default: every core this
// process may run on); each uses fewer where its length does not pay for more.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string_view>

#include "bench/sizes.h"
#include "kestrune/convolve.h"
#include "kestrune/log.h"
#include "kestrune/signal.h"
#include "pkg/convolve/deconvolution_buffers.h"
#include "pkg/convolve/vector_math.h"
#include "tests/support/sweep.h"

namespace kestrune {
namespace {

// The kernels log progress lines; a benchmark wants none of them on the terminal. (Set from
// each benchmark, not at start-up, where the logger may not be constructed yet.)
void quietLog() {
  SetLogSink([](std::string_view) {});
}

// An exponential sweep from 20 Hz to 20 kHz at the working rate, `length` samples long.
Signal makeSweep(int64_t length) {
  return test::makeSweep(
      {.rate = workingRate,
       .seconds = static_cast<double>(length) / static_cast<double>(workingRate)});
}

// The sweep through a short two-tap filter, with a tail and a little noise.
Signal makeRecording(const Signal& sweep, int64_t length) {
  Signal r(static_cast<size_t>(length), 0.0);
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0.0, 1e-4);
  for (size_t i = 0; i < r.size(); ++i) {
    const double now = i < sweep.size() ? sweep[i] : 0.0;
    const double before = i >= 1 && i - 1 < sweep.size() ? sweep[i - 1] : 0.0;
    r[i] = 0.7 * now + 0.2 * before + noise(rng);
  }
  return r;
}

// The recording has `n` samples, so the transform length is `n`; the sweep is shorter, as a
// measurement's sweep is by its tail.
void BM_Deconvolve(benchmark::State& state) {
  quietLog();
  const int64_t n = state.range(0);
  const Signal sweep = makeSweep(n - n / 8);
  const Signal recorded = makeRecording(sweep, n);
  for (auto _ : state) {
    Signal ir = convolve::Deconvolve(sweep, recorded);
    benchmark::DoNotOptimize(ir.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Resample(benchmark::State& state) {
  quietLog();
  const int64_t n = state.range(0);
  const Signal in = makeSweep(n);
  for (auto _ : state) {
    Signal out = convolve::Resample(in, workingRate, 44100);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A decaying random response of `n` samples, like a trimmed room IR.
void BM_MinimumPhaseTransform(benchmark::State& state) {
  quietLog();
  const int64_t n = state.range(0);
  Signal ir(static_cast<size_t>(n));
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  const double decay = 8.0 / static_cast<double>(n);
  for (size_t i = 0; i < ir.size(); ++i)
    ir[i] = dist(rng) * std::exp(-decay * static_cast<double>(i));
  for (auto _ : state) {
    Signal out = convolve::MinimumPhaseTransform(ir);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The same with the C library's log, exp and sincos instead of SLEEF's.
void BM_MinimumPhaseTransformScalarMath(benchmark::State& state) {
  const bool before = convolve::VectorMathInUse();
  convolve::SetVectorMath(false);
  BM_MinimumPhaseTransform(state);
  convolve::SetVectorMath(before);
}

// The deconvolution on inputs written straight into its buffers, as the capture decodes them
// (the copies in stand in for the decoding), and no copy out: the IR is read where it lies.
void BM_DeconvolveInPlace(benchmark::State& state) {
  quietLog();
  const int64_t n = state.range(0);
  const Signal sweep = makeSweep(n - n / 8);
  const Signal recorded = makeRecording(sweep, n);
  for (auto _ : state) {
    convolve::DeconvolutionBuffers input(static_cast<int64_t>(sweep.size()), n);
    std::copy(sweep.begin(), sweep.end(), input.Sweep().begin());
    std::copy(recorded.begin(), recorded.end(), input.Recorded().begin());
    const convolve::RawIR ir = convolve::Deconvolve(std::move(input));
    benchmark::DoNotOptimize(ir.Samples().data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Deconvolve)->Apply(KernelSizes);
BENCHMARK(BM_DeconvolveInPlace)->Apply(KernelSizes);
BENCHMARK(BM_Resample)->Apply(KernelSizes);
BENCHMARK(BM_MinimumPhaseTransform)->Apply(KernelSizes);
BENCHMARK(BM_MinimumPhaseTransformScalarMath)->Apply(KernelSizes);

}  // namespace
}  // namespace kestrune

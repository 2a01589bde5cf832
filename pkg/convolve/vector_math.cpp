// The choice between SLEEF's vectorised functions and the C library's, made once from what
// the processor reports, and the C library's versions.
#include "pkg/convolve/vector_math.h"

#include <atomic>
#include <cmath>

namespace kestrune::convolve {
namespace {

using detail::magnitudeFloor;
using detail::squaredLimit;

// ln(max(|x|, 1e-12)). Where the squared magnitude is a normal number it gives the logarithm
// as half that of the square, without hypot's square root; huge bins, whose squares could
// overflow, go through hypot.
double logMagnitude(double re, double im) {
  const double squared = re * re + im * im;
  if (squared < magnitudeFloor * magnitudeFloor) return std::log(magnitudeFloor);
  if (squared < squaredLimit) return 0.5 * std::log(squared);
  return std::log(std::hypot(re, im));
}

bool processorHasAvx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Asked once: the processor does not change while the process runs.
bool avx2Available() {
  static const bool available = processorHasAvx2();
  return available;
}

std::atomic<bool>& inUse() {
  static std::atomic<bool> on{avx2Available()};
  return on;
}

}  // namespace

bool VectorMathInUse() { return inUse().load(std::memory_order_relaxed); }

void SetVectorMath(bool on) { inUse().store(on && avx2Available(), std::memory_order_relaxed); }

void LogMagnitudes(double* bins, size_t count) {
  if (VectorMathInUse()) {
    detail::LogMagnitudesAvx2(bins, count, std::log(magnitudeFloor), &logMagnitude);
    return;
  }
  for (size_t k = 0; k < count; ++k) {
    bins[2 * k] = logMagnitude(bins[2 * k], bins[2 * k + 1]);
    bins[2 * k + 1] = 0.0;
  }
}

void Exponentials(double* bins, size_t count) {
  if (VectorMathInUse()) {
    detail::ExponentialsAvx2(bins, count);
    return;
  }
  for (size_t k = 0; k < count; ++k) {
    const double magnitude = std::exp(bins[2 * k]);
    const double phase = bins[2 * k + 1];
    bins[2 * k] = magnitude * std::cos(phase);
    bins[2 * k + 1] = magnitude * std::sin(phase);
  }
}

}  // namespace kestrune::convolve

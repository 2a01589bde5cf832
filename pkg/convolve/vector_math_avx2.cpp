// SLEEF's four-lane log, exp and sincos on runs of bins. This file alone is compiled for AVX2
// and FMA, and holds nothing but intrinsics, so that no code of it is shared with the rest of
// the program, which runs on any x86-64 processor. A run that does not fill four lanes is
// padded, so every bin goes through the same functions.
//
// SLEEF picks its method for all four lanes at once: sincos reduces the argument one way when
// every lane is below 15 and another way otherwise, which changes the last bit of the small
// ones. So four bins share one call only where all of them are in the range of the common
// method; any other bin is computed in a call of its own (its value in all four lanes), and
// each bin's result depends on its value alone, not on its neighbours, the runs or the
// threads.
#include <immintrin.h>
#include <sleef.h>

#include <cstddef>

#include "pkg/convolve/vector_math.h"

namespace kestrune::convolve::detail {
namespace {

constexpr double magnitudeFloorSquared = magnitudeFloor * magnitudeFloor;
constexpr double sincosFastRange = 15.0;  // SLEEF's first reduction, below this in every lane
constexpr double expRange = 700.0;        // neither overflow nor underflow in any lane

// True when every lane of `x` is below `limit` in magnitude (a NaN is not).
bool allWithin(__m256d x, double limit) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  return _mm256_movemask_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(limit), _CMP_LT_OQ)) == 0xF;
}

// f on each lane of `x`, as one call when every lane is below `limit`, else one call a lane.
template <class F>
__m256d perLane(__m256d x, double limit, F f) {
  if (allWithin(x, limit)) return f(x);
  alignas(32) double in[4], out[4];
  _mm256_store_pd(in, x);
  for (int l = 0; l < 4; ++l) {
    alignas(32) double one[4];
    _mm256_store_pd(one, f(_mm256_set1_pd(in[l])));
    out[l] = one[0];
  }
  return _mm256_load_pd(out);
}

// Four bins at `in` (8 doubles) to their log-magnitudes, written to `out` (8 doubles).
void logFour(const double* in, double* out, double floorLog, double (*slowLog)(double, double)) {
  const __m256d a = _mm256_loadu_pd(in);      // re0 im0 re1 im1
  const __m256d b = _mm256_loadu_pd(in + 4);  // re2 im2 re3 im3
  // Real parts and imaginary parts, in the order of the bins after the permute below.
  const __m256d re = _mm256_unpacklo_pd(a, b);  // re0 re2 re1 re3
  const __m256d im = _mm256_unpackhi_pd(a, b);  // im0 im2 im1 im3
  const __m256d squared = _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
  const __m256d low = _mm256_cmp_pd(squared, _mm256_set1_pd(magnitudeFloorSquared), _CMP_LT_OQ);
  const __m256d usual = _mm256_cmp_pd(squared, _mm256_set1_pd(squaredLimit), _CMP_LT_OQ);
  // The log of a silent or huge bin is not used; 1 stands in for it, so that every lane of the
  // call is a normal positive number.
  const __m256d normal = _mm256_andnot_pd(low, usual);
  const __m256d logArgument = _mm256_blendv_pd(_mm256_set1_pd(1.0), squared, normal);
  // Every lane is below squaredLimit, so one call serves all four.
  const __m256d half = _mm256_mul_pd(_mm256_set1_pd(0.5), Sleef_logd4_u10avx2(logArgument));
  const __m256d value = _mm256_blendv_pd(half, _mm256_set1_pd(floorLog), low);
  alignas(32) double v[4];
  _mm256_store_pd(v, value);
  const int fine = _mm256_movemask_pd(_mm256_or_pd(low, usual));
  // Lane order 0 2 1 3 back to bins 0 1 2 3.
  constexpr int lane[4] = {0, 2, 1, 3};
  for (int bin = 0; bin < 4; ++bin) {
    const int l = lane[bin];
    out[2 * bin] = (fine >> l & 1) != 0 ? v[l] : slowLog(in[2 * bin], in[2 * bin + 1]);
    out[2 * bin + 1] = 0.0;
  }
}

// Four bins at `in` to e^x at `out`.
void expFour(const double* in, double* out) {
  const __m256d a = _mm256_loadu_pd(in);
  const __m256d b = _mm256_loadu_pd(in + 4);
  const __m256d re = _mm256_unpacklo_pd(a, b);  // lanes: bins 0 2 1 3
  const __m256d im = _mm256_unpackhi_pd(a, b);
  const __m256d magnitude = perLane(re, expRange, [](__m256d v) { return Sleef_expd4_u10avx2(v); });
  __m256d sine, cosine;
  if (allWithin(im, sincosFastRange)) {
    const Sleef___m256d_2 sc = Sleef_sincosd4_u10avx2(im);
    sine = sc.x;
    cosine = sc.y;
  } else {
    // One call a lane, its value in all four; both results kept from it.
    alignas(32) double phase[4], sines[4], cosines[4];
    _mm256_store_pd(phase, im);
    for (int l = 0; l < 4; ++l) {
      const Sleef___m256d_2 sc = Sleef_sincosd4_u10avx2(_mm256_set1_pd(phase[l]));
      alignas(32) double one[4];
      _mm256_store_pd(one, sc.x);
      sines[l] = one[0];
      _mm256_store_pd(one, sc.y);
      cosines[l] = one[0];
    }
    sine = _mm256_load_pd(sines);
    cosine = _mm256_load_pd(cosines);
  }
  const __m256d outRe = _mm256_mul_pd(magnitude, cosine);
  const __m256d outIm = _mm256_mul_pd(magnitude, sine);
  // Interleaved again: bins 0 1 in the first half, 2 3 in the second.
  _mm256_storeu_pd(out, _mm256_unpacklo_pd(outRe, outIm));
  _mm256_storeu_pd(out + 4, _mm256_unpackhi_pd(outRe, outIm));
}

// four(bins) on each group of four bins in place; the last group, when short, is filled up
// with bins (padding, 0) in a copy and only the bins of the run are written back.
template <class Four>
void inRunsOfFour(double* bins, size_t count, double padding, const Four& four) {
  size_t k = 0;
  for (; k + 4 <= count; k += 4) four(bins + 2 * k);
  if (k < count) {
    double padded[8] = {padding, 0, padding, 0, padding, 0, padding, 0};
    for (size_t i = 0; i < 2 * (count - k); ++i) padded[i] = bins[2 * k + i];
    four(padded);
    for (size_t i = 0; i < 2 * (count - k); ++i) bins[2 * k + i] = padded[i];
  }
}

}  // namespace

void LogMagnitudesAvx2(double* bins, size_t count, double floorLog,
                       double (*slowLog)(double re, double im)) {
  // Padding bins of 1: their logarithm is an ordinary call.
  inRunsOfFour(bins, count, 1.0,
               [floorLog, slowLog](double* four) { logFour(four, four, floorLog, slowLog); });
}

void ExponentialsAvx2(double* bins, size_t count) {
  inRunsOfFour(bins, count, 0.0, [](double* four) { expFour(four, four); });
}

}  // namespace kestrune::convolve::detail

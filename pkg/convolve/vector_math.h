// The bin passes of the minimum-phase transform on runs of bins: the log-magnitude and the
// exponential. Where the processor has AVX2 and FMA they run four bins at a time on SLEEF's
// vectorised log, exp and sincos (within 1 ulp, not always the same last bit as the C
// library's); elsewhere, or with the setting off, on the C library's. Either way each bin's
// value depends on that bin alone, never on where a run starts or how long it is.
#pragma once

#include <cstddef>

namespace kestrune::convolve {

// Whether the vectorised functions are used: on by default where the processor has them. The
// setting exists so that tests can compare the results with and without them.
bool VectorMathInUse();
void SetVectorMath(bool on);  // on takes effect only where the processor has them

// `count` bins (real and imaginary parts in turn) replaced by (ln max(|x|, 1e-12), 0).
void LogMagnitudes(double* bins, size_t count);
// `count` bins x replaced by e^x.
void Exponentials(double* bins, size_t count);

namespace detail {
// Silent bins get this magnitude, so the logarithm stays finite (about -27.631).
inline constexpr double magnitudeFloor = 1e-12;
// Below this a bin's squared magnitude is taken as it is; at or above it (or not a number) the
// square could have overflowed, and the magnitude is taken by hypot.
inline constexpr double squaredLimit = 1e290;

// The AVX2 versions (vector_math_avx2.cpp, compiled for AVX2 and FMA). `floorLog` is the C
// library's ln(1e-12); bins whose square overflows, or is not a number, are left to `slowLog`.
void LogMagnitudesAvx2(double* bins, size_t count, double floorLog,
                       double (*slowLog)(double re, double im));
void ExponentialsAvx2(double* bins, size_t count);
}  // namespace detail

}  // namespace kestrune::convolve

// FFTW plans and buffers for the real and complex transforms. The guru64 planners take
// 64-bit lengths, so recordings beyond 2^31 samples are limited only by memory.
#include "pkg/convolve/fft.h"

#include <fftw3.h>

#include <cassert>
#include <cstdint>
#include <new>

namespace kestrune::convolve {
namespace {

double* allocateDoubles(int64_t count) {
  if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
  void* p = fftw_malloc(static_cast<size_t>(count) * sizeof(double));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<double*>(p);
}

FftwPlanPtr checked(fftw_plan plan) {
  if (plan == nullptr) throw std::bad_alloc();
  return FftwPlanPtr(plan);
}

fftw_plan asPlan(const FftwPlanPtr& plan) { return static_cast<fftw_plan>(plan.get()); }

fftw_complex* asComplex(double* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

void FftwFree::operator()(void* p) const { fftw_free(p); }
void FftwPlanDestroy::operator()(void* plan) const {
  fftw_destroy_plan(static_cast<fftw_plan>(plan));
}

// In-place real transforms need room for n/2 + 1 complex bins: 2 * (n/2 + 1) doubles.
RealFftBuffer::RealFftBuffer(int64_t n) : n_(n), data_(allocateDoubles(2 * (n / 2 + 1))) {
  assert(n >= 1);
}

RealFft::RealFft(int64_t n) : n_(n) {
  assert(n >= 1 && (n & (n - 1)) == 0);
  // FFTW_ESTIMATE never touches the arrays, so a scratch buffer serves for planning; the
  // plans then run on any buffer of the same length through the new-array execute calls.
  RealFftBuffer scratch(n);
  fftw_iodim64 dim{n, 1, 1};
  forward_ = checked(fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, scratch.raw(),
                                              asComplex(scratch.raw()), FFTW_ESTIMATE));
  inverse_ = checked(fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, asComplex(scratch.raw()),
                                              scratch.raw(), FFTW_ESTIMATE));
}

void RealFft::Forward(RealFftBuffer& buffer) const {
  assert(buffer.size() == n_);
  fftw_execute_dft_r2c(asPlan(forward_), buffer.raw(), asComplex(buffer.raw()));
}

void RealFft::Inverse(RealFftBuffer& buffer) const {
  assert(buffer.size() == n_);
  fftw_execute_dft_c2r(asPlan(inverse_), asComplex(buffer.raw()), buffer.raw());
}

ComplexFft::ComplexFft(int64_t n) : n_(n), data_(allocateDoubles(2 * n)) {
  assert(n >= 1 && (n & (n - 1)) == 0);
  fftw_iodim64 dim{n, 1, 1};
  fftw_complex* p = asComplex(data_.get());
  forward_ = checked(fftw_plan_guru64_dft(1, &dim, 0, nullptr, p, p, FFTW_FORWARD, FFTW_ESTIMATE));
  inverse_ = checked(fftw_plan_guru64_dft(1, &dim, 0, nullptr, p, p, FFTW_BACKWARD, FFTW_ESTIMATE));
}

void ComplexFft::Forward() { fftw_execute(asPlan(forward_)); }
void ComplexFft::Inverse() { fftw_execute(asPlan(inverse_)); }

}  // namespace kestrune::convolve

// FFTW plans, buffers and worker threads for the real transforms. The guru64 planners take
// 64-bit lengths, so recordings beyond 2^31 samples are limited only by memory.
#include "pkg/convolve/fft.h"

#include <fftw3.h>

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrune::convolve {
namespace {

using Complex = std::complex<double>;

// Buffers of 2 MiB and more are aligned to 2 MiB, so the kernel can back them with huge pages:
// a transform at 2^23 then takes 32 page faults instead of 16384 on its first pass.
constexpr size_t hugePageSize = size_t{2} << 20;
constexpr size_t simdAlignment = 64;

double* allocateDoubles(int64_t count) {
  if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(double) - hugePageSize) {
    throw std::bad_alloc();
  }
  size_t bytes = static_cast<size_t>(count) * sizeof(double);
  const size_t alignment = bytes >= hugePageSize ? hugePageSize : simdAlignment;
  bytes = (bytes + alignment - 1) / alignment * alignment;
  void* p = nullptr;
  if (posix_memalign(&p, alignment, bytes == 0 ? alignment : bytes) != 0) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: where the kernel offers no huge pages the buffer works as it is.
  if (alignment == hugePageSize) (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<double*>(p);
}

// FFTW's thread support is set up once, before the first plan; the planner is made safe to
// call from several threads, as every function of this package may be.
void initFftw() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (fftw_init_threads() == 0) throw std::bad_alloc();
    fftw_make_planner_thread_safe();
  });
}

// FFTW splits a transform evenly among its threads; with a count that is not a power of two
// its estimate plans take tables that cost more to compute (about 150 ms at 2^23 on 15 threads)
// than the extra threads save. So the transforms use the largest power of two in the count.
int planThreads(int64_t threads) {
  int64_t p = 1;
  while (p * 2 <= threads) p *= 2;
  return static_cast<int>(p);
}

FftwPlanPtr checked(fftw_plan plan) {
  if (plan == nullptr) throw std::bad_alloc();
  return FftwPlanPtr(plan);
}

fftw_plan asPlan(const FftwPlanPtr& plan) { return static_cast<fftw_plan>(plan.get()); }

fftw_complex* asFftw(Complex* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

int64_t workerThreads() {
  // A positive decimal count in KESTRUNE_THREADS wins; anything else is ignored.
  if (const char* text = std::getenv("KESTRUNE_THREADS"); text != nullptr && *text != '\0') {
    int64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= 4096; ++p)
      value = value * 10 + static_cast<int64_t>(*p - '0');
    if (*p == '\0' && value >= 1 && value <= 4096) return value;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int64_t>(cores);
}

void parallelFor(int64_t count, int64_t threads,
                 const std::function<void(int64_t begin, int64_t end)>& body) {
  if (count <= 0) return;
  const int64_t slices = std::max<int64_t>(1, std::min(threads, count));
  // Slices differ in length by one element at most.
  const int64_t base = count / slices, extra = count % slices;
  const auto sliceStart = [base, extra](int64_t i) { return base * i + std::min(i, extra); };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(slices - 1));
  int64_t started = 1;
  for (; started < slices; ++started) {
    try {
      workers.emplace_back(body, sliceStart(started), sliceStart(started + 1));
    } catch (const std::system_error&) {
      break;  // the rest run here
    }
  }
  body(sliceStart(0), sliceStart(1));
  for (int64_t i = started; i < slices; ++i) body(sliceStart(i), sliceStart(i + 1));
  for (auto& w : workers) w.join();
}

void BufferFree::operator()(void* p) const { std::free(p); }
void FftwPlanDestroy::operator()(void* plan) const {
  fftw_destroy_plan(static_cast<fftw_plan>(plan));
}

// In-place real transforms need room for n/2 + 1 complex bins: 2 * (n/2 + 1) doubles.
RealFftBuffer::RealFftBuffer(int64_t n) : n_(n), data_(allocateDoubles(2 * (n / 2 + 1))) {
  assert(n >= 1);
}

RealFft::RealFft(int64_t n) : n_(n), threads_(threadsFor(n)) {
  assert(n >= 1 && (n & (n - 1)) == 0);
  if (n == 1) return;  // one sample is its own bin: nothing to plan
  initFftw();
  const int64_t half = n / 2;

  // The twiddles of the split, e^(-2 pi i k/n) for k up to n/4, from two tables of about
  // sqrt(n/4) exact values each.
  const int64_t quarter = n / 4;
  int bits = 0;
  while ((int64_t{1} << (2 * bits)) < quarter) ++bits;
  fineBits_ = bits;
  const int64_t fineSize = int64_t{1} << bits;
  const double step = -2.0 * std::numbers::pi / static_cast<double>(n);
  fine_.resize(static_cast<size_t>(fineSize));
  for (int64_t j = 0; j < fineSize; ++j) {
    fine_[static_cast<size_t>(j)] = std::polar(1.0, step * static_cast<double>(j));
  }
  coarse_.resize(static_cast<size_t>(quarter / fineSize + 1));
  for (size_t i = 0; i < coarse_.size(); ++i) {
    coarse_[i] = std::polar(1.0, step * static_cast<double>(static_cast<int64_t>(i) * fineSize));
  }

  // FFTW_ESTIMATE never touches the arrays, so a scratch buffer serves for planning; the
  // plans then run on any buffer of the same length and alignment through the new-array
  // execute calls.
  RealFftBuffer scratch(n);
  fftw_complex* p = asFftw(scratch.bins().data());
  fftw_iodim64 dim{half, 1, 1};
  fftw_plan_with_nthreads(planThreads(threads_));
  forward_ = checked(fftw_plan_guru64_dft(1, &dim, 0, nullptr, p, p, FFTW_FORWARD, FFTW_ESTIMATE));
  inverse_ = checked(fftw_plan_guru64_dft(1, &dim, 0, nullptr, p, p, FFTW_BACKWARD, FFTW_ESTIMATE));
}

void RealFft::Forward(RealFftBuffer& buffer) const {
  assert(buffer.size() == n_);
  if (n_ == 1) {
    buffer.raw()[1] = 0.0;
    return;
  }
  Complex* bins = buffer.bins().data();
  fftw_execute_dft(asPlan(forward_), asFftw(bins), asFftw(bins));
  splitHalves(bins);
}

void RealFft::Inverse(RealFftBuffer& buffer) const {
  assert(buffer.size() == n_);
  if (n_ == 1) return;  // the real part of the one bin is the sample
  Complex* bins = buffer.bins().data();
  joinHalves(bins);
  fftw_execute_dft(asPlan(inverse_), asFftw(bins), asFftw(bins));
}

// With z[m] = x[2m] + i x[2m+1] and Z its transform of length M = n/2, the bins of x are
// X[k] = E[k] + w^k O[k], w = e^(-2 pi i/n), where E[k] = (Z[k] + conj Z[M-k])/2 and
// O[k] = -i (Z[k] - conj Z[M-k])/2 are the transforms of the even and odd samples; and
// X[M-k] = conj(E[k] - w^k O[k]). So each pair k, M-k is rewritten in place from itself.
void RealFft::splitHalves(Complex* bins) const {
  const int64_t half = n_ / 2;
  const Complex z0 = bins[0];
  bins[0] = {z0.real() + z0.imag(), 0.0};
  bins[half] = {z0.real() - z0.imag(), 0.0};
  double* d = reinterpret_cast<double*>(bins);
  parallelFor(half / 2, threads_, [this, d, half](int64_t begin, int64_t end) {
    for (int64_t k = begin + 1; k <= end; ++k) {
      const auto lo = static_cast<size_t>(2 * k);
      const auto hi = static_cast<size_t>(2 * (half - k));
      const double ar = d[lo], ai = d[lo + 1], cr = d[hi], ci = d[hi + 1];
      const double er = 0.5 * (ar + cr), ei = 0.5 * (ai - ci);
      const double or_ = 0.5 * (ai + ci), oi = 0.5 * (cr - ar);
      const Complex w = twiddle(k);
      const double tr = w.real() * or_ - w.imag() * oi;
      const double ti = w.real() * oi + w.imag() * or_;
      d[lo] = er + tr;
      d[lo + 1] = ei + ti;
      d[hi] = er - tr;
      d[hi + 1] = ti - ei;
    }
  });
}

// The reverse of splitHalves, doubled: Z'[k] = A + iC with A = X[k] + conj X[M-k] and
// C = (X[k] - conj X[M-k]) conj(w^k), and Z'[M-k] = conj A + i conj C. The inverse complex
// transform of Z' is n/2 times 2 (x[2m] + i x[2m+1]): the samples times n, as the real inverse
// gives them. Only the real parts of X[0] and X[M] are read.
void RealFft::joinHalves(Complex* bins) const {
  const int64_t half = n_ / 2;
  const double x0 = bins[0].real(), xm = bins[half].real();
  bins[0] = {x0 + xm, x0 - xm};
  double* d = reinterpret_cast<double*>(bins);
  parallelFor(half / 2, threads_, [this, d, half](int64_t begin, int64_t end) {
    for (int64_t k = begin + 1; k <= end; ++k) {
      const auto lo = static_cast<size_t>(2 * k);
      const auto hi = static_cast<size_t>(2 * (half - k));
      const double ar = d[lo], ai = d[lo + 1], cr = d[hi], ci = d[hi + 1];
      const double sr = ar + cr, si = ai - ci;  // A
      const double br = ar - cr, bi = ai + ci;  // X[k] - conj X[M-k]
      const Complex w = twiddle(k);
      const double tr = br * w.real() + bi * w.imag();  // C = B conj(w^k)
      const double ti = bi * w.real() - br * w.imag();
      d[lo] = sr - ti;
      d[lo + 1] = si + tr;
      d[hi] = sr + ti;
      d[hi + 1] = tr - si;
    }
  });
}

}  // namespace kestrune::convolve

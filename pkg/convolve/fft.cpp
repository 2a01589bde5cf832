// FFTW plans, buffers and worker threads for the real transforms. The guru64 planners take
// 64-bit lengths, so recordings beyond 2^31 samples are limited only by memory.
#include "pkg/convolve/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <numbers>
#include <system_error>

#include "pkg/base/parallel.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrune::convolve {
namespace {

using Complex = std::complex<double>;

// Buffers of 2 MiB and more are mappings of their own, aligned to 2 MiB so that the kernel can
// back them with huge pages: a transform at 2^23 then takes 32 page faults instead of 16384 on
// its first pass. Mapping them directly also keeps the allocator from trimming its heap piece
// by piece, each time interrupting every core this process has run on to flush its TLB.
constexpr size_t hugePageSize = size_t{2} << 20;
constexpr size_t simdAlignment = 64;

std::unique_ptr<double, BufferFree> allocateDoubles(int64_t count) {
  if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(double) - hugePageSize) {
    throw std::bad_alloc();
  }
  const size_t bytes = static_cast<size_t>(count) * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= hugePageSize) {
    const size_t mappedBytes = bytes + hugePageSize;
    void* mapping =
        mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    const auto address = reinterpret_cast<uintptr_t>(mapping);
    const uintptr_t aligned = (address + hugePageSize - 1) & ~uintptr_t{hugePageSize - 1};
    void* start = reinterpret_cast<void*>(aligned);
    // Advice only: where the kernel offers no huge pages the buffer works as it is.
    (void)madvise(start, bytes, MADV_HUGEPAGE);
    return {static_cast<double*>(start), BufferFree{mapping, mappedBytes}};
  }
#endif
  void* p = nullptr;
  const size_t rounded = (bytes + simdAlignment - 1) / simdAlignment * simdAlignment;
  if (posix_memalign(&p, simdAlignment, rounded == 0 ? simdAlignment : rounded) != 0) {
    throw std::bad_alloc();
  }
  return {static_cast<double*>(p), BufferFree{}};
}

// FFTW's parallel loops run on this package's worker pool rather than on threads of FFTW's
// own: the pool runs with fewer threads when the system refuses one, where FFTW would wait
// for a thread that never starts.
void runFftwJobs(void* (*work)(char*), char* jobData, size_t jobSize, int jobs, void*) noexcept {
  struct Jobs {
    void* (*work)(char*);
    char* data;
    size_t size;
  } const all{work, jobData, jobSize};
  const auto runJobs = [](const void* context, int64_t begin, int64_t end) {
    const auto* loop = static_cast<const Jobs*>(context);
    for (int64_t i = begin; i < end; ++i)
      loop->work(loop->data + loop->size * static_cast<size_t>(i));
  };
  parallelSlices(jobs, jobs, SliceJob{runJobs, &all});
}

// FFTW's planner keeps process-wide state: the thread count of the next plan, the cache of
// what it has planned, the tables plans share. Only its execute calls may run concurrently, so
// every other call into FFTW (setup, the thread-count setting, planning, destroying a plan)
// holds this lock.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}

// FFTW's thread support is set up once, before the first plan, under the planner lock.
void initFftw() {
  static bool ready = false;
  if (ready) return;
  if (fftw_init_threads() == 0) throw std::bad_alloc();
  // Also serialises this package's planning with that of other code in the process that
  // calls FFTW itself; the lock above cannot.
  fftw_make_planner_thread_safe();
  fftw_threads_set_callback(runFftwJobs, nullptr);
  ready = true;
}

// FFTW ends the process when one of its allocations fails, in the planner or in a transform.
// Probing for the memory first turns a shortage into std::bad_alloc before FFTW is asked. The
// block goes through a volatile pointer: an allocation that is freed unused is one a compiler
// may remove, and clang does, which leaves the probe testing nothing.
void probeMemory(size_t bytes) {
  void* volatile probe = std::malloc(bytes);
  if (probe == nullptr) throw std::bad_alloc();
  std::free(probe);
}

// The planner's tables: about n complex values for a transform of n points; twice that is
// probed.
size_t plannerBytes(int64_t points) { return static_cast<size_t>(points) * 2 * sizeof(Complex); }

// A transform's own scratch: each FFTW thread takes buffers of a few blocks of about sqrt(n)
// complex values while it runs (at most 0.85 MB a thread at 2^26 points, 0.4 MB at 2^24).
// 32 sqrt(n) values a thread, about five times that, and at least 1 MiB, are probed before
// each transform.
size_t transformBytes(int64_t points, int64_t threads) {
  int64_t root = 1;
  while (root * root < points) root *= 2;
  const auto perThread =
      std::max(size_t{1} << 20, static_cast<size_t>(root) * 2 * 16 * sizeof(Complex));
  return perThread * static_cast<size_t>(threads);
}

// FFTW splits a transform evenly among its threads; with a count that is not a power of two
// its estimate plans take tables that cost more to compute (about 150 ms at 2^23 on 15 threads)
// than the extra threads save. So the transforms use the largest power of two in the count.
int planThreads(int64_t threads) {
  int64_t p = 1;
  while (p * 2 <= threads) p *= 2;
  return static_cast<int>(p);
}

fftw_plan asPlan(const FftwPlanPtr& plan) { return static_cast<fftw_plan>(plan.get()); }

fftw_complex* asFftw(Complex* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

void BufferFree::operator()(double* p) const {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (mapping != nullptr) {
    (void)munmap(mapping, mappedBytes);
    return;
  }
#endif
  std::free(p);
}
void FftwPlanDestroy::operator()(void* plan) const {
  const std::lock_guard lock(plannerMutex());
  fftw_destroy_plan(static_cast<fftw_plan>(plan));
}

// In-place real transforms need room for n/2 + 1 complex bins: 2 * (n/2 + 1) doubles.
RealFftBuffer::RealFftBuffer(int64_t n) : n_(n), data_(allocateDoubles(2 * (n / 2 + 1))) {
  assert(n >= 1);
}

RealFft::RealFft(int64_t n) : n_(n), threads_(threadsFor(n)) {
  assert(n >= 1 && (n & (n - 1)) == 0);
  if (n == 1) return;  // one sample is its own bin: nothing to plan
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
  const int fftwThreads = planThreads(threads_);
  // The pool's threads are started now, so that the memory their stacks take is gone before
  // the transforms' own memory is probed, not while a transform runs.
  prepareWorkers(fftwThreads);
  transformBytes_ = transformBytes(half, fftwThreads);
  const std::lock_guard lock(plannerMutex());
  initFftw();
  fftw_plan_with_nthreads(fftwThreads);
  probeMemory(plannerBytes(half));
  fftw_plan forward = fftw_plan_guru64_dft(1, &dim, 0, nullptr, p, p, FFTW_FORWARD, FFTW_ESTIMATE);
  if (forward == nullptr) throw std::bad_alloc();
  fftw_plan inverse = fftw_plan_guru64_dft(1, &dim, 0, nullptr, p, p, FFTW_BACKWARD, FFTW_ESTIMATE);
  if (inverse == nullptr) {
    fftw_destroy_plan(forward);
    throw std::bad_alloc();
  }
  // Owned from here on; their deleters take the lock when they destroy them.
  forward_.reset(forward);
  inverse_.reset(inverse);
}

void RealFft::Forward(RealFftBuffer& buffer) const {
  assert(buffer.size() == n_);
  if (n_ == 1) {
    buffer.raw()[1] = 0.0;
    return;
  }
  Complex* bins = buffer.bins().data();
  probeMemory(transformBytes_);
  fftw_execute_dft(asPlan(forward_), asFftw(bins), asFftw(bins));
  splitHalves(bins);
}

void RealFft::Inverse(RealFftBuffer& buffer) const {
  assert(buffer.size() == n_);
  if (n_ == 1) return;  // the real part of the one bin is the sample
  Complex* bins = buffer.bins().data();
  joinHalves(bins);
  probeMemory(transformBytes_);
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

// FFTW plans, buffers and worker threads for the real transforms. The guru64 planners take
// 64-bit lengths, so recordings beyond 2^31 samples are limited only by memory.
#include "pkg/convolve/fft.h"

#include <fftw3.h>

#include <cassert>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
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
  // One pointer captured, so the std::function holds it without allocating.
  const Jobs* jobsPtr = &all;
  parallelFor(jobs, jobs, [jobsPtr](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      jobsPtr->work(jobsPtr->data + jobsPtr->size * static_cast<size_t>(i));
    }
  });
}

// FFTW's thread support is set up once, before the first plan; the planner is made safe to
// call from several threads, as every function of this package may be.
void initFftw() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (fftw_init_threads() == 0) throw std::bad_alloc();
    fftw_make_planner_thread_safe();
    fftw_threads_set_callback(runFftwJobs, nullptr);
  });
}

// FFTW ends the process when its planner cannot allocate its tables (about n complex values
// for a transform of n points). Allocating twice that first, and giving it back, turns a
// shortage of memory into std::bad_alloc before FFTW is asked.
void reservePlannerMemory(int64_t points) {
  const auto bytes = static_cast<size_t>(points) * 2 * sizeof(Complex);
  void* probe = std::malloc(bytes);
  if (probe == nullptr) throw std::bad_alloc();
  std::free(probe);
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
#if defined(__linux__)
  // The cores this process may run on (taskset, cgroups), not every core of the machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return CPU_COUNT(&allowed);
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int64_t>(cores);
}

namespace {

// Threads kept for the life of the process, so that a pass costs a wake-up, not a thread's
// start and exit (each exit hands its stack back to the kernel, which interrupts every core
// this process has run on). One job runs at a time; a caller that finds the pool busy, or a
// body that calls parallelFor itself, runs its slices alone.
thread_local bool inPoolJob = false;

class WorkerPool {
 public:
  ~WorkerPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // False when the pool is busy with another caller's job.
  bool run(int64_t slices, const std::function<void(int64_t slice)>& slice) {
    const std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    grow(slices - 1);
    {
      const std::lock_guard lock(mutex_);
      job_ = &slice;
      slices_ = slices;
      next_ = 0;
      finished_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_ == slices_ && active_ == 0; });
    job_ = nullptr;
    return true;
  }

 private:
  // Starts threads until `count` exist, or until the system refuses one.
  void grow(int64_t count) {
    while (static_cast<int64_t>(threads_.size()) < count) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::exception&) {  // no thread or no memory for one: go on with fewer
        return;
      }
    }
  }

  void serve() {
    int64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && job_ != nullptr); });
      if (stopping_) return;
      seen = generation_;
      ++active_;
      lock.unlock();
      work();
      lock.lock();
      --active_;
      if (active_ == 0) done_.notify_all();
    }
  }

  // Takes slices of the current job until none is left.
  void work() {
    std::unique_lock lock(mutex_);
    while (job_ != nullptr && next_ < slices_) {
      const int64_t slice = next_++;
      const auto* job = job_;
      lock.unlock();
      inPoolJob = true;
      (*job)(slice);
      inPoolJob = false;
      lock.lock();
      if (++finished_ == slices_) done_.notify_all();
    }
  }

  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(int64_t)>* job_ = nullptr;
  int64_t slices_ = 0;
  int64_t next_ = 0;
  int64_t finished_ = 0;
  int64_t active_ = 0;
  int64_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace

void parallelFor(int64_t count, int64_t threads,
                 const std::function<void(int64_t begin, int64_t end)>& body) {
  if (count <= 0) return;
  const int64_t slices = std::max<int64_t>(1, std::min(threads, count));
  // Slices differ in length by one element at most.
  const int64_t base = count / slices, extra = count % slices;
  const auto sliceStart = [base, extra](int64_t i) { return base * i + std::min(i, extra); };
  if (slices > 1 && !inPoolJob) {
    static WorkerPool pool;
    if (pool.run(slices, [&](int64_t i) { body(sliceStart(i), sliceStart(i + 1)); })) return;
  }
  body(0, count);
}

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
  reservePlannerMemory(half);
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

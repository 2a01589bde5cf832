// FFTW plans, buffers and worker threads for the real transforms. The guru64 planners take
// 64-bit lengths, so recordings beyond 2^31 samples are limited only by memory.
#include "pkg/convolve/fft.h"

#include <fftw3.h>

#include <algorithm>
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

// The slices of one parallel loop, as a plain function and its context: starting a loop then
// allocates nothing, which FFTW's callback below relies on (it may not throw), and whether a
// std::function would store a given callable in place is the library's choice.
struct SliceJob {
  void (*run)(const void* context, int64_t begin, int64_t end);
  const void* context;
};
void parallelSlices(int64_t count, int64_t threads, SliceJob job);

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

int64_t workerThreads() {
  int64_t cores = 0;
#if defined(__linux__)
  // The cores this process may run on (taskset, cgroups), not every core of the machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
#endif
  if (cores <= 0) cores = static_cast<int64_t>(std::thread::hardware_concurrency());
  if (cores <= 0) cores = 1;
  // A positive decimal count in KESTRUNE_THREADS lowers it; anything else is ignored. More
  // threads than cores would only take turns on them.
  if (const char* text = std::getenv("KESTRUNE_THREADS"); text != nullptr && *text != '\0') {
    int64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= 4096; ++p)
      value = value * 10 + static_cast<int64_t>(*p - '0');
    if (*p == '\0' && value >= 1 && value <= 4096) return std::min(value, cores);
  }
  return cores;
}

namespace {

// Threads kept for the life of the process, so that a pass costs a wake-up, not a thread's
// start and exit (each exit hands its stack back to the kernel, which interrupts every core
// this process has run on). One job runs at a time; a caller that finds the pool busy, or a
// body that calls parallelFor itself, runs its slices alone.
thread_local bool inPoolJob = false;

class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool pool;
    return pool;
  }

  ~WorkerPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Starts the threads a job of `slices` slices would use, unless the pool is busy: each
  // takes its stack's address space, which a caller may want taken before it checks what is
  // left.
  void prepare(int64_t slices) {
    const std::unique_lock busy(busy_, std::try_to_lock);
    if (busy.owns_lock()) grow(slices - 1);
  }

  // Runs job(begin, end) on each of `slices` slices of [0, count) that differ in length by
  // one element at most. False when the pool is busy with another caller's job.
  bool run(int64_t count, int64_t slices, SliceJob job) {
    const std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    grow(slices - 1);
    {
      const std::lock_guard lock(mutex_);
      job_ = job;
      base_ = count / slices;
      extra_ = count % slices;
      slices_ = slices;
      next_ = 0;
      finished_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_ == slices_ && active_ == 0; });
    job_ = SliceJob{};
    return true;
  }

 private:
  WorkerPool() = default;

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
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && job_.run != nullptr); });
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
    while (job_.run != nullptr && next_ < slices_) {
      const int64_t slice = next_++;
      const SliceJob job = job_;
      const int64_t begin = base_ * slice + std::min(slice, extra_);
      const int64_t end = begin + base_ + (slice < extra_ ? 1 : 0);
      lock.unlock();
      inPoolJob = true;
      job.run(job.context, begin, end);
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
  SliceJob job_{};
  int64_t base_ = 0;
  int64_t extra_ = 0;
  int64_t slices_ = 0;
  int64_t next_ = 0;
  int64_t finished_ = 0;
  int64_t active_ = 0;
  int64_t generation_ = 0;
  bool stopping_ = false;
};

void parallelSlices(int64_t count, int64_t threads, SliceJob job) {
  if (count <= 0) return;
  const int64_t slices = std::max<int64_t>(1, std::min(threads, count));
  if (slices > 1 && !inPoolJob && WorkerPool::instance().run(count, slices, job)) return;
  job.run(job.context, 0, count);
}

}  // namespace

void parallelFor(int64_t count, int64_t threads,
                 const std::function<void(int64_t begin, int64_t end)>& body) {
  const auto call = [](const void* context, int64_t begin, int64_t end) {
    (*static_cast<const std::function<void(int64_t, int64_t)>*>(context))(begin, end);
  };
  parallelSlices(count, threads, SliceJob{call, &body});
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
  if (fftwThreads > 1) WorkerPool::instance().prepare(fftwThreads);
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

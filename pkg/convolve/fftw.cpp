// The complex transforms on FFTW: its plans, its planner lock and its threads. The guru64
// planners take 64-bit lengths, so recordings beyond 2^31 samples are limited only by memory.
#include <fftw3.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "pkg/base/parallel.h"
#include "pkg/convolve/complex_fft.h"
#include "pkg/convolve/fft_buffer.h"

namespace kestrune::convolve {
namespace {

using Complex = std::complex<double>;

// FFTW's parallel loops run on the worker pool's threads and allocate small buffers while a
// transform runs. glibc gives a thread that allocates an arena of its own, and each reserves
// 64 MiB of address space: under a limit on it (ulimit -v) such an allocation could fail inside
// FFTW, which then ends the process. So malloc keeps to one arena for every thread, set as the
// program starts, before any thread exists; a program that wants another setting makes it
// after the first transform.
#if defined(M_ARENA_MAX)
[[maybe_unused]] const bool oneMallocArena = [] { return mallopt(M_ARENA_MAX, 1) == 1; }();
#endif

// FFTW's parallel loops run on the worker pool rather than on threads of FFTW's own: the pool
// runs with fewer threads when the system refuses one, where FFTW would wait for a thread that
// never starts. Starting the loop allocates nothing, so nothing can throw out of the callback.
void runFftwJobs(void* (*work)(char*), char* jobData, size_t jobSize, int jobs, void*) noexcept {
  parallelFor(jobs, jobs, [work, jobData, jobSize](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) work(jobData + jobSize * static_cast<size_t>(i));
  });
}

// FFTW's planner keeps process-wide state: the thread count of the next plan, the cache of
// what it has planned, the tables plans share. Only its execute calls may run concurrently, so
// every other call into FFTW (setup, the thread-count setting, planning, destroying a plan)
// holds this lock.
std::mutex& plannerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Set up once, before the first plan and before the pool's threads start, under the planner
// lock: FFTW's thread support, its loops handed to the worker pool.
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

// The planner's tables: about m complex values for a transform of m points; twice that is
// probed.
size_t plannerBytes(int64_t points) { return static_cast<size_t>(points) * 2 * sizeof(Complex); }

// A transform's own scratch: each FFTW thread takes buffers of a few blocks of about sqrt(m)
// complex values while it runs (at most 0.85 MB a thread at 2^26 points, 0.4 MB at 2^24).
// 32 sqrt(m) values a thread, about five times that, and at least 1 MiB, are probed before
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

fftw_complex* asFftw(Complex* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

struct ComplexFft::Plans {
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
  size_t transformBytes = 0;  // the memory checked for before each transform

  ~Plans() {
    const std::lock_guard lock(plannerMutex());
    if (forward != nullptr) fftw_destroy_plan(forward);
    if (inverse != nullptr) fftw_destroy_plan(inverse);
  }
};

ComplexFft::ComplexFft(int64_t m, int64_t threads) : plans_(std::make_unique<Plans>()) {
  const int fftwThreads = planThreads(threads);
  {
    const std::lock_guard lock(plannerMutex());
    initFftw();
  }
  // The pool's threads are started now, so that the memory their stacks take is gone before
  // the transforms' own memory is probed, not while a transform runs.
  prepareWorkers(fftwThreads);
  plans_->transformBytes = transformBytes(m, fftwThreads);
  // FFTW_ESTIMATE never touches the arrays, so an untouched buffer of the same alignment serves
  // for planning; the plans then run on any buffer of that length and alignment through the
  // new-array execute calls.
  RealFftBuffer scratch(2 * m);
  fftw_complex* p = asFftw(reinterpret_cast<Complex*>(scratch.raw()));
  fftw_iodim64 dim{m, 1, 1};
  const std::lock_guard lock(plannerMutex());
  fftw_plan_with_nthreads(fftwThreads);
  probeMemory(plannerBytes(m));
  plans_->forward = fftw_plan_guru64_dft(1, &dim, 0, nullptr, p, p, FFTW_FORWARD, FFTW_ESTIMATE);
  if (plans_->forward == nullptr) throw std::bad_alloc();
  plans_->inverse = fftw_plan_guru64_dft(1, &dim, 0, nullptr, p, p, FFTW_BACKWARD, FFTW_ESTIMATE);
  if (plans_->inverse == nullptr) throw std::bad_alloc();
}

// Defined here, where Plans is complete; Plans' destructor takes the lock.
ComplexFft::~ComplexFft() = default;

void ComplexFft::Forward(Complex* data) const {
  probeMemory(plans_->transformBytes);
  fftw_execute_dft(plans_->forward, asFftw(data), asFftw(data));
}

void ComplexFft::Inverse(Complex* data) const {
  probeMemory(plans_->transformBytes);
  fftw_execute_dft(plans_->inverse, asFftw(data), asFftw(data));
}

}  // namespace kestrune::convolve

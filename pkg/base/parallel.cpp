// The worker pool behind parallelSlices and parallelFor.
#include "pkg/base/parallel.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kestrune {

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

  // Starts threads until `count` exist, or until the system refuses one. They start with
  // every signal blocked but those of a fault, so that a signal sent to the process always
  // reaches the thread that runs the tool's own steps, which can hold it back while it puts
  // files in place.
  void grow(int64_t count) {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
      ::sigdelset(&all, fault);
    }
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    while (static_cast<int64_t>(threads_.size()) < count) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::exception&) {  // no thread or no memory for one: go on with fewer
        break;
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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

}  // namespace

void parallelSlices(int64_t count, int64_t threads, SliceJob job) noexcept {
  if (count <= 0) return;
  const int64_t slices = std::max<int64_t>(1, std::min(threads, count));
  if (slices > 1 && !inPoolJob && WorkerPool::instance().run(count, slices, job)) return;
  job.run(job.context, 0, count);
}

void prepareWorkers(int64_t threads) {
  if (threads > 1) WorkerPool::instance().prepare(threads);
}

}  // namespace kestrune

// The worker threads that large passes over samples share: the count a pass may use, and a
// loop that splits a range among them.
//
// Threads: parallelFor and parallelSlices may be called from several threads at once. One loop
// runs on the pool at a time; a caller that finds it busy, or a body that starts a loop itself,
// runs its range on its own thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

namespace kestrune {

// The threads used for large transforms and passes: the cores this process may run on
// (taskset, cgroups), or fewer when KESTRUNE_THREADS holds a smaller positive count; at
// least 1.
int64_t workerThreads();

// Lengths from which transforms and passes are split among the worker threads; below it the
// threads cost more than they save.
inline constexpr int64_t threadedMinLength = int64_t{1} << 17;

// A pass gets one thread for each this many elements (from threadedMinLength on, never fewer
// than two): a thread with a smaller share costs about as much to wake and join as it saves
// (a 3 s capture runs fastest on 4 threads, a minute on all).
inline constexpr int64_t elementsPerThread = int64_t{1} << 18;

// The threads for a transform of length `n`, or for a pass over `n` elements: one below
// threadedMinLength; from there on at least two, and one for each elementsPerThread elements
// once that is more; never more than workerThreads(). The results do not depend on the count.
inline int64_t threadsFor(int64_t n) {
  if (n < threadedMinLength) return 1;
  const int64_t wanted = n / elementsPerThread < 2 ? 2 : n / elementsPerThread;
  const int64_t most = workerThreads();
  return wanted < most ? wanted : most;
}

// A loop as a plain function and its context: starting it allocates nothing, which a caller
// that may not throw (a callback from a C library) relies on.
struct SliceJob {
  void (*run)(const void* context, int64_t begin, int64_t end);
  const void* context;
};

// Runs job.run(job.context, begin, end) over consecutive slices of [0, count) that together
// cover it and differ in length by one element at most, on up to `threads` threads (the
// calling thread and the threads of a pool kept for the process), and returns when all are
// done. With one thread, while another caller has the pool, or inside a slice, the whole range
// runs on the calling thread. The job must not throw.
void parallelSlices(int64_t count, int64_t threads, SliceJob job) noexcept;

// The same loop for any callable body(begin, end), which must not throw; nothing is copied or
// allocated to start it.
template <class Body>
void parallelFor(int64_t count, int64_t threads, const Body& body) {
  parallelSlices(count, threads,
                 SliceJob{[](const void* context, int64_t begin, int64_t end) {
                            (*static_cast<const Body*>(context))(begin, end);
                          },
                          &body});
}

// Copies `from` into the front of `to`, which is at least as long, slice by slice on the worker
// threads, so that the pages of a fresh `to` are first touched by all of them.
inline void parallelCopy(std::span<const double> from, std::span<double> to) {
  const auto count = static_cast<int64_t>(from.size());
  parallelFor(count, threadsFor(count), [from, to](int64_t begin, int64_t end) {
    std::copy(from.begin() + begin, from.begin() + end, to.begin() + begin);
  });
}

// Raises `target` to `value` when it is larger; the slices of a loop that look for a maximum
// meet here once each. A NaN never wins.
inline void raiseTo(std::atomic<double>& target, double value) {
  double seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Starts the pool's threads a loop of `threads` threads would use, unless the pool is busy:
// each takes its stack's address space, which a caller may want taken before it checks what
// memory is left.
void prepareWorkers(int64_t threads);

}  // namespace kestrune

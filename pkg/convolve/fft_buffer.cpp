// Transform buffers: aligned, and for large transforms mappings of their own on huge pages.
#include "pkg/convolve/fft_buffer.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrune::convolve {
namespace {

// Buffers of 2 MiB and more are mappings of their own, aligned to 2 MiB so that the kernel can
// back them with huge pages: a transform at 2^23 then takes 32 page faults instead of 16384 on
// its first pass, and the pass that first writes a buffer runs on the worker threads, so the
// kernel clears its pages on all of them at once. Mapping them directly also keeps the
// allocator from trimming its heap piece by piece, each time interrupting every core this
// process has run on to flush its TLB.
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

// In-place real transforms need room for n/2 + 1 complex bins: 2 * (n/2 + 1) doubles.
RealFftBuffer::RealFftBuffer(int64_t n) : n_(n), data_(allocateDoubles(2 * (n / 2 + 1))) {
  assert(n >= 1);
}

}  // namespace kestrune::convolve

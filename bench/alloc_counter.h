// Counts heap allocations of a benchmark executable, and the bytes they hold
// (as the allocator sized them) now and at most since `resetPeak`, by
// replacing the global operator new and delete. Include it in exactly one
// file of an executable (every bench file is its own executable).
#pragma once

#include <malloc.h>
#include <atomic>
#include <cstdint>

#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<uint64_t> gAllocs{0};
inline std::atomic<int64_t> gLiveBytes{0};
inline std::atomic<int64_t> gAllocatedBytes{0};
inline std::atomic<int64_t> gPeakBytes{0};
inline uint64_t allocations() {
  return gAllocs.load(std::memory_order_relaxed);
}
// Bytes of every allocation made through operator new so far, freed or not.
inline int64_t allocatedBytes() {
  return gAllocatedBytes.load(std::memory_order_relaxed);
}
// Bytes of the allocations made through operator new and not yet freed.
inline int64_t liveBytes() {
  return gLiveBytes.load(std::memory_order_relaxed);
}
// The most `liveBytes` has been since the last `resetPeak`.
inline int64_t peakBytes() {
  return gPeakBytes.load(std::memory_order_relaxed);
}
inline void resetPeak() {
  gPeakBytes.store(liveBytes(), std::memory_order_relaxed);
}
}  // namespace bench

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  bench::gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) {
    const auto size = static_cast<int64_t>(malloc_usable_size(p));
    const int64_t live = bench::gLiveBytes.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t peak = bench::gPeakBytes.load(std::memory_order_relaxed);
    while (live > peak &&
           !bench::gPeakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    bench::gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p != nullptr)
    bench::gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                                std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

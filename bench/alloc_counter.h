// Counts heap allocations of a benchmark executable by replacing the global
// operator new. Include it in exactly one file of an executable (every bench
// file is its own executable).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<uint64_t> gAllocs{0};
inline uint64_t allocations() { return gAllocs.load(std::memory_order_relaxed); }
}  // namespace bench

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  bench::gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

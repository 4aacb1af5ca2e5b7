// A shared object that uses the process pool, for the test that unloads it.
#include <atomic>

#include "foundation/parallel.h"

extern "C" uint64_t ravoPoolPluginSum(uint64_t n) {
  auto& pool = ravo::ParallelPool::instance();
  pool.resize(2);
  std::atomic<uint64_t> total{0};
  pool.parallelFor(0, n, 1, [&](size_t lo, size_t hi) {
    uint64_t s = 0;
    for (size_t i = lo; i < hi; ++i) s += i;
    total += s;
  });
  return total;
}

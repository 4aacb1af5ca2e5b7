#include "foundation/parallel.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace ravo {
namespace {

size_t threadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ParallelPool, CrossThreadParallelForCoversTheRangeOnce) {
  ParallelPool pool(4);
  for (size_t length : {0u, 1u, 7u, 1000u, 4099u}) {
    std::vector<std::atomic<int>> hits(length);
    pool.parallelFor(10, 10 + length, 100, [&](size_t lo, size_t hi) {
      EXPECT_TRUE(hi - lo >= 100 || hi == 10 + length);
      for (size_t i = lo; i < hi; ++i) hits[i - 10]++;
    });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
}

// Fork-joins nested three deep on a pool of two: a task that waits for its
// children runs queued tasks meanwhile, so the whole tree completes.
TEST(ParallelPool, CrossThreadNestedForkJoinDoesNotDeadlock) {
  ParallelPool pool(2);
  std::atomic<int> leaves{0};
  std::function<void(int)> node = [&](int depth) {
    if (depth == 0) {
      leaves++;
      return;
    }
    std::vector<std::function<void()>> children(4, [&, depth] { node(depth - 1); });
    pool.forkJoin(children);
  };
  node(3);
  EXPECT_EQ(leaves.load(), 64);
}

TEST(ParallelPool, CrossThreadErrorsReachTheCaller) {
  ParallelPool pool(3);
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> tasks(6, [&] { ran++; });
  tasks[4] = [&] {
    ran++;
    throw std::runtime_error("task four");
  };
  EXPECT_THROW(
      {
        try {
          pool.forkJoin(tasks);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task four");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(ran.load(), 6);
}

TEST(ParallelPool, CrossThreadResizeAndWorkFromManyCallers) {
  ParallelPool pool(1);
  EXPECT_EQ(pool.threads(), 1u);
  pool.resize(3);
  EXPECT_EQ(pool.threads(), 3u);
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      pool.parallelFor(0, 10000, 64, [&](size_t lo, size_t hi) {
        uint64_t s = 0;
        for (size_t i = lo; i < hi; ++i) s += i;
        total += s;
      });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4ull * (9999ull * 10000 / 2));
}

// A shared object that uses the process pool leaves no thread behind once it
// is unloaded: the pool's workers are joined by its static destructor.
TEST(ParallelPool, CrossThreadUnloadingTheLibraryJoinsTheWorkers) {
  // A thread made and joined first: a sanitizer that starts a helper thread of
  // its own with the first thread it sees has it in the count from here on.
  std::thread([] {}).join();
  size_t before = threadsOfProcess();
  void* lib = dlopen(RAVO_POOL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto sum = reinterpret_cast<uint64_t (*)(uint64_t)>(dlsym(lib, "ravoPoolPluginSum"));
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum(1000), 999ull * 1000 / 2);
  EXPECT_GT(threadsOfProcess(), before);
  ASSERT_EQ(dlclose(lib), 0);
  // Joined threads leave /proc/self/task at once; a generous wait covers a
  // kernel that is slow to reap them on a loaded machine.
  for (int i = 0; i < 500 && threadsOfProcess() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threadsOfProcess(), before);
}

}  // namespace
}  // namespace ravo

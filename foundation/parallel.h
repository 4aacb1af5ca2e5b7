// `ParallelPool`: the process's one data-parallel worker pool, for arithmetic
// that splits into independent pieces (transforms, multi-scalar products, row
// evaluations, batch tree updates). It is not an event loop and runs no I/O.
//
// Made on first use with one worker per core; `resize` changes the count for
// tests and benchmarks and may only be called while no work is in flight. A
// caller of `forkJoin` or `parallelFor` helps: while its tasks are pending it
// runs queued tasks itself, so a fork-join from inside a pool task never waits
// on a worker that waits on it. The first error a task raises is raised again
// by the call that forked it, after all its tasks have ended.
//
// Shared by all threads. Its workers are joined when the holding library is
// unloaded or the process ends; the caller keeps alive whatever its tasks use
// until the call returns, which it always does after they all finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace ravo {

class ParallelPool {
 public:
  // The pool, made on first use.
  static ParallelPool& instance();

  explicit ParallelPool(size_t workers);
  ~ParallelPool();
  ParallelPool(const ParallelPool&) = delete;
  ParallelPool& operator=(const ParallelPool&) = delete;

  // The number of workers (at least 1).
  size_t threads() const { return workers_.size(); }
  // Replaces the workers by `workers` new ones (0 counts as 1).
  void resize(size_t workers);

  // Runs every task, some on workers and some on the caller, and returns when
  // all have ended.
  void forkJoin(std::span<const std::function<void()>> tasks);

  // Calls body(lo, hi) over pieces that cover [begin, end) exactly once, each
  // piece at least `grain` long (but the last), in at most one piece per
  // worker. A range shorter than two grains runs on the caller alone.
  void parallelFor(size_t begin, size_t end, size_t grain,
                   const std::function<void(size_t, size_t)>& body);

 private:
  struct Group {
    size_t pending = 0;
    std::exception_ptr error;
  };
  struct Task {
    const std::function<void()>* fn;
    Group* group;
  };

  void start(size_t workers);
  void stop();
  void workerLoop();
  // Runs one task and accounts for it; `lock` is held on entry and exit.
  void run(Task task, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;  // a task was queued, or the pool stops
  std::condition_variable done_;  // a group's last task ended
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace ravo

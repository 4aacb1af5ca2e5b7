#include "foundation/parallel.h"

#include <algorithm>

namespace ravo {

ParallelPool& ParallelPool::instance() {
  // A function-local static: its destructor runs when the library holding it is
  // unloaded or at exit, and joins the workers then.
  static ParallelPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

ParallelPool::ParallelPool(size_t workers) {
  start(workers);
}

ParallelPool::~ParallelPool() {
  stop();
}

void ParallelPool::start(size_t workers) {
  stopping_ = false;
  workers = std::max<size_t>(workers, 1);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

void ParallelPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void ParallelPool::resize(size_t workers) {
  stop();
  start(workers);
}

void ParallelPool::run(Task task, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::exception_ptr error;
  try {
    (*task.fn)();
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  if (error && !task.group->error) task.group->error = error;
  // Counted down under the lock, so the joiner cannot see zero and free the
  // group before this notification is done with it.
  if (--task.group->pending == 0) done_.notify_all();
}

void ParallelPool::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Task task = queue_.front();
    queue_.pop_front();
    run(task, lock);
  }
}

void ParallelPool::forkJoin(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  Group group;
  std::unique_lock lock(mutex_);
  group.pending = tasks.size();
  // The caller takes the first task itself; the others go to the queue.
  for (size_t i = 1; i < tasks.size(); ++i) queue_.push_back({&tasks[i], &group});
  if (tasks.size() > 1) wake_.notify_all();
  run({&tasks[0], &group}, lock);
  while (group.pending > 0) {
    // Helping with any queued task, ours or another group's, is what keeps a
    // nested fork-join from waiting on a worker that is itself waiting.
    if (!queue_.empty()) {
      Task task = queue_.front();
      queue_.pop_front();
      run(task, lock);
      continue;
    }
    done_.wait(lock, [&] { return group.pending == 0 || !queue_.empty(); });
  }
  lock.unlock();
  if (group.error) std::rethrow_exception(group.error);
}

void ParallelPool::parallelFor(size_t begin, size_t end, size_t grain,
                               const std::function<void(size_t, size_t)>& body) {
  if (end <= begin) return;
  size_t length = end - begin;
  grain = std::max<size_t>(grain, 1);
  size_t pieces = std::min(threads(), length / grain);
  if (pieces <= 1) {
    body(begin, end);
    return;
  }
  std::vector<std::function<void()>> tasks;
  tasks.reserve(pieces);
  size_t step = length / pieces, extra = length % pieces, lo = begin;
  for (size_t i = 0; i < pieces; ++i) {
    size_t hi = lo + step + (i < extra ? 1 : 0);
    tasks.emplace_back([&body, lo, hi] { body(lo, hi); });
    lo = hi;
  }
  forkJoin(tasks);
}

}  // namespace ravo

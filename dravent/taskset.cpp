#include "dravent/taskset.h"

#include <algorithm>

namespace ravo {

void TaskSet::add(Future<void, Raises<>> task) {
  if (task.finished()) return;
  // Finished tasks are dropped in batches, so that keeping them costs amortised
  // constant time per task.
  if (tasks_.size() >= pruneAt_) {
    std::erase_if(tasks_, [](const auto& t) { return t.finished(); });
    pruneAt_ = std::max<size_t>(16, tasks_.size() * 2);
  }
  tasks_.push_back(std::move(task));
}

void TaskSet::cancelAll() {
  for (const auto& t : tasks_)
    if (!t.finished()) cancelSoon(baseOf(t));
}

Future<void, Raises<>> TaskSet::cancelAndWaitAll() {
  auto tasks = std::move(tasks_);
  tasks_.clear();
  for (const auto& t : tasks)
    if (!t.finished()) co_await cancelAndWait(t);
}

size_t TaskSet::running() const {
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.finished(); }));
}

}  // namespace ravo

#include "dravent/taskset.h"

#include <algorithm>

namespace ravo {

TaskSet::TaskSet() = default;

TaskSet::~TaskSet() {
  // The tasks' callbacks still hold the list: let go of the tasks, so that
  // what is left until they finish is the empty list.
  if (tasks_) tasks_->list.clear();
}

void TaskSet::taskFinished(RcObject* env, void*) {
  auto& t = *static_cast<Tasks*>(env);
  // Pruning once the finished entries are as many as the others costs
  // amortised constant time per task.
  if (++t.finished * 2 < t.list.size()) return;
  std::erase_if(t.list, [](const auto& f) { return f.finished(); });
  t.finished = 0;
}

void TaskSet::add(Future<void, Raises<>> task) {
  if (task.finished()) return;
  if (!tasks_) tasks_ = makeRc<Tasks>();
  task.addCallback(CallbackFunc(&taskFinished, tasks_), nullptr);
  tasks_->list.push_back(std::move(task));
}

void TaskSet::cancelAll() {
  if (!tasks_) return;
  for (const auto& t : tasks_->list)
    if (!t.finished()) cancelSoon(baseOf(t));
}

Future<void, Raises<>> TaskSet::cancelAndWaitAll() {
  if (!tasks_) co_return;
  auto tasks = std::move(tasks_->list);
  tasks_->list.clear();
  tasks_->finished = 0;
  for (const auto& t : tasks)
    if (!t.finished()) co_await cancelAndWait(t);
}

size_t TaskSet::running() const {
  if (!tasks_) return 0;
  const auto& list = tasks_->list;
  return static_cast<size_t>(
      std::count_if(list.begin(), list.end(), [](const auto& t) { return !t.finished(); }));
}

}  // namespace ravo

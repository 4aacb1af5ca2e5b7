#include "libp2p/muxers/muxer.h"

#include <algorithm>

namespace ravo {

Future<Rc<Connection>, NewStreamErrors> Muxer::newStream(std::string, bool) {
  raiseAssert("[Muxer.newStream] abstract method not implemented!");
}

Future<void, Raises<>> Muxer::close() {
  if (!connection) return Future<void, Raises<>>::completedVoid();
  return connection->close();
}

Future<void, Raises<>> Muxer::handle() {
  return Future<void, Raises<>>::completedVoid();
}

std::vector<Rc<Connection>> Muxer::getStreams() {
  raiseAssert("[Muxer.getStreams] abstract method not implemented!");
}

std::string shortLog(const Muxer* m) {
  if (m == nullptr) return "nil";
  return shortLog(m->connection.get());
}

void MuxerTasks::add(Future<void, Raises<>> task) {
  if (task.finished()) return;
  // Finished tasks are dropped in batches, so that keeping them costs amortised
  // constant time per task.
  if (tasks_.size() >= pruneAt_) {
    std::erase_if(tasks_, [](const auto& t) { return t.finished(); });
    pruneAt_ = std::max<size_t>(16, tasks_.size() * 2);
  }
  tasks_.push_back(std::move(task));
}

void MuxerTasks::cancelAll() {
  for (const auto& t : tasks_)
    if (!t.finished()) cancelSoon(baseOf(t));
}

Future<void, Raises<>> MuxerTasks::cancelAndWaitAll() {
  auto tasks = std::move(tasks_);
  tasks_.clear();
  for (const auto& t : tasks)
    if (!t.finished()) co_await cancelAndWait(t);
}

size_t MuxerTasks::running() const {
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.finished(); }));
}

}  // namespace ravo

/*
 * Registers a task with its set before waiting on it, and passes a cancelled wait on to the task.
 */
#include "libp2p/utils/future.h"

namespace ravo {

Future<void, CancelOnly> followIn(TaskSet& set, Future<void, Raises<>> task) {
  set.add(task);
  auto followed = join(task);
  co_await awaitFinished(followed);
  if (followed.cancelled()) {
    cancelSoon(baseOf(task));
    throw CancelledError();
  }
}

}  // namespace ravo

// The detached work of a service: each task is kept until it has finished, so
// that stopping the service can cancel what still runs and wait for it, and no
// task outlives the object it uses. A task that finishes leaves the set soon
// after (finished ones are dropped in batches once they are as many as the
// running ones), so a long-lived set keeps next to nothing of the tasks that
// have ended. Tasks must not fail (cancellation is how they are stopped).
// Shared by reference count when several owners add to one set (a muxer and
// its streams, a router and its peers).
//
// Belongs to the loop of the thread that made it.
#pragma once

#include <vector>

#include "dravent/asyncfutures.h"

namespace ravo {

class TaskSet : public RcObject {
 public:
  TaskSet();
  ~TaskSet() override;

  void add(Future<void, Raises<>> task);
  // Requests the cancellation of every unfinished task.
  void cancelAll();
  // Cancels every unfinished task and completes once all of them have finished.
  Future<void, Raises<>> cancelAndWaitAll();
  size_t running() const;

 private:
  // What the tasks' completion callbacks reach; it outlives the set while a
  // task still points at it. Made by the first `add`.
  struct Tasks : RcObject {
    std::vector<Future<void, Raises<>>> list;
    // Callbacks seen since the last pruning: about the finished entries.
    size_t finished = 0;
  };
  RAVO_ENV_CALLBACK static void taskFinished(RcObject* env, void* udata);

  Rc<Tasks> tasks_;
};

}  // namespace ravo

// The detached work of a service: each task is kept until it has finished, so
// that stopping the service can cancel what still runs and wait for it, and no
// task outlives the object it uses. Tasks must not fail (cancellation is how they
// are stopped). Shared by reference count when several owners add to one set (a
// muxer and its streams, a router and its peers).
//
// Belongs to the loop of the thread that made it.
#pragma once

#include <vector>

#include "dravent/asyncfutures.h"

namespace ravo {

class TaskSet : public RcObject {
 public:
  void add(Future<void, Raises<>> task);
  // Requests the cancellation of every unfinished task.
  void cancelAll();
  // Cancels every unfinished task and completes once all of them have finished.
  Future<void, Raises<>> cancelAndWaitAll();
  size_t running() const;

 private:
  std::vector<Future<void, Raises<>>> tasks_;
  size_t pruneAt_ = 16;
};

}  // namespace ravo

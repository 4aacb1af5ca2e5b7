// `AsyncSemaphore`: a counting semaphore for asynchronous code on one loop. It
// bounds concurrent work (connection slots, upgrades in progress, dial-backs):
// `acquire` completes when the caller holds a slot, `release` hands a freed slot
// to the longest-waiting acquirer. Waiters are served strictly first come,
// first served: a free slot is never taken past a waiter.
//
// Belongs to the loop of the thread that made it; shared by reference count.
// A queued waiter keeps the semaphore alive until it is served or cancelled.
#pragma once

#include <cstdint>

#include "dravent/asyncfutures.h"
#include "dravent/asyncsync.h"
#include "dravent/futures.h"
#include "foundation/rc.h"

namespace ravo {

class AsyncSemaphore : public RcObject {
 public:
  using Waiter = Future<void, Raises<CancelledError>>;

  explicit AsyncSemaphore(int64_t slots) : size(slots), count(slots) {}

  // Completes once the caller holds a slot (at once when one is free and nobody
  // waits). A cancelled waiter leaves the queue: it never holds a slot.
  Waiter acquire();
  // Takes a slot only when one is free and nobody waits.
  bool tryAcquire();
  // Takes a slot even when none is free; `count` may go below 0.
  void forceAcquire() { --count; }
  // Gives a slot back and serves the oldest waiter with it. With nothing held it
  // does nothing.
  void release();

  const int64_t size;
  // Free slots: `size` minus the slots held.
  int64_t count;
  // Waiting acquirers, oldest first.
  WaiterQueue queue;
};

inline Rc<AsyncSemaphore> newAsyncSemaphore(int64_t size) {
  return makeRc<AsyncSemaphore>(size);
}

}  // namespace ravo

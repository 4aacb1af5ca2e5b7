/*
 * Hands out a fixed number of slots and queues acquirers when none is free. `acquire` tries the
 * direct path first and otherwise returns a queued future, which `release` later completes.
 */
#include "libp2p/utils/semaphore.h"

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p semaphore");

bool AsyncSemaphore::tryAcquire() {
  // Waiters block the direct path even if a slot is free, which keeps the order of arrival.
  if (count <= 0 || !queue.empty()) return false;
  --count;
  RAVO_TRACE("Acquired slot", (available, count), (queue, queue.size()));
  return true;
}

AsyncSemaphore::Waiter AsyncSemaphore::acquire() {
  if (tryAcquire()) {
    Waiter fut = Waiter::init("AsyncSemaphore.acquire");
    fut.complete();
    return fut;
  }
  Waiter fut = queue.add<&AsyncSemaphore::queue>(this, "AsyncSemaphore.acquire");
  RAVO_TRACE("Queued slot", (available, count), (queue, queue.size()));
  return fut;
}

void AsyncSemaphore::release() {
  RAVO_ASSERT(count <= size, "AsyncSemaphore count above its size");
  // All slots are free already, so an extra release must not raise the count above `size`.
  if (count == size) return;
  RAVO_TRACE("Releasing slot", (available, count), (queue, queue.size()));
  ++count;
  // A woken waiter takes the slot just freed: `count` goes from 0 to 1 and back to 0.
  if (queue.wakeFirst()) --count;
  RAVO_TRACE("Released slot", (available, count), (queue, queue.size()));
}

}  // namespace ravo

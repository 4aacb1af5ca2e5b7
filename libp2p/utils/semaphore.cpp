#include "libp2p/utils/semaphore.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p semaphore");

bool AsyncSemaphore::tryAcquire() {
  if (count <= 0 || !queue.empty()) return false;
  --count;
  RAVO_TRACE("Acquired slot", (available, count), (queue, queue.size()));
  return true;
}

AsyncSemaphore::Waiter AsyncSemaphore::acquire() {
  Waiter fut = Waiter::init("AsyncSemaphore.acquire");
  if (tryAcquire()) {
    fut.complete();
    return fut;
  }
  fut.setCancelCallback(CallbackFunc(&onCancel, Rc<RcObject>(this)));
  queue.push_back(fut);
  RAVO_TRACE("Queued slot", (available, count), (queue, queue.size()));
  return fut;
}

void AsyncSemaphore::onCancel(RcObject* env, void* udata) {
  auto* self = static_cast<AsyncSemaphore*>(env);
  auto* fut = static_cast<FutureBase*>(udata);
  setCancelCallback(*fut, {});
  if (fut->finished()) return;
  auto it = std::find_if(self->queue.begin(), self->queue.end(),
                         [&](const Waiter& w) { return w.base() == fut; });
  if (it != self->queue.end()) self->queue.erase(it);
}

void AsyncSemaphore::release() {
  RAVO_ASSERT(count <= size, "AsyncSemaphore count above its size");
  if (count == size) return;
  RAVO_TRACE("Releasing slot", (available, count), (queue, queue.size()));
  ++count;
  while (!queue.empty()) {
    Waiter w = queue.front();
    queue.pop_front();
    if (w.finished()) continue;
    --count;
    w.complete();
    break;
  }
  RAVO_TRACE("Released slot", (available, count), (queue, queue.size()));
}

}  // namespace ravo

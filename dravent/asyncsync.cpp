#include "dravent/asyncsync.h"

namespace ravo {

bool WaiterQueue::wakeFirst() {
  while (!waiters_.empty()) {
    Waiter w = waiters_.popFront();
    // Only the queue completes its waiters and a cancelled one has left, so
    // every entry is pending; one finished by some other hand is passed over.
    if (w.finished()) continue;
    w.complete();
    return true;
  }
  return false;
}

void WaiterQueue::wakeAll() {
  // Completing schedules callbacks only, but the walk is over a private copy
  // all the same.
  RingDeque<Waiter> ws = std::move(waiters_);
  while (!ws.empty()) {
    Waiter w = ws.popFront();
    if (!w.finished()) w.complete();
  }
}

void WaiterQueue::remove(const FutureBase* waiter) {
  // The oldest waiters are the likeliest to time out: search from the front.
  for (size_t i = 0; i < waiters_.size(); ++i) {
    if (waiters_[i].base() == waiter) {
      waiters_.erase(i);
      return;
    }
  }
}

Future<void, CancelOnly> AsyncLock::acquire() {
  Rc<AsyncLock> self(this);
  if (!locked_ && waiters_.empty()) {
    acquired_ = locked_ = true;
    co_return;
  }
  auto w = waiters_.add<&AsyncLock::waiters_>(this, "AsyncLock.acquire");
  co_await w;
  acquired_ = locked_ = true;
}

void AsyncLock::release() {
  if (!locked_) throw AsyncLockError("AsyncLock is not acquired!");
  if (!acquired_) throw AsyncLockError("AsyncLock was already released!");
  acquired_ = false;
  if (!waiters_.wakeFirst()) locked_ = false;
}

Rc<AsyncLock> newAsyncLock() {
  return makeRc<AsyncLock>();
}

Waiter AsyncEvent::wait() {
  if (flag_) {
    auto w = Waiter::init("AsyncEvent.wait");
    w.complete();
    return w;
  }
  return waiters_.add<&AsyncEvent::waiters_>(this, "AsyncEvent.wait");
}

void AsyncEvent::fire() {
  if (flag_) return;
  flag_ = true;
  waiters_.wakeAll();
}

Rc<AsyncEvent> newAsyncEvent() {
  return makeRc<AsyncEvent>();
}

}  // namespace ravo

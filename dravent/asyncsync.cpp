#include "dravent/asyncsync.h"

#include <algorithm>

namespace ravo {

bool wakeupNext(std::vector<Waiter>& waiters) {
  size_t i = 0;
  bool woken = false;
  for (; i < waiters.size(); ++i) {
    if (!waiters[i].finished()) {
      waiters[i].complete();
      woken = true;
      ++i;
      break;
    }
  }
  waiters.erase(waiters.begin(), waiters.begin() + static_cast<ptrdiff_t>(i));
  return woken;
}

Future<void, CancelOnly> AsyncLock::acquire() {
  Rc<AsyncLock> self(this);
  bool onlyCancelled =
      std::all_of(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return w.cancelled(); });
  if (!locked_ && onlyCancelled) {
    acquired_ = locked_ = true;
    co_return;
  }
  auto w = Waiter::init("AsyncLock.acquire");
  waiters_.push_back(w);
  co_await w;
  acquired_ = locked_ = true;
}

void AsyncLock::release() {
  if (!locked_) throw AsyncLockError("AsyncLock is not acquired!");
  if (!acquired_) throw AsyncLockError("AsyncLock was already released!");
  acquired_ = false;
  if (!wakeupNext(waiters_)) locked_ = false;
}

Rc<AsyncLock> newAsyncLock() {
  return makeRc<AsyncLock>();
}

struct AsyncEventAccess {
  // Removes exactly the cancelled waiter from the event's array.
  static void removeWaiter(RcObject* env, void* udata) {
    auto* ev = static_cast<AsyncEvent*>(env);
    auto& ws = ev->waiters_;
    ws.erase(
        std::remove_if(ws.begin(), ws.end(), [&](const Waiter& w) { return w.base() == udata; }),
        ws.end());
  }
};

Waiter AsyncEvent::wait() {
  auto w = Waiter::init("AsyncEvent.wait");
  if (flag_) {
    w.complete();
    return w;
  }
  w.setCancelCallback(CallbackFunc(&AsyncEventAccess::removeWaiter, Rc<RcObject>(this)));
  waiters_.push_back(w);
  return w;
}

void AsyncEvent::fire() {
  if (flag_) return;
  flag_ = true;
  std::vector<Waiter> ws = std::move(waiters_);
  waiters_.clear();
  for (auto& w : ws)
    if (!w.finished()) w.complete();
}

Rc<AsyncEvent> newAsyncEvent() {
  return makeRc<AsyncEvent>();
}

}  // namespace ravo

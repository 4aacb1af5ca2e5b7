#include "dravent/futures.h"

#include <algorithm>

namespace ravo {

void CallbackList::add(InternalAsyncCallback cb) {
  if (!hasOne_ && many_.empty()) {
    one_ = std::move(cb);
    hasOne_ = true;
    return;
  }
  if (hasOne_) {
    many_.reserve(4);
    many_.push_back(std::move(one_));
    one_ = {};
    hasOne_ = false;
  }
  many_.push_back(std::move(cb));
}

void CallbackList::remove(const InternalAsyncCallback& cb) {
  if (hasOne_) {
    if (one_ == cb) {
      one_ = {};
      hasOne_ = false;
    }
    return;
  }
  many_.erase(std::remove(many_.begin(), many_.end(), cb), many_.end());
}

void CallbackList::scheduleAll() {
  if (hasOne_) {
    hasOne_ = false;
    if (one_.function) callSoon(std::exchange(one_, {}));
    return;
  }
  if (many_.empty()) return;
  std::vector<InternalAsyncCallback> list = std::move(many_);
  many_ = {};
  for (auto& cb : list)
    if (cb.function) callSoon(std::move(cb));
}

namespace {
void nonCancellable(RcObject*, void*) {
  raiseAssert("Cancellation request for non-cancellable future");
}
}  // namespace

FutureBase::FutureBase(const SrcLoc& loc, uint8_t flags, const ErrorList* raises)
    : internalFlags(flags), internalRaises(raises) {
  internalLocation[0] = loc;
  if (flags & OwnCancelSchedule) internalCancelcb = CallbackFunc(&nonCancellable);
}

FutureBase::~FutureBase() = default;

void addCallback(FutureBase& fut, CallbackFunc cb, void* udata) {
  RAVO_ASSERT(cb, "addCallback with an empty callback");
  if (fut.finished()) {
    callSoon(InternalAsyncCallback{std::move(cb), udata});
  } else {
    fut.linkPending();
    fut.internalCallbacks.add(InternalAsyncCallback{std::move(cb), udata});
  }
}

void removeCallback(FutureBase& fut, const CallbackFunc& cb, void* udata) {
  RAVO_ASSERT(cb, "removeCallback with an empty callback");
  fut.internalCallbacks.remove(InternalAsyncCallback{cb, udata});
}

void setCancelCallback(FutureBase& fut, CallbackFunc cb) {
  if (cb && !fut.finished()) fut.linkPending();
  fut.internalCancelcb = std::move(cb);
}

void checkFinished(FutureBase& fut, const SrcLoc& loc) {
  if (!fut.finished()) {
    fut.internalLocation[1] = loc;
    return;
  }
  std::string text = "An attempt was made to complete a Future more than once. Details:";
  text += "\n  Future ID: " + std::to_string(reinterpret_cast<uintptr_t>(&fut));
  text += "\n  Creation location:\n    " + toString(fut.internalLocation[0]);
  text += "\n  First completion location:\n    " + toString(fut.internalLocation[1]);
  text += "\n  Second completion location:\n    " + toString(loc);
  text += "\n\n";
  raiseDefect("FutureDefect", text);
}

void finish(FutureBase& fut, FutureState state) {
  fut.internalState = state;
  fut.unlinkPending();
  fut.internalCancelcb = {};
  fut.internalCallbacks.scheduleAll();
}

void failImpl(FutureBase& fut, std::exception_ptr error, const SrcLoc& loc) {
  if (fut.cancelled()) return;
  checkFinished(fut, loc);
  fut.internalError = std::move(error);
  finish(fut, FutureState::Failed);
}

void fail(FutureBase& fut, std::exception_ptr error, const SrcLoc& loc) {
  RAVO_ASSERT(error, "fail() with an empty error");
  if (fut.internalRaises && !fut.internalRaises->admits(error))
    raiseAssert(std::string("fail(): ") + errorName(error) + " incompatible with " +
                fut.internalRaises->names());
  failImpl(fut, std::move(error), loc);
}

void cancelAndSchedule(FutureBase& fut, const SrcLoc& loc) {
  if (fut.finished()) return;
  checkFinished(fut, loc);
  fut.internalError = std::make_exception_ptr(CancelledError());
  finish(fut, FutureState::Cancelled);
}

bool tryCancel(FutureBase& fut, const SrcLoc& loc) {
  if (fut.cancelled()) return true;
  if (fut.finished()) return false;
  if (fut.internalChild) return tryCancel(*fut.internalChild, loc);
  if (fut.internalCancelcb) {
    // The callback may drop the last other reference to the future.
    FutureBaseRef keep(&fut);
    CallbackFunc cb = fut.internalCancelcb;
    cb.code(cb.env.get(), &fut);
  }
  if (!(fut.internalFlags & OwnCancelSchedule)) cancelAndSchedule(fut, loc);
  return fut.cancelled();
}

void retryCancel(const FutureBase& fut, CallbackFunc check) {
  // A finished future on the chain means its waiter's resumption is queued
  // already, and the request can land once the waiter awaits again: the retry
  // goes right behind it. As a tick it would run only after the next wait, and
  // a loop with nothing else to do would never wake to run it. An operation
  // that resists its cancellation is asked again at the end of each step.
  for (const FutureBase* f = &fut; f; f = f->internalChild.get()) {
    if (f->finished()) {
      callSoon(std::move(check));
      return;
    }
  }
  internalCallTick(std::move(check));
}

namespace {

class CancelSoonEnv : public RcObject {
 public:
  FutureBaseRef fut;
  CallbackFunc aftercb;
  void* udata;
  SrcLoc loc;
};

RAVO_ENV_CALLBACK void cancelSoonAfter(RcObject* env, void*) {
  auto* e = static_cast<CancelSoonEnv*>(env);
  if (e->aftercb) e->aftercb.code(e->aftercb.env.get(), e->udata);
}

RAVO_ENV_CALLBACK void cancelSoonCheck(RcObject* env, void*) {
  auto* e = static_cast<CancelSoonEnv*>(env);
  if (e->fut->finished()) return;
  if (!tryCancel(*e->fut, e->loc) && !e->fut->finished())
    retryCancel(*e->fut, CallbackFunc(&cancelSoonCheck, Rc<RcObject>(e)));
}

}  // namespace

void cancelSoon(FutureBase& fut, CallbackFunc aftercb, void* udata, const SrcLoc& loc) {
  if (fut.finished()) {
    if (aftercb) callSoon(InternalAsyncCallback{std::move(aftercb), udata});
    return;
  }
  auto env = makeRc<CancelSoonEnv>();
  env->fut = FutureBaseRef(&fut);
  env->aftercb = std::move(aftercb);
  env->udata = udata;
  env->loc = loc;
  if (env->aftercb) addCallback(fut, CallbackFunc(&cancelSoonAfter, env), nullptr);
  if (!tryCancel(fut, loc) && !fut.finished())
    retryCancel(fut, CallbackFunc(&cancelSoonCheck, env));
}

// The thread's loop is being torn down and `link`'s future will never finish:
// it lets go of everything through which it could be part of a cycle. A body
// suspended on it is destroyed, which runs the destructors of its locals.
void abandonPendingFuture(PendingLink& link) {
  FutureBaseRef fut(static_cast<FutureBase*>(&link));
  std::coroutine_handle<> frame = std::exchange(fut->internalClosure, {});
  CallbackList callbacks = std::move(fut->internalCallbacks);
  fut->internalCallbacks = {};
  CallbackFunc cancelcb = std::move(fut->internalCancelcb);
  FutureBaseRef child = std::move(fut->internalChild);
  if (frame) frame.destroy();
}

void raiseFutureError(const FutureBase& fut) {
  std::rethrow_exception(fut.internalError);
}

void raisePending(const FutureBase& fut) {
  throw FuturePendingError(FutureBaseRef(const_cast<FutureBase*>(&fut)));
}

}  // namespace ravo

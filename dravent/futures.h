// Futures: the single result object of every asynchronous operation.
//
// A future is created pending and finishes exactly once: completed with a value,
// failed with a recoverable error, or cancelled. Finishing never runs callbacks
// inline: it hands them to the thread's dispatcher, which runs them on its next
// drain in registration order. That is what lets code that finishes a future
// keep using its own state afterwards, and what bounds stack depth.
//
// Cancellation is a request that travels down the chain of awaited futures
// (`internalChild`) to the innermost pending operation, whose cancel callback
// releases its resource; the outcome then climbs back one level per loop step.
//
// `FutureBase` is the heap state (intrusive, non-atomic count); `Future<T, E>` is
// the handle, with E the declared error list (dravent/raisesfutures.h).
// A future belongs to the loop of the thread that made it and is never touched
// from another thread.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravent/asyncengine.h"
#include "dravent/errors.h"
#include "dravent/raisesfutures.h"
#include "dravent/srcloc.h"
#include "foundation/enums.h"
#include "foundation/rc.h"

namespace ravo {

enum class FutureState : uint8_t { Pending = 0, Completed = 1, Cancelled = 2, Failed = 3 };
RAVO_ENUM_NAMES(FutureState, Pending, Completed, Cancelled, Failed)

// The creator, not the generic machinery, decides when the future is cancelled.
inline constexpr uint8_t OwnCancelSchedule = 1;

// The callbacks registered on one future, in registration order. Most futures
// get exactly one (the procedure waiting for them), kept inline so that an
// ordinary wait allocates nothing here.
class CallbackList {
 public:
  bool empty() const { return !hasOne_ && many_.empty(); }
  void add(InternalAsyncCallback cb);
  // Removes every entry equal to `cb`; the others keep their order.
  void remove(const InternalAsyncCallback& cb);
  // Moves every entry, in order, into the dispatcher's queue.
  void scheduleAll();

 private:
  InternalAsyncCallback one_;
  bool hasOne_ = false;
  std::vector<InternalAsyncCallback> many_;  // used once there is more than one
};

class FutureBase : public RcObject, public PendingLink {
 public:
  FutureBase(const SrcLoc& loc, uint8_t flags, const ErrorList* raises);
  ~FutureBase() override;

  SrcLoc internalLocation[2];
  CallbackList internalCallbacks;
  CallbackFunc internalCancelcb;
  Rc<FutureBase> internalChild;
  FutureState internalState = FutureState::Pending;
  uint8_t internalFlags = 0;
  // Set while an async body runs; resuming it then would be a re-entrant resume.
  bool internalRunning = false;
  std::exception_ptr internalError;
  std::coroutine_handle<> internalClosure;
  const ErrorList* internalRaises;  // null: any recoverable error

  FutureState state() const { return internalState; }
  bool finished() const { return internalState != FutureState::Pending; }
  bool completed() const { return internalState == FutureState::Completed; }
  bool failed() const { return internalState == FutureState::Failed; }
  bool cancelled() const { return internalState == FutureState::Cancelled; }
  const std::exception_ptr& error() const { return internalError; }
  const SrcLoc& location(LocationKind k) const { return internalLocation[static_cast<int>(k)]; }
};

using FutureBaseRef = Rc<FutureBase>;

// ---- errors of futures ----

class FutureError : public CatchableError {
 public:
  explicit FutureError(std::string msg, FutureBaseRef fut = nullptr)
      : CatchableError(std::move(msg)), future(std::move(fut)) {}
  const char* name() const noexcept override { return "FutureError"; }
  FutureBaseRef future;
};

class CancelledError : public FutureError {
 public:
  CancelledError() : FutureError("Future operation cancelled!") {}
  const char* name() const noexcept override { return "CancelledError"; }
};

class FuturePendingError : public FutureError {
 public:
  explicit FuturePendingError(FutureBaseRef fut)
      : FutureError("Future is still pending", std::move(fut)) {}
  const char* name() const noexcept override { return "FuturePendingError"; }
};

class FutureCompletedError : public FutureError {
 public:
  explicit FutureCompletedError(FutureBaseRef fut)
      : FutureError("Future is completed, cannot read error", std::move(fut)) {}
  const char* name() const noexcept override { return "FutureCompletedError"; }
};

// ---- operations on any future ----

// Schedules `cb` when the future finishes (at once, for the next drain, when it
// already has). The one-argument form passes the future itself as udata.
void addCallback(FutureBase& fut, CallbackFunc cb, void* udata);
inline void addCallback(FutureBase& fut, CallbackFunc cb) {
  addCallback(fut, std::move(cb), &fut);
}
void removeCallback(FutureBase& fut, const CallbackFunc& cb, void* udata);
inline void removeCallback(FutureBase& fut, const CallbackFunc& cb) {
  removeCallback(fut, cb, &fut);
}
// Replaces the cancel callback; an empty one removes it.
void setCancelCallback(FutureBase& fut, CallbackFunc cb);

// Finishing. A second completion of a completed or failed future is a defect;
// completing or failing a cancelled one is ignored.
void failImpl(FutureBase& fut, std::exception_ptr error, const SrcLoc& loc);
// `failImpl` after checking the error against the future's declared list.
void fail(FutureBase& fut, std::exception_ptr error, const SrcLoc& loc = SrcLoc::here());
void cancelAndSchedule(FutureBase& fut, const SrcLoc& loc = SrcLoc::here());
// Records `loc` as the finish location, or raises the second-completion defect.
void checkFinished(FutureBase& fut, const SrcLoc& loc);
// Sets the state and queues the callbacks.
void finish(FutureBase& fut, FutureState state);

// One immediate cancellation attempt; true when the future is now cancelled.
bool tryCancel(FutureBase& fut, const SrcLoc& loc = SrcLoc::here());
// Schedules `check`, which asks again for the cancellation of `fut` that
// `tryCancel` could not deliver yet (fut itself is pending).
void retryCancel(const FutureBase& fut, CallbackFunc check);
// Retries `tryCancel` on every step until the future has finished, then runs
// `aftercb` (when set) with `udata`.
void cancelSoon(FutureBase& fut, CallbackFunc aftercb = {}, void* udata = nullptr,
                const SrcLoc& loc = SrcLoc::here());

// Raises the error stored in a finished future (the very same object).
[[noreturn]] void raiseFutureError(const FutureBase& fut);
// The recoverable `FuturePendingError` for an unfinished future.
[[noreturn]] void raisePending(const FutureBase& fut);

// ---- the typed state and the handle ----

template <class T>
class FutureOf : public FutureBase {
 public:
  using FutureBase::FutureBase;
  std::optional<T> internalValue;
};
template <>
class FutureOf<void> : public FutureBase {
 public:
  using FutureBase::FutureBase;
};

template <class T, class E>
class AsyncPromise;

template <class T = void, class E = AnyErrors>
class [[nodiscard]] Future {
 public:
  using ValueType = T;
  using ErrorsType = E;
  using promise_type = AsyncPromise<T, E>;
  using State = FutureOf<T>;

  Future() = default;
  explicit Future(Rc<State> s) : s_(std::move(s)) {}
  // A typed future can stand where an open one is expected (its own list is still
  // what `fail` checks).
  template <class E2>
  requires(!std::is_same_v<E2, E> && std::is_same_v<E, AnyErrors>) Future(const Future<T, E2>& o)
      : s_(o.state_()) {}

  // A new pending future; `procedure` names its creator.
  static Future init(const char* procedure = "", uint8_t flags = 0,
                     const SrcLoc& at = SrcLoc::here()) {
    return Future(makeRc<State>(SrcLoc{procedure, at.file, at.line}, flags, errorListOf<E>));
  }
  // An already completed future.
  template <class U = T>
  requires(!std::is_void_v<U>) static Future completedWith(U v, const SrcLoc& at = SrcLoc::here()) {
    Future f = init("", 0, at);
    f.s_->internalValue.emplace(std::move(v));
    f.s_->internalState = FutureState::Completed;
    f.s_->internalLocation[1] = f.s_->internalLocation[0];
    return f;
  }
  static Future completedVoid(const SrcLoc& at = SrcLoc::here()) requires std::is_void_v<T> {
    Future f = init("", 0, at);
    f.s_->internalState = FutureState::Completed;
    f.s_->internalLocation[1] = f.s_->internalLocation[0];
    return f;
  }

  explicit operator bool() const { return bool(s_); }
  State* base() const { return s_.get(); }
  const Rc<State>& state_() const { return s_; }
  operator FutureBaseRef() const { return FutureBaseRef(s_); }
  friend bool operator==(const Future& a, const Future& b) { return a.s_ == b.s_; }

  FutureState state() const { return s_->internalState; }
  bool finished() const { return s_->finished(); }
  bool completed() const { return s_->completed(); }
  bool failed() const { return s_->failed(); }
  bool cancelled() const { return s_->cancelled(); }
  const std::exception_ptr& error() const { return s_->internalError; }
  const SrcLoc& location(LocationKind k) const { return s_->location(k); }

  template <class U>
  requires(!std::is_void_v<T> && std::is_constructible_v<T, U&&>) void complete(
      U&& v, const SrcLoc& loc = SrcLoc::here()) const {
    if (s_->cancelled()) return;
    checkFinished(*s_, loc);
    RAVO_ASSERT(!s_->internalError, "complete() of a future whose error is set");
    s_->internalValue.emplace(std::forward<U>(v));
    finish(*s_, FutureState::Completed);
  }
  void complete(const SrcLoc& loc = SrcLoc::here()) const requires std::is_void_v<T> {
    if (s_->cancelled()) return;
    checkFinished(*s_, loc);
    RAVO_ASSERT(!s_->internalError, "complete() of a future whose error is set");
    finish(*s_, FutureState::Completed);
  }
  void fail(std::exception_ptr e, const SrcLoc& loc = SrcLoc::here()) const {
    ravo::fail(*s_, std::move(e), loc);
  }
  template <class Err>
  requires std::is_base_of_v<CatchableError, std::decay_t<Err>>
  void fail(Err&& e, const SrcLoc& loc = SrcLoc::here()) const {
    ravo::fail(*s_, std::make_exception_ptr(std::forward<Err>(e)), loc);
  }
  void cancelAndSchedule(const SrcLoc& loc = SrcLoc::here()) const {
    ravo::cancelAndSchedule(*s_, loc);
  }

  void addCallback(CallbackFunc cb, void* udata) const {
    ravo::addCallback(*s_, std::move(cb), udata);
  }
  void addCallback(CallbackFunc cb) const { ravo::addCallback(*s_, std::move(cb)); }
  void removeCallback(const CallbackFunc& cb, void* udata) const {
    ravo::removeCallback(*s_, cb, udata);
  }
  void removeCallback(const CallbackFunc& cb) const { ravo::removeCallback(*s_, cb); }
  void setCancelCallback(CallbackFunc cb) const { ravo::setCancelCallback(*s_, std::move(cb)); }

  // The stored value, unchecked: valid once the future has completed.
  auto& value() const requires(!std::is_void_v<T>) { return *s_->internalValue; }

  // The value; the stored error raised; `FuturePendingError` while pending.
  decltype(auto) read() const {
    if (!s_->finished()) raisePending(*s_);
    if (s_->internalError) raiseFutureError(*s_);
    if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*s_->internalValue);
  }
  // The stored error; `FuturePendingError` / `FutureCompletedError` otherwise.
  std::exception_ptr readError() const {
    if (!s_->finished()) raisePending(*s_);
    if (!s_->internalError) throw FutureCompletedError(FutureBaseRef(s_));
    return s_->internalError;
  }

 private:
  Rc<State> s_;
};

// The state of any future handle.
template <class F>
FutureBase& baseOf(const F& f) {
  return *f.base();
}

}  // namespace ravo

#include "dravent/asyncmacro.h"

// Combinators: futures built from other futures (a pause, a time limit, the first
// or all of several, plain completion of another), detached tasks, cancellation
// helpers, and `waitFor`, the bridge from a thread's top level into its loop.
//
// Each builds its result from the primitives of dravent/futures.h only: a small
// state record shared by its callbacks, registrations on the inputs, a cancel
// callback on the result. None cancels an input unless stated. The records hold
// the inputs by reference count, so an input left running after the combinator
// returned never touches memory of the caller.
//
// Everything here runs on the thread whose loop owns the futures.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "dravent/futures.h"

namespace ravo {

using CancelOnly = Raises<CancelledError>;

// ---- cancellation helpers ----

// Completes once `fut` has finished in any state; never fails, cannot be cancelled.
Future<void, Raises<>> cancelAndWait(const FutureBaseRef& fut, const SrcLoc& loc = SrcLoc::here());

namespace combinators_detail {

// Moves the value out when the combinator's record holds the only reference.
template <class T>
T takeValue(FutureOf<T>& s) {
  if constexpr (std::is_copy_constructible_v<T>) {
    if (s.rcCount() > 1) return *s.internalValue;
  }
  return std::move(*s.internalValue);
}

template <class T, class E, class RE>
class NoCancelEnv : public RcObject {
 public:
  Future<T, E> fut;
  Future<T, RE> ret;

  RAVO_ENV_CALLBACK static void transfer(RcObject* env, void*) {
    auto* e = static_cast<NoCancelEnv*>(env);
    switch (e->fut.state()) {
      case FutureState::Completed:
        if constexpr (std::is_void_v<T>)
          e->ret.complete();
        else
          e->ret.complete(takeValue(*e->fut.base()));
        break;
      case FutureState::Failed:
        e->ret.fail(e->fut.error());
        break;
      default:
        raiseAssert("Unexpected future state [" + toString(e->fut.state()) + "]");
    }
  }
};

}  // namespace combinators_detail

// A shield: the result carries fut's outcome, but cancelling it (or a procedure
// that awaits it) stops at the shield, and fut keeps running.
template <class T, class E>
Future<T, RaisesWithout<CancelledError, E>> noCancel(Future<T, E> fut) {
  using RE = RaisesWithout<CancelledError, E>;
  using Env = combinators_detail::NoCancelEnv<T, E, RE>;
  auto ret = Future<T, RE>::init("dravent.noCancel(T)", OwnCancelSchedule);
  auto env = makeRc<Env>();
  env->fut = fut;
  env->ret = ret;
  if (fut.finished()) {
    Env::transfer(env.get(), nullptr);
    return ret;
  }
  ret.setCancelCallback({});
  fut.addCallback(CallbackFunc(&Env::transfer, env), nullptr);
  return ret;
}

// ---- time ----

// Completes once `d` has passed; cancelling it clears its timer at once.
Future<void, CancelOnly> sleepAsync(Duration d);

namespace combinators_detail {

// The shared record of `wait` and `withTimeout`; `R` is the result's value type
// (bool, with `kBool` set, for `withTimeout`).
template <class T, class E, class R, class RE, bool kBool>
class TimeLimitEnv : public RcObject {
 public:
  Future<T, E> fut;
  Future<R, RE> ret;
  Rc<TimerCallback> timer;
  bool timeouted = false;
  // The input is asked again at each step until it ends: one that resists its
  // cancellation (a shielded close) is reached once it gives in, and so is one
  // that took the request as its cue to wind down and awaits something else
  // now (a read whose window update was cut short, reading on). The result's
  // own cancellation is retried every step too and asks each time: with a
  // retry queued already, one more would start another retry chain per step,
  // work that grows with the square of the steps.
  bool retryQueued = false;

  void cancelInput() {
    if (retryQueued || fut.finished()) return;
    tryCancel(baseOf(fut));
    if (!fut.finished()) {
      retryQueued = true;
      ravo::retryCancel(baseOf(fut), CallbackFunc(&askAgain, Rc<RcObject>(this)));
    }
  }

  RAVO_ENV_CALLBACK static void askAgain(RcObject* env, void*) {
    auto* e = static_cast<TimeLimitEnv*>(env);
    e->retryQueued = false;
    e->cancelInput();
  }

  void transfer(bool consultTimeout) {
    switch (fut.state()) {
      case FutureState::Failed:
        if constexpr (kBool)
          ret.complete(true);
        else
          ret.fail(fut.error());
        break;
      case FutureState::Cancelled:
        if (consultTimeout && timeouted) {
          if constexpr (kBool)
            ret.complete(false);
          else
            ret.fail(AsyncTimeoutError());
        } else {
          ret.cancelAndSchedule();
        }
        break;
      default:
        if constexpr (kBool)
          ret.complete(true);
        else if constexpr (std::is_void_v<T>)
          ret.complete();
        else
          ret.complete(takeValue(*fut.base()));
    }
  }

  RAVO_ENV_CALLBACK static void continuation(RcObject* env, void*) {
    auto* e = static_cast<TimeLimitEnv*>(env);
    if (e->ret.finished()) return;
    if (e->timeouted) {
      e->transfer(true);
    } else if (e->fut.finished()) {
      if (e->timer) clearTimer(e->timer);
      e->transfer(true);
    } else {
      e->timeouted = true;
      e->cancelInput();
    }
    e->timer.reset();
  }

  RAVO_ENV_CALLBACK static void onCancel(RcObject* env, void*) {
    auto* e = static_cast<TimeLimitEnv*>(env);
    if (e->fut.finished()) {
      e->transfer(false);
    } else {
      if (e->timer) clearTimer(e->timer);
      e->cancelInput();
    }
    e->timer.reset();
  }

  static Future<R, RE> start(Future<T, E> fut, Duration timeout, const char* label) {
    auto ret = Future<R, RE>::init(label, OwnCancelSchedule);
    auto env = makeRc<TimeLimitEnv>();
    env->fut = fut;
    env->ret = ret;
    if (fut.finished()) {
      if constexpr (kBool)
        ret.complete(true);
      else
        env->transfer(false);
      return ret;
    }
    if (timeout.isZero()) {
      if constexpr (kBool)
        ret.complete(false);
      else
        ret.fail(AsyncTimeoutError());
      return ret;
    }
    ret.setCancelCallback(CallbackFunc(&onCancel, env));
    if (!timeout.isInfinite())
      env->timer = setTimer(fromNow(timeout), CallbackFunc(&continuation, env));
    fut.addCallback(CallbackFunc(&continuation, env), nullptr);
    return ret;
  }
};

}  // namespace combinators_detail

template <class E>
using WaitErrors = RaisesConcat<Raises<AsyncTimeoutError, CancelledError>, E>;

// fut's outcome, or `AsyncTimeoutError` when the limit passed and fut then ended
// cancelled. A non-zero limit never leaves fut running: the result waits until fut
// has finished. A zero limit fails at once and leaves fut running, unwatched.
template <class T, class E>
Future<T, WaitErrors<E>> wait(Future<T, E> fut, Duration timeout) {
  return combinators_detail::TimeLimitEnv<T, E, T, WaitErrors<E>, false>::start(
      std::move(fut), timeout, "dravent.wait(duration)");
}

// True when fut finished (completed or failed) within the limit, false when the
// limit stopped it; never fails.
template <class T, class E>
Future<bool, CancelOnly> withTimeout(Future<T, E> fut, Duration timeout) {
  return combinators_detail::TimeLimitEnv<T, E, bool, CancelOnly, true>::start(
      std::move(fut), timeout, "dravent.withTimeout");
}

// ---- first of, all of ----

// The first input to finish, whatever its state; inputs are neither cancelled nor
// left registered.
Future<FutureBaseRef, CancelOnly> race(const std::vector<FutureBaseRef>& futs);
template <class... Fs>
Future<FutureBaseRef, CancelOnly> race(const FutureBaseRef& fut0, const Fs&... futs) {
  return race(std::vector<FutureBaseRef>{fut0, FutureBaseRef(futs)...});
}

// Completes when every input has finished, whatever the states; never fails.
Future<void, CancelOnly> allFutures(const std::vector<FutureBaseRef>& futs);
template <class... Fs>
Future<void, CancelOnly> allFutures(const Fs&... futs) {
  return allFutures(std::vector<FutureBaseRef>{FutureBaseRef(futs)...});
}

// Completes when fut finishes, whatever its state; cancelling the result leaves
// fut alone.
Future<void, CancelOnly> join(const FutureBaseRef& fut);

// Completes (or fails with the input's error) when either input finishes; an
// input that ends cancelled completes it.
template <class F1, class F2>
Future<void, RaisesConcat<typename F1::ErrorsType, typename F2::ErrorsType>> operator||(
    const F1& a, const F2& b);

namespace combinators_detail {

Future<void, AnyErrors> orImpl(const FutureBaseRef& a, const FutureBaseRef& b,
                               const ErrorList* list);

template <class F>
class OneEnv : public RcObject {
 public:
  Future<F, Raises<ValueError, CancelledError>> ret;
  std::vector<F> list;

  RAVO_ENV_CALLBACK static void onFinish(RcObject* env, void* udata) {
    auto* e = static_cast<OneEnv*>(env);
    if (e->ret.finished()) return;
    Rc<OneEnv> keep(e);
    for (auto& f : e->list)
      if (f.base() != udata) f.removeCallback(CallbackFunc(&onFinish, keep), f.base());
    for (auto& f : e->list) {
      if (f.base() == udata) {
        F winner = f;
        e->list.clear();
        e->ret.complete(std::move(winner));
        return;
      }
    }
  }
  RAVO_ENV_CALLBACK static void onCancel(RcObject* env, void*) {
    auto* e = static_cast<OneEnv*>(env);
    for (auto& f : e->list)
      if (!f.finished()) f.removeCallback(CallbackFunc(&onFinish, Rc<RcObject>(e)), f.base());
    e->list.clear();
  }
};

template <class F>
class AllFinishedEnv : public RcObject {
 public:
  Future<std::vector<F>, CancelOnly> ret;
  std::vector<F> list;
  size_t total = 0, done = 0;

  RAVO_ENV_CALLBACK static void onFinish(RcObject* env, void*) {
    auto* e = static_cast<AllFinishedEnv*>(env);
    if (e->ret.finished()) return;
    if (++e->done == e->total) e->ret.complete(std::move(e->list));
  }
  RAVO_ENV_CALLBACK static void onCancel(RcObject* env, void*) {
    auto* e = static_cast<AllFinishedEnv*>(env);
    for (auto& f : e->list)
      if (!f.finished()) f.removeCallback(CallbackFunc(&onFinish, Rc<RcObject>(e)), nullptr);
    e->list.clear();
  }
};

}  // namespace combinators_detail

// The first input to finish, as its own type; `ValueError` "Empty Future[T] list"
// for no inputs.
template <class F>
Future<F, Raises<ValueError, CancelledError>> one(const std::vector<F>& futs) {
  using Env = combinators_detail::OneEnv<F>;
  auto ret = Future<F, Raises<ValueError, CancelledError>>::init("dravent.one()");
  if (futs.empty()) {
    ret.fail(ValueError("Empty Future[T] list"));
    return ret;
  }
  for (const auto& f : futs) {
    if (f.finished()) {
      ret.complete(f);
      return ret;
    }
  }
  auto env = makeRc<Env>();
  env->ret = ret;
  env->list = futs;
  for (const auto& f : futs) f.addCallback(CallbackFunc(&Env::onFinish, env), f.base());
  ret.setCancelCallback(CallbackFunc(&Env::onCancel, env));
  return ret;
}

// As `allFutures`, completed with the inputs in the given order.
template <class F>
Future<std::vector<F>, CancelOnly> allFinished(const std::vector<F>& futs) {
  using Env = combinators_detail::AllFinishedEnv<F>;
  auto ret = Future<std::vector<F>, CancelOnly>::init("dravent.allFinished()");
  auto env = makeRc<Env>();
  env->ret = ret;
  env->list = futs;
  env->total = futs.size();
  for (const auto& f : futs) {
    if (f.finished())
      ++env->done;
    else
      f.addCallback(CallbackFunc(&Env::onFinish, env), nullptr);
  }
  ret.setCancelCallback(CallbackFunc(&Env::onCancel, env));
  if (env->done == env->total) ret.complete(std::move(env->list));
  return ret;
}

template <class F1, class F2>
Future<void, RaisesConcat<typename F1::ErrorsType, typename F2::ErrorsType>> operator||(
    const F1& a, const F2& b) {
  using RE = RaisesConcat<typename F1::ErrorsType, typename F2::ErrorsType>;
  auto r = combinators_detail::orImpl(FutureBaseRef(a), FutureBaseRef(b), errorListOf<RE>);
  return Future<void, RE>(r.state_());
}

// ---- detached tasks and the top level ----

// The name of a task in defect texts: "[procedure() at file:line]".
std::string taskName(const FutureBase& fut);

// Runs `fut` detached: a task that fails or is cancelled stops the program, so a
// spawned task must handle every error itself.
void asyncSpawn(const Future<void, AnyErrors>& fut);
template <class E>
void asyncSpawn(const Future<void, E>& fut) {
  asyncSpawn(Future<void, AnyErrors>(fut));
}

// Runs loop steps until fut has finished.
void pollFor(FutureBase& fut);
template <class F>
const F& pollFor(const F& fut) {
  pollFor(baseOf(fut));
  return fut;
}

// fut's value, or its error raised; drives this thread's loop meanwhile. Only a
// thread's top level calls it.
template <class T, class E>
decltype(auto) waitFor(const Future<T, E>& fut) {
  pollFor(baseOf(fut));
  if (fut.error()) {
    if constexpr (isEmptyRaises<E>) async_detail::nonRaisingDefect(fut.error());
    std::rethrow_exception(fut.error());
  }
  if constexpr (!std::is_void_v<T>) {
    if constexpr (std::is_copy_constructible_v<T>)
      return T(fut.value());
    else
      return T(std::move(fut.value()));
  }
}

}  // namespace ravo

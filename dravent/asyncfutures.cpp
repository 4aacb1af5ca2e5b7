/*
 * Turns the outcome of some futures into a new one. Each function first looks for an input that
 * has already finished and, where that decides the result, returns a settled future without
 * registering anything. Otherwise it fills a counted record with the result and the inputs and
 * hands that record to the callbacks, which keep it alive. A record's finish callback settles the
 * result, and in the combinators its cancel callback takes the registrations back. Removal has to
 * name the same function, record and argument as the registration did, so these change together.
 */
#include "dravent/asyncfutures.h"

namespace ravo {

namespace {

class CancelAndWaitEnv : public RcObject {
 public:
  Future<void, Raises<>> ret;
  RAVO_ENV_CALLBACK static void done(RcObject* env, void*) { static_cast<CancelAndWaitEnv*>(env)->ret.complete(); }
};

}  // namespace

Future<void, Raises<>> cancelAndWait(const FutureBaseRef& fut, const SrcLoc& loc) {
  auto ret = Future<void, Raises<>>::init("dravent.cancelAndWait(FutureBase)", OwnCancelSchedule);
  if (fut->finished()) {
    ret.complete();
    return ret;
  }
  // The result schedules its own cancellation and has an empty cancel callback, so a cancel
  // request on it ends nothing: only `done` completes it.
  ret.setCancelCallback({});
  auto env = makeRc<CancelAndWaitEnv>();
  env->ret = ret;
  cancelSoon(*fut, CallbackFunc(&CancelAndWaitEnv::done, env), nullptr, loc);
  return ret;
}

namespace {

// Record and timer hold each other: `timer` points at the timer, whose callback holds the record.
// Both callbacks reset `timer` to break that cycle.
class SleepEnv : public RcObject {
 public:
  Future<void, CancelOnly> ret;
  Rc<TimerCallback> timer;

  RAVO_ENV_CALLBACK static void fire(RcObject* env, void*) {
    auto* e = static_cast<SleepEnv*>(env);
    if (!e->ret.finished()) e->ret.complete();
    e->timer.reset();
  }
  RAVO_ENV_CALLBACK static void cancel(RcObject* env, void*) {
    auto* e = static_cast<SleepEnv*>(env);
    // Null once `fire` has run, so only a timer still armed is cleared.
    if (e->timer) {
      clearTimer(e->timer);
      e->timer.reset();
    }
  }
};

}  // namespace

Future<void, CancelOnly> sleepAsync(Duration d) {
  auto ret = Future<void, CancelOnly>::init("dravent.sleepAsync(Duration)");
  auto env = makeRc<SleepEnv>();
  env->ret = ret;
  // The deadline is fixed here, at the call, not when the result is first awaited.
  Moment deadline = fromNow(d);
  ret.setCancelCallback(CallbackFunc(&SleepEnv::cancel, env));
  env->timer = setTimer(deadline, CallbackFunc(&SleepEnv::fire, env));
  return ret;
}

namespace {

class RaceEnv : public RcObject {
 public:
  Future<FutureBaseRef, CancelOnly> ret;
  std::vector<FutureBaseRef> list;

  RAVO_ENV_CALLBACK static void onFinish(RcObject* env, void* udata) {
    auto* e = static_cast<RaceEnv*>(env);
    // Only the first finish counts. With the same future listed twice, both registrations carry
    // the same argument, and the second call stops here.
    if (e->ret.finished()) return;
    // The registrations removed below each hold a reference to this record; `keep` stops it from
    // being freed in mid-loop and also serves to build the matching callback.
    Rc<RcObject> keep(e);
    for (auto& f : e->list)
      if (f.get() != udata) removeCallback(*f, CallbackFunc(&onFinish, keep), f.get());
    // Takes its own reference before the list is cleared, since `udata` is a bare pointer and the
    // list may hold the last reference.
    FutureBaseRef winner(static_cast<FutureBase*>(udata));
    e->list.clear();
    e->ret.complete(std::move(winner));
  }
  RAVO_ENV_CALLBACK static void onCancel(RcObject* env, void*) {
    auto* e = static_cast<RaceEnv*>(env);
    Rc<RcObject> keep(e);
    for (auto& f : e->list)
      if (!f->finished()) removeCallback(*f, CallbackFunc(&onFinish, keep), f.get());
    e->list.clear();
  }
};

class AllEnv : public RcObject {
 public:
  Future<void, CancelOnly> ret;
  std::vector<FutureBaseRef> list;
  size_t total = 0, done = 0;

  RAVO_ENV_CALLBACK static void onFinish(RcObject* env, void*) {
    auto* e = static_cast<AllEnv*>(env);
    if (e->ret.finished()) return;
    // Inputs already finished at the start are in `done` too: with three inputs, one of them
    // finished, it starts at 1 and the second callback brings it to 3.
    if (++e->done == e->total) {
      e->list.clear();
      e->ret.complete();
    }
  }
  RAVO_ENV_CALLBACK static void onCancel(RcObject* env, void*) {
    auto* e = static_cast<AllEnv*>(env);
    Rc<RcObject> keep(e);
    // The argument is null here because `allFutures` registers with null; the count doesn't need
    // to know which input finished.
    for (auto& f : e->list)
      if (!f->finished()) removeCallback(*f, CallbackFunc(&onFinish, keep), nullptr);
    e->list.clear();
  }
};

class JoinEnv : public RcObject {
 public:
  Future<void, CancelOnly> ret;
  FutureBaseRef fut;

  RAVO_ENV_CALLBACK static void onFinish(RcObject* env, void*) {
    auto* e = static_cast<JoinEnv*>(env);
    if (!e->ret.finished()) e->ret.complete();
  }
  RAVO_ENV_CALLBACK static void onCancel(RcObject* env, void*) {
    auto* e = static_cast<JoinEnv*>(env);
    if (!e->fut->finished())
      removeCallback(*e->fut, CallbackFunc(&onFinish, Rc<RcObject>(e)), nullptr);
  }
};

// The argument of each registration is the input's own address, which tells `onFinish` which side
// ended and so which one to unregister.
class OrEnv : public RcObject {
 public:
  Future<void, AnyErrors> ret;
  FutureBaseRef a, b;

  RAVO_ENV_CALLBACK static void onFinish(RcObject* env, void* udata) {
    auto* e = static_cast<OrEnv*>(env);
    if (e->ret.finished()) return;
    Rc<RcObject> keep(e);
    auto* done = static_cast<FutureBase*>(udata);
    FutureBase* other = done == e->a.get() ? e->b.get() : e->a.get();
    removeCallback(*other, CallbackFunc(&onFinish, keep), other);
    // Only a failure is passed on; a cancelled input takes the other branch and completes the
    // result.
    if (done->failed())
      e->ret.fail(done->error());
    else
      e->ret.complete();
  }
  RAVO_ENV_CALLBACK static void onCancel(RcObject* env, void*) {
    auto* e = static_cast<OrEnv*>(env);
    Rc<RcObject> keep(e);
    for (FutureBase* f : {e->a.get(), e->b.get()})
      if (!f->finished()) removeCallback(*f, CallbackFunc(&onFinish, keep), f);
  }
};

}  // namespace

Future<FutureBaseRef, CancelOnly> race(const std::vector<FutureBaseRef>& futs) {
  auto ret = Future<FutureBaseRef, CancelOnly>::init("dravent.race()");
  for (const auto& f : futs) {
    if (f->finished()) {
      ret.complete(f);
      return ret;
    }
  }
  auto env = makeRc<RaceEnv>();
  env->ret = ret;
  env->list = futs;
  // Reached only when no input has finished. An empty list registers nothing, so no input can
  // complete the result.
  for (const auto& f : futs) addCallback(*f, CallbackFunc(&RaceEnv::onFinish, env), f.get());
  ret.setCancelCallback(CallbackFunc(&RaceEnv::onCancel, env));
  return ret;
}

Future<void, CancelOnly> allFutures(const std::vector<FutureBaseRef>& futs) {
  auto ret = Future<void, CancelOnly>::init("dravent.allFutures()");
  auto env = makeRc<AllEnv>();
  env->ret = ret;
  env->list = futs;
  env->total = futs.size();
  for (const auto& f : futs) {
    if (f->finished())
      ++env->done;
    else
      addCallback(*f, CallbackFunc(&AllEnv::onFinish, env), nullptr);
  }
  ret.setCancelCallback(CallbackFunc(&AllEnv::onCancel, env));
  // Covers inputs that had all finished beforehand, and the empty list, where 0 equals 0 and the
  // result completes at once.
  if (env->done == env->total) {
    env->list.clear();
    ret.complete();
  }
  return ret;
}

Future<void, CancelOnly> join(const FutureBaseRef& fut) {
  auto ret = Future<void, CancelOnly>::init("dravent.join()");
  if (fut->finished()) {
    ret.complete();
    return ret;
  }
  auto env = makeRc<JoinEnv>();
  env->ret = ret;
  env->fut = fut;
  addCallback(*fut, CallbackFunc(&JoinEnv::onFinish, env), nullptr);
  ret.setCancelCallback(CallbackFunc(&JoinEnv::onCancel, env));
  return ret;
}

namespace combinators_detail {

// Untyped core of `operator||`, which passes the combined error list at run time and wraps the
// returned state in the typed future.
Future<void, AnyErrors> orImpl(const FutureBaseRef& a, const FutureBaseRef& b,
                               const ErrorList* list) {
  auto ret = Future<void, AnyErrors>(
      makeRc<FutureOf<void>>(SrcLoc{"dravent.or()", __FILE__, __LINE__}, 0, list));
  // `a` is looked at first, so when both have finished its outcome wins.
  for (const FutureBaseRef* f : {&a, &b}) {
    if ((*f)->finished()) {
      if ((*f)->failed())
        ret.fail((*f)->error());
      else
        ret.complete();
      return ret;
    }
  }
  auto env = makeRc<OrEnv>();
  env->ret = ret;
  env->a = a;
  env->b = b;
  addCallback(*a, CallbackFunc(&OrEnv::onFinish, env), a.get());
  addCallback(*b, CallbackFunc(&OrEnv::onFinish, env), b.get());
  ret.setCancelCallback(CallbackFunc(&OrEnv::onCancel, env));
  return ret;
}

}  // namespace combinators_detail

std::string taskName(const FutureBase& fut) {
  const SrcLoc& loc = fut.internalLocation[0];
  std::string out = "[";
  // An empty procedure name gives "[[unspecified] at file:line]", with the inner brackets kept.
  if (*loc.procedure) {
    out += loc.procedure;
    out += "()";
  } else {
    out += "[unspecified]";
  }
  out += " at ";
  out += loc.fileName();
  out += ":" + std::to_string(loc.line) + "]";
  return out;
}

namespace {

// Takes the future as a bare pointer, so the caller must keep it alive. A completed task passes
// both tests silently.
void spawnCheck(RcObject*, void* udata) {
  auto* fut = static_cast<FutureBase*>(udata);
  if (fut->failed()) {
    raiseDefect("FutureDefect", "Asynchronous task " + taskName(*fut) +
                                    " finished with an exception \"" + errorName(fut->error()) +
                                    "\"!\nMessage: " + errorMsg(fut->error()) + "\nStack trace: ");
  }
  if (fut->cancelled())
    raiseDefect("FutureDefect", "Asynchronous task " + taskName(*fut) + " was cancelled!");
}

// Keeps a spawned task's future alive until the check has run.
class SpawnEnv : public RcObject {
 public:
  FutureBaseRef fut;
  RAVO_ENV_CALLBACK static void check(RcObject* env, void*) {
    auto* e = static_cast<SpawnEnv*>(env);
    spawnCheck(nullptr, e->fut.get());
  }
};

}  // namespace

void asyncSpawn(const Future<void, AnyErrors>& fut) {
  RAVO_ASSERT(bool(fut), "Future is nil");
  // A task that ended before being spawned is checked inside this call, so its defect is raised
  // here and not from a later loop step.
  if (fut.finished()) {
    spawnCheck(nullptr, fut.base());
    return;
  }
  auto env = makeRc<SpawnEnv>();
  // The future's callback holds the record and the record holds the future, so the task outlives
  // the caller's reference.
  env->fut = fut;
  fut.addCallback(CallbackFunc(&SpawnEnv::check, env), nullptr);
}

void pollFor(FutureBase& fut) {
  // A callback run by `poll` may drop the last other reference, and the loop condition reads `fut`
  // after each step. A finished future runs no step at all.
  FutureBaseRef keep(&fut);
  while (!fut.finished()) poll();
}

}  // namespace ravo

#include "dravent/asyncengine.h"

#include <errno.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace ravo {

namespace {

void sentinelCallbackImpl(RcObject*, void*) {
  raiseAssert("Sentinel callback MUST not be scheduled");
}

const InternalAsyncCallback SentinelCallback{CallbackFunc(&sentinelCallbackImpl), nullptr};

bool isSentinel(const InternalAsyncCallback& cb) {
  return cb.function.code == &sentinelCallbackImpl && !cb.function.env && !cb.udata;
}

thread_local PDispatcher* gDisp = nullptr;
// Set once the thread's exit has freed its dispatcher. Plain data, so that the
// destructors of thread-locals that run later can still read it.
thread_local bool gLoopGone = false;

}  // namespace

void tearDownLoop(PDispatcher& d);

namespace {

// Tears down and frees the thread's dispatcher when the thread exits; a
// separate variable so that the hot `gDisp` stays a plain pointer without a TLS
// guard.
struct DispatcherOwner {
  std::unique_ptr<PDispatcher> disp;
  ~DispatcherOwner() {
    // A process that exits from inside a step still runs the body that called
    // exit: its frames must not be destroyed under it.
    if (disp && disp->pollDepth == 0) tearDownLoop(*disp);
    disp.reset();
    gDisp = nullptr;
    gLoopGone = true;
  }
};
thread_local DispatcherOwner gOwner;

// std heap functions build a max-heap for the comparator; invert it.
bool heapCmp(const TimerEntry& a, const TimerEntry& b) {
  return b.at < a.at;
}

void popRoot(PDispatcher& d) {
  std::pop_heap(d.timers.begin(), d.timers.end(), heapCmp);
  d.timers.back().timer->inHeap = false;
  d.timers.pop_back();
}

// Moves due timers into the callback queue; returns the finish time of the
// first live timer that is not due (or `t` when none is left).
Moment processTimers(PDispatcher& d, Moment t) {
  Moment lastFinish = t;
  while (!d.timers.empty()) {
    TimerCallback& root = *d.timers.front().timer;
    if (!root.function.function) {
      --d.clearedTimers;
      popRoot(d);
      continue;
    }
    lastFinish = root.finishAt;
    if (t < lastFinish) break;
    d.callbacks.pushBack(std::move(root.function));
    root.function = {};
    popRoot(d);
  }
  return lastFinish;
}

// Cleared timers cost nothing until they reach the root, but with long timeouts
// at a high rate they pile up; rebuild the heap once they are the majority.
void compactTimers(PDispatcher& d) {
  auto dead = [](const TimerEntry& e) {
    if (e.timer->function.function) return false;
    e.timer->inHeap = false;
    return true;
  };
  d.timers.erase(std::remove_if(d.timers.begin(), d.timers.end(), dead), d.timers.end());
  std::make_heap(d.timers.begin(), d.timers.end(), heapCmp);
  d.clearedTimers = 0;
}

}  // namespace

PDispatcher::PDispatcher(Selector* s) : selector(s) {
  counters.reserve(32);
  callbacks.pushBack(SentinelCallback);
}

PDispatcher::~PDispatcher() {
  // Records still queued hold environments; drop them while the thread's
  // dispatcher can still be found by their destructors.
  callbacks.clear();
  ticks.clear();
  for (auto& e : timers) e.timer->inHeap = false;
  timers.clear();
  delete selector;
}

PDispatcher* newDispatcher() {
  auto s = Selector::create();
  if (s.isErr()) raiseOsDefect(s.error(), "Could not initialize selector");
  return new PDispatcher(s.value());
}

PDispatcher& getThreadDispatcher() {
  if (gDisp) [[likely]]
    return *gDisp;
  // The owner is gone with its thread-local storage; a new dispatcher made now
  // would be stored into it and never freed.
  if (gLoopGone)
    raiseAssert(
        "The thread's dispatcher was asked for after the thread's exit had freed it: an object "
        "that outlives the thread's loop used it");
  gOwner.disp.reset(newDispatcher());
  gDisp = gOwner.disp.get();
  return *gDisp;
}

bool hasThreadDispatcher() {
  return gDisp != nullptr;
}

// ---- thread teardown ----

void LoopResident::enterLoop() {
  if (loop_) return;
  PDispatcher& d = getThreadDispatcher();
  loop_ = &d;
  next_ = d.residents;
  if (next_) next_->prev_ = this;
  d.residents = this;
}

void LoopResident::leaveLoop() {
  if (!loop_) return;
  if (prev_)
    prev_->next_ = next_;
  else
    loop_->residents = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  loop_ = nullptr;
}

thread_local constinit PendingLink* gPendingFutures = nullptr;

// In dravent/futures.cpp: what a pending future lets go of at the teardown.
void abandonPendingFuture(PendingLink& link);

void tearDownLoop(PDispatcher& d) {
  d.tearingDown = true;
  // Dropping one thing can free others whose destructors queue work, arm
  // timers or even start procedures: go round until a round finds nothing.
  for (int round = 0;; ++round) {
    if (round == 100) raiseAssert("The thread's loop teardown does not settle");
    bool found = false;
    while (LoopResident* r = d.residents) {
      found = true;
      r->leaveLoop();
      r->teardown();
    }
    while (PendingLink* p = gPendingFutures) {
      found = true;
      p->unlinkPending();
      abandonPendingFuture(*p);
    }
    RingDeque<InternalAsyncCallback> callbacks = std::move(d.callbacks);
    RingDeque<InternalAsyncCallback> ticks = std::move(d.ticks);
    std::vector<TimerEntry> timers = std::move(d.timers);
    d.timers.clear();
    d.clearedTimers = 0;
    // A timer's record often holds whoever holds the timer: empty it.
    std::vector<InternalAsyncCallback> timed;
    for (auto& e : timers) {
      e.timer->inHeap = false;
      timed.push_back(std::exchange(e.timer->function, {}));
    }
    std::vector<SelectorData> watches = d.selector->takeCallbacks();
    found |= !callbacks.empty() || !ticks.empty() || !timers.empty() || !watches.empty();
    if (!found) break;
  }
}

void callSoon(InternalAsyncCallback acb) {
  getThreadDispatcher().callbacks.pushBack(std::move(acb));
}

void callSoon(CallbackFunc cbproc, void* udata) {
  RAVO_ASSERT(cbproc, "callSoon with an empty callback");
  callSoon(InternalAsyncCallback{std::move(cbproc), udata});
}

void internalCallTick(InternalAsyncCallback acb) {
  getThreadDispatcher().ticks.pushBack(std::move(acb));
}

void internalCallTick(CallbackFunc cbproc) {
  internalCallTick(InternalAsyncCallback{std::move(cbproc), nullptr});
}

Rc<TimerCallback> setTimer(Moment at, CallbackFunc cb, void* udata) {
  PDispatcher& d = getThreadDispatcher();
  auto t = makeRc<TimerCallback>();
  t->finishAt = at;
  t->function = InternalAsyncCallback{std::move(cb), udata};
  t->inHeap = true;
  d.timers.push_back(TimerEntry{at, t});
  std::push_heap(d.timers.begin(), d.timers.end(), heapCmp);
  return t;
}

void clearTimer(const Rc<TimerCallback>& timer) {
  if (!timer || !timer->function.function) return;
  timer->function = {};
  if (!timer->inHeap) return;
  PDispatcher& d = getThreadDispatcher();
  if (++d.clearedTimers > d.timers.size() / 2 && d.timers.size() > 16) compactTimers(d);
}

void trackCounter(std::string_view name) {
  ++getThreadDispatcher().counters[std::string(name)].opened;
}

void untrackCounter(std::string_view name) {
  ++getThreadDispatcher().counters[std::string(name)].closed;
}

int getAsyncTimestamp(Duration d) {
  constexpr int64_t kMax = 2147483646;
  int64_t ms = milliseconds(d);
  int64_t rest = d.nanos() - ms * 1000000;
  if (ms > kMax) ms = kMax;
  return static_cast<int>(ms + (rest > 0 ? 1 : 0));
}

namespace {

// A step run from inside another step would drain the outer step's queue in
// the middle of one of its callbacks, and resume bodies that the outer step
// believes suspended; only a thread's top level may drive its loop.
class StepGuard {
 public:
  explicit StepGuard(PDispatcher& d) : d_(d) {
    if (d_.tearingDown)
      raiseAssert("poll() called during the thread's loop teardown: the loop runs no more");
    if (d_.pollDepth != 0)
      raiseAssert(
          "poll() called from inside a loop step: a callback or an async body drove the loop "
          "(waitFor, pollFor or poll); only a thread's top level may do that");
    ++d_.pollDepth;
  }
  ~StepGuard() { --d_.pollDepth; }
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

 private:
  PDispatcher& d_;
};

}  // namespace

void poll() {
  PDispatcher& d = getThreadDispatcher();
  StepGuard guard(d);
  Moment t0 = now();

  // The front record is the sentinel put back by the previous step; a step
  // left by an exception out of a callback may have left work before it.
  for (;;) {
    InternalAsyncCallback cb = d.callbacks.popFront();
    if (isSentinel(cb)) break;
    if (cb.function) cb.run();
  }

  Moment lastFinish = processTimers(d, t0);
  int timeout = d.timers.empty() ? 0 : getAsyncTimestamp(lastFinish - t0);
  if (timeout == 0) {
    if (d.callbacks.empty()) timeout = -1;
  } else if (!d.callbacks.empty()) {
    timeout = 0;
  }

  auto count = d.selector->selectInto2(timeout, d.keys, 64);
  if (count.isErr()) raiseOsDefect(count.error(), "poll(): Unable to get OS events");
  for (int i = 0; i < count.value(); ++i) {
    const ReadyKey& rk = d.keys[i];
    SelectorKey* k = d.selector->find(static_cast<int32_t>(rk.fd));
    if (!k) continue;
    bool errorOnly = rk.events == EventSet(Event::Error);
    if ((rk.events.has(Event::Read) || errorOnly) && k->data.reader.function)
      d.callbacks.pushBack(k->data.reader);
    if ((rk.events.has(Event::Write) || errorOnly) && k->data.writer.function)
      d.callbacks.pushBack(k->data.writer);
  }

  processTimers(d, now());

  while (!d.ticks.empty()) d.callbacks.pushBack(d.ticks.popFront());

  d.callbacks.pushBack(SentinelCallback);
  for (;;) {
    InternalAsyncCallback cb = d.callbacks.popFront();
    if (isSentinel(cb)) break;
    if (cb.function) cb.run();
  }
  d.callbacks.pushFront(SentinelCallback);
}

void raiseOsDefect(OSErrorCode code, std::string_view msg) {
  std::string text(msg);
  text += "\n[" + std::to_string(code.value) + "] " + osErrorMsg(code) + "\n" + stackTraceText();
  raiseDefect("Defect", text);
}

void globalInit() {
  signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // glibc raises its mmap threshold to the size of each large block freed, up
  // to 32 MiB; after a few large frames or pages every later one of that size
  // comes from the threads' arenas, which keep it once freed, and the process
  // holds tens of MiB that no room counts. A fixed threshold keeps large
  // blocks mapped on their own and given back when freed. A host that sets
  // the threshold itself, by glibc's variable, keeps its own.
  if (getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

namespace {
// Runs when the library loads, before any dispatcher exists.
[[maybe_unused]] const bool gInitialised = (globalInit(), true);
}  // namespace

// ---- descriptors ----

namespace {

Selector& sel() {
  return *getThreadDispatcher().selector;
}

EventSet interest(const SelectorKey& k) {
  EventSet s;
  if (k.data.reader.function) s += Event::Read;
  if (k.data.writer.function) s += Event::Write;
  return s;
}

}  // namespace

OsResult register2(AsyncFD fd) {
  sel().registerHandle(fd);
  return ok();
}

void registerFd(AsyncFD fd) {
  auto r = register2(fd);
  if (r.isErr()) throw OSError(r.error());
}

bool contains(const PDispatcher& disp, AsyncFD fd) {
  return disp.selector->contains(fd);
}

OsResult addReader2(AsyncFD fd, CallbackFunc cb, void* udata) {
  SelectorKey* k = sel().find(fd);
  if (!k) return err(OSErrorCode{EBADF});
  k->data.reader = InternalAsyncCallback{std::move(cb), udata};
  return sel().updateHandle2(fd, interest(*k));
}

OsResult removeReader2(AsyncFD fd) {
  SelectorKey* k = sel().find(fd);
  if (!k) return err(OSErrorCode{EBADF});
  k->data.reader = {};
  return sel().updateHandle2(fd, interest(*k));
}

OsResult addWriter2(AsyncFD fd, CallbackFunc cb, void* udata) {
  SelectorKey* k = sel().find(fd);
  if (!k) return err(OSErrorCode{EBADF});
  k->data.writer = InternalAsyncCallback{std::move(cb), udata};
  return sel().updateHandle2(fd, interest(*k));
}

OsResult removeWriter2(AsyncFD fd) {
  SelectorKey* k = sel().find(fd);
  if (!k) return err(OSErrorCode{EBADF});
  k->data.writer = {};
  return sel().updateHandle2(fd, interest(*k));
}

OsResult unregister2(AsyncFD fd) {
  return sel().unregister2(fd);
}

void unregisterFd(AsyncFD fd) {
  auto r = unregister2(fd);
  if (r.isErr()) throw OSError(r.error());
}

int closeFd(int fd) {
  int r;
  do {
    r = ::close(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

void discardFd(AsyncFD fd) {
  if (gDisp && gDisp->selector->contains(fd)) (void)gDisp->selector->unregister2(fd);
  (void)closeFd(fd);
}

OsResult unregisterAndCloseFd(AsyncFD fd) {
  RAVO_ASSERT(fd != -1, "unregisterAndCloseFd of an invalid descriptor");
  auto r = unregister2(fd);
  if (r.isErr()) return r;
  if (closeFd(fd) != 0) return err(OSErrorCode{errno});
  return ok();
}

namespace {

class CloseEnv : public RcObject {
 public:
  PDispatcher* disp;
  AsyncFD fd;
  CallbackFunc aftercb;
};

RAVO_ENV_CALLBACK void closeContinuation(RcObject* env, void*) {
  auto* e = static_cast<CloseEnv*>(env);
  int32_t code;
  if (e->disp->selector->contains(e->fd)) {
    auto r = e->disp->selector->unregister2(e->fd);
    if (r.isErr()) {
      (void)closeFd(e->fd);
      code = r.error().value;
    } else {
      code = closeFd(e->fd) == 0 ? 0 : errno;
    }
  } else {
    code = EBADF;
  }
  if (e->aftercb)
    e->aftercb.code(e->aftercb.env.get(), reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

}  // namespace

void closeSocket(AsyncFD fd, CallbackFunc aftercb) {
  PDispatcher& d = getThreadDispatcher();
  if (SelectorKey* k = d.selector->find(fd)) {
    if (k->data.reader.function) d.callbacks.pushBack(std::exchange(k->data.reader, {}));
    if (k->data.writer.function) d.callbacks.pushBack(std::exchange(k->data.writer, {}));
  }
  auto env = makeRc<CloseEnv>();
  env->disp = &d;
  env->fd = fd;
  env->aftercb = std::move(aftercb);
  d.callbacks.pushBack(
      InternalAsyncCallback{CallbackFunc(&closeContinuation, std::move(env)), nullptr});
}

void closeHandle(AsyncFD fd, CallbackFunc aftercb) {
  closeSocket(fd, std::move(aftercb));
}

}  // namespace ravo

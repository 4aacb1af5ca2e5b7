// The dispatcher: each thread's event loop.
//
// Every thread that runs asynchronous code has exactly one `PDispatcher`, made on
// its first use and freed (with its epoll descriptor) when the thread exits. It
// holds the armed timers (a binary heap), the queue of ready callbacks with its
// sentinel, the tick queue, named open/close counters and the epoll selector.
// Everything asynchronous ends up as a callback record run by `poll`, one step of
// the loop; a record queued during a step never runs in that step.
//
// All of it belongs to the thread that made it: no locks, no atomics. Other
// threads reach a loop only by making one of its watched descriptors ready (the
// cross-thread signal of dravent/threadsync.h).
//
// When the thread ends, its loop never runs again, so whatever still waits on it
// would be dropped rather than freed; an embedding host that starts and stops
// nodes on threads of its own would leak each node's sockets and memory. Two
// kinds of things outlive every reference the rest of the program holds:
// futures that will now never finish, with what they hold and the bodies of
// async procedures suspended on them (`PendingLink`), and objects that hold a
// reference to themselves until a loop callback lets them go, such as a
// transport until the clean-up after its descriptor is closed (`LoopResident`).
// The thread keeps a list of each. Its teardown lets every resident release its
// descriptor and itself, has every listed future let go of what it holds
// (destroying suspended bodies), and drops the queues, timers and watches, over
// again until nothing is left; only then is the dispatcher freed. Asking for
// the dispatcher after that, or running a step during the teardown, is a
// defect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dravent/callbacks.h"
#include "dravent/deques.h"
#include "dravent/ioselects/ioselectors_epoll.h"
#include "dravent/timer.h"

namespace ravo {

// A one-shot timer; shared by the heap and whoever armed it.
class TimerCallback : public RcObject {
 public:
  Moment finishAt;
  InternalAsyncCallback function;  // emptied by `clearTimer`
  bool inHeap = false;
};

// A heap slot: the due time sits beside the pointer so that sifting compares
// without touching the timer objects.
struct TimerEntry {
  Moment at;
  Rc<TimerCallback> timer;
};

struct TrackerCounter {
  uint64_t opened = 0;
  uint64_t closed = 0;
};

class LoopResident;

class PDispatcher {
 public:
  ~PDispatcher();
  PDispatcher(const PDispatcher&) = delete;
  PDispatcher& operator=(const PDispatcher&) = delete;

  // Armed timers, cleared ones included until they reach the root or the heap
  // is compacted.
  std::vector<TimerEntry> timers;
  RingDeque<InternalAsyncCallback> callbacks{64};
  RingDeque<InternalAsyncCallback> ticks;
  std::unordered_map<std::string, TrackerCounter> counters;
  Selector* selector;
  ReadyKey keys[64];

  size_t clearedTimers = 0;  // cleared timers still in `timers`
  int pollDepth = 0;         // 1 while a step runs; a nested step is a defect
  bool tearingDown = false;  // set for good when the thread's exit began the teardown
  LoopResident* residents = nullptr;

 private:
  friend PDispatcher* newDispatcher();
  explicit PDispatcher(Selector* s);
};

// The calling thread's dispatcher, made on first use; a defect once the
// thread's exit has freed it.
PDispatcher& getThreadDispatcher();
// Whether the calling thread has a dispatcher (does not make one).
bool hasThreadDispatcher();

// An object that holds a reference to itself until a loop callback releases it.
// It enters its thread's loop when it takes that reference and leaves it when
// it lets it go; if the thread ends in between, the teardown calls `teardown`,
// which must close the object's descriptor and drop the self-reference at once
// (no callback of the loop runs any more).
class LoopResident {
 public:
  virtual void teardown() = 0;

 protected:
  LoopResident() = default;
  ~LoopResident() { leaveLoop(); }
  LoopResident(const LoopResident&) = delete;
  LoopResident& operator=(const LoopResident&) = delete;
  // On the calling thread's loop; entering twice is harmless.
  void enterLoop();
  void leaveLoop();

 private:
  friend void tearDownLoop(PDispatcher& d);
  LoopResident* prev_ = nullptr;
  LoopResident* next_ = nullptr;
  PDispatcher* loop_ = nullptr;  // set while resident
};

// A future that has not finished yet and holds something, in its thread's
// list: from its first callback, cancel callback or suspended body to its
// finish. Such futures are where the cycles are: a body suspended on a child
// (the child's callbacks hold the body's future, which holds the child), a
// combinator's record held by the callbacks and cancel callback of the futures
// it holds. The teardown has each one give up its callbacks, its cancel
// callback, its child and, for a suspended body, the body's frame
// (`abandonPendingFuture`, in dravent/futures.cpp), which breaks every such
// cycle. A future that finishes before anything is attached to it (a read
// served from a buffer, say) never enters the list. The base of `FutureBase`.
class PendingLink;
// The listed futures of this thread, newest first. (Constant-initialised, so
// that every use is a plain thread-local access: futures are made at a high
// rate.)
extern thread_local constinit PendingLink* gPendingFutures;

class PendingLink {
 public:
  PendingLink() = default;
  ~PendingLink() { unlinkPending(); }
  PendingLink(const PendingLink&) = delete;
  PendingLink& operator=(const PendingLink&) = delete;
  // Enters the list; a second call does nothing.
  void linkPending() {
    if (pendingLinked_) return;
    prevPending_ = nullptr;
    nextPending_ = gPendingFutures;
    if (nextPending_) nextPending_->prevPending_ = this;
    gPendingFutures = this;
    pendingLinked_ = true;
  }
  // Leaves the list (the future has finished); a second call does nothing.
  void unlinkPending() {
    if (!pendingLinked_) return;
    if (prevPending_)
      prevPending_->nextPending_ = nextPending_;
    else
      gPendingFutures = nextPending_;
    if (nextPending_) nextPending_->prevPending_ = prevPending_;
    pendingLinked_ = false;
  }

 private:
  PendingLink* prevPending_ = nullptr;
  PendingLink* nextPending_ = nullptr;
  bool pendingLinked_ = false;
};

// Queues a record for the next drain; never runs it inside the call.
void callSoon(InternalAsyncCallback acb);
void callSoon(CallbackFunc cbproc, void* udata = nullptr);
// Queues a record to run late in the next step, after that step's wait.
void internalCallTick(InternalAsyncCallback acb);
void internalCallTick(CallbackFunc cbproc);

Rc<TimerCallback> setTimer(Moment at, CallbackFunc cb, void* udata = nullptr);
// Disarms lazily: the timer stays in the heap until it reaches the root.
void clearTimer(const Rc<TimerCallback>& timer);

void trackCounter(std::string_view name);
void untrackCounter(std::string_view name);

// One step of the loop. Only a thread's top level runs steps: calling it from
// inside a step (a callback, an async body) is a defect.
void poll();

// The wait's timeout in ms for the distance to the next timer: whole ms, plus one
// for a remainder, capped so it stays a signed 32-bit value.
int getAsyncTimestamp(Duration d);

// A defect with the message, the code in brackets with its text, and the stack.
[[noreturn]] void raiseOsDefect(OSErrorCode code, std::string_view msg);

// Ignores SIGPIPE for the process; runs once when the library loads.
void globalInit();

// ---- descriptors of the calling thread's dispatcher ----

using AsyncFD = int32_t;

OsResult register2(AsyncFD fd);
// The raising form: `OSError` on failure (registration itself never fails).
void registerFd(AsyncFD fd);
bool contains(const PDispatcher& disp, AsyncFD fd);
OsResult addReader2(AsyncFD fd, CallbackFunc cb, void* udata = nullptr);
OsResult removeReader2(AsyncFD fd);
OsResult addWriter2(AsyncFD fd, CallbackFunc cb, void* udata = nullptr);
OsResult removeWriter2(AsyncFD fd);
OsResult unregister2(AsyncFD fd);
void unregisterFd(AsyncFD fd);
// Unregisters and closes; an unregistration error leaves the descriptor open.
OsResult unregisterAndCloseFd(AsyncFD fd);
// close(2), repeated on EINTR; 0 or -1 with errno.
int closeFd(int fd);
// Unregisters (when this thread's loop watches it) and closes, ignoring
// failures: for a descriptor whose owner goes away without the loop's help.
void discardFd(AsyncFD fd);
// Gives the reader and writer one more run, then unregisters and closes the
// descriptor and calls `aftercb` with the code (0, or the errno) as its argument.
void closeSocket(AsyncFD fd, CallbackFunc aftercb = {});
void closeHandle(AsyncFD fd, CallbackFunc aftercb = {});
// The code carried in an `aftercb` argument.
inline int32_t codeFromPointer(void* p) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(p));
}

}  // namespace ravo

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

 private:
  friend PDispatcher* newDispatcher();
  explicit PDispatcher(Selector* s);
};

// The calling thread's dispatcher, made on first use.
PDispatcher& getThreadDispatcher();
// Whether the calling thread has a dispatcher yet (does not make one).
bool hasThreadDispatcher();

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
// Gives the reader and writer one more run, then unregisters and closes the
// descriptor and calls `aftercb` with the code (0, or the errno) as its argument.
void closeSocket(AsyncFD fd, CallbackFunc aftercb = {});
void closeHandle(AsyncFD fd, CallbackFunc aftercb = {});
// The code carried in an `aftercb` argument.
inline int32_t codeFromPointer(void* p) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(p));
}

}  // namespace ravo

// `ThreadSignalPtr`: the one object of the runtime that several threads use at
// once. It wakes a thread blocked in a plain system call (`waitSync`) or a
// coroutine on another thread's loop (`wait`) from any other thread
// (`fireSync`). The C interface pairs two of them per node: the host fires a
// request signal and blocks on an acknowledgement that the node's loop fires
// back once it has taken the request.
//
// It rests on an eventfd, a kernel counter: each fire adds one, a wait takes
// the whole count. Fires before a wait are not lost (the next wait returns at
// once), but several fires wake one wait only once; a design that needs one
// wake-up per message carries the messages elsewhere.
//
// Threads: `fireSync` and `waitSync` are safe from any thread at any time; the
// record is never written after `create`. `wait` and `close` use the calling
// thread's dispatcher, so they run on the thread whose loop watches the signal,
// one `wait` at a time. `close` frees the record: whoever calls it must know that
// no other thread still uses any copy of the pointer.
#pragma once

#include <cstdint>
#include <string>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/results.h"

namespace ravo {

// The shared record: only the eventfd, close-on-exec and non-blocking.
struct ThreadSignal {
  int32_t efd = -1;
};

class ThreadSignalPtr {
 public:
  using WaitFuture = Future<void, Raises<AsyncError, CancelledError>>;

  // An empty pointer; use `create`.
  ThreadSignalPtr() = default;

  // A new signal, not fired; the error is the system's text (say, no
  // descriptors left), and nothing is left behind then.
  static Result<ThreadSignalPtr, std::string> create();

  // Signals once. Waits only while the kernel counter is full: false when it
  // stayed full for the whole `timeout`.
  Result<bool, std::string> fireSync(Duration timeout = InfiniteDuration) const;
  // Blocks the calling thread until the signal fires (true, consuming it) or
  // `timeout` passes (false).
  Result<bool, std::string> waitSync(Duration timeout = InfiniteDuration) const;
  // Waits on the calling thread's loop without blocking it, consuming the
  // signal. The descriptor stays registered with that loop for later waits;
  // cancelling withdraws the read watch, so a later fire goes to the next wait.
  // Fails with `AsyncError` carrying the system's text. One wait at a time: a
  // second one while the first is pending is a defect.
  WaitFuture wait() const;
  // Unregisters the descriptor from the calling thread's loop when it is
  // registered there (failing a pending wait with `AsyncError`), closes it and
  // frees the record, even when unregistering or closing fails (which is then
  // reported). This pointer becomes empty; copies must not be used again.
  Result<void, std::string> close();

  explicit operator bool() const { return p_ != nullptr; }
  ThreadSignal* get() const { return p_; }
  ThreadSignal* operator->() const { return p_; }
  friend bool operator==(ThreadSignalPtr, ThreadSignalPtr) = default;

 private:
  explicit ThreadSignalPtr(ThreadSignal* p) : p_(p) {}
  int32_t fd() const;
  ThreadSignal* p_ = nullptr;
};

}  // namespace ravo

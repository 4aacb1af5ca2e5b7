// Helpers for tests that drive the thread's loop by hand.
#pragma once

#include "dravent/asyncengine.h"
#include "dravent/asyncfutures.h"

namespace ravo::testing {

inline void noop(RcObject*, void*) {}

// One loop step that never blocks: something is always queued for it.
inline void step() {
  callSoon(CallbackFunc(&noop));
  poll();
}

inline void steps(int n) {
  for (int i = 0; i < n; ++i) step();
}

inline void setFlag(RcObject*, void* flag) {
  *static_cast<bool*>(flag) = true;
}

// Runs loop steps until `d` has passed and returns how many it took: a loop
// with nothing to do takes one or two, a spinning one thousands.
inline int stepsFor(Duration d) {
  bool done = false;
  (void)setTimer(fromNow(d), CallbackFunc(&setFlag), &done);
  int n = 0;
  while (!done) {
    poll();
    ++n;
  }
  return n;
}

// Runs the loop until `done` holds, for at most `limit`; whether it held.
template <class F>
bool eventually(F done, Duration limit = seconds(30)) {
  const Moment until = fromNow(limit);
  while (!done()) {
    if (now() > until) return false;
    waitFor(sleepAsync(milliseconds(1)));
  }
  return true;
}

}  // namespace ravo::testing

// Helpers for tests that drive the thread's loop by hand.
#pragma once

#include "dravent/asyncengine.h"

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

}  // namespace ravo::testing

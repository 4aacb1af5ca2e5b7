// `LoopClock`: the monotonic clock and the sleep of a loop that runs on a
// schedule (expiry passes, periodic registrations, back-offs). Components take
// one instead of calling `now` and `sleepAsync`, so that a test can move time
// by hand and run hours of schedule in a moment.
//
// A plain value; its callables run on the loop of the component that holds it.
#pragma once

#include <functional>

#include "dravent/asyncfutures.h"
#include "dravent/timer.h"

namespace ravo {

struct LoopClock {
  std::function<Moment()> now;
  // Completes once the duration has passed on this clock; cancelling it ends
  // the wait.
  std::function<Future<void, CancelOnly>(Duration)> sleep;
};

// The runtime's monotonic clock and `sleepAsync`.
LoopClock realLoopClock();

// Waits for `fut` at most `limit` on `clock`: true when it finished in time,
// whatever its outcome; otherwise it is cancelled, and false once it has
// ended, so that whatever it held is gone when the caller goes on. A
// cancelled caller cancels `fut` as well and waits for it before passing the
// cancellation on.
Future<bool, CancelOnly> finishedWithin(LoopClock clock, FutureBaseRef fut, Duration limit);

}  // namespace ravo

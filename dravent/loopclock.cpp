/*
 * Supplies the real clock, and bounds a wait by racing the future against a sleep.
 */
#include "dravent/loopclock.h"

namespace ravo {

LoopClock realLoopClock() {
  return LoopClock{[] { return now(); }, [](Duration d) { return sleepAsync(d); }};
}

Future<bool, CancelOnly> finishedWithin(LoopClock clock, FutureBaseRef fut, Duration limit) {
  auto bound = clock.sleep(limit);
  auto first = race(fut, FutureBaseRef(bound));
  co_await awaitFinished(first);
  if (!bound.finished()) cancelSoon(baseOf(bound));
  // Must be read before the cancellation below, after which `fut` has finished either way.
  const bool inTime = fut->finished();
  if (!inTime) co_await cancelAndWait(fut);
  if (first.cancelled()) throw CancelledError();
  co_return inTime;
}

}  // namespace ravo

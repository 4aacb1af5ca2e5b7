// `latencyBound`: what a test that judges honest service under an attack by
// time holds the attack's figure to. A fixed time fails on a machine busy
// with other work, or in a slower build, whatever the node does; the same
// honest work measured in the same test without the attack (its control)
// slows with the machine as the attack's figure does. At most ten times the
// control's slowest, plus a second for what a busy machine adds now and
// then: a node that made honest peers wait behind an attack's cost (seconds
// of it) still fails. `quietPings` is the control of the honest pings
// (libp2p/protocols/honest_pings.h): the same pings, before the attack.
// Runs on the test's loop.
#pragma once

#include "dravent/loop_support.h"
#include "dravent/timer.h"
#include "libp2p/protocols/honest_pings.h"

namespace ravo::testing {

inline Duration latencyBound(Duration controlSlowest) {
  return Duration::fromNanos(10 * controlSlowest.nanos()) + seconds(1);
}

// `count` pings of `target` from `sw`, as `pingWhile` pings while an attack
// runs.
inline Pings quietPings(Rc<Switch> sw, PeerId target, int count = 10) {
  bool running = true;
  Pings p;
  auto pinging = pingWhile(std::move(sw), std::move(target), &running, &p);
  eventually([&] { return p.answered + p.failed >= count; }, minutes(1));
  running = false;
  waitFor(pinging);
  return p;
}

}  // namespace ravo::testing

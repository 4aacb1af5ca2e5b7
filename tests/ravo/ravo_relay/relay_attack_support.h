// What the tests of hostile peers against a relay of ours share besides the
// hostile peers themselves (libp2p/protocols/pubsub/hostile_peer.h) and an
// honest host's pings (libp2p/protocols/honest_pings.h): the knob that runs a
// test at full size, and the control of the honest pings, whose figure under
// the attack `latencyBound` (dravent/latency_bound.h) bounds.
#pragma once

#include <cstdlib>

#include "dravent/loop_support.h"
#include "libp2p/protocols/honest_pings.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "dravent/latency_bound.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo::testing {

// Whether the environment variable `knob` is set: the test then runs at full
// size and prints its figures.
inline bool fullSizeBy(const char* knob) {
  return std::getenv(knob) != nullptr;
}

// `count` pings of `target` from `sw` before the attack, as `pingWhile`
// pings while it runs.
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

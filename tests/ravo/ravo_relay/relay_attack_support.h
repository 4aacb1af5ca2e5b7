// What the tests of hostile peers against a relay of ours share besides the
// hostile peers themselves (libp2p/protocols/pubsub/hostile_peer.h) and an
// honest host's pings (libp2p/protocols/honest_pings.h): the knob that runs a
// test at full size.
#pragma once

#include <cstdlib>

#include "libp2p/protocols/honest_pings.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo::testing {

// Whether the environment variable `knob` is set: the test then runs at full
// size and prints its figures.
inline bool fullSizeBy(const char* knob) {
  return std::getenv(knob) != nullptr;
}

}  // namespace ravo::testing

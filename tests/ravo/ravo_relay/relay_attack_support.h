// What the tests of hostile peers against a relay of ours share besides the
// hostile peers themselves (libp2p/protocols/pubsub/hostile_peer.h): an honest
// host's pings while the attack runs and how long the slowest took, and the
// knob that runs a test at an issue's size.
//
// Runs on the test's loop.
#pragma once

#include <cstdlib>

#include "libp2p/protocols/ping.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo::testing {

// Whether the environment variable `knob` is set: the test then runs at the
// issue's size and prints its figures.
inline bool fullSizeBy(const char* knob) {
  return std::getenv(knob) != nullptr;
}

// The pings an honest host made while `running` held.
struct Pings {
  Duration longest = ZeroDuration;
  int answered = 0;
  int failed = 0;
};

inline Future<void> pingWhile(Rc<Switch> sw, PeerId target, const bool* running, Pings* p) {
  auto client = Ping::create({}, testRng("honest ping"));
  while (*running) {
    const Moment started = now();
    auto stream = sw->dial(target, std::string(PingCodec));
    co_await awaitFinished(stream);
    bool ok = stream.completed();
    if (ok) {
      auto rtt = client->ping(stream.value());
      co_await awaitFinished(rtt);
      ok = rtt.completed();
      co_await stream.value()->close();
    }
    if (ok) {
      ++p->answered;
      p->longest = std::max(p->longest, now() - started);
    } else {
      ++p->failed;
    }
    co_await sleepAsync(milliseconds(100));
  }
}

}  // namespace ravo::testing

// An honest host's pings while an attack runs, over a stream of their own
// each, and how long the slowest took; and the same pings without the attack,
// the control they are judged by. Runs on the test's loop.
#pragma once

#include <algorithm>
#include <string>

#include "libp2p/protocols/ping.h"
#include "libp2p/switch.h"
#include "libp2p/key_test_support.h"

namespace ravo::testing {

struct Pings {
  Duration longest = ZeroDuration;
  int answered = 0;
  int failed = 0;
};

// One ping of `target` from `sw` over a stream of its own, counted in `p`.
inline Future<void> pingOnce(Rc<Switch> sw, PeerId target, Rc<Ping> client, Pings* p) {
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
}

// Pings `target` from `sw` while `*running` holds, `pause` apart.
inline Future<void> pingWhile(Rc<Switch> sw, PeerId target, const bool* running, Pings* p,
                              Duration pause = milliseconds(50)) {
  auto client = Ping::create({}, testRng("honest ping"));
  while (*running) {
    co_await pingOnce(sw, target, client, p);
    co_await sleepAsync(pause);
  }
}

// `count` pings of `target` from `sw`, one after another: the control that a
// test measures before an attack, on the same machine and build, to judge
// the pings during it by (`latencyBound`).
inline Pings pingsWithoutAttack(const Rc<Switch>& sw, const PeerId& target, int count = 10) {
  auto client = Ping::create({}, testRng("control ping"));
  Pings p;
  for (int i = 0; i < count; ++i) waitFor(pingOnce(sw, target, client, &p));
  return p;
}

}  // namespace ravo::testing

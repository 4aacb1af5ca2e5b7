// An honest host's pings while an attack runs, over a stream of their own
// each, and how long the slowest took. Runs on the test's loop.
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

// Pings `target` from `sw` while `*running` holds, `pause` apart.
inline Future<void> pingWhile(Rc<Switch> sw, PeerId target, const bool* running, Pings* p,
                              Duration pause = milliseconds(50)) {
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
    co_await sleepAsync(pause);
  }
}

}  // namespace ravo::testing

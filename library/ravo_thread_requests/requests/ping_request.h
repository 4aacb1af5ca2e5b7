// The ping request: one round trip to a peer, within a time limit.
// Built on the caller's thread; processed on the context's worker, which dials
// the peer for the ping protocol through the node's switch, pings once and
// answers the round trip in nanoseconds as decimal text. A zero `timeout`
// waits however long the ping takes; the ping's stream is closed on every
// outcome, also when the limit cancels it.
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"

namespace ravo::library {

struct PingRequest : RequestContent {
  std::string peerAddr;
  Duration timeout = ZeroDuration;
};

Future<RequestResult> process(PingRequest& req, NodeSlot& slot);

}  // namespace ravo::library

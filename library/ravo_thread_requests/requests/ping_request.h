// The ping request: one round trip to a peer, within a time limit.
// Built on the caller's thread; processed on the context's worker.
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

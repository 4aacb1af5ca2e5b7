// The discovery requests: DNS node lists, discv5 and peer exchange.
// Built on the caller's thread; processed on the context's worker.
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"

namespace ravo::library {

enum class DiscoveryOp : uint8_t {
  GET_BOOTSTRAP_NODES = 0,
  UPDATE_DISCV5_BOOTSTRAP_NODES = 1,
  START_DISCV5 = 2,
  STOP_DISCV5 = 3,
  PEER_EXCHANGE = 4,
};

struct DiscoveryRequest : RequestContent {
  DiscoveryOp operation = DiscoveryOp::GET_BOOTSTRAP_NODES;
  std::string enrTreeUrl;
  std::string nameDnsServer;
  Duration timeout = ZeroDuration;
  std::string nodes;
  uint64_t numPeers = 0;
};

Future<RequestResult> process(DiscoveryRequest& req, NodeSlot& slot);

}  // namespace ravo::library

// The discovery requests: the peers of a DNS node list, the discv5 service's
// bootstrap records, its start and stop, and peers by peer exchange. They reach
// the discovery glue through the application object's ports, so a build
// without that glue refuses them with its "not available" texts. Built on the
// caller's thread; processed on the context's worker.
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
  Duration timeout = ZeroDuration;  // zero or less: the DNS walk's own limits
  std::string nodes;                // a JSON array of node record texts
  uint64_t numPeers = 0;
};

Future<RequestResult> process(DiscoveryRequest& req, NodeSlot& slot);

}  // namespace ravo::library

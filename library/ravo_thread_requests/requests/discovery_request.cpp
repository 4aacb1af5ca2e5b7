#include "library/ravo_thread_requests/requests/discovery_request.h"

#include "library/ravo_thread_requests/dispatch.h"

namespace ravo::library {

Future<RequestResult> process(DiscoveryRequest& req, NodeSlot& slot) {
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  switch (req.operation) {
    case DiscoveryOp::GET_BOOTSTRAP_NODES:
      co_return err(std::string(
          "failed discovering peers from DNS: DNS discovery is not available in this build"));
    case DiscoveryOp::UPDATE_DISCV5_BOOTSTRAP_NODES:
    case DiscoveryOp::START_DISCV5:
    case DiscoveryOp::STOP_DISCV5:
      co_return err(std::string("discv5 is not available in this build"));
    case DiscoveryOp::PEER_EXCHANGE:
      break;
  }
  co_return err(std::string(kNotWired));
}

}  // namespace ravo::library

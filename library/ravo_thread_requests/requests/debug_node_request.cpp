#include "library/ravo_thread_requests/requests/debug_node_request.h"

#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/node/ravo_node.h"

namespace ravo::library {

std::unique_ptr<RequestContent> makeNotBlockedProbe() {
  auto probe = std::make_unique<DebugNodeRequest>();
  probe->operation = DebugNodeOp::CHECK_RAVO_NOT_BLOCKED;
  return probe;
}

Future<RequestResult> process(DebugNodeRequest& req, NodeSlot& slot) {
  if (req.operation == DebugNodeOp::CHECK_RAVO_NOT_BLOCKED) co_return ok(std::string());
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  if (req.operation == DebugNodeOp::RETRIEVE_MY_PEER_ID)
    co_return ok(toString(peerInfo(*slot.ravo->node)->peerId));
  if (req.operation == DebugNodeOp::RETRIEVE_ONLINE_STATE)
    co_return err(std::string("online monitor is not available in this build"));
  co_return err(std::string(kNotWired));
}

}  // namespace ravo::library

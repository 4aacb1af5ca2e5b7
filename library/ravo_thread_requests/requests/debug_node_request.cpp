#include "library/ravo_thread_requests/requests/debug_node_request.h"

#include "foundation/metrics_exposition.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/node/ravo_node.h"

namespace ravo::library {

std::unique_ptr<RequestContent> makeNotBlockedProbe() {
  auto probe = std::make_unique<DebugNodeRequest>();
  probe->operation = DebugNodeOp::CHECK_RAVO_NOT_BLOCKED;
  return probe;
}

Future<RequestResult> process(DebugNodeRequest& req, NodeSlot& slot) {
  if (req.operation == DebugNodeOp::CHECK_RAVO_NOT_BLOCKED)
    co_return ok(std::string("ravo thread is not blocked"));
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  RavoNode& node = *slot.ravo->node;
  switch (req.operation) {
    case DebugNodeOp::RETRIEVE_LISTENING_ADDRESSES:
      co_return ok(joinTexts(info(node).listenAddresses, ","));
    case DebugNodeOp::RETRIEVE_MY_ENR:
      co_return ok(toURI(node.enr));
    case DebugNodeOp::RETRIEVE_MY_PEER_ID:
      co_return ok(toString(peerId(node)));
    case DebugNodeOp::RETRIEVE_METRICS:
      // The registry is the process's: with several contexts it covers them all.
      co_return ok(toText(defaultRegistry()));
    case DebugNodeOp::RETRIEVE_ONLINE_STATE:
      if (!slot.ravo->healthMonitor)
        co_return err(std::string("online monitor is not available in this build"));
      co_return ok(std::string(slot.ravo->healthMonitor->onlineMonitor()->amIOnline() ? "true"
                                                                                      : "false"));
    case DebugNodeOp::CHECK_RAVO_NOT_BLOCKED:
      break;
  }
  co_return ok(std::string());
}

}  // namespace ravo::library

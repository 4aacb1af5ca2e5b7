// The debug requests: listen addresses, node record, peer id, metrics, online state, and the
// watchdog's probe. Built on the caller's thread; processed on the context's worker, where each
// answers at once from the node's state at that moment; the online state is the online
// monitor's last flag, "true" or "false".
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"

namespace ravo::library {

enum class DebugNodeOp : uint8_t {
  RETRIEVE_LISTENING_ADDRESSES = 0,
  RETRIEVE_MY_ENR = 1,
  RETRIEVE_MY_PEER_ID = 2,
  RETRIEVE_METRICS = 3,
  RETRIEVE_ONLINE_STATE = 4,
  CHECK_RAVO_NOT_BLOCKED = 5,
};

struct DebugNodeRequest : RequestContent {
  DebugNodeOp operation = DebugNodeOp::RETRIEVE_LISTENING_ADDRESSES;
};

Future<RequestResult> process(DebugNodeRequest& req, NodeSlot& slot);

}  // namespace ravo::library

namespace ravo::library {
// The watchdog's probe: answers "ravo thread is not blocked" as soon as the worker runs it,
// node or not.
std::unique_ptr<RequestContent> makeNotBlockedProbe();
}  // namespace ravo::library

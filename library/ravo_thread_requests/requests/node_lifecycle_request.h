// The node lifecycle requests: creating the node from its JSON configuration
// (which fills the worker's node slot), starting and stopping it. Built on the
// caller's thread; processed on the context's worker, which runs the lifecycle
// requests of a context one at a time, in the order they came.
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"

namespace ravo::library {

enum class NodeLifecycleOp : uint8_t { CREATE_NODE = 0, START_NODE = 1, STOP_NODE = 2 };

struct NodeLifecycleRequest : RequestContent {
  NodeLifecycleOp operation = NodeLifecycleOp::CREATE_NODE;
  std::string configJson;
  // The context's callbacks, for CREATE_NODE; the node keeps using them.
  Rc<AppCallbacks> appCallbacks;
};

Future<RequestResult> process(NodeLifecycleRequest& req, NodeSlot& slot, RavoContext& ctx);

}  // namespace ravo::library

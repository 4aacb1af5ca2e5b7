// The store query request: a JSON query sent to a store peer, the answer as JSON.
// Built on the caller's thread; processed on the context's worker.
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"

namespace ravo::library {

enum class StoreOp : uint8_t { REMOTE_QUERY = 0 };

struct StoreRequest : RequestContent {
  StoreOp operation = StoreOp::REMOTE_QUERY;
  std::string jsonQuery;
  std::string peerAddr;
  Duration timeout = ZeroDuration;
};

Future<RequestResult> process(StoreRequest& req, NodeSlot& slot);

}  // namespace ravo::library

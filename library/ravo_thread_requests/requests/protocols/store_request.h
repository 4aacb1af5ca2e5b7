// The store query request: a JSON query sent to one store peer through the
// node's store client, the peer's answer given back as one compact JSON text.
// The record is built on the caller's thread; the reading of the query, the
// query itself and the writing of the answer run on the context's worker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "library/ravo_context.h"
#include "ravo/ravo_store/common.h"

namespace ravo::library {

enum class StoreOp : uint8_t { REMOTE_QUERY = 0 };

struct StoreRequest : RequestContent {
  StoreOp operation = StoreOp::REMOTE_QUERY;
  std::string jsonQuery;
  // One or more addresses of the same peer, joined by ",".
  std::string peerAddr;
  Duration timeout = ZeroDuration;  // zero or less: no limit
};

// The query from the host's JSON text, or the failure text the request answers
// ("StoreRequest failed parsing store request: " for text that is no JSON
// object, the key's own text for a refused member). Any thread.
Result<StoreQueryRequest, std::string> storeQueryFromJson(std::string_view jsonQuery);

Future<RequestResult> process(StoreRequest& req, NodeSlot& slot);

}  // namespace ravo::library

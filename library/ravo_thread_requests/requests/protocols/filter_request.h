// The filter requests: subscribe and unsubscribe at a filter service peer.
// Built on the caller's thread; processed on the context's worker.
#pragma once

#include <cstdint>
#include <string>

#include "library/ravo_context.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo::library {

enum class FilterOp : uint8_t { SUBSCRIBE = 0, UNSUBSCRIBE = 1, UNSUBSCRIBE_ALL = 2 };

struct FilterRequest : RequestContent {
  FilterOp operation = FilterOp::SUBSCRIBE;
  std::string pubsubTopic;
  std::string contentTopics;        // a JSON array of texts
  RavoRelayHandler messageHandler;  // the context's message callback
};

Future<RequestResult> process(FilterRequest& req, NodeSlot& slot);

}  // namespace ravo::library

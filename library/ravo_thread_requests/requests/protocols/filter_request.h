// The filter requests: subscribe to content topics of one pubsub topic at a
// filter service peer, unsubscribe, and unsubscribe all. Pushed messages
// become "message" events of the context, through one push handler that the
// first subscribe registers on the node's filter client. The record is built
// on the caller's thread; the operations run on the context's worker, which
// also keeps the context's `FilterSessions` in its node slot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "library/ravo_context.h"
#include "ravo/ravo_core/peers.h"

namespace ravo::library {

enum class FilterOp : uint8_t { SUBSCRIBE = 0, UNSUBSCRIBE = 1, UNSUBSCRIBE_ALL = 2 };
RAVO_ENUM_NAMES(FilterOp, SUBSCRIBE, UNSUBSCRIBE, UNSUBSCRIBE_ALL)

// How long a service peer may take to answer one operation.
inline constexpr Duration FilterRequestLimit = seconds(5);

struct FilterRequest : RequestContent {
  FilterOp operation = FilterOp::SUBSCRIBE;
  std::string pubsubTopic;
  std::string contentTopics;  // joined by ",", taken as they are
  Duration limit = FilterRequestLimit;
};

// What the filter requests of one context remember: whether the push handler
// is registered, and at which peer each content topic of a pubsub topic was
// subscribed, so that an unsubscribe reaches that peer. Worker thread only.
struct FilterSessions {
  bool handlerRegistered = false;
  std::map<std::pair<std::string, std::string>, Rc<RemotePeerInfo>> subscribedAt;
  Rc<RemotePeerInfo> lastPeer;  // of the latest subscribe still held
};

Future<RequestResult> process(FilterRequest& req, NodeSlot& slot, RavoContext& ctx);

}  // namespace ravo::library

// A change of the node's subscriptions, as the relay and filter operations
// announce it on the node's `topicSubscriptionQueue` for discovery: a content
// topic or a pubsub topic subscribed or unsubscribed.
//
// Plain values; usable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/enums.h"

namespace ravo {

enum class SubscriptionKind : uint8_t {
  ContentSub = 0,
  ContentUnsub = 1,
  PubsubSub = 2,
  PubsubUnsub = 3
};
RAVO_ENUM_NAMES(SubscriptionKind, ContentSub, ContentUnsub, PubsubSub, PubsubUnsub)

struct SubscriptionEvent {
  SubscriptionKind kind = SubscriptionKind::PubsubSub;
  std::string topic;
  friend bool operator==(const SubscriptionEvent&, const SubscriptionEvent&) = default;
};

}  // namespace ravo

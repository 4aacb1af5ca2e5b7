// The three records of the filter protocol: the request a client sends on the
// subscribe protocol (`FilterSubscribeRequest`), the service's answer
// (`FilterSubscribeResponse`) and the message the service pushes on the push
// protocol (`MessagePush`), with the text forms their log records carry.
//
// Plain values; copies are independent and usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/enums.h"
#include "foundation/fields.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

enum class FilterSubscribeType : uint8_t {
  SUBSCRIBER_PING = 0,
  SUBSCRIBE = 1,
  UNSUBSCRIBE = 2,
  UNSUBSCRIBE_ALL = 3,
};
RAVO_ENUM_NAMES(FilterSubscribeType, SUBSCRIBER_PING, SUBSCRIBE, UNSUBSCRIBE, UNSUBSCRIBE_ALL)

struct FilterSubscribeRequest {
  std::string requestId;
  FilterSubscribeType filterSubscribeType = FilterSubscribeType::SUBSCRIBER_PING;
  std::optional<PubsubTopic> pubsubTopic;
  // As received: order and duplicates kept.
  std::vector<ContentTopic> contentTopics;

  friend bool operator==(const FilterSubscribeRequest&, const FilterSubscribeRequest&) = default;
};
RAVO_FIELDS(FilterSubscribeRequest, requestId, filterSubscribeType, pubsubTopic, contentTopics)

struct FilterSubscribeResponse {
  std::string requestId;
  uint32_t statusCode = 0;
  std::optional<std::string> statusDesc;

  friend bool operator==(const FilterSubscribeResponse&, const FilterSubscribeResponse&) = default;
};
RAVO_FIELDS(FilterSubscribeResponse, requestId, statusCode, statusDesc)

struct MessagePush {
  RavoMessage ravoMessage;
  PubsubTopic pubsubTopic;

  friend bool operator==(const MessagePush&, const MessagePush&) = default;
};
RAVO_FIELDS(MessagePush, ravoMessage, pubsubTopic)

// `FilterSubscribeRequest of req:ab [SUBSCRIBE] pubsubTopic:some("/t")
// contentTopics:@["a", "b"]` (one line); an absent topic is `none(string)`.
std::string toString(const FilterSubscribeRequest& r);
// `FilterSubscribeResponse of req:ab [200] some("OK")`.
std::string toString(const FilterSubscribeResponse& r);

}  // namespace ravo

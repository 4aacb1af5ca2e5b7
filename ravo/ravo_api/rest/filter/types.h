// The records of the filter REST endpoints: the three request bodies, the one
// answer body every filter endpoint writes, and a pushed message as a poll
// returns it (without its proof).
//
// The request readers are strict as the relay message's reader is (members in
// any order, a repeated or unknown member refused), then require "requestId"
// (it may be empty) and, for the subscribe and unsubscribe requests, a
// non-empty "contentFilters". An empty "pubsubTopic" counts as none. Topics
// are carried as given; the node's filter operations judge them.
//
// In the REST namespace: the filter protocol has a subscribe request record
// of the same name.
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fields.h"
#include "foundation/json_serialization/reader.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo::rest {

struct FilterSubscribeRequest {
  std::string requestId;
  std::optional<std::string> pubsubTopic;
  std::vector<std::string> contentFilters;
  friend bool operator==(const FilterSubscribeRequest&, const FilterSubscribeRequest&) = default;
};
RAVO_FIELDS(FilterSubscribeRequest, requestId, pubsubTopic, contentFilters)

struct FilterUnsubscribeRequest {
  std::string requestId;
  std::optional<std::string> pubsubTopic;
  std::vector<std::string> contentFilters;
  friend bool operator==(const FilterUnsubscribeRequest&,
                         const FilterUnsubscribeRequest&) = default;
};
RAVO_FIELDS(FilterUnsubscribeRequest, requestId, pubsubTopic, contentFilters)

struct FilterUnsubscribeAllRequest {
  std::string requestId;
  friend bool operator==(const FilterUnsubscribeAllRequest&,
                         const FilterUnsubscribeAllRequest&) = default;
};
RAVO_FIELDS(FilterUnsubscribeAllRequest, requestId)

// No status member: the HTTP status tells the outcome.
struct FilterSubscriptionResponse {
  std::string requestId;
  std::string statusDesc;
};
RAVO_FIELDS(FilterSubscriptionResponse, requestId, statusDesc)

struct FilterRavoMessage {
  std::string payload;
  std::optional<std::string> contentTopic;
  std::optional<uint32_t> version;
  std::optional<int64_t> timestamp;
  std::optional<std::string> meta;
  std::optional<bool> ephemeral;
};
RAVO_FIELDS(FilterRavoMessage, payload, contentTopic, version, timestamp, meta, ephemeral)

void readJsonValue(JsonReader& r, FilterSubscribeRequest& req);
void readJsonValue(JsonReader& r, FilterUnsubscribeRequest& req);
void readJsonValue(JsonReader& r, FilterUnsubscribeAllRequest& req);

// Every member but "meta", which an empty meta leaves out; the proof is
// dropped.
FilterRavoMessage toFilterRavoMessage(const RavoMessage& msg);

}  // namespace ravo::rest

/*
 * Parses the filter request bodies and builds the JSON form of a pushed message. The three readers
 * share `Members` and the bit mask `readStrictMembers` returns: bit i is set when the member with
 * index i was in the body. They raise through the reader on a missing required member, so a caller
 * gets a request whose required members were all there.
 */
#include "ravo/ravo_api/rest/filter/types.h"

#include <string_view>

#include "ravo/common/base64.h"
#include "ravo/ravo_api/rest/member_reader.h"

namespace ravo::rest {
namespace {

// The order fixes the mask bits: `requestId` is 1, `pubsubTopic` 2, `contentFilters` 4. A body
// with the first and last gives 5. Reordering breaks the index tests and masks below.
constexpr std::string_view Members[] = {"requestId", "pubsubTopic", "contentFilters"};

void requireRequestId(JsonReader& r, uint64_t seen) {
  if (!(seen & 1)) r.raiseUnexpectedValue("Field `requestId` is missing");
}

// The subscribe and unsubscribe requests, which have the same members.
template <class Request>
void readFilterRequest(JsonReader& r, Request& req, std::string_view typeName) {
  std::string pubsubTopic;
  const uint64_t seen = readStrictMembers(r, typeName, Members, [&](size_t i) {
    if (i == 0)
      r.readValue(req.requestId);
    else if (i == 1)
      r.readValue(pubsubTopic);
    else
      r.readValue(req.contentFilters);
  });
  requireRequestId(r, seen);
  if (!(seen & 4)) r.raiseUnexpectedValue("Field `contentFilters` is missing");
  if (req.contentFilters.empty()) r.raiseUnexpectedValue("Field `contentFilters` is empty");
  if (!pubsubTopic.empty()) req.pubsubTopic = std::move(pubsubTopic);
}

}  // namespace

void readJsonValue(JsonReader& r, FilterSubscribeRequest& req) {
  readFilterRequest(r, req, "FilterSubscribeRequest");
}

void readJsonValue(JsonReader& r, FilterUnsubscribeRequest& req) {
  readFilterRequest(r, req, "FilterUnsubscribeRequest");
}

void readJsonValue(JsonReader& r, FilterUnsubscribeAllRequest& req) {
  // The span covers just the first name, so `pubsubTopic` or `contentFilters` in this body is
  // refused as unknown.
  const uint64_t seen = readStrictMembers(r, "FilterUnsubscribeAllRequest", std::span(Members, 1),
                                          [&](size_t) { r.readValue(req.requestId); });
  requireRequestId(r, seen);
}

FilterRavoMessage toFilterRavoMessage(const RavoMessage& msg) {
  FilterRavoMessage out;
  out.payload = base64::encode(msg.payload);
  out.contentTopic = msg.contentTopic;
  out.version = msg.version;
  out.timestamp = msg.timestamp;
  if (!msg.meta.empty()) out.meta = base64::encode(msg.meta);
  out.ephemeral = msg.ephemeral;
  return out;
}

}  // namespace ravo::rest

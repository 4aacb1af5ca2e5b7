// The bodies of the REST lightpush routes of both versions: `PushRequest`,
// what a client hands in, and `RestPushResponse`, the v3 route's JSON answer,
// with the v3 route's mapping of a push result to that answer.
//
// A push request is read strictly, as the relay message is (members in any
// order, a repeated or unknown member refused, the unknown one logged at
// debug level first), but a comma before a closing brace is accepted, the
// nested message's included, and nothing after the object is looked at. Its
// "pubsubTopic" must be a JSON string; an empty one counts as none.
//
// In the REST namespace: the legacy lightpush protocol has a request record
// of the same name. Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/fields.h"
#include "foundation/json_serialization/reader.h"
#include "ravo/ravo_api/rest/relay/types.h"
#include "ravo/ravo_lightpush/common.h"
#include "vantor/route.h"

namespace ravo::rest {

struct PushRequest {
  std::optional<PubsubTopic> pubsubTopic;
  RelayRavoMessage message;
  friend bool operator==(const PushRequest&, const PushRequest&) = default;
};

void readJsonValue(JsonReader& r, PushRequest& request);

// The body of a push request, or the 400 answer whose message says why: the
// body's absence, its media type, or "Invalid content body, could not
// decode. Unable to deserialize data: ".
Result<PushRequest, RestApiResponse> decodePushRequest(const Opt<ContentBody>& body);

// A body as the routes' log records show it: its bytes as text, or "none".
std::string bodyText(const Opt<ContentBody>& body);

// Members written only when set: a failure's description, or the count.
struct RestPushResponse {
  std::optional<std::string> statusDesc;
  std::optional<uint32_t> relayPeerCount;
};
RAVO_FIELDS(RestPushResponse, statusDesc, relayPeerCount)

// The HTTP status of the same number, or 500 for a code no status has.
HttpCode convertErrorKindToHttpStatus(uint32_t code);

// 200 with the relay peer count, or the code's status with the description
// (an empty object without one); a 500 text when the JSON cannot be built.
RestApiResponse makeRestResponse(const PushResult& result);

}  // namespace ravo::rest

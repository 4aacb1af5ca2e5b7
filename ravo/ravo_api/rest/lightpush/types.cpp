/*
 * Reads a push request from JSON and turns a push result into the HTTP answer. Decoding goes from
 * `decodePushRequest` through the generic body decoder to `readJsonValue`, which leaves member
 * checking to `readStrictMembers`. Nothing is shared between calls apart from the constant member
 * table.
 */
#include "ravo/ravo_api/rest/lightpush/types.h"

#include <string_view>

#include "foundation/quillspire/log.h"
#include "httputils/httputils.h"
#include "ravo/ravo_api/rest/member_reader.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/rest_serdes.h"

namespace ravo::rest {

RAVO_LOG_TOPICS("ravo node rest lightpush api");

namespace {

constexpr std::string_view TypeName = "PushRequest";
// The order matters: `readJsonValue` tells the members apart by index and tests for `message` by
// its bit.
constexpr std::string_view Members[] = {"pubsubTopic", "message"};

}  // namespace

void readJsonValue(JsonReader& r, PushRequest& request) {
  std::string topic;
  const uint64_t seen = readStrictMembers(r, TypeName, Members, [&](size_t i) {
    if (i == 0)
      r.readValue(topic);
    else
      r.readValue(request.message);
  });
  // Bit 1 is `message`. A body with only a topic gives `seen` 1 and is refused, one with only a
  // message gives 2 and passes.
  if (!(seen & 2)) r.raiseUnexpectedValue("Field `message` is missing");
  // Cleared first, so that a record read into again does not keep its earlier topic.
  request.pubsubTopic.reset();
  if (!topic.empty()) request.pubsubTopic = std::move(topic);
}

Result<PushRequest, RestApiResponse> decodePushRequest(const Opt<ContentBody>& body) {
  return decodeRequestBody<PushRequest>(body, {JsonReaderFlag::trailingComma});
}

std::string bodyText(const Opt<ContentBody>& body) {
  if (body.isErr()) return "none";
  return std::string(body.value().data.begin(), body.value().data.end());
}

HttpCode convertErrorKindToHttpStatus(uint32_t code) {
  return toHttpCode(code).get(HttpCode::Http500);
}

RestApiResponse makeRestResponse(const PushResult& result) {
  RestPushResponse answer;
  HttpCode status = HttpCode::Http200;
  if (result.isOk()) {
    answer.relayPeerCount = result.value();
  } else {
    status = convertErrorKindToHttpStatus(result.error().code);
    if (result.error().desc.isOk()) answer.statusDesc = result.error().desc.value();
  }
  // The status is settled before encoding, but a failed encoding replaces it with 500.
  auto json = jsonResponse(answer, status);
  if (json.isOk()) return std::move(json.value());
  const std::string text = "An error ocurred while building the json respose: " + json.error();
  RAVO_ERROR("An error ocurred while building the json respose: ", (error, json.error()));
  return internalServerError(text);
}

}  // namespace ravo::rest

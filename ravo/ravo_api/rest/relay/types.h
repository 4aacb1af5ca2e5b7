// `RelayRavoMessage`: a message as REST clients write and read it in JSON, with
// its byte fields in base64 text. It is the body of the relay publish routes,
// the element of the relay polls' arrays and the message inside lightpush
// bodies. The base64 texts stay text until `toRavoMessage` decodes them.
//
// The reader is strict, as clients rely on it: members in any order, a
// repeated or unknown member fails the read (the unknown one is logged at debug
// level first), and a blank or missing "payload" or "contentTopic" fails it,
// payload checked first. "version" is an unsigned 32-bit number, the message's
// own width, so no value is cut short. The writer writes "payload" first, then
// each present member in declaration order.
//
// The content-topic publish reads its body as `ContentTopicPublishBody`, the
// same reader with an absent "contentTopic" left absent: that route answers a
// message without a content topic with its own empty 400, where every other
// reader failure is the body decoding's.
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/fields.h"
#include "foundation/json_serialization/reader.h"
#include "foundation/results.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

inline constexpr const char* DefaultContentTopic = "/ravo/2/default-content/proto";

struct RelayRavoMessage {
  std::string payload;
  std::optional<std::string> contentTopic;
  std::optional<uint32_t> version;
  std::optional<int64_t> timestamp;
  std::optional<std::string> meta;
  std::optional<bool> ephemeral;
  std::optional<std::string> proof;

  friend bool operator==(const RelayRavoMessage&, const RelayRavoMessage&) = default;
};
RAVO_FIELDS(RelayRavoMessage, payload, contentTopic, version, timestamp, meta, ephemeral, proof)

void readJsonValue(JsonReader& r, RelayRavoMessage& msg);

// A blank "contentTopic" still fails the read; only an absent one passes.
struct ContentTopicPublishBody {
  RelayRavoMessage message;
};
void readJsonValue(JsonReader& r, ContentTopicPublishBody& body);

// The node's message, or "Incorrect base64 string" for the first byte field
// that does not decode. A missing or zero timestamp becomes the current time.
Result<RavoMessage, std::string> toRavoMessage(const RelayRavoMessage& msg,
                                               uint32_t defaultVersion = 0);
// Every member present but "meta", which an empty meta leaves out.
RelayRavoMessage toRelayRavoMessage(const RavoMessage& msg);

}  // namespace ravo

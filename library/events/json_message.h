// The message JSON form: how a host hands a message to the publish functions
// and how message events carry one. Payload, meta and proof are standard
// base64 with padding. Reading runs on the host thread that called in and
// touches nothing shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json_serialization/writer.h"
#include "foundation/results.h"
#include "foundation/serialization.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo::library {

struct JsonMessage {
  std::string payload;
  std::string contentTopic;
  uint32_t version = 0;
  int64_t timestamp = 0;
  bool ephemeral = false;
  std::string meta;
  std::string proof;
};

// A member's value as the reader met it: its kind and its text (a string's
// decoded content, other values as compact JSON).
struct JsonMemberValue {
  JsonValueKind kind = JsonValueKind::Null;
  std::string text;
};
// The members of one JSON object text, the last of a repeated name winning;
// the error is "message must be a JSON object" for another value, else the
// reader's message. `notObject` replaces the first text.
Result<std::vector<std::pair<std::string, JsonMemberValue>>, std::string> readJsonObjectMembers(
    std::string_view text, std::string_view notObject);

// The last member named `key`, or null.
const JsonMemberValue* findMember(
    const std::vector<std::pair<std::string, JsonMemberValue>>& members, std::string_view key);

// An integer given as a JSON integer or as a string of decimal digits: absent
// when the key is missing, 0 for other kinds, the error "Invalid int64 value in
// `key`" for a text that is not one.
Result<std::optional<int64_t>, std::string> getProtoInt64(
    const std::vector<std::pair<std::string, JsonMemberValue>>& members, std::string_view key);

// The form from a message text; the error is the text after "Error parsing json
// message: ".
Result<JsonMessage, std::string> jsonMessageFromText(std::string_view text);
// The error is the text after "Problem building the RavoMessage: ".
Result<RavoMessage, std::string> toRavoMessage(const JsonMessage& m);

// Writes the form of `msg` as one object value.
void writeJsonMessage(BasicJsonWriter<>& w, const RavoMessage& msg);

}  // namespace ravo::library

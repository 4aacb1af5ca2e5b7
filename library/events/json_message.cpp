/*
 * Converts messages between the JSON form a host uses and RavoMessage. Reading goes in steps: the
 * text becomes a list of members, the list becomes a JsonMessage with its base64 still encoded,
 * and toRavoMessage decodes that into the final message. Writing goes straight from RavoMessage to
 * a JSON object with the same member names. Read failures are returned as error texts, the
 * reader's own exceptions being caught where the members are collected.
 */
#include "library/events/json_message.h"

#include <charconv>

#include "foundation/json_serialization/reader.h"
#include "foundation/quillspire/output.h"
#include "ravo/common/base64.h"

namespace ravo::library {

namespace {

using Members = std::vector<std::pair<std::string, JsonMemberValue>>;

// Judges by spelling, not by value: 1000 is an integer text, while 1000.0 and 1e3 are not.
bool isIntegerText(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

std::optional<int64_t> parseInt64(std::string_view t) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: for "12x" parsing stops at the x and the result is empty. A
  // number outside the int64 range fails through `ec`.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

std::string stringOrEmpty(const JsonMemberValue* v) {
  return v && v->kind == JsonValueKind::String ? v->text : std::string();
}

}  // namespace

const JsonMemberValue* findMember(const Members& members, std::string_view key) {
  const JsonMemberValue* found = nullptr;
  for (const auto& [name, value] : members)
    if (name == key) found = &value;
  return found;
}

Result<Members, std::string> readJsonObjectMembers(std::string_view text,
                                                   std::string_view notObject) {
  Members members;
  try {
    JsonReader r(unsafeMemoryInput(text));
    if (r.tokKind() != JsonValueKind::Object) return err(std::string(notObject));
    r.walkObject([&] {
      std::string name;
      r.scanString(name, r.conf.stringLengthLimit);
      // Scan errors are recorded in the reader, not thrown, so each step is checked before the
      // next one; the error is raised after the walk.
      if (r.isErr()) return;
      r.scanColon();
      if (r.isErr()) return;
      JsonMemberValue v;
      v.kind = r.tokKind();
      switch (v.kind) {
        case JsonValueKind::String:
          v.text = r.parseString();
          break;
        case JsonValueKind::Null:
          r.parseNull();
          // The string "null" yields the same text, so only `kind` tells the two apart.
          v.text = "null";
          break;
        default:
          v.text = r.parseAsString();
          break;
      }
      members.emplace_back(std::move(name), std::move(v));
    });
    if (r.isErr()) r.tokKind();  // raises the positioned error
    r.finish();
  } catch (const JsonReaderError& e) {
    return err(e.formatMsg("json"));
  } catch (const JsonError& e) {
    return err(std::string(e.what()));
  }
  return ok(std::move(members));
}

Result<std::optional<int64_t>, std::string> getProtoInt64(const Members& members,
                                                          std::string_view key) {
  const JsonMemberValue* v = findMember(members, key);
  if (v == nullptr) return ok(std::optional<int64_t>());
  // The number 12 and the string "12" both give 12. The number 1.5 gives 0 through the last
  // branch, but the string "1.5" is an error, as is 9223372036854775808, one past the largest
  // int64.
  std::optional<int64_t> parsed;
  if (v->kind == JsonValueKind::String)
    parsed = parseInt64(v->text);
  else if (v->kind == JsonValueKind::Number && isIntegerText(v->text))
    parsed = parseInt64(v->text);
  else
    return ok(std::optional<int64_t>(0));
  if (!parsed) return err("Invalid int64 value in `" + std::string(key) + "`");
  return ok(parsed);
}

Result<JsonMessage, std::string> jsonMessageFromText(std::string_view text) {
  auto members = readJsonObjectMembers(text, "message must be a JSON object");
  if (members.isErr()) return err(members.error());
  const Members& m = members.value();
  // Only presence is required: a payload of null or 5 passes this test and becomes an empty string
  // below.
  if (!findMember(m, "payload"))
    return err(std::string("Missing required field in RavoMessage: payload"));
  if (!findMember(m, "contentTopic"))
    return err(std::string("Missing required field in RavoMessage: contentTopic"));
  JsonMessage out;
  out.payload = stringOrEmpty(findMember(m, "payload"));
  out.contentTopic = stringOrEmpty(findMember(m, "contentTopic"));
  if (const auto* v = findMember(m, "version");
      v && v->kind == JsonValueKind::Number && isIntegerText(v->text)) {
    // Unlike the timestamp, a version that cannot be parsed leaves the default 0 instead of
    // failing.
    if (auto n = parseInt64(v->text)) out.version = static_cast<uint32_t>(*n);
  }
  auto ts = getProtoInt64(m, "timestamp");
  if (ts.isErr()) return err(ts.error());
  out.timestamp = ts.value().value_or(0);
  if (const auto* v = findMember(m, "ephemeral"); v && v->kind == JsonValueKind::Bool)
    out.ephemeral = v->text == "true";
  out.meta = stringOrEmpty(findMember(m, "meta"));
  out.proof = stringOrEmpty(findMember(m, "proof"));
  return ok(std::move(out));
}

Result<RavoMessage, std::string> toRavoMessage(const JsonMessage& m) {
  RavoMessage msg;
  // The three fields are decoded before `msg` is filled, and the first failure, in the order
  // payload, meta, proof, is the one reported.
  auto payload = base64::decode(m.payload);
  if (payload.isErr()) return err("invalid payload format: " + payload.error());
  auto meta = base64::decode(m.meta);
  if (meta.isErr()) return err("invalid meta format: " + meta.error());
  auto proof = base64::decode(m.proof);
  if (proof.isErr()) return err("invalid proof format: " + proof.error());
  msg.payload = std::move(payload.value());
  msg.contentTopic = m.contentTopic;
  msg.meta = std::move(meta.value());
  msg.version = m.version;
  msg.timestamp = m.timestamp;
  msg.ephemeral = m.ephemeral;
  msg.proof = std::move(proof.value());
  return ok(std::move(msg));
}

void writeJsonMessage(BasicJsonWriter<>& w, const RavoMessage& msg) {
  w.beginObject();
  w.writeMember("payload", base64::encode(msg.payload));
  // The content topic is free text and may hold invalid UTF-8; the base64 fields are plain ASCII.
  w.writeMember("contentTopic", replaceInvalidUtf8(msg.contentTopic));
  w.writeMember("version", msg.version);
  w.writeMember("timestamp", static_cast<int64_t>(msg.timestamp));
  w.writeMember("ephemeral", msg.ephemeral);
  w.writeMember("meta", base64::encode(msg.meta));
  w.writeMember("proof", base64::encode(msg.proof));
  w.endObject();
}

}  // namespace ravo::library

#include "ravo/ravo_api/rest/relay/types.h"

#include <string_view>

#include "foundation/quillspire/log.h"
#include "ravo/common/base64.h"

namespace ravo {
namespace {

constexpr std::string_view TypeName = "RelayRavoMessage";

bool isBlank(const std::string& text) {
  return text.find_first_not_of("\t\n\v\f\r ") == std::string::npos;
}

// Members are matched exactly, letter case included; each bit marks one read.
enum Member : unsigned {
  Payload,
  ContentTopicMember,
  Version,
  TimestampMember,
  Meta,
  Ephemeral,
  Proof,
  Unknown
};

Member memberOf(std::string_view name) {
  static constexpr std::string_view names[] = {"payload", "contentTopic", "version", "timestamp",
                                               "meta",    "ephemeral",    "proof"};
  for (unsigned i = 0; i < Unknown; ++i)
    if (names[i] == name) return static_cast<Member>(i);
  return Unknown;
}

}  // namespace

void readJsonValue(JsonReader& r, RelayRavoMessage& msg) {
  if (r.tokKind() != JsonValueKind::Object) r.raiseUnexpectedValue("'{' expected");
  unsigned seen = 0;
  std::string name;
  r.walkObject([&] {
    name.clear();
    r.scanString(name, r.conf.stringLengthLimit);
    if (r.isErr()) return;
    r.scanColon();
    if (r.isErr()) return;
    const Member m = memberOf(name);
    if (m == Unknown) {
      RAVO_DEBUG("JSON field not recognized by the current version of velnar. Consider upgrading",
                 (fieldName, name), (typeName, TypeName));
      r.raiseUnexpectedField(name, TypeName);
    }
    if (seen & (1u << m)) r.raiseUnexpectedField("Multiple `" + name + "` fields found", TypeName);
    seen |= 1u << m;
    switch (m) {
      case Payload:
        r.readValue(msg.payload);
        break;
      case ContentTopicMember:
        r.readValue(msg.contentTopic.emplace());
        break;
      case Version:
        r.readValue(msg.version.emplace());
        break;
      case TimestampMember:
        r.readValue(msg.timestamp.emplace());
        break;
      case Meta:
        r.readValue(msg.meta.emplace());
        break;
      case Ephemeral:
        r.readValue(msg.ephemeral.emplace());
        break;
      case Proof:
        r.readValue(msg.proof.emplace());
        break;
      case Unknown:
        break;
    }
  });
  if (r.isErr()) r.raiseUnexpectedValue(errorText(r.err));
  if (!(seen & (1u << Payload)) || isBlank(msg.payload))
    r.raiseUnexpectedValue("Field `payload` is missing or empty");
  if (!msg.contentTopic || isBlank(*msg.contentTopic))
    r.raiseUnexpectedValue("Field `contentTopic` is missing or empty");
}

Result<RavoMessage, std::string> toRavoMessage(const RelayRavoMessage& msg,
                                               uint32_t defaultVersion) {
  RavoMessage out;
  auto payload = base64::decode(msg.payload);
  if (payload.isErr()) return err(payload.error());
  out.payload = std::move(payload.value());
  out.contentTopic = msg.contentTopic.value_or(DefaultContentTopic);
  out.version = msg.version.value_or(defaultVersion);
  auto meta = base64::decode(msg.meta.value_or(""));
  if (meta.isErr()) return err(meta.error());
  out.meta = std::move(meta.value());
  out.ephemeral = msg.ephemeral.value_or(false);
  auto proof = base64::decode(msg.proof.value_or(""));
  if (proof.isErr()) return err(proof.error());
  out.proof = std::move(proof.value());
  const int64_t ts = msg.timestamp.value_or(0);
  out.timestamp = ts != 0 ? ts : getNowInNanosecondTime();
  return ok(std::move(out));
}

RelayRavoMessage toRelayRavoMessage(const RavoMessage& msg) {
  RelayRavoMessage out;
  out.payload = base64::encode(msg.payload);
  out.contentTopic = msg.contentTopic;
  out.version = msg.version;
  out.timestamp = msg.timestamp;
  if (!msg.meta.empty()) out.meta = base64::encode(msg.meta);
  out.ephemeral = msg.ephemeral;
  out.proof = base64::encode(msg.proof);
  return out;
}

}  // namespace ravo

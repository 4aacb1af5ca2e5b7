/*
 * Converts relay messages between their REST JSON form and the node's own form. One member reader
 * serves both `readJsonValue` overloads, which differ in whether an absent content topic fails the
 * read. The reader checks members and blank text but not the base64, so a body can read well and
 * still be refused by `toRavoMessage`.
 */
#include "ravo/ravo_api/rest/relay/types.h"

#include <string_view>

#include "ravo/common/base64.h"
#include "ravo/ravo_api/rest/member_reader.h"

namespace ravo {
namespace {

constexpr std::string_view TypeName = "RelayRavoMessage";
// The order is tied to `readMessage`: a name's index selects its case in the switch, and bit 0 of
// the returned mask stands for "payload". Reordering or inserting a name means changing both.
constexpr std::string_view Members[] = {"payload", "contentTopic", "version", "timestamp",
                                        "meta",    "ephemeral",    "proof"};

void readMessage(JsonReader& r, RelayRavoMessage& msg, bool contentTopicRequired) {
  const uint64_t seen = readStrictMembers(r, TypeName, Members, [&](size_t i) {
    switch (i) {
      case 0:
        r.readValue(msg.payload);
        break;
      case 1:
        r.readValue(msg.contentTopic.emplace());
        break;
      case 2:
        r.readValue(msg.version.emplace());
        break;
      case 3:
        r.readValue(msg.timestamp.emplace());
        break;
      case 4:
        r.readValue(msg.meta.emplace());
        break;
      case 5:
        r.readValue(msg.ephemeral.emplace());
        break;
      default:
        r.readValue(msg.proof.emplace());
        break;
    }
  });
  if (!(seen & 1) || isBlankText(msg.payload))
    r.raiseUnexpectedValue("Field `payload` is missing or empty");
  // A content topic that is present must not be blank, whoever calls; an absent one fails only
  // when required. So " " fails both body kinds, while leaving the member out passes for
  // `ContentTopicPublishBody`.
  if (msg.contentTopic ? isBlankText(*msg.contentTopic) : contentTopicRequired)
    r.raiseUnexpectedValue("Field `contentTopic` is missing or empty");
}

}  // namespace

void readJsonValue(JsonReader& r, RelayRavoMessage& msg) {
  readMessage(r, msg, true);
}

void readJsonValue(JsonReader& r, ContentTopicPublishBody& body) {
  readMessage(r, body.message, false);
}

// Byte fields are decoded in the order payload, meta, proof, and the first failure ends the
// conversion. An absent version takes `defaultVersion`, and an absent content topic takes
// `DefaultContentTopic`.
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
  // Only zero or absent means "now"; a negative timestamp is kept as given.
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

// The request and response messages of Node Discovery v5, the plaintext that
// the packet codec encrypts: PING/PONG (liveness and the address a node was
// seen from), FINDNODE/NODES (records at log distances), TALKREQ/TALKRESP
// (application sub-protocols), and the four topic kinds, which this node
// decodes but never acts on. A response carries the request id of the request
// it answers.
//
// `Message` is a variant on `kind`: reading a body the kind does not select is a
// defect. Values; they belong to whoever holds them.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "discovery/eth/p2p/discoveryv5/node.h"
#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "libp2p/crypto/secp.h"

namespace ravo {

// The type byte on the wire.
enum class MessageKind : uint8_t {
  unused = 0,
  ping = 1,
  pong = 2,
  findNode = 3,
  nodes = 4,
  talkReq = 5,
  talkResp = 6,
  regTopic = 7,
  ticket = 8,
  regConfirmation = 9,
  topicQuery = 10,
};
RAVO_ENUM_NAMES(MessageKind, unused, ping, pong, findNode, nodes, talkReq, talkResp, regTopic,
                ticket, regConfirmation, topicQuery)

// At most 8 bytes when received; the node's own are exactly 8 random bytes.
struct RequestId {
  Bytes id;

  static RequestId init(const SkRngFill& rng);
  friend bool operator==(const RequestId&, const RequestId&) = default;
};
struct RequestIdHash {
  size_t operator()(const RequestId& r) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(r.id.data()), r.id.size()));
  }
};

struct PingMessage {
  uint64_t enrSeq = 0;
  static constexpr MessageKind kind = MessageKind::ping;
};
struct PongMessage {
  uint64_t enrSeq = 0;
  IpAddress ip;
  uint16_t port = 0;
  static constexpr MessageKind kind = MessageKind::pong;
};
struct FindNodeMessage {
  std::vector<uint16_t> distances;
  static constexpr MessageKind kind = MessageKind::findNode;
};
struct NodesMessage {
  uint32_t total = 0;
  std::vector<Record> enrs;
  static constexpr MessageKind kind = MessageKind::nodes;
};
struct TalkReqMessage {
  Bytes protocol;
  Bytes request;
  static constexpr MessageKind kind = MessageKind::talkReq;
};
struct TalkRespMessage {
  Bytes response;
  static constexpr MessageKind kind = MessageKind::talkResp;
};
struct RegTopicMessage {
  static constexpr MessageKind kind = MessageKind::regTopic;
};
struct TicketMessage {
  static constexpr MessageKind kind = MessageKind::ticket;
};
struct RegConfirmationMessage {
  static constexpr MessageKind kind = MessageKind::regConfirmation;
};
struct TopicQueryMessage {
  static constexpr MessageKind kind = MessageKind::topicQuery;
};

// A body of a variant record, `V`, chosen by its selector `value`; reading one the
// selector does not choose is a defect naming the field, the type and the
// selector.
[[noreturn]] void fieldNotAccessible(std::string_view field, std::string_view type,
                                     std::string_view selector, std::string_view value);
template <class B, class V, NamedEnum E>
const B& selectedField(const V& body, std::string_view field, std::string_view type,
                       std::string_view selector, E value) {
  if (const B* b = std::get_if<B>(&body)) return *b;
  fieldNotAccessible(field, type, selector, enumName(value));
}

// The pub/sub layer has a `Message` of its own in this namespace. This one sits
// in a nested namespace, and is always named `discv5::Message`, so that the two
// never share a symbol (the implicit copy and move of each would otherwise be
// taken for the other's) in a program that links both, and one file can
// include both headers.
namespace discv5 {

class Message {
 public:
  using Body = std::variant<PingMessage, PongMessage, FindNodeMessage, NodesMessage, TalkReqMessage,
                            TalkRespMessage, RegTopicMessage, TicketMessage, RegConfirmationMessage,
                            TopicQueryMessage>;

  template <class B>
  Message(RequestId reqId, B body)
      : reqId(std::move(reqId)), kind(B::kind), body_(std::move(body)) {}

  RequestId reqId;
  MessageKind kind;

  const PingMessage& ping() const { return get<PingMessage>("ping"); }
  const PongMessage& pong() const { return get<PongMessage>("pong"); }
  const FindNodeMessage& findNode() const { return get<FindNodeMessage>("findNode"); }
  const NodesMessage& nodes() const { return get<NodesMessage>("nodes"); }
  const TalkReqMessage& talkReq() const { return get<TalkReqMessage>("talkReq"); }
  const TalkRespMessage& talkResp() const { return get<TalkRespMessage>("talkResp"); }

 private:
  template <class B>
  const B& get(std::string_view field) const {
    return selectedField<B>(body_, field, "Message", "kind", kind);
  }

  Body body_;
};

}  // namespace discv5

}  // namespace ravo

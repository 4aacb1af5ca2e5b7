// The records pub/sub peers exchange: one `RPCMsg` per frame, carrying
// subscription changes, published messages, the gossip control part and the
// opaque ping and pong bytes. The flood router, the gossip router and the relay
// built on it all read and write these records; rpc/protobuf turns them into
// bytes and back, rpc/message builds, names and signs the messages.
//
// Beside the records: `byteSize`, the payload estimate that outgoing RPCs are
// split against; `shortLog`, the short forms in which the records appear in log
// records (also installed as their log forms, so logging a record logs its short
// form, computed only when the record is written); and `withSubs`, the RPC that
// announces subscriptions.
//
// Topics and ids are byte strings, never checked as UTF-8. Plain values: each
// record owns its contents and belongs to whoever holds it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/fields.h"
#include "libp2p/peerid.h"

namespace ravo {

class PeerInfo;

// The result of a router's message-id function.
using MessageId = Bytes;

// Hashes a message id (or any byte string) by its bytes.
struct MessageIdHash {
  size_t operator()(const MessageId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  }
};

// A message id salted with the router's secret: the SHA-256 of the salt and the
// id. It stays on this node (the seen cache, the don't-want sets of the peers).
struct SaltedId {
  std::array<uint8_t, 32> data{};
  friend bool operator==(const SaltedId&, const SaltedId&) = default;
};

struct SubOpts {
  bool subscribe = false;
  std::string topic;
  friend bool operator==(const SubOpts&, const SubOpts&) = default;
};

struct Message {
  PeerId fromPeer;  // empty: no author given
  Bytes data;
  Bytes seqno;
  std::string topic;
  Bytes signature;
  Bytes key;  // the author's public key, protobuf-encoded; empty when not carried
  friend bool operator==(const Message&, const Message&) = default;

  // What a router publishes (rpc/message.h): with `peer`, authored by it and,
  // with `sign`, signed by its key; a sequence number becomes 8 bytes
  // big-endian.
  static Message init(const PeerInfo* peer, Bytes data, std::string topic,
                      std::optional<uint64_t> seqno, bool sign);
};

struct ControlIHave {
  std::string topicID;
  std::vector<MessageId> messageIDs;
  friend bool operator==(const ControlIHave&, const ControlIHave&) = default;
};

// Also the record of an IDONTWANT entry.
struct ControlIWant {
  std::vector<MessageId> messageIDs;
  friend bool operator==(const ControlIWant&, const ControlIWant&) = default;
};

struct ControlGraft {
  std::string topicID;
  friend bool operator==(const ControlGraft&, const ControlGraft&) = default;
};

struct PeerInfoMsg {
  PeerId peerId;
  Bytes signedPeerRecord;  // an envelope, kept unopened
  friend bool operator==(const PeerInfoMsg&, const PeerInfoMsg&) = default;
};

struct ControlPrune {
  std::string topicID;
  std::vector<PeerInfoMsg> peers;
  uint64_t backoff = 0;  // seconds
  friend bool operator==(const ControlPrune&, const ControlPrune&) = default;
};

struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;
  std::vector<ControlIWant> idontwant;
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

struct RPCMsg {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> messages;
  // Absent and present-but-empty differ here; neither puts a field on the wire.
  std::optional<ControlMessage> control;
  Bytes ping;  // empty: none
  Bytes pong;
  friend bool operator==(const RPCMsg&, const RPCMsg&) = default;
};

// ---- size estimates: the variable-length contents only, no tags or lengths ----

int64_t byteSize(const Message& msg);
int64_t byteSize(const std::vector<Message>& msgs);
int64_t byteSize(const ControlIHave& ihave);
int64_t byteSize(const std::vector<ControlIHave>& ihaves);
int64_t byteSize(const ControlIWant& iwant);
int64_t byteSize(const std::vector<ControlIWant>& iwants);

// ---- short forms ----

struct MessageLog {
  std::string fromPeer, data, seqno, topic, signature, key;
};
RAVO_FIELDS(MessageLog, fromPeer, data, seqno, topic, signature, key)

struct ControlIHaveLog {
  std::string topic;
  std::vector<std::string> messageIDs;
};
RAVO_FIELDS(ControlIHaveLog, topic, messageIDs)

struct ControlIWantLog {
  std::vector<std::string> messageIDs;
};
RAVO_FIELDS(ControlIWantLog, messageIDs)

struct ControlGraftLog {
  std::string topic;
};
RAVO_FIELDS(ControlGraftLog, topic)

struct ControlPruneLog {
  std::string topic;
};
RAVO_FIELDS(ControlPruneLog, topic)

struct ControlMessageLog {
  std::vector<ControlIHaveLog> ihave;
  std::vector<ControlIWantLog> iwant;
  std::vector<ControlGraftLog> graft;
  std::vector<ControlPruneLog> prune;
};
RAVO_FIELDS(ControlMessageLog, ihave, iwant, graft, prune)

struct RPCMsgLog {
  std::vector<SubOpts> subscriptions;
  std::vector<MessageLog> messages;
  ControlMessageLog control;
};
RAVO_FIELDS(RPCMsgLog, subscriptions, messages, control)

RAVO_FIELDS(SubOpts, subscribe, topic)

MessageLog shortLog(const Message& msg);
ControlIHaveLog shortLog(const ControlIHave& ihave);
ControlIWantLog shortLog(const ControlIWant& iwant);
ControlGraftLog shortLog(const ControlGraft& graft);
ControlPruneLog shortLog(const ControlPrune& prune);
// The IDONTWANT entries are left out.
ControlMessageLog shortLog(const ControlMessage& control);
RPCMsgLog shortLog(const RPCMsg& rpc);

// Logging a record writes its short form.
inline MessageLog logForm(const Message& msg) {
  return shortLog(msg);
}
inline ControlMessageLog logForm(const ControlMessage& control) {
  return shortLog(control);
}
inline RPCMsgLog logForm(const RPCMsg& rpc) {
  return shortLog(rpc);
}

// An RPC holding one `SubOpts` per topic, in order, and nothing else.
RPCMsg withSubs(const std::vector<std::string>& topics, bool subscribe);

}  // namespace ravo

// Salted ids are uniform digests already: their first 8 bytes are the hash.
template <>
struct std::hash<ravo::SaltedId> {
  size_t operator()(const ravo::SaltedId& id) const noexcept {
    uint64_t h;
    __builtin_memcpy(&h, id.data.data(), sizeof h);
    return static_cast<size_t>(h);
  }
};

// A second reader of pub/sub RPC frames, written the slow, obvious way: each
// field of each record is looked up with its own `getField` scan of the
// record, in the order the fields are listed, exactly as the wire format's
// reading rules state them. The codec tests and the fuzz target hold the fast
// decoder to it: same records, same first error.
#pragma once

#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/protocols/pubsub/rpc/messages.h"

namespace ravo::testing {

namespace reference_detail {

// Decodes an RPC frame by looking up one field at a time and returning at the first error, so the
// order of the lookups decides which error a damaged frame reports. referenceDecodeRpcMsg wraps
// the frame in a buffer and hands each nested record to the helper for its type. The repeated
// helper first collects the raw bytes of all entries of a field and only then decodes them, so a
// framing error in the enclosing record comes before an error inside an entry. Entries decoded
// before a failure may stay in the output vector, but the callers here drop their partial record
// and pass the error up.
template <class T, class D>
ProtoResult<bool> repeated(const ProtoBuffer& pb, uint64_t field, std::vector<T>& out, D decode) {
  std::vector<Bytes> raw;
  auto r = getRepeatedField(pb, field, raw);
  if (r.isErr()) return err(r.error());
  for (const auto& b : raw) {
    auto one = decode(initProtoBuffer(b));
    if (one.isErr()) return err(one.error());
    out.push_back(std::move(one.value()));
  }
  return ok(r.value());
}

// Both fields may be absent, but a peer id that is present has to parse: an empty one is an
// IncorrectBlob.
inline ProtoResult<PeerInfoMsg> peerInfo(const ProtoBuffer& pb) {
  PeerInfoMsg p;
  if (auto r = getField(pb, 1, p.peerId); r.isErr()) return err(r.error());
  if (auto r = getField(pb, 2, p.signedPeerRecord); r.isErr()) return err(r.error());
  return ok(std::move(p));
}

// Serves IWANT and IDONTWANT alike, as both are plain lists of ids in field 1.
inline ProtoResult<ControlIWant> iwant(const ProtoBuffer& pb) {
  ControlIWant c;
  if (auto r = getRepeatedField(pb, 1, c.messageIDs); r.isErr()) return err(r.error());
  return ok(std::move(c));
}

// The five lists are read in field order whatever their order on the wire, so a damaged IHAVE is
// reported before a damaged prune.
inline ProtoResult<ControlMessage> control(const ProtoBuffer& pb) {
  ControlMessage c;
  auto ihave = [](const ProtoBuffer& b) -> ProtoResult<ControlIHave> {
    ControlIHave h;
    if (auto r = getField(b, 1, h.topicID); r.isErr()) return err(r.error());
    if (auto r = getRepeatedField(b, 2, h.messageIDs); r.isErr()) return err(r.error());
    return ok(std::move(h));
  };
  auto graft = [](const ProtoBuffer& b) -> ProtoResult<ControlGraft> {
    ControlGraft g;
    if (auto r = getField(b, 1, g.topicID); r.isErr()) return err(r.error());
    return ok(std::move(g));
  };
  auto prune = [](const ProtoBuffer& b) -> ProtoResult<ControlPrune> {
    ControlPrune p;
    if (auto r = getField(b, 1, p.topicID); r.isErr()) return err(r.error());
    // An error in one offered peer fails the prune, then the control message, then the RPC. In
    // 1a06220412020a00 the innermost 0a00 is an empty peer id, and the whole frame yields
    // IncorrectBlob.
    if (auto r = repeated(b, 2, p.peers, peerInfo); r.isErr()) return err(r.error());
    if (auto r = getField(b, 3, p.backoff); r.isErr()) return err(r.error());
    return ok(std::move(p));
  };
  if (auto r = repeated(pb, 1, c.ihave, ihave); r.isErr()) return err(r.error());
  if (auto r = repeated(pb, 2, c.iwant, iwant); r.isErr()) return err(r.error());
  if (auto r = repeated(pb, 3, c.graft, graft); r.isErr()) return err(r.error());
  if (auto r = repeated(pb, 4, c.prune, prune); r.isErr()) return err(r.error());
  if (auto r = repeated(pb, 5, c.idontwant, iwant); r.isErr()) return err(r.error());
  return ok(std::move(c));
}

// The sender is read before the topic: 12030a01ff has a bad sender and no topic, and reports
// IncorrectBlob.
inline ProtoResult<Message> message(const ProtoBuffer& pb) {
  Message m;
  if (auto r = getField(pb, 1, m.fromPeer); r.isErr()) return err(r.error());
  if (auto r = getField(pb, 2, m.data); r.isErr()) return err(r.error());
  if (auto r = getField(pb, 3, m.seqno); r.isErr()) return err(r.error());
  // The one field that has to be present. The frame 1200 fails with RequiredFieldMissing, while
  // 12022200 carries an empty topic and decodes.
  if (auto r = getRequiredField(pb, 4, m.topic); r.isErr()) return err(r.error());
  if (auto r = getField(pb, 5, m.signature); r.isErr()) return err(r.error());
  if (auto r = getField(pb, 6, m.key); r.isErr()) return err(r.error());
  return ok(std::move(m));
}

inline ProtoResult<SubOpts> subscription(const ProtoBuffer& pb) {
  SubOpts s;
  // Read as a full integer and compared with zero, so a value of 2 also means subscribe.
  uint64_t subscribe = 0;
  if (auto r = getField(pb, 1, subscribe); r.isErr()) return err(r.error());
  s.subscribe = subscribe != 0;
  if (auto r = getField(pb, 2, s.topic); r.isErr()) return err(r.error());
  return ok(std::move(s));
}

}  // namespace reference_detail

inline ProtoResult<RPCMsg> referenceDecodeRpcMsg(ByteView data) {
  namespace d = reference_detail;
  ProtoBuffer pb = initProtoBuffer(data);
  RPCMsg rpc;
  // Messages go before subscriptions although their field number is higher. In 0a010b1200 the
  // subscription is damaged and comes first on the wire, yet the message's missing topic is the
  // error returned.
  if (auto r = d::repeated(pb, 2, rpc.messages, d::message); r.isErr()) return err(r.error());
  if (auto r = d::repeated(pb, 1, rpc.subscriptions, d::subscription); r.isErr())
    return err(r.error());
  Bytes control;
  // Of several control fields the last one counts, and earlier ones are only framed: 1a01ff1a00
  // decodes to an empty control message.
  auto c = getField(pb, 3, control);
  if (c.isErr()) return err(c.error());
  // A control field that is present but empty still sets rpc.control; only an absent one leaves it
  // unset.
  if (c.value()) {
    auto decoded = d::control(initProtoBuffer(control));
    if (decoded.isErr()) return err(decoded.error());
    rpc.control = std::move(decoded.value());
  }
  if (auto r = getField(pb, 60, rpc.ping); r.isErr()) return err(r.error());
  if (auto r = getField(pb, 61, rpc.pong); r.isErr()) return err(r.error());
  return ok(std::move(rpc));
}

}  // namespace ravo::testing

/*
 * Converts relay messages and vouchers to and from protobuf bodies. The `write*` helpers skip
 * absent values, and the `read*` helpers report success while leaving their output alone when an
 * optional field is absent, so a decoder can chain them with `||` and stop at the first malformed
 * field. A message is built in a local and handed out only once its whole chain has passed.
 * Vouchers take a second route: the encoded voucher becomes the payload of a signed envelope, and
 * decoding checks that envelope, its payload, its type and its signer in turn.
 */
#include "libp2p/protocols/connectivity/relay/messages.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ravo::relay {

namespace {

// `finish` refuses an empty body, which only a v1 message without fields has.
ProtoBuffer finished(ProtoBuffer pb) {
  if (!pb.buffer.empty()) finish(pb);
  return pb;
}

// Widens to 64 bits before writing, so the underlying type of the enumeration does not affect the
// wire form.
template <class E>
void writeEnum(ProtoBuffer& pb, uint64_t field, E value) {
  write(pb, field, static_cast<uint64_t>(value));
}

// Chosen over the template above for an `Opt`, being the more specialised of the two. The inner
// call passes the bare enumeration and so lands in the first one. An absent value writes nothing.
template <class E>
void writeEnum(ProtoBuffer& pb, uint64_t field, const Opt<E>& value) {
  if (value.isOk()) writeEnum(pb, field, value.value());
}

// `Peer` and `RelayPeer` share their layout.
template <class P>
void writePeer(ProtoBuffer& pb, uint64_t field, const Opt<P>& peer) {
  if (!peer.isOk()) return;
  ProtoBuffer inner = initProtoBuffer();
  // Written even when the id is empty, so a v1 peer without an id still yields a nested body with
  // a field in it.
  write(inner, 1, ByteView(peer.value().peerId.data));
  for (const auto& a : peer.value().addrs) write(inner, 2, ByteView(a.data.buffer));
  write(pb, field, ByteView(inner.buffer));
}

void writeLimit(ProtoBuffer& pb, uint64_t field, const Limit& limit) {
  // {0, 0} leaves the whole field out. A limit of {120, 0} writes a nested body with field 1 only,
  // and the reader's default of 0 stands for the other value.
  if (limit.duration == 0 && limit.data == 0) return;
  ProtoBuffer inner = initProtoBuffer();
  if (limit.duration != 0) write(inner, 1, limit.duration);
  if (limit.data != 0) write(inner, 2, limit.data);
  write(pb, field, ByteView(inner.buffer));
}

// A required enumeration read as a 32-bit number.
template <NamedEnum E>
bool readEnum(const ProtoBuffer& pb, uint64_t field, E& out) {
  // The number is read wider than the enumeration and then checked. Reading it straight into a
  // `uint8_t` type would let 256 pass for 0.
  uint32_t raw = 0;
  return getRequiredField(pb, field, raw).isOk() && checkedEnumAssign(out, raw);
}

// An absent field is a success that leaves `out` absent. A number outside the enumeration is a
// failure, not an absence: a status of 300 fails the whole message.
template <NamedEnum E>
bool readEnum(const ProtoBuffer& pb, uint64_t field, Opt<E>& out) {
  uint32_t raw = 0;
  auto got = getField(pb, field, raw);
  if (got.isErr()) return false;
  if (!got.value()) return true;
  E value{};
  if (!checkedEnumAssign(value, raw)) return false;
  out = some(value);
  return true;
}

// Unparsable entries are dropped; an occurring field none of whose entries
// parse fails the read.
bool readAddrs(const ProtoBuffer& pb, uint64_t field, std::vector<MultiAddress>& out) {
  return getRepeatedField(pb, field, out).isOk();
}

// False when the field occurred but is malformed; `inner` is set when it occurred.
bool readNested(const ProtoBuffer& pb, uint64_t field, Opt<ProtoBuffer>& inner) {
  ProtoBuffer nested;
  auto got = getField(pb, field, nested);
  if (got.isErr()) return false;
  if (got.value()) inner = some(std::move(nested));
  return true;
}

// `idRequired`: the v2 form, whose id must occur; the v1 one reads an absent id
// as an empty one.
template <class P>
bool readPeer(const ProtoBuffer& pb, uint64_t field, bool idRequired, Opt<P>& out) {
  Opt<ProtoBuffer> inner;
  if (!readNested(pb, field, inner)) return false;
  if (!inner.isOk()) return true;
  P peer;
  auto id = getField(inner.value(), 1, peer.peerId);
  // Whether the id occurred is a separate question from whether it parsed: a malformed id fails in
  // both forms, a missing one only in the v2 form.
  if (id.isErr() || (idRequired && !id.value())) return false;
  if (!readAddrs(inner.value(), 2, peer.addrs)) return false;
  out = some(std::move(peer));
  return true;
}

bool readLimit(const ProtoBuffer& pb, uint64_t field, Limit& out) {
  Opt<ProtoBuffer> inner;
  if (!readNested(pb, field, inner)) return false;
  if (!inner.isOk()) return true;
  // Both values are optional inside the nested body, so an empty `Limit` field is accepted. A
  // failure here may leave `out` half set, which is harmless because the decoder then drops its
  // message.
  return getField(inner.value(), 1, out.duration).isOk() &&
         getField(inner.value(), 2, out.data).isOk();
}

bool readReservation(const ProtoBuffer& pb, uint64_t field, Opt<Reservation>& out) {
  Opt<ProtoBuffer> inner;
  if (!readNested(pb, field, inner)) return false;
  if (!inner.isOk()) return true;
  const ProtoBuffer& r = inner.value();
  Reservation rsvp;
  Bytes voucher;
  auto got = getField(r, 3, voucher);
  if (got.isErr()) return false;
  if (got.value()) rsvp.svoucher = some(std::move(voucher));
  // `expire` is the one required field of a reservation. The voucher is optional and stays raw
  // bytes here; it takes `SignedVoucher::decode` to check it.
  if (getRequiredField(r, 1, rsvp.expire).isErr()) return false;
  if (!readAddrs(r, 2, rsvp.addrs)) return false;
  out = some(std::move(rsvp));
  return true;
}

}  // namespace

ProtoBuffer encode(const HopMessage& msg) {
  ProtoBuffer pb = initProtoBuffer();
  writeEnum(pb, 1, msg.msgType);
  writePeer(pb, 2, msg.peer);
  if (msg.reservation.isOk()) {
    const Reservation& r = msg.reservation.value();
    ProtoBuffer inner = initProtoBuffer();
    write(inner, 1, r.expire);
    for (const auto& a : r.addrs) write(inner, 2, ByteView(a.data.buffer));
    if (r.svoucher.isOk()) write(inner, 3, ByteView(r.svoucher.value()));
    write(pb, 3, ByteView(inner.buffer));
  }
  writeLimit(pb, 4, msg.limit);
  writeEnum(pb, 5, msg.status);
  return finished(std::move(pb));
}

ProtoBuffer encode(const StopMessage& msg) {
  ProtoBuffer pb = initProtoBuffer();
  writeEnum(pb, 1, msg.msgType);
  writePeer(pb, 2, msg.peer);
  writeLimit(pb, 3, msg.limit);
  writeEnum(pb, 4, msg.status);
  return finished(std::move(pb));
}

ProtoBuffer encode(const RelayMessage& msg) {
  ProtoBuffer pb = initProtoBuffer();
  writeEnum(pb, 1, msg.msgType);
  writePeer(pb, 2, msg.srcPeer);
  writePeer(pb, 3, msg.dstPeer);
  writeEnum(pb, 4, msg.status);
  return finished(std::move(pb));
}

Opt<HopMessage> decodeHopMessage(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  HopMessage msg;
  // Field numbers differ between the messages: the limit is 4 and the status 5 here, but 3 and 4
  // in a stop message. Each decoder must match its `encode`.
  if (!readEnum(pb, 1, msg.msgType) || !readPeer(pb, 2, true, msg.peer) ||
      !readReservation(pb, 3, msg.reservation) || !readLimit(pb, 4, msg.limit) ||
      !readEnum(pb, 5, msg.status))
    return none();
  return some(std::move(msg));
}

Opt<StopMessage> decodeStopMessage(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  StopMessage msg;
  if (!readEnum(pb, 1, msg.msgType) || !readPeer(pb, 2, true, msg.peer) ||
      !readLimit(pb, 3, msg.limit) || !readEnum(pb, 4, msg.status))
    return none();
  return some(std::move(msg));
}

Opt<RelayMessage> decodeRelayMessage(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  RelayMessage msg;
  if (!readEnum(pb, 1, msg.msgType) || !readPeer(pb, 2, false, msg.srcPeer) ||
      !readPeer(pb, 3, false, msg.dstPeer) || !readEnum(pb, 4, msg.status))
    return none();
  return some(std::move(msg));
}

ByteView Voucher::payloadType() {
  // Static, because the returned view points into the array and must outlive the call.
  static constexpr std::array<uint8_t, 2> type{0x03, 0x02};
  return ByteView(type);
}

Bytes encode(const Voucher& v) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, ByteView(v.relayPeerId.data));
  write(pb, 2, ByteView(v.reservingPeerId.data));
  write(pb, 3, v.expiration);
  return finished(std::move(pb)).buffer;
}

ProtoResult<Voucher> decodeVoucher(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  Voucher v;
  // Fields are checked in wire order, so with several missing the error is that of the lowest
  // number.
  if (auto r = getRequiredField(pb, 1, v.relayPeerId); r.isErr()) return err(r.error());
  if (auto r = getRequiredField(pb, 2, v.reservingPeerId); r.isErr()) return err(r.error());
  if (auto r = getRequiredField(pb, 3, v.expiration); r.isErr()) return err(r.error());
  return ok(std::move(v));
}

CryptoResult<SignedVoucher> SignedVoucher::init(const PrivateKey& key, const Voucher& voucher) {
  // Type and domain both come from `Voucher`, the same source `decode` compares against. A change
  // on one side alone makes vouchers unreadable.
  auto env = Envelope::init(key, Voucher::payloadType(), encode(voucher),
                            std::string(Voucher::payloadDomain()));
  if (env.isErr()) return err(env.error());
  return ok(SignedVoucher{std::move(env.value()), voucher});
}

Result<SignedVoucher, EnvelopeError> SignedVoucher::decode(ByteView bytes) {
  auto env = Envelope::decode(bytes, Voucher::payloadDomain());
  if (env.isErr()) return err(env.error());
  // Runs before the type comparison, which decides the error: a foreign payload that does not
  // parse as a voucher gives `EnvelopeInvalidProtobuf`, one that happens to parse gives
  // `EnvelopeWrongType`.
  auto voucher = decodeVoucher(env.value().payload);
  if (voucher.isErr()) return err(EnvelopeError::EnvelopeInvalidProtobuf);
  if (!std::ranges::equal(env.value().payloadType, Voucher::payloadType()))
    return err(EnvelopeError::EnvelopeWrongType);
  // The envelope is moved only now, since the checks above still read its payload and type.
  SignedVoucher sv{std::move(env.value()), std::move(voucher.value())};
  if (auto valid = sv.checkValid(); valid.isErr()) return err(valid.error());
  return ok(std::move(sv));
}

Result<void, EnvelopeError> SignedVoucher::checkValid() const {
  // Ties the relay named in the voucher to the signing key. Without it a peer could sign, with its
  // own key, a voucher that names another relay.
  if (!match(data.relayPeerId, envelope.publicKey))
    return err(EnvelopeError::EnvelopeInvalidSignature);
  return ok();
}

CryptoResult<Bytes> encode(const SignedVoucher& sv) {
  return encode(sv.envelope);
}

}  // namespace ravo::relay

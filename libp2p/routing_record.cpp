/*
 * Converts peer records to and from protobuf bytes and carries them in signed envelopes. Writing
 * encodes the record and signs the bytes; reading opens the envelope under a domain first and
 * decodes its payload second. `SignedPeerRecord::decode` goes on to check payload type and signer,
 * while `getField` stops after decoding. Errors are returned as results, translated into the error
 * type of the function that reports them.
 */
#include "libp2p/routing_record.h"

namespace ravo {

PeerRecord PeerRecord::init(PeerId peerId, const std::vector<MultiAddress>& addresses,
                            uint64_t seqNo) {
  PeerRecord r{std::move(peerId), seqNo, {}};
  r.addresses.reserve(addresses.size());
  for (const auto& a : addresses) r.addresses.push_back(AddressInfo{a});
  return r;
}

Bytes encode(const PeerRecord& record) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, record.peerId);
  write(pb, 2, record.seqNo);
  for (const auto& a : record.addresses) {
    // Each address is wrapped in a message of its own, with the address bytes as its field 1. A
    // record without addresses writes no field 3, which `decode` accepts.
    ProtoBuffer entry = initProtoBuffer();
    write(entry, 1, ByteView(a.address.data.buffer));
    write(pb, 3, entry);
  }
  return std::move(pb.buffer);
}

ProtoResult<PeerRecord> PeerRecord::decode(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  PeerRecord r;
  if (auto f = getRequiredField(pb, 1, r.peerId); f.isErr()) return err(f.error());
  if (auto f = getRequiredField(pb, 2, r.seqNo); f.isErr()) return err(f.error());
  std::vector<Bytes> entries;
  auto found = getRepeatedField(pb, 3, entries);
  if (found.isErr()) return err(found.error());
  for (const Bytes& e : entries) {
    ProtoBuffer entry = initProtoBuffer(e);
    MultiAddress address;
    auto a = getField(entry, 1, address);
    if (a.isOk() && a.value()) r.addresses.push_back(AddressInfo{std::move(address)});
  }
  // Of three entries with one bad address, two are kept; with three bad ones the record is
  // refused. No entries at all is a valid, empty list.
  if (!entries.empty() && r.addresses.empty()) return err(ProtoError::RequiredFieldMissing);
  return ok(std::move(r));
}

CryptoResult<SignedPeerRecord> SignedPeerRecord::init(const PrivateKey& key, PeerRecord record) {
  // `encode` must read the record before the return below moves it away.
  auto env =
      Envelope::init(key, PeerRecord::payloadType(), encode(record), PeerRecord::payloadDomain());
  if (env.isErr()) return err(env.error());
  return ok(SignedPeerRecord{std::move(env.value()), std::move(record)});
}

Result<void, EnvelopeError> checkValid(const SignedPeerRecord& spr) {
  if (!match(spr.data.peerId, spr.envelope.publicKey))
    return err(EnvelopeError::EnvelopeInvalidSignature);
  return ok();
}

Result<SignedPeerRecord, EnvelopeError> SignedPeerRecord::decode(ByteView bytes) {
  auto env = Envelope::decode(bytes, PeerRecord::payloadDomain());
  if (env.isErr()) return err(env.error());
  auto record = PeerRecord::decode(env.value().payload);
  // The payload is decoded before its type is compared, so a payload of another type that does not
  // parse reports `EnvelopeInvalidProtobuf`, not `EnvelopeWrongType`.
  if (record.isErr()) return err(EnvelopeError::EnvelopeInvalidProtobuf);
  if (env.value().payloadType != PeerRecord::payloadType())
    return err(EnvelopeError::EnvelopeWrongType);
  SignedPeerRecord spr{std::move(env.value()), std::move(record.value())};
  if (auto v = checkValid(spr); v.isErr()) return err(v.error());
  return ok(std::move(spr));
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, SignedPeerRecord& out,
                           std::string_view domain) {
  Bytes bytes;
  auto r = getField(pb, field, bytes);
  // An absent field returns false without an error. `out` is assigned only after envelope and
  // record have both decoded, so it keeps its old value otherwise.
  if (r.isErr() || !r.value()) return r;
  auto env = Envelope::decode(bytes, domain);
  if (env.isErr()) return err(ProtoError::IncorrectBlob);
  auto record = PeerRecord::decode(env.value().payload);
  if (record.isErr()) return err(ProtoError::IncorrectBlob);
  out = SignedPeerRecord{std::move(env.value()), std::move(record.value())};
  return ok(true);
}

}  // namespace ravo

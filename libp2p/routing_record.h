// Peer records: a peer's identifier, a sequence number and its addresses, signed
// in an envelope under the domain "libp2p-peer-record". The local peer signs its
// own (local peer information) and hands it out through identify; identify,
// gossipsub peer exchange and rendezvous read the records of other peers.
//
// Values; nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/signed_envelope.h"

namespace ravo {

struct AddressInfo {
  MultiAddress address;
  friend bool operator==(const AddressInfo&, const AddressInfo&) = default;
};

struct PeerRecord {
  PeerId peerId;
  uint64_t seqNo = 0;
  std::vector<AddressInfo> addresses;

  static PeerRecord init(PeerId peerId, const std::vector<MultiAddress>& addresses, uint64_t seqNo);
  // Entries whose address is missing or invalid are skipped; a record whose
  // every entry is so is `RequiredFieldMissing`.
  static ProtoResult<PeerRecord> decode(ByteView bytes);

  // The envelope domain and payload type of peer records.
  static std::string payloadDomain() { return "libp2p-peer-record"; }
  static Bytes payloadType() { return {0x03, 0x01}; }

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// Field 1 the peer id, field 2 the sequence number, field 3 once per address.
Bytes encode(const PeerRecord& record);

struct SignedPeerRecord {
  Envelope envelope;
  PeerRecord data;  // the envelope's payload, decoded

  static CryptoResult<SignedPeerRecord> init(const PrivateKey& key, PeerRecord record);
  // The full check: signature, payload type, and that the record's peer id is
  // the signer's.
  static Result<SignedPeerRecord, EnvelopeError> decode(ByteView bytes);
};

// The record's peer id must belong to the envelope's key.
Result<void, EnvelopeError> checkValid(const SignedPeerRecord& spr);
inline CryptoResult<Bytes> encode(const SignedPeerRecord& spr) {
  return encode(spr.envelope);
}

// The identify path: the field's envelope verified under `domain` and its payload
// decoded (any failure is `IncorrectBlob`); the payload type and the signer are
// left to the caller, which compares the key with that of its own message.
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, SignedPeerRecord& out,
                           std::string_view domain);

}  // namespace ravo

// Identify ("/ipfs/id/1.0.0"): how two connected peers learn who the other is
// and what it offers. The asking side opens a stream and negotiates the
// protocol; the answering side writes one length-prefixed protobuf message
// (its public key, announced addresses, protocols, versions, optionally its
// signed peer record, and the address it sees the asker's connection come
// from) and closes its side. There is no push variant: an answer is only ever
// sent on request.
//
// The answering side is this protocol's stream handler, mounted on the switch
// like any other. The asking side is `identify`, run by the peer store on a
// fresh stream of every new multiplexed connection; it checks the answer
// against the authenticated peer of the connection and hands the reported
// observed address to the `ObservedAddrManager`, which votes on the node's
// public address.
//
// Message fields (all length-delimited): 1 the public key in its protobuf
// encoding, 2 one announced binary multiaddress each, 3 one protocol id each,
// 4 the observed address, 5 the protocol version, 6 the agent version, 8 the
// signed peer record's envelope. Field 7 is never written and, like any unknown
// field, skipped when read.
//
// A signed peer record is kept only when it belongs to the peer behind the
// connection: signed by the key of field 1 (whose peer id identify checks
// against the connection), naming that key's peer id, with the payload type of
// a peer record. Anything else could make the node store and pass on addresses
// that their owner never signed for.
//
// What a record can make the node hold is bounded: a message of 64 KiB could
// announce some 13,000 tiny addresses or 21,000 one-byte protocols, and the
// peer store keeps what identify learnt for every peer it remembers. The
// asking side keeps the announced addresses and protocols while they fit
// their bounds (in entries, in bytes each and in bytes together), a version
// text or observed address only up to a length, and a signed peer record only
// up to a size; the rest is dropped, counted in "libp2p_identify_dropped"
// (by field) and logged once per peer. What is dropped costs no copy, so that
// taking in a record costs time in proportion to its bytes, and little of it.
// A well-behaved peer's record (a handful of addresses, a few dozen
// protocols) is far inside every bound and kept whole.
//
// Created once by the switch builder and shared with the peer store; belongs to
// the node's event loop. It keeps no per-connection state: each answer or
// request lives as long as its stream (the peers whose drops were logged are
// remembered, a bounded table).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/futures.h"
#include "foundation/bytes.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/errors.h"
#include "libp2p/multiaddress.h"
#include "libp2p/observedaddrmanager.h"
#include "libp2p/peerid.h"
#include "libp2p/peerinfo.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/signed_envelope.h"
#include "libp2p/stream/connection.h"

namespace ravo {

inline constexpr std::string_view IdentifyCodec = "/ipfs/id/1.0.0";
// Field 5 of every answer, whatever the local protocol version.
inline constexpr std::string_view IdentifyProtoVersion = "ipfs/0.1.0";
// Field 6 when the local agent version is empty.
inline constexpr std::string_view IdentifyDefaultAgentVersion = "yem-libp2p/0.0.1";
// The largest identify message read.
inline constexpr int64_t IdentifyMaxMessageSize = 65536;

// How much of one announced list of a peer is kept: at most `entries`
// entries, none longer than `entryBytes`, `totalBytes` of them together.
struct IdentifyListBound {
  size_t entries;
  size_t entryBytes;
  size_t totalBytes;
};
inline constexpr IdentifyListBound IdentifyAddrsKept{64, 1024, 8192};
inline constexpr IdentifyListBound IdentifyProtocolsKept{128, 512, 8192};
// The longest agent or protocol version kept.
inline constexpr size_t IdentifyMaxVersionBytes = 256;
// The largest signed peer record kept, encoded: room for the addresses kept.
inline constexpr size_t IdentifyMaxSignedRecordBytes = 2 * IdentifyAddrsKept.totalBytes;

// Takes the entries of one list in their order while they fit the bound, and
// counts those it refuses.
class KeptList {
 public:
  explicit constexpr KeptList(IdentifyListBound bound) : bound_(bound) {}
  // Whether an entry of `bytes` would still fit.
  bool fits(size_t bytes) const;
  void keep(size_t bytes);
  void drop() { ++dropped_; }
  // `keep` when it fits, `drop` otherwise; whether it was kept.
  bool take(size_t bytes);
  size_t dropped() const { return dropped_; }

 private:
  IdentifyListBound bound_;
  size_t entries_ = 0;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
};

// Leaves in `list` the entries that fit `bound`, in order; how many went.
template <class T, class SizeOf>
size_t keepWithin(std::vector<T>& list, IdentifyListBound bound, SizeOf sizeOf) {
  KeptList kept(bound);
  std::erase_if(list, [&](const T& entry) { return !kept.take(sizeOf(entry)); });
  return kept.dropped();
}
size_t keepWithin(std::vector<MultiAddress>& addrs, IdentifyListBound bound = IdentifyAddrsKept);
size_t keepWithin(std::vector<std::string>& protos,
                  IdentifyListBound bound = IdentifyProtocolsKept);

RAVO_ERROR_CLASS(IdentifyError, LPError);
// The key of the answer does not belong to the peer of the connection.
RAVO_ERROR_CLASS(IdentityNoMatchError, IdentifyError);
// No answer, or one that cannot be used.
RAVO_ERROR_CLASS(IdentityInvalidMsgError, IdentifyError);

using IdentifyErrors =
    Raises<CancelledError, IdentityInvalidMsgError, IdentityNoMatchError, LPStreamError>;

// What the asking side learnt of the other peer.
struct IdentifyInfo {
  Opt<PublicKey> pubkey;
  // The id of `pubkey`; empty until `identify` has checked it.
  PeerId peerId;
  std::vector<MultiAddress> addrs;
  // Where the other peer sees this node's connection come from.
  Opt<MultiAddress> observedAddr;
  Opt<std::string> protoVersion;
  Opt<std::string> agentVersion;
  std::vector<std::string> protos;
  Opt<Envelope> signedPeerRecord;
  // What the message held beyond the bounds and was left out, by field.
  struct Dropped {
    size_t addrs = 0;
    size_t protos = 0;
    size_t observedAddr = 0;
    size_t versions = 0;
    size_t signedPeerRecord = 0;
    size_t total() const { return addrs + protos + observedAddr + versions + signedPeerRecord; }
  } dropped;
};

// Adds what was dropped of a peer's record to "libp2p_identify_dropped", by
// field; also for records that reach the peer store another way.
void countDropped(const IdentifyInfo::Dropped& dropped);

class Identify : public LPProtocol {
 public:
  Rc<PeerInfo> peerInfo;
  // Whether answers carry the local signed peer record.
  bool sendSignedPeerRecord = false;
  Rc<ObservedAddrManager> observedAddrManager;

  // An `observedAddrManager` of none gets a new one with the default window (10)
  // and vote threshold (3). `init` has run.
  static Rc<Identify> create(Rc<PeerInfo> peerInfo, bool sendSignedPeerRecord,
                             Rc<ObservedAddrManager> observedAddrManager = nullptr);

  // Installs the answering handler under "/ipfs/id/1.0.0".
  void init() override;

  // Answers one request on a negotiated stream and closes the stream. Failures
  // end here (traced); only a cancellation is passed on, after the close.
  Future<void, CancelOnly> handle(Rc<Connection> conn, std::string proto);

  // The asking side on a stream where "/ipfs/id/1.0.0" is agreed: reads and
  // checks the answer against `remotePeerId` (the authenticated peer of the
  // connection), records the reported observed address, and counts and logs
  // what was dropped of it. The caller closes the stream.
  Future<IdentifyInfo, IdentifyErrors> identify(Rc<Connection> conn, PeerId remotePeerId);

 private:
  // Peers whose dropped entries were logged.
  OncePerPeer droppedLogged_;
};

// The answer of `peerInfo` for a connection whose remote address is
// `observedAddr`; field 8 only when `sendSignedPeerRecord` is set and the local
// record encodes. Unprefixed.
ProtoBuffer encodeMsg(const PeerInfo& peerInfo, const Opt<MultiAddress>& observedAddr,
                      bool sendSignedPeerRecord);
// The fields of a message, or none when one of them is malformed (an announced
// address that does not parse is skipped; a signed peer record that does not
// verify rejects the message, one signed by another key than field 1's is
// dropped). Only what fits the bounds above is kept, the rest counted in
// `dropped`. `peerId` is left empty; a message without key is returned for the
// caller to reject.
Opt<IdentifyInfo> decodeMsg(ByteView bytes);

}  // namespace ravo

// The node peer store: the switch's `PeerStore` with seven books that only the
// node keeps (the peer's node record, its connection state, when it last
// disconnected, where the node learned of it, the direction of its connection,
// when a dial to it last failed and how many dials in a row failed), and the
// operations that treat every book of one peer as one `RemotePeerInfo`: adding a
// peer with the merge rules, assembling its record, deleting it, listing the
// known peers, and the queries built on them.
//
// The store has no state of its own: everything lives in the books, so these
// are free functions over the `PeerStore`. The peer manager is the main writer;
// the monitors, the REST endpoints and the library's requests only read.
//
// A query reads the books where they lie and assembles only the records it
// returns: the passes that ask for ids (relay connectivity, the report,
// pruning) copy no record, however much the store holds.
//
// Belongs to the node's loop, like the peer store; nothing suspends or locks.
// Every record handed out is a fresh copy that the caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "libp2p/peerstore.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_enr/capabilities.h"

namespace ravo {

// The peer's node record, as last accepted by `addPeer` or loaded from storage;
// the empty record (empty `raw`) when none.
class ENRBook : public PeerBook<Record> {
 public:
  static constexpr std::string_view key = "ravo_peer_store.ENRBook";
};
// The node's current view of its connection to the peer.
class ConnectionBook : public PeerBook<Connectedness> {
 public:
  static constexpr std::string_view key = "ravo_peer_store.ConnectionBook";
};
// Unix seconds of the peer's last disconnection, as stored with the peer.
class DisconnectBook : public PeerBook<int64_t> {
 public:
  static constexpr std::string_view key = "ravo_peer_store.DisconnectBook";
};
// How the node learned of the peer.
class SourceBook : public PeerBook<PeerOrigin> {
 public:
  static constexpr std::string_view key = "ravo_peer_store.SourceBook";
};
// The direction of the current or last connection.
class DirectionBook : public PeerBook<PeerDirection> {
 public:
  static constexpr std::string_view key = "ravo_peer_store.DirectionBook";
};
// Wall-clock time of the last failed connection attempt.
class LastFailedConnBook : public PeerBook<UnixSeconds> {
 public:
  static constexpr std::string_view key = "ravo_peer_store.LastFailedConnBook";
};
// Failed connection attempts since the last successful one.
class NumberFailedConnBook : public PeerBook<int64_t> {
 public:
  static constexpr std::string_view key = "ravo_peer_store.NumberFailedConnBook";
};

// A predicate over protocol ids.
using ProtocolMatcher = std::function<bool(std::string_view)>;

// ---- peer records ----

// Stores the peer with the merge rules: a peer already managed (same addresses,
// same key, a stored node record) changes only when an incoming record is newer
// or as new and different; otherwise the incoming addresses, new protocols, an
// explicit origin and the incoming record win, while the other books keep what
// they hold. The address, protocol, source (explicit origin) and ENR writes run
// their books' change handlers, in that order; the others run none. The
// addresses and the merged protocols are kept within the bounds of an
// identify record; what went beyond them is returned.
IdentifyInfo::Dropped addPeer(PeerStore& store, const RemotePeerInfo& peer,
                              PeerOrigin origin = PeerOrigin::UnknownOrigin);
// A new record assembled from every book; defaults for what no book holds. A
// last-seen address comes first, before the address book's list.
Rc<RemotePeerInfo> getPeer(PeerStore& store, const PeerId& peerId);
// Removes the peer from every registered book (`delete`).
void deletePeer(PeerStore& store, const PeerId& peerId);
// Every peer with an entry in the last-seen, address, protocol or key book, in
// no defined order.
std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store);
// Those of them whose protocols hold `proto` exactly.
std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store, std::string_view proto);
// Those with at least one protocol the matcher accepts.
std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store, const ProtocolMatcher& matcher);

// ---- queries ----

std::vector<Rc<RemotePeerInfo>> getPeersByProtocol(PeerStore& store, std::string_view proto);
// Whether the peer's protocols hold `proto` exactly.
bool hasPeer(PeerStore& store, const PeerId& peerId, std::string_view proto);
// Whether any protocol of any peer satisfies the matcher.
bool hasPeers(PeerStore& store, const ProtocolMatcher& matcher);
// Whether the address book has an entry for the peer (an empty list counts).
bool peerExists(PeerStore& store, const PeerId& peerId);
// The listed peers not `CannotConnect`.
std::vector<Rc<RemotePeerInfo>> getReachablePeers(PeerStore& store);
// Whether the peer's node record names the shard of the cluster.
bool hasShard(PeerStore& store, const PeerId& peerId, uint16_t clusterId, uint16_t shardId);
// The listed peers with a node record that names the shard of the cluster.
std::vector<Rc<RemotePeerInfo>> getPeersByShard(PeerStore& store, uint16_t clusterId,
                                                uint16_t shardId);
// Their ids only.
std::vector<PeerId> getPeerIdsByShard(PeerStore& store, uint16_t clusterId, uint16_t shardId);
Connectedness connectedness(PeerStore& store, const PeerId& peerId);
bool isConnected(PeerStore& store, const PeerId& peerId);
bool hasCapability(PeerStore& store, const PeerId& peerId, Capabilities capability);
// The listed peers not `Connected`.
std::vector<Rc<RemotePeerInfo>> getDisconnectedPeers(PeerStore& store);
// Their ids only, without assembling records.
std::vector<PeerId> getDisconnectedPeerIds(PeerStore& store);
// Every peer that some book holds and that is not `Connected`, listed or not.
std::vector<PeerId> getDisconnectedHeldIds(PeerStore& store);
// The listed peers that are `Connected`.
size_t countConnectedPeers(PeerStore& store);
int64_t getCapacity(const PeerStore& store);
// Every protocol id beginning with "/jiv/ravo" that some peer serves, each once,
// in the order first met.
std::vector<std::string> getRavoProtos(PeerStore& store);

}  // namespace ravo

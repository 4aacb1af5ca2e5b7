/*
 * Treats the separate books of a `PeerStore` as one record per peer. `addPeer` splits an incoming
 * record over the books under merge rules, and `getPeer` puts one together again. The listings
 * first gather ids from four of the books, filter them with a predicate that reads the books in
 * place, and call `getPeer` only for the ids that pass. A peer held only in some other book, such
 * as `ConnectionBook`, is therefore missing from them.
 */
#include "ravo/node/peer_manager/ravo_peer_store.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {

// The records of the node peer store carry no topic.

namespace {

// Lets a query read a missing entry as the default value without adding one to the book. The
// reference points into the book or to one shared constant per type, so it must not be kept across
// a change to the book.
template <class T>
const T& orEmpty(const T* entry) {
  static const T empty{};
  return entry ? *entry : empty;
}

}  // namespace

// Decides first whether the peer is already managed and the record brings nothing new, and then
// returns with no book touched and nothing counted as dropped. Otherwise each book is written
// under its own rule: replace, merge, or fill only if absent.
IdentifyInfo::Dropped addPeer(PeerStore& store, const RemotePeerInfo& peer, PeerOrigin origin) {
  const PeerId& id = peer.peerId;
  IdentifyInfo::Dropped dropped;
  auto& enrs = store.book<ENRBook>();
  const Record* stored = enrs.find(id);
  // The address lists must match in order too: [A, B] against [B, A] is not managed. The incoming
  // list is compared before trimming, so one that exceeds the bounds never equals its trimmed
  // stored form and takes the full path.
  const bool managed = orEmpty(store.book<AddressBook>().find(id)) == peer.addrs &&
                       orEmpty(store.book<KeyBook>().find(id)) == peer.publicKey && stored &&
                       !stored->raw.empty();
  if (managed) {
    if (!peer.enr) {
      RAVO_TRACE("peer already managed and incoming ENR is empty", (remote_peer_id, toString(id)));
      return dropped;
    }
    // With sequence number 5 stored, an incoming 4 or an identical 5 ends here, while a 6, or a 5
    // with other content, goes on.
    if (*stored == *peer.enr || stored->seqNum > peer.enr->seqNum) {
      RAVO_TRACE("peer already managed and ENR info is already saved",
                 (remote_peer_id, toString(id)));
      return dropped;
    }
  }

  // A record from discovery or a rendezvous point is kept within the bounds of
  // an identify record.
  auto addrs = peer.addrs;
  // Trims a copy, as the caller's record is const; the result replaces the stored list rather than
  // joining it.
  dropped.addrs = keepWithin(addrs);
  store.book<AddressBook>().set(id, std::move(addrs));

  auto& protoBook = store.book<ProtoBook>();
  // A copy of the stored list, so protocols already known survive a record that does not name
  // them.
  auto protos = protoBook[id];
  // The list never grows past the bound, so the search for a repeat stays
  // short however many ids the record brings.
  for (const auto& p : peer.protocols) {
    if (std::find(protos.begin(), protos.end(), p) != protos.end()) continue;
    // With room for one more entry and three new protocols, the first is kept and `dropped.protos`
    // becomes 2.
    if (protos.size() < IdentifyProtocolsKept.entries)
      protos.push_back(p);
    else
      ++dropped.protos;
  }
  // The loop limits only the number of entries; this applies the bounds to the merged list and
  // adds to the count instead of overwriting it.
  dropped.protos += keepWithin(protos);
  protoBook.set(id, std::move(protos));

  // These books are only filled, never overwritten, so hearing of a known peer again does not
  // reset its connection state, disconnect time or, below, its failure count.
  store.book<AgentBook>().insertIfAbsent(id, peer.agent);
  store.book<ProtoVersionBook>().insertIfAbsent(id, peer.protoVersion);
  store.book<KeyBook>().insertIfAbsent(id, peer.publicKey);
  store.book<ConnectionBook>().insertIfAbsent(id, peer.connectedness);
  store.book<DisconnectBook>().insertIfAbsent(id, peer.disconnectTime);

  // An origin named by the caller replaces the stored one; the record's own origin serves only
  // when the book has none.
  if (origin != PeerOrigin::UnknownOrigin)
    store.book<SourceBook>().set(id, origin);
  else
    store.book<SourceBook>().insertIfAbsent(id, peer.origin);

  store.book<DirectionBook>().insertIfAbsent(id, peer.direction);
  store.book<LastFailedConnBook>().insertIfAbsent(id, peer.lastFailedConn);
  store.book<NumberFailedConnBook>().insertIfAbsent(id, peer.numberFailedConn);

  // Written last, so a change handler of this book finds the peer's other books already updated. A
  // record without an ENR leaves the stored one in place.
  if (peer.enr) enrs.set(id, *peer.enr);
  return dropped;
}

// Works for an unknown peer as well and then returns a record of defaults, never null; use
// `peerExists` or `hasPeer` to test for presence.
Rc<RemotePeerInfo> getPeer(PeerStore& store, const PeerId& peerId) {
  std::vector<MultiAddress> addrs;
  const auto* lastSeen = store.book<LastSeenBook>().find(peerId);
  const auto& listed = orEmpty(store.book<AddressBook>().find(peerId));
  addrs.reserve(listed.size() + 1);
  // The entry is a result and may hold an error, which is skipped. An address that the address
  // book also lists appears twice.
  if (lastSeen && lastSeen->isOk()) addrs.push_back(lastSeen->value());
  addrs.insert(addrs.end(), listed.begin(), listed.end());
  std::optional<Record> enr;
  // The empty record means "none" in the book and becomes an absent optional here, so callers need
  // only test `enr`.
  if (const auto* stored = store.book<ENRBook>().find(peerId); stored && !stored->raw.empty())
    enr = *stored;
  return RemotePeerInfo::init(
      peerId, std::move(addrs), std::move(enr), store.book<ProtoBook>()[peerId],
      store.book<KeyBook>()[peerId], store.book<AgentBook>()[peerId],
      store.book<ProtoVersionBook>()[peerId], store.book<ConnectionBook>()[peerId],
      store.book<DisconnectBook>()[peerId], store.book<SourceBook>()[peerId],
      store.book<DirectionBook>()[peerId], store.book<LastFailedConnBook>()[peerId],
      store.book<NumberFailedConnBook>()[peerId]);
}

void deletePeer(PeerStore& store, const PeerId& peerId) {
  store.del(peerId);
}

namespace {

// The ids of the full listing: those of the last-seen, address, protocol and
// key books.
std::unordered_set<PeerId> listedIds(PeerStore& store) {
  // A set, because one peer can have entries in all four books and must be listed once.
  std::unordered_set<PeerId> ids;
  for (const auto& [id, _] : store.book<LastSeenBook>().book) ids.insert(id);
  for (const auto& [id, _] : store.book<AddressBook>().book) ids.insert(id);
  for (const auto& [id, _] : store.book<ProtoBook>().book) ids.insert(id);
  for (const auto& [id, _] : store.book<KeyBook>().book) ids.insert(id);
  return ids;
}

// The ids of the full listing that `keep` accepts, in its order: the books are
// asked where they lie, so that a query copies only the records it returns.
template <class Keep>
std::vector<PeerId> idsWhere(PeerStore& store, Keep keep) {
  std::vector<PeerId> out;
  for (const auto& id : listedIds(store))
    if (keep(id)) out.push_back(id);
  return out;
}

// The ids are complete before the first record is assembled, so `getPeer` never runs while a book
// is being iterated.
template <class Keep>
std::vector<Rc<RemotePeerInfo>> listWhere(PeerStore& store, Keep keep) {
  std::vector<Rc<RemotePeerInfo>> out;
  for (const auto& id : idsWhere(store, keep)) out.push_back(getPeer(store, id));
  return out;
}

// Compares whole ids: a prefix such as "/jiv/ravo" does not match a longer id that starts with it.
bool servesExactly(const std::vector<std::string>& protocols, std::string_view proto) {
  return std::find(protocols.begin(), protocols.end(), proto) != protocols.end();
}

// Whether the peer's node record names the shard; a predicate of the listing.
auto onShard(PeerStore& store, uint16_t clusterId, uint16_t shardId) {
  // Holds a reference to the book, so the predicate must not outlive the store. A missing or empty
  // record counts as not on the shard.
  return [&enrs = store.book<ENRBook>(), clusterId, shardId](const PeerId& id) {
    const Record* enr = enrs.find(id);
    return enr && !enr->raw.empty() && containsShard(*enr, clusterId, shardId);
  };
}

// Whether the peer's connection state is `Connected`, or is not.
auto connectedIs(PeerStore& store, bool connected) {
  // A peer without a state reads as the zero value, which is not `Connected`, so it counts as
  // disconnected. `CannotConnect` counts as disconnected too.
  return [&states = store.book<ConnectionBook>(), connected](const PeerId& id) {
    return (orEmpty(states.find(id)) == Connectedness::Connected) == connected;
  };
}

}  // namespace

std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store) {
  return listWhere(store, [](const PeerId&) { return true; });
}

std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store, std::string_view proto) {
  const auto& protocols = store.book<ProtoBook>();
  return listWhere(
      store, [&](const PeerId& id) { return servesExactly(orEmpty(protocols.find(id)), proto); });
}

std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store, const ProtocolMatcher& matcher) {
  const auto& protocols = store.book<ProtoBook>();
  return listWhere(store, [&](const PeerId& id) {
    // The test is made per peer, so a peer with several matching protocols is still listed once.
    const auto& served = orEmpty(protocols.find(id));
    return std::any_of(served.begin(), served.end(),
                       [&](const std::string& p) { return matcher(p); });
  });
}

// ---- queries ----

std::vector<Rc<RemotePeerInfo>> getPeersByProtocol(PeerStore& store, std::string_view proto) {
  return peers(store, proto);
}

bool hasPeer(PeerStore& store, const PeerId& peerId, std::string_view proto) {
  return servesExactly(orEmpty(store.book<ProtoBook>().find(peerId)), proto);
}

// Walks the protocol book directly and stops at the first match, without gathering ids or
// assembling records.
bool hasPeers(PeerStore& store, const ProtocolMatcher& matcher) {
  for (const auto& [_, protos] : store.book<ProtoBook>().book)
    for (const auto& p : protos)
      if (matcher(p)) return true;
  return false;
}

bool peerExists(PeerStore& store, const PeerId& peerId) {
  return store.book<AddressBook>().contains(peerId);
}

std::vector<Rc<RemotePeerInfo>> getReachablePeers(PeerStore& store) {
  const auto& states = store.book<ConnectionBook>();
  return listWhere(store, [&](const PeerId& id) {
    return orEmpty(states.find(id)) != Connectedness::CannotConnect;
  });
}

bool hasShard(PeerStore& store, const PeerId& peerId, uint16_t clusterId, uint16_t shardId) {
  return containsShard(orEmpty(store.book<ENRBook>().find(peerId)), clusterId, shardId);
}

std::vector<Rc<RemotePeerInfo>> getPeersByShard(PeerStore& store, uint16_t clusterId,
                                                uint16_t shardId) {
  return listWhere(store, onShard(store, clusterId, shardId));
}

std::vector<PeerId> getPeerIdsByShard(PeerStore& store, uint16_t clusterId, uint16_t shardId) {
  return idsWhere(store, onShard(store, clusterId, shardId));
}

Connectedness connectedness(PeerStore& store, const PeerId& peerId) {
  return store.book<ConnectionBook>()[peerId];
}

bool isConnected(PeerStore& store, const PeerId& peerId) {
  return connectedness(store, peerId) == Connectedness::Connected;
}

bool hasCapability(PeerStore& store, const PeerId& peerId, Capabilities capability) {
  return supportsCapability(orEmpty(store.book<ENRBook>().find(peerId)), capability);
}

std::vector<Rc<RemotePeerInfo>> getDisconnectedPeers(PeerStore& store) {
  return listWhere(store, connectedIs(store, false));
}

std::vector<PeerId> getDisconnectedPeerIds(PeerStore& store) {
  return idsWhere(store, connectedIs(store, false));
}

// Walks `held` instead of the four listing books, so it also finds a peer that has, say, only a
// connection state.
std::vector<PeerId> getDisconnectedHeldIds(PeerStore& store) {
  const auto disconnected = connectedIs(store, false);
  std::vector<PeerId> out;
  for (const auto& [id, _] : store.held)
    if (disconnected(id)) out.push_back(id);
  return out;
}

// Counts through the listing, so a connected peer without an entry in any of the four listing
// books is left out.
size_t countConnectedPeers(PeerStore& store) {
  return idsWhere(store, connectedIs(store, true)).size();
}

int64_t getCapacity(const PeerStore& store) {
  return store.capacity;
}

std::vector<std::string> getRavoProtos(PeerStore& store) {
  std::vector<std::string> out;
  // The views point at the strings in the book, which does not change during the loop. Views into
  // `out` would not do: its strings move when the vector grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& [_, protos] : store.book<ProtoBook>().book)
    for (const auto& p : protos)
      if (p.starts_with("/jiv/ravo") && seen.insert(p).second) out.push_back(p);
  return out;
}

}  // namespace ravo

#include "ravo/node/peer_manager/ravo_peer_store.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {

// The records of the node peer store carry no topic.

void addPeer(PeerStore& store, const RemotePeerInfo& peer, PeerOrigin origin) {
  const PeerId& id = peer.peerId;
  auto& enrs = store.book<ENRBook>();
  const bool managed = store.book<AddressBook>()[id] == peer.addrs &&
                       store.book<KeyBook>()[id] == peer.publicKey && !enrs[id].raw.empty();
  if (managed) {
    if (!peer.enr) {
      RAVO_TRACE("peer already managed and incoming ENR is empty", (remote_peer_id, toString(id)));
      return;
    }
    Record stored = enrs[id];
    if (stored == *peer.enr || stored.seqNum > peer.enr->seqNum) {
      RAVO_TRACE("peer already managed and ENR info is already saved",
                 (remote_peer_id, toString(id)));
      return;
    }
  }

  store.book<AddressBook>().set(id, peer.addrs);

  auto& protoBook = store.book<ProtoBook>();
  auto protos = protoBook[id];
  for (const auto& p : peer.protocols)
    if (std::find(protos.begin(), protos.end(), p) == protos.end()) protos.push_back(p);
  protoBook.set(id, std::move(protos));

  store.book<AgentBook>().insertIfAbsent(id, peer.agent);
  store.book<ProtoVersionBook>().insertIfAbsent(id, peer.protoVersion);
  store.book<KeyBook>().insertIfAbsent(id, peer.publicKey);
  store.book<ConnectionBook>().insertIfAbsent(id, peer.connectedness);
  store.book<DisconnectBook>().insertIfAbsent(id, peer.disconnectTime);

  if (origin != PeerOrigin::UnknownOrigin)
    store.book<SourceBook>().set(id, origin);
  else
    store.book<SourceBook>().insertIfAbsent(id, peer.origin);

  store.book<DirectionBook>().insertIfAbsent(id, peer.direction);
  store.book<LastFailedConnBook>().insertIfAbsent(id, peer.lastFailedConn);
  store.book<NumberFailedConnBook>().insertIfAbsent(id, peer.numberFailedConn);

  if (peer.enr) enrs.set(id, *peer.enr);
}

Rc<RemotePeerInfo> getPeer(PeerStore& store, const PeerId& peerId) {
  std::vector<MultiAddress> addrs;
  auto lastSeen = store.book<LastSeenBook>()[peerId];
  if (lastSeen.isOk()) addrs.push_back(lastSeen.value());
  auto listed = store.book<AddressBook>()[peerId];
  addrs.insert(addrs.end(), listed.begin(), listed.end());
  std::optional<Record> enr;
  if (auto stored = store.book<ENRBook>()[peerId]; !stored.raw.empty()) enr = std::move(stored);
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
  std::unordered_set<PeerId> ids;
  for (const auto& [id, _] : store.book<LastSeenBook>().book) ids.insert(id);
  for (const auto& [id, _] : store.book<AddressBook>().book) ids.insert(id);
  for (const auto& [id, _] : store.book<ProtoBook>().book) ids.insert(id);
  for (const auto& [id, _] : store.book<KeyBook>().book) ids.insert(id);
  return ids;
}

}  // namespace

std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store) {
  auto ids = listedIds(store);
  std::vector<Rc<RemotePeerInfo>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(getPeer(store, id));
  return out;
}

namespace {

template <class Keep>
std::vector<Rc<RemotePeerInfo>> listWhere(PeerStore& store, Keep keep) {
  auto all = peers(store);
  std::erase_if(all, [&](const Rc<RemotePeerInfo>& p) { return !keep(*p); });
  return all;
}

bool servesExactly(const RemotePeerInfo& peer, std::string_view proto) {
  return std::find(peer.protocols.begin(), peer.protocols.end(), proto) != peer.protocols.end();
}

}  // namespace

std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store, std::string_view proto) {
  return listWhere(store, [&](const RemotePeerInfo& p) { return servesExactly(p, proto); });
}

std::vector<Rc<RemotePeerInfo>> peers(PeerStore& store, const ProtocolMatcher& matcher) {
  return listWhere(store, [&](const RemotePeerInfo& p) {
    return std::any_of(p.protocols.begin(), p.protocols.end(),
                       [&](const std::string& id) { return matcher(id); });
  });
}

// ---- queries ----

std::vector<Rc<RemotePeerInfo>> getPeersByProtocol(PeerStore& store, std::string_view proto) {
  return peers(store, proto);
}

bool hasPeer(PeerStore& store, const PeerId& peerId, std::string_view proto) {
  const auto& book = store.book<ProtoBook>().book;
  auto it = book.find(peerId);
  return it != book.end() &&
         std::find(it->second.begin(), it->second.end(), proto) != it->second.end();
}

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
  return listWhere(store, [](const RemotePeerInfo& p) {
    return p.connectedness != Connectedness::CannotConnect;
  });
}

bool hasShard(PeerStore& store, const PeerId& peerId, uint16_t clusterId, uint16_t shardId) {
  return containsShard(store.book<ENRBook>()[peerId], clusterId, shardId);
}

std::vector<Rc<RemotePeerInfo>> getPeersByShard(PeerStore& store, uint16_t clusterId,
                                                uint16_t shardId) {
  return listWhere(store, [&](const RemotePeerInfo& p) {
    return p.enr && containsShard(*p.enr, clusterId, shardId);
  });
}

Connectedness connectedness(PeerStore& store, const PeerId& peerId) {
  return store.book<ConnectionBook>()[peerId];
}

bool isConnected(PeerStore& store, const PeerId& peerId) {
  return connectedness(store, peerId) == Connectedness::Connected;
}

bool hasCapability(PeerStore& store, const PeerId& peerId, Capabilities capability) {
  return supportsCapability(store.book<ENRBook>()[peerId], capability);
}

std::vector<Rc<RemotePeerInfo>> getDisconnectedPeers(PeerStore& store) {
  return listWhere(
      store, [](const RemotePeerInfo& p) { return p.connectedness != Connectedness::Connected; });
}

std::vector<PeerId> getDisconnectedPeerIds(PeerStore& store) {
  auto& connections = store.book<ConnectionBook>();
  std::vector<PeerId> out;
  for (const auto& id : listedIds(store))
    if (connections[id] != Connectedness::Connected) out.push_back(id);
  return out;
}

int64_t getCapacity(const PeerStore& store) {
  return store.capacity;
}

std::vector<std::string> getRavoProtos(PeerStore& store) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& [_, protos] : store.book<ProtoBook>().book)
    for (const auto& p : protos)
      if (p.starts_with("/jiv/ravo") && seen.insert(p).second) out.push_back(p);
  return out;
}

}  // namespace ravo

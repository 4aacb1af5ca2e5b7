/*
 * Moves peer records between the persistent storage and the books of the peer store. Loading fills
 * the books row by row, while `insertOrReplace` and `removeStored` change one stored record. A
 * storage failure is logged and counted in `peersErrors()` but not returned, so callers carry on
 * with the peers in memory.
 */
#include "ravo/node/peer_manager/peer_manager.h"

#include "foundation/quillspire/log.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_manager_shared.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

using namespace peer_manager_detail;

// ---- peer storage ----

void PeerManager::loadFromStorage() {
  RAVO_TRACE("loading peers from storage");
  auto& store = peerStore();
  int64_t amount = 0;
  const PeerId& self = sw->peerInfo->peerId;
  auto loaded = storage->getAll([&](Rc<RemotePeerInfo> peer) {
    const PeerId& id = peer->peerId;
    // The node's own record must not come back as a peer it could select or dial.
    if (id == self) return;
    RAVO_TRACE("loading peer", (peerId, shortLog(id)), (address, addrTexts(peer->addrs)),
               (protocols, peer->protocols), (agent, peer->agent), (version, peer->protoVersion));
    // A row written before records were kept within bounds comes back within them.
    IdentifyInfo::Dropped dropped;
    dropped.addrs = keepWithin(peer->addrs);
    dropped.protos = keepWithin(peer->protocols);
    countDropped(dropped);
    // The books are set directly, without the merge rules of `addPeer`: the row replaces what
    // these books hold for the peer.
    store.book<AddressBook>().set(id, peer->addrs);
    store.book<ProtoBook>().set(id, peer->protocols);
    // A row stored before the key was learnt has none; identify fills it later.
    if (peer->publicKey != PublicKey{}) store.book<KeyBook>().set(id, peer->publicKey);
    store.book<AgentBook>().set(id, peer->agent);
    store.book<ProtoVersionBook>().set(id, peer->protoVersion);
    // The row's own state is passed over, because no connection outlives the process that held it.
    store.book<ConnectionBook>().set(id, Connectedness::NotConnected);
    store.book<DisconnectBook>().set(id, peer->disconnectTime);
    store.book<SourceBook>().set(id, peer->origin);
    if (peer->enr) store.book<ENRBook>().set(id, *peer->enr);
    ++amount;
  });
  // Rows delivered before the failure stay in the books; nothing is rolled back.
  if (loaded.isErr()) {
    RAVO_WARN("loading peers from storage failed", (err, loaded.error()));
    incCounter(peersErrors(), {"storage_load_failure"});
    return;
  }
  RAVO_TRACE("recovered peers from storage", (amount, amount));
}

void PeerManager::insertOrReplace(PeerStorage& storage, const RemotePeerInfo& peer) {
  auto stored = storage.put(peer);
  if (stored.isErr()) {
    RAVO_WARN("failed to store peers", (err, stored.error()));
    incCounter(peersErrors(), {"storage_failure"});
  }
}

void PeerManager::removeStored(PeerStorage& storage, const PeerId& peerId) {
  auto removed = storage.remove(peerId);
  if (removed.isErr()) {
    RAVO_WARN("failed to delete stored peer", (err, removed.error()));
    incCounter(peersErrors(), {"storage_failure"});
  }
}

}  // namespace ravo

/*
 * Keeps at most one chosen peer per protocol in `serviceSlots` and picks the peer that serves a
 * given protocol. A filled slot wins over the peer store; relay is refused a slot, so its peers
 * are drawn at random from the store. `servicePeers()` carries one labelled series per slot and
 * has to change together with it.
 */
#include "ravo/node/peer_manager/peer_manager.h"

#include "foundation/quillspire/log.h"
#include "libp2p/crypto/shuffle.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_manager_shared.h"
#include "ravo/ravo_enr/sharding.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

using namespace peer_manager_detail;

// ---- service peers ----

void PeerManager::addServicePeer(const Rc<RemotePeerInfo>& peer, const std::string& proto) {
  if (proto == RavoRelayCodec) {
    RAVO_WARN("Can't add relay peer to service peers slots");
    return;
  }
  // Compared as signed numbers, so a limit of zero or below refuses every peer; cast to unsigned,
  // -1 would become a huge limit.
  if (static_cast<int64_t>(serviceSlots.size()) >= maxServicePeers) {
    RAVO_WARN("Maximum number of service peers reached. Cannot add more.",
              (peerId, shortLog(peer->peerId)), (service, proto));
    return;
  }
  const std::string addr = firstAddr(*peer);
  RAVO_INFO("Adding peer to service slots", (peerId, shortLog(peer->peerId)), (addr, addr),
            (service, proto));
  // The series is labelled with the address, so the old peer's series must go while the slot still
  // names that peer; otherwise one protocol would show two.
  if (auto it = serviceSlots.find(proto); it != serviceSlots.end())
    servicePeers().remove({proto, firstAddr(*it->second)});
  servicePeers().set({proto, addr}, 1);
  serviceSlots[proto] = peer;
  addPeer(*peer, PeerOrigin::UnknownOrigin);
}

std::optional<Rc<RemotePeerInfo>> PeerManager::selectPeer(const std::string& proto,
                                                          std::optional<std::string> shard) {
  auto& store = peerStore();
  auto candidates = getPeersByProtocol(store, proto);
  RAVO_TRACE("Selecting peer from peerstore", (protocol, proto), (peers, idTexts(candidates)),
             (address, reinterpret_cast<uintptr_t>(&store)));
  // Narrows only the store's candidates; a slot's peer is returned without this test. A peer
  // without a node record cannot show its shard and drops out.
  if (shard)
    std::erase_if(candidates, [&](const Rc<RemotePeerInfo>& p) {
      return !p->enr || !containsShard(*p->enr, std::string_view(*shard));
    });
  auto fromStore = [&]() -> std::optional<Rc<RemotePeerInfo>> {
    // Must precede the draw: with no candidates `size() - 1` would wrap round. With three, the
    // draw's upper bound is 2.
    if (candidates.empty()) {
      RAVO_TRACE("No peer found for protocol", (protocol, proto));
      return std::nullopt;
    }
    // The first of a uniform shuffle is a uniform pick: one draw does.
    const auto& p = candidates[uniformUpTo(*rng_, candidates.size() - 1)];
    RAVO_TRACE("Got peer from peerstore", (peerId, shortLog(p->peerId)), (multi, firstAddr(*p)),
               (protocol, proto));
    return p;
  };
  if (proto == RavoRelayCodec) return fromStore();
  if (auto it = serviceSlots.find(proto); it != serviceSlots.end()) {
    RAVO_TRACE("Got peer from service slots", (peerId, shortLog(it->second->peerId)),
               (multi, firstAddr(*it->second)), (protocol, proto));
    return it->second;
  }
  return fromStore();
}

}  // namespace ravo

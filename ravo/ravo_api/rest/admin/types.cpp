/*
 * Copies the node's peer store, relay and filter state into plain records for the admin endpoints.
 * Every peer row goes through the conversion from `RemotePeerInfo`; a pub/sub peer is looked up in
 * the peer store by its id first and gets its score afterwards. The relay and mesh listings share
 * one path and differ just in the member function pointer that reads the peer set.
 */
#include "ravo/ravo_api/rest/admin/types.h"

#include "foundation/quillspire/log.h"
#include "foundation/quillspire/output.h"
#include "ravo/common/utils/nat.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/node/ports/filter_ports.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node rest admin api");

RavoPeer RavoPeer::init(const RemotePeerInfo& peer) {
  RavoPeer p;
  p.multiaddr = constructMultiaddrStr(peer);
  p.protocols.reserve(peer.protocols.size());
  for (const auto& proto : peer.protocols) p.protocols.push_back(replaceInvalidUtf8(proto));
  p.shards = getShards(peer);
  p.connected = peer.connectedness;
  p.agent = replaceInvalidUtf8(peer.agent);
  p.origin = peer.origin;
  return p;
}

RavoPeer RavoPeer::init(const PubSubPeer& peer, PeerManager& peerManager) {
  RavoPeer p = init(*getPeer(peerManager.peerStore(), peer.peerId));
  p.score = peer.score;
  return p;
}

std::vector<RavoPeer> populateAdminPeerInfoForAll(RavoNode& node) {
  std::vector<RavoPeer> out;
  for (const auto& peer : peers(node.peerManager->peerStore()))
    out.push_back(RavoPeer::init(*peer));
  return out;
}

std::vector<RavoPeer> populateAdminPeerInfoForCodecs(RavoNode& node,
                                                     const std::vector<std::string>& codecs) {
  std::vector<RavoPeer> out;
  std::vector<PeerId> ids;  // the peer of each entry of `out`
  for (const auto& codec : codecs) {
    for (const auto& peer : peers(node.peerManager->peerStore(), codec)) {
      // `ids` grows in step with `out`, so an index found in one is valid in the other, and `at ==
      // ids.size()` means a new peer. For codecs {a, b} and a peer holding both, the first pass
      // adds a row with {a} and the second turns it into {a, b}.
      size_t at = 0;
      while (at < ids.size() && ids[at] != peer->peerId) ++at;
      if (at < ids.size()) {
        out[at].protocols.push_back(codec);
        continue;
      }
      RavoPeer row = RavoPeer::init(*peer);
      // Replaces the full list that `init` copied; otherwise the codecs appended above would
      // repeat protocols already in it.
      row.protocols = {codec};
      out.push_back(std::move(row));
      ids.push_back(peer->peerId);
    }
  }
  return out;
}

namespace {

using PeerSetRead = Result<PeerSet, std::string> (RavoRelay::*)(const PubsubTopic&) const;

// The relay must be mounted: `peersOfShards` tests for it, the single-topic functions expect it of
// their caller. A failed read gives an empty list, the same as a topic without peers.
std::vector<RavoPeer> peersOf(RavoNode& node, const PubsubTopic& topic, PeerSetRead read) {
  std::vector<RavoPeer> out;
  auto set = ((*node.ravoRelay).*read)(topic);
  if (set.isErr()) return out;
  set.value().forEach(
      [&](const Rc<PubSubPeer>& peer) { out.push_back(RavoPeer::init(*peer, *node.peerManager)); });
  return out;
}

PeersOfShards peersOfShards(RavoNode& node, PeerSetRead read) {
  PeersOfShards out;
  if (!node.ravoRelay) return out;
  for (const auto& topic : node.ravoRelay->getSubscribedTopics()) {
    auto shard = RelayShard::parse(topic);
    if (shard.isErr()) {
      RAVO_ERROR("Invalid subscribed topic", (error, toString(shard.error())), (topic, topic));
      continue;
    }
    // Added even when the topic has no peers, so a subscribed shard still shows up with an empty
    // list.
    out.push_back({shard.value().shardId, peersOf(node, topic, read)});
  }
  return out;
}

}  // namespace

std::vector<RavoPeer> relayPeersOf(RavoNode& node, const PubsubTopic& topic) {
  return peersOf(node, topic, &RavoRelay::getConnectedPubSubPeers);
}
std::vector<RavoPeer> meshPeersOf(RavoNode& node, const PubsubTopic& topic) {
  return peersOf(node, topic, &RavoRelay::getPubSubPeersInMesh);
}
PeersOfShards getRelayPeers(RavoNode& node) {
  return peersOfShards(node, &RavoRelay::getConnectedPubSubPeers);
}
PeersOfShards getMeshPeers(RavoNode& node) {
  return peersOfShards(node, &RavoRelay::getPubSubPeersInMesh);
}

// A subscriber without criteria still gets its entry, with an empty list.
std::vector<FilterSubscription> filterSubscriptions(const RavoFilterPort& filter) {
  std::vector<FilterSubscription> out;
  for (const auto& subscriber : filter.subscribers()) {
    FilterSubscription s{toString(subscriber.peerId), {}};
    for (const auto& [pubsubTopic, contentTopic] : subscriber.criteria)
      s.filterCriteria.push_back(
          {replaceInvalidUtf8(pubsubTopic), replaceInvalidUtf8(contentTopic)});
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ravo

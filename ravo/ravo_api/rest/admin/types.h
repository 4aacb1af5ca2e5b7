// The records the admin endpoints answer with, and how they are gathered from
// the node: `RavoPeer` (one peer as the node sees it, from its peer store or
// from the relay's pub/sub view with a score), the per-shard lists of relay and
// mesh peers, filter subscribers, and the insertion-ordered count maps of the
// statistics. Texts that peers chose (agents, protocol ids, topics) are
// repaired as UTF-8 when copied in: the JSON writer passes bytes through, and
// one peer's agent would otherwise make a whole listing invalid JSON.
//
// Runs on the node's loop; the gatherers read the node's peer store and relay
// without suspending, so a result is one consistent view. Nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json_serialization/writer.h"
#include "libp2p/protocols/pubsub/pubsubpeer.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_core/peers.h"

namespace ravo {

struct RavoPeer {
  std::string multiaddr;  // empty without a known address
  std::vector<std::string> protocols;
  std::vector<uint16_t> shards;
  Connectedness connected = Connectedness::NotConnected;
  std::string agent;
  PeerOrigin origin = PeerOrigin::UnknownOrigin;
  std::optional<double> score;  // pub/sub peers only

  // From a peer-store record; no score.
  static RavoPeer init(const RemotePeerInfo& peer);
  // The peer-store record of a pub/sub peer, with its current score.
  static RavoPeer init(const PubSubPeer& peer, PeerManager& peerManager);
};
RAVO_FIELDS(RavoPeer, multiaddr, protocols, shards, connected, agent, origin, score)

struct PeersOfShard {
  uint16_t shard = 0;
  std::vector<RavoPeer> peers;
};
RAVO_FIELDS(PeersOfShard, shard, peers)
using PeersOfShards = std::vector<PeersOfShard>;

struct FilterTopic {
  std::string pubsubTopic;
  std::string contentTopic;
};
RAVO_FIELDS(FilterTopic, pubsubTopic, contentTopic)

struct FilterSubscription {
  std::string peerId;
  std::vector<FilterTopic> filterCriteria;
};
RAVO_FIELDS(FilterSubscription, peerId, filterCriteria)

// A map that iterates in insertion order; setting a present key replaces its
// value in place. Written as a JSON object, one member per key.
template <class V>
class OrderedCounts {
 public:
  void set(const std::string& key, V value) {
    for (auto& [k, v] : entries_)
      if (k == key) {
        v = std::move(value);
        return;
      }
    entries_.emplace_back(key, std::move(value));
  }
  const std::vector<std::pair<std::string, V>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, V>> entries_;
};
using CountMap = OrderedCounts<int64_t>;
using CountMaps = OrderedCounts<CountMap>;

template <class Flavor, class V>
void writeJsonValue(BasicJsonWriter<Flavor>& w, const OrderedCounts<V>& map) {
  w.beginObject();
  for (const auto& [key, value] : map.entries()) w.writeMember(key, value);
  w.endObject();
}

// ---- gathering from the peer store ----

// Every peer of the node's peer store, one entry each, in the store's order.
std::vector<RavoPeer> populateAdminPeerInfoForAll(RavoNode& node);
// For each codec in order, the peers whose protocols hold it exactly, merged
// by peer id (an entry gets the codec appended, repeats kept); each entry's
// protocols are the queried codecs it was found under, and entries stand in
// the order of their first appearance. Merging by the address text instead
// would fold every peer without an address into one entry.
std::vector<RavoPeer> populateAdminPeerInfoForCodecs(RavoNode& node,
                                                     const std::vector<std::string>& codecs);

// ---- the relay's view ----

// One entry per subscribed static-sharding topic, in the relay's order, with
// the peers the router knows subscribed to it (`getRelayPeers`) or in its
// mesh (`getMeshPeers`); empty without a relay. A subscribed topic that is no
// shard topic is left out with the Error record "Invalid subscribed topic".
PeersOfShards getRelayPeers(RavoNode& node);
PeersOfShards getMeshPeers(RavoNode& node);
// The peers of one topic's set; an unknown topic has none.
std::vector<RavoPeer> relayPeersOf(RavoNode& node, const PubsubTopic& topic);
std::vector<RavoPeer> meshPeersOf(RavoNode& node, const PubsubTopic& topic);

// ---- the filter service's view ----

std::vector<FilterSubscription> filterSubscriptions(const RavoFilterPort& filter);

}  // namespace ravo

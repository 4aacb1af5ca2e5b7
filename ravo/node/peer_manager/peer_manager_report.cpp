#include "ravo/node/peer_manager/peer_manager.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "foundation/quillspire/log.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_manager_shared.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

using namespace peer_manager_detail;

// ---- report ----

std::pair<int64_t, int64_t> PeerManager::getNumStreams(std::string_view proto) const {
  std::pair<int64_t, int64_t> out{0, 0};
  for (const auto& [_, muxers] : sw->connManager->muxed)
    for (const auto& muxer : muxers)
      for (const auto& s : muxer->getStreams())
        if (s->protocol == proto) ++(s->dir == Direction::In ? out.first : out.second);
  return out;
}

void PeerManager::logAndMetricsOnce() {
  auto& store = peerStore();
  const auto relay = connectedPeers(RavoRelayCodec);
  const auto& inRelay = relay.first;
  const auto& outRelay = relay.second;
  const int64_t maxConnections = sw->connManager->inSema->size;
  auto notConnected = getDisconnectedPeers(store);
  const auto outsideBackoff =
      std::count_if(notConnected.begin(), notConnected.end(),
                    [&](const Rc<RemotePeerInfo>& p) { return canBeConnected(p->peerId); });
  const auto& connections = sw->connManager->muxed;
  RAVO_INFO("Relay peer connections", (inRelayConns, countPair(inRelay.size(), inRelayPeersTarget)),
            (outRelayConns, countPair(outRelay.size(), outRelayPeersTarget)),
            (totalConnections, countPair(connections.size(), maxConnections)),
            (notConnectedPeers, notConnected.size()), (outsideBackoffPeers, outsideBackoff));

  // Each run replaces the series, so none outlives what it counts.
  connectedPeersGauge().clear();
  streamsPeers().clear();
  connectedPeersPerAgent().clear();
  connectedPeersPerShard().clear();
  for (const auto& proto : getRavoProtos(store)) {
    auto [in, out] = connectedPeers(proto);
    auto [inStreams, outStreams] = getNumStreams(proto);
    connectedPeersGauge().set({"In", proto}, static_cast<double>(in.size()));
    connectedPeersGauge().set({"Out", proto}, static_cast<double>(out.size()));
    streamsPeers().set({"In", proto}, static_cast<double>(inStreams));
    streamsPeers().set({"Out", proto}, static_cast<double>(outStreams));
  }
  std::unordered_set<PeerId> connected;
  std::map<std::string, int64_t> agents;
  const auto& agentBook = store.book<AgentBook>().book;
  for (const auto& [id, _] : connections) {
    connected.insert(id);
    if (auto it = agentBook.find(id); it != agentBook.end()) ++agents[it->second];
  }
  for (const auto& [agent, count] : agents)
    connectedPeersPerAgent().set({agent}, static_cast<double>(count));
  if (getShards) {
    const auto cluster = static_cast<uint16_t>(ravoMetadata ? ravoMetadata->clusterId : 0);
    for (uint16_t shard : getShards()) {
      auto onShard = getPeersByShard(store, cluster, shard);
      const auto count = std::count_if(onShard.begin(), onShard.end(), [&](const auto& p) {
        return connected.contains(p->peerId);
      });
      connectedPeersPerShard().set({std::to_string(shard)}, static_cast<double>(count));
    }
  }
}

Future<void, CancelOnly> PeerManager::logAndMetricsLoop() {
  Rc<PeerManager> self(this);
  HeartbeatSchedule schedule("Scheduling log and metrics run", LogAndMetricsInterval,
                             ravoLogTopics);
  schedule.start(monotonicClock_());
  for (;;) {
    logAndMetricsOnce();
    auto pause = schedule.next(monotonicClock_());
    co_await sleepAsync(pause);
  }
}

}  // namespace ravo

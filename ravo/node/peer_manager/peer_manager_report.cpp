#include "ravo/node/peer_manager/peer_manager.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "foundation/quillspire/log.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_manager_shared.h"
#include "ravo/ravo_relay/codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

using namespace peer_manager_detail;

// ---- report ----

namespace {

// The protocol ids the report gives gauges to: those of `getRavoProtos`, the
// most served first, at most `MaxReportedProtocols`. Any peer may announce
// ids beginning with "/jiv/ravo", a few dozen each; a series per id would let
// the keys the store remembers make four series of each of their ids, and a
// walk of every connection for each, every run. A node's own protocols, which
// its honest peers serve, are far fewer and served by many peers.
std::vector<std::string> reportedProtocols(PeerStore& store, size_t& leftOut) {
  auto ids = getRavoProtos(store);
  leftOut = 0;
  if (ids.size() <= MaxReportedProtocols) return ids;
  // Views of the protocol book's own strings, which nothing changes meanwhile.
  std::unordered_map<std::string_view, size_t> served;
  for (const auto& [_, protos] : store.book<ProtoBook>().book)
    for (const auto& p : protos)
      if (p.starts_with("/jiv/ravo")) ++served[p];
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    return served.at(a) > served.at(b);
  });
  leftOut = ids.size() - MaxReportedProtocols;
  ids.resize(MaxReportedProtocols);
  return ids;
}

}  // namespace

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
  const auto notConnected = getDisconnectedPeerIds(store);
  const auto outsideBackoff = std::count_if(notConnected.begin(), notConnected.end(),
                                            [&](const PeerId& p) { return canBeConnected(p); });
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
  size_t leftOut = 0;
  const auto reported = reportedProtocols(store, leftOut);
  if (leftOut > 0) {
    incCounter(peersErrors(), {"report_protocols_left_out"}, static_cast<double>(leftOut));
    if (!reportLeftOutLogged_) {
      reportLeftOutLogged_ = true;
      RAVO_INFO("Reporting the most served protocols only", (leftOut, leftOut),
                (reported, MaxReportedProtocols));
    }
  }
  for (const auto& proto : reported) {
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
      const auto onShard = getPeerIdsByShard(store, cluster, shard);
      const auto count = std::count_if(onShard.begin(), onShard.end(),
                                       [&](const PeerId& p) { return connected.contains(p); });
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

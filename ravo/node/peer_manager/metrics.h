// The peer manager's collectors, declared in the default registry on first use
// (`declarePeerManagerMetrics` declares all eleven at once, as the manager's
// construction does), and `ResettableGauge`, the gauge whose series the
// manager can drop: its report replaces the per-protocol, per-agent and
// per-shard series on every run, and a replaced service peer takes its series
// with it, so no series outlives what it counts.
//
// Collectors are process-wide; updates lock per collector and may come from
// any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/metrics.h"

namespace ravo {

// A labelled gauge whose series can be removed one by one or all at once.
class ResettableGauge : public Collector {
 public:
  ResettableGauge(std::string name, std::string help, std::vector<std::string> labels);

  void set(std::span<const std::string_view> labelValues, double value);
  void set(std::initializer_list<std::string_view> labelValues, double value) {
    set(std::span<const std::string_view>(labelValues.begin(), labelValues.size()), value);
  }
  void remove(std::initializer_list<std::string_view> labelValues);
  void clear();
  // The series' value; 0 when there is none.
  double value(std::initializer_list<std::string_view> labelValues);
  size_t seriesCount();

  void collect(const SampleOutput& output) override;

 private:
  std::map<std::vector<std::string>, double> series_;
};

// "ravo_peers_dials" {outcome}
Counter& peersDials();
// "ravo_node_conns_initiated" {source}
Counter& nodeConnsInitiated();
// "ravo_peers_errors" {type}
Counter& peersErrors();
// "ravo_connected_peers" {direction, protocol}
ResettableGauge& connectedPeersGauge();
// "ravo_connected_peers_per_shard" {shard}
ResettableGauge& connectedPeersPerShard();
// "ravo_connected_peers_per_agent" {agent}
ResettableGauge& connectedPeersPerAgent();
// "ravo_streams_peers" {direction, protocol}
ResettableGauge& streamsPeers();
// "ravo_peer_store_size"
Gauge& peerStoreSize();
// "ravo_service_peers" {protocol, peerId}: the peerId label is the peer's
// first address.
ResettableGauge& servicePeers();
// "ravo_total_unique_peers"
Gauge& totalUniquePeers();
// "ravo_in_relay_peers_displaced": inbound relay peers disconnected to make
// room for a newcomer from an address holding fewer places.
Counter& inRelayPeersDisplaced();

void declarePeerManagerMetrics();

}  // namespace ravo

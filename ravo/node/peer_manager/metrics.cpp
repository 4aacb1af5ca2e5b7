/*
 * Holds the peer manager's collectors behind accessor functions, each of which creates and
 * registers its collector on the first call and returns the same one afterwards. Those whose
 * series must be droppable are ResettableGauge objects, which keep a map from label values to
 * number under the collector's lock. declarePeerManagerMetrics calls every accessor, so that the
 * metrics exist before anything is counted.
 */
#include "ravo/node/peer_manager/metrics.h"

#include <memory>
#include <mutex>

namespace ravo {

ResettableGauge::ResettableGauge(std::string name, std::string help,
                                 std::vector<std::string> labels)
    : Collector(std::move(name), std::move(help), "gauge", std::move(labels), false) {}

void ResettableGauge::set(std::span<const std::string_view> labelValues, double value) {
  // A key of the wrong length would later be reported with values that do not line up with the
  // labels, so it is printed as an error and nothing is stored.
  if (labelValues.size() != labels->size()) {
    printError("wrong number of label values for " + name);
    return;
  }
  std::lock_guard g(lock);
  // The views are copied into owned strings, since the key outlives the call. An existing series
  // is overwritten, not added to.
  series_[std::vector<std::string>(labelValues.begin(), labelValues.end())] = value;
}

void ResettableGauge::remove(std::initializer_list<std::string_view> labelValues) {
  std::lock_guard g(lock);
  series_.erase(std::vector<std::string>(labelValues.begin(), labelValues.end()));
}

void ResettableGauge::clear() {
  std::lock_guard g(lock);
  series_.clear();
}

double ResettableGauge::value(std::initializer_list<std::string_view> labelValues) {
  std::lock_guard g(lock);
  // A lookup with find, because the subscript operator would create the series merely by reading
  // it. A result of 0 therefore means either no series or one set to 0; seriesCount can tell them
  // apart.
  auto it = series_.find(std::vector<std::string>(labelValues.begin(), labelValues.end()));
  return it == series_.end() ? 0 : it->second;
}

size_t ResettableGauge::seriesCount() {
  std::lock_guard g(lock);
  return series_.size();
}

void ResettableGauge::collect(const SampleOutput& output) {
  // Held for the whole walk, calls to output included, so a set or clear from another thread waits
  // until the report is complete and cannot change the map under the loop.
  std::lock_guard g(lock);
  for (const auto& [values, value] : series_) output(name, *labels, values, value, Timestamp{});
}

namespace {

std::shared_ptr<ResettableGauge> resettable(std::string name, std::string help,
                                            std::vector<std::string> labels) {
  // Both checks have to precede the construction below, which moves the name and labels away.
  validateName(name);
  validateLabels(labels, {});
  auto g = std::make_shared<ResettableGauge>(std::move(name), std::move(help), std::move(labels));
  registerCollector(g, defaultRegistry());
  return g;
}

}  // namespace

Counter& peersDials() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // name is registered once per process. The other accessors rely on the same rule.
  static auto c = newCounter("ravo_peers_dials", "Number of peer dials", {"outcome"});
  return *c;
}

Counter& nodeConnsInitiated() {
  static auto c =
      newCounter("ravo_node_conns_initiated", "Number of connections initiated", {"source"});
  return *c;
}

Counter& peersErrors() {
  static auto c = newCounter("ravo_peers_errors", "Number of peer manager errors", {"type"});
  return *c;
}

ResettableGauge& connectedPeersGauge() {
  static auto g = resettable("ravo_connected_peers",
                             "Number of physical connections per direction and protocol",
                             {"direction", "protocol"});
  return *g;
}

ResettableGauge& connectedPeersPerShard() {
  static auto g = resettable("ravo_connected_peers_per_shard",
                             "Number of physical connections per shard", {"shard"});
  return *g;
}

ResettableGauge& connectedPeersPerAgent() {
  static auto g = resettable("ravo_connected_peers_per_agent",
                             "Number of physical connections per agent", {"agent"});
  return *g;
}

ResettableGauge& streamsPeers() {
  static auto g = resettable("ravo_streams_peers", "Number of streams per direction and protocol",
                             {"direction", "protocol"});
  return *g;
}

Gauge& peerStoreSize() {
  static auto g = newGauge("ravo_peer_store_size", "Number of peers managed by the peer store");
  return *g;
}

ResettableGauge& servicePeers() {
  static auto g = resettable("ravo_service_peers", "Service peer protocol and multiaddress ",
                             {"protocol", "peerId"});
  return *g;
}

Gauge& totalUniquePeers() {
  static auto g = newGauge("ravo_total_unique_peers", "total number of unique peers");
  return *g;
}

Counter& inRelayPeersDisplaced() {
  static auto c = newCounter("ravo_in_relay_peers_displaced",
                             "Inbound relay peers disconnected for newcomers from addresses "
                             "holding fewer places");
  return *c;
}

void declarePeerManagerMetrics() {
  // The returned references are ignored; the calls matter for their first-use registration. A new
  // accessor has to be added to this list, or its metric stays undeclared until something updates
  // it.
  peersDials();
  nodeConnsInitiated();
  peersErrors();
  connectedPeersGauge();
  connectedPeersPerShard();
  connectedPeersPerAgent();
  streamsPeers();
  peerStoreSize();
  servicePeers();
  totalUniquePeers();
  inRelayPeersDisplaced();
}

namespace {
const DeclareAtLoad declared{[] { declarePeerManagerMetrics(); }};
}  // namespace

}  // namespace ravo

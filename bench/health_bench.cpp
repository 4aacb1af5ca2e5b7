// The health monitor's two hot paths, each beside its reference (the ratios
// are printed after the run):
// - a whole report with 1,000 peers in the peer store, every landed protocol
//   and client mounted and the later ones faked, beside the same fifteen
//   checks on an empty store (printed only);
// - one keep-alive selection from 500 outbound peers of which 8 are in the
//   relay's mesh, beside a bare shuffle of the same 500 (goal: within 2x).
// Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_node.h"
#include "bench/ratio_reporter.h"
#include "bench/synthetic_peers.h"
#include "dravent/asyncfutures.h"
#include "ravo/factory/node_factory.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/health_monitor/node_health_monitor.h"
#include "ravo/node/ravo_switch.h"
#include "ravo/ravo_filter_v2/common.h"
#include "ravo/ravo_lightpush/common.h"
#include "ravo/ravo_store/common.h"
#include "tests/ravo/node/node_fakes.h"

namespace ravo {
namespace {

using testing::Fakes;

using bench::syntheticId;

// A node with every protocol and client: the landed ones real, the later
// ones the node core's fakes.
struct HealthNode {
  Fakes fakes;
  Rc<RavoNode> node;
  Rc<NodeHealthMonitor> monitor;

  explicit HealthNode(size_t peers) {
    node = bench::newBenchNode();
    auto pm = node->peerManager;
    node->factories = defaultNodeEnv().factories;
    node->factories.archive = fakes.factories().archive;
    (void)waitFor(mountRelay(node, std::nullopt, 150 * 1024));
    (void)mountArchive(*node, makeRc<RcObject>(), nullptr);
    waitFor(mountStore(node, {}));
    waitFor(mountLightPush(node, {}));
    waitFor(mountLegacyLightPush(node, {}));
    waitFor(mountFilter(node, seconds(300), 10, 10, seconds(30), {}));
    waitFor(mountPeerExchange(node, ok(uint16_t{1}), {}));
    (void)mountStoreClient(*node);
    (void)mountLightPushClient(*node);
    (void)mountLegacyLightPushClient(*node);
    waitFor(mountFilterClient(node));
    node->ravoRlnRelay = fakes.newRln();
    node->ravoLegacyStore = makeRc<testing::FakeLegacyStore>(&fakes.journal, nullptr);
    node->ravoLegacyStoreClient = makeRc<testing::FakeLegacyStoreClient>(&fakes.script);
    node->ravoRendezvous = makeRc<testing::FakeRendezvous>(&fakes.journal);
    node->ravoMix = makeRc<testing::FakeMix>(&fakes.journal, &fakes.script, "/ip4/127.0.0.1/tcp/1");
    const std::string protos[] = {"/jiv/ravo/relay/2.0.0", std::string(RavoStoreCodec),
                                  std::string(RavoLightPushCodec),
                                  std::string(RavoFilterSubscribeCodec)};
    auto addr = MultiAddress::init("/ip4/10.0.0.1/tcp/60000").value();
    for (uint32_t i = 0; i < peers; ++i)
      addPeer(pm->peerStore(),
              *RemotePeerInfo::init(syntheticId(i), {addr}, std::nullopt,
                                    {"/ipfs/id/1.0.0", protos[i % 4]}));
    monitor = NodeHealthMonitor::init({}, node->rng);
    monitor->setNode(node);
  }
  ~HealthNode() { bench::closeBenchNode(node); }
};

void BM_HealthReport(benchmark::State& state) {
  HealthNode n(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto report = waitFor(n.monitor->getNodeHealthReport());
    benchmark::DoNotOptimize(report.protocolsHealth.data());
  }
}
BENCHMARK(BM_HealthReport)->Arg(0)->Arg(1000);

struct SelectionNode {
  HealthNode n{0};
  std::vector<PeerId> outPeers;
  SelectionNode() {
    for (uint32_t i = 0; i < 500; ++i) outPeers.push_back(syntheticId(i));
    for (uint32_t i = 0; i < 8; ++i) {
      auto peer = n.node->ravoRelay->getOrCreatePeer(outPeers[i * 60], {}, "/jiv/ravo/relay/2.0.0");
      n.node->ravoRelay->mesh.addPeer("/ravo/2/rs/1/" + std::to_string(i % 2), peer);
    }
  }
};

void BM_KeepaliveSelection(benchmark::State& state) {
  SelectionNode s;
  for (auto _ : state) {
    auto picked = s.n.monitor->selectRandomPeersForKeepalive(s.n.node, s.outPeers, NumRandomPeers);
    benchmark::DoNotOptimize(picked.data());
  }
}
BENCHMARK(BM_KeepaliveSelection);

void BM_BareShuffle(benchmark::State& state) {
  SelectionNode s;
  for (auto _ : state) {
    auto shuffled = selectRandomPeers(s.outPeers, static_cast<int64_t>(s.outPeers.size()));
    benchmark::DoNotOptimize(shuffled.data());
  }
}
BENCHMARK(BM_BareShuffle);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_HealthReport/1000", "BM_HealthReport/0", "printed"},
       {"BM_KeepaliveSelection", "BM_BareShuffle", "within 2x"}});
}

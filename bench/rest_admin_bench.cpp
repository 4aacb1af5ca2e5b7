// The admin listings with 10,000 peers in the peer store, each beside its
// reference (the ratios are printed after the run; goal: each within 1.5x):
// the answers of "/admin/v1/peers" and "/admin/v1/peers/stats", built from the
// store, beside the same records read from the store and written field by
// field with the bare JSON writer. The node has a relay with two subscribed
// shards and no peers in them. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_node.h"
#include "bench/ratio_reporter.h"
#include "bench/synthetic_peers.h"
#include "ravo/common/utils/nat.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_api/rest/admin/handlers.h"
#include "ravo/ravo_api/rest/responses.h"

namespace ravo {
namespace {

using bench::syntheticId;

struct AdminNode {
  Rc<RavoNode> node;

  explicit AdminNode(uint32_t peers) {
    node = bench::newBenchNode();
    (void)waitFor(mountRelay(node, std::nullopt, 150 * 1024));
    auto none = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
    for (const std::string topic : {"/ravo/2/rs/1/0", "/ravo/2/rs/1/1"})
      (void)subscribe(*node, {SubscriptionKind::PubsubSub, topic}, none);
    const std::string protos[] = {"/jiv/ravo/relay/2.0.0", "/jiv/ravo/store-query/3.0.0",
                                  "/jiv/ravo/lightpush/3.0.0",
                                  "/jiv/ravo/filter-subscribe/2.0.0-beta1"};
    auto addr = MultiAddress::init("/ip4/10.0.0.1/tcp/60000").value();
    for (uint32_t i = 0; i < peers; ++i) {
      auto peer = RemotePeerInfo::init(syntheticId(i), {addr}, std::nullopt,
                                       {"/ipfs/id/1.0.0", protos[i % 4]});
      peer->agent = "bench-agent/1.0";
      peer->connectedness = i % 3 == 0 ? Connectedness::Connected : Connectedness::NotConnected;
      addPeer(node->peerManager->peerStore(), *peer, PeerOrigin::Discv5);
    }
  }
  ~AdminNode() { bench::closeBenchNode(node); }
};

constexpr uint32_t Peers = 10'000;

void BM_AdminPeers(benchmark::State& state) {
  AdminNode n(Peers);
  for (auto _ : state) {
    auto answer = rest::jsonResponse(populateAdminPeerInfoForAll(*n.node), HttpCode::Http200);
    benchmark::DoNotOptimize(answer.value().content.data.data());
  }
}
BENCHMARK(BM_AdminPeers)->Unit(benchmark::kMillisecond);

void BM_AdminPeersStats(benchmark::State& state) {
  AdminNode n(Peers);
  for (auto _ : state) {
    auto answer = rest::jsonResponse(peerStatistics(*n.node), HttpCode::Http200);
    benchmark::DoNotOptimize(answer.value().content.data.data());
  }
}
BENCHMARK(BM_AdminPeersStats)->Unit(benchmark::kMillisecond);

// The same records from the store, each written member by member.
void BM_BareWriterPeers(benchmark::State& state) {
  AdminNode n(Peers);
  for (auto _ : state) {
    auto out = memoryOutput();
    JsonWriter w(out);
    w.beginArray();
    for (const auto& peer : peers(n.node->peerManager->peerStore())) {
      w.beginObject();
      w.writeMember("multiaddr", constructMultiaddrStr(*peer));
      w.writeMember("protocols", peer->protocols);
      w.writeMember("shards", getShards(*peer));
      w.writeMember("connected", peer->connectedness);
      w.writeMember("agent", peer->agent);
      w.writeMember("origin", peer->origin);
      w.endObject();
    }
    w.endArray();
    std::string text = out.getOutput();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_BareWriterPeers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& r) {
    for (const char* name : {"BM_AdminPeers", "BM_AdminPeersStats"})
      std::printf("%-30s %6.2fx %-22s (goal: <= 1.5)\n", name, r.ratio(name, "BM_BareWriterPeers"),
                  "BM_BareWriterPeers");
  });
}

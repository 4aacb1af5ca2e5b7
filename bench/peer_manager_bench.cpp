// The peer manager's hot paths, each beside the reference it is held to (the
// ratios are printed after the run):
// - `addPeer` and `getPeer` of a known peer at 10k peers beside 1k (flat);
// - `selectPeer` beside `getPeersByProtocol` on the same store;
// - a pruning pass over 10k peers, 2k over capacity, beside one full listing;
// - the storage's `put` beside a bare prepared REPLACE of the same bytes;
// - `connectedPeers` over 300 connections of 10 streams (printed only).
// Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/synthetic_peers.h"
#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/stream/bridgestream.h"
#include "libp2p/transports/memorytransport.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/peer_manager/peer_store/ravo_peer_storage.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {
namespace {

HmacDrbgRef benchRng() {
  return newRng().value();
}

Rc<Switch> benchSwitch(int64_t capacity = 100000) {
  auto rng = benchRng();
  SwitchBuilder b;
  b.withRng(rng)
      .withPrivateKey(PrivateKey::random(*rng))
      .withNoise()
      .withYamux()
      .withPeerStore(capacity);
  b.withTransport(TransportBuilder([rng](const TransportConfig& c) -> Rc<Transport> {
     return makeRc<MemoryTransport>(c.upgr, rng);
   })).withAddresses({MultiAddress::init("/memory/*").value()}, false);
  return b.build();
}

Rc<PeerManager> benchManager(Rc<Switch> sw) {
  PeerManagerParams p;
  p.rng = benchRng();
  return PeerManager::init(std::move(sw), p).value();
}

using bench::syntheticId;

Record shardRecord(uint16_t shard) {
  Bytes raw(32, static_cast<uint8_t>(shard + 1));
  auto key = EthPrivateKey::fromRaw(raw).value();
  std::vector<FieldPair> extra{
      {"rs",
       Field::ofBytes(
           toIndicesList(RelayShards::init(1, std::vector<uint16_t>{shard}).value()).value())},
      {"ravo2", Field::ofBytes({1})}};
  return Record::init(1, key, std::nullopt, std::nullopt, std::nullopt, extra).value();
}

// N peers at one address each; every other one serves "/svc", every third
// has a shard record.
std::vector<Rc<RemotePeerInfo>> fill(PeerStore& store, size_t n) {
  static const std::vector<Record> records = {shardRecord(0), shardRecord(1), shardRecord(2)};
  auto addr = MultiAddress::init("/ip4/10.0.0.1/tcp/60000").value();
  std::vector<Rc<RemotePeerInfo>> peers;
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> protos{"/ipfs/id/1.0.0"};
    if (i % 2 == 0) protos.push_back("/svc");
    std::optional<Record> enr;
    if (i % 3 == 0) enr = records[i % records.size()];
    auto p = RemotePeerInfo::init(syntheticId(static_cast<uint32_t>(i)), {addr}, enr, protos);
    addPeer(store, *p);
    peers.push_back(p);
  }
  return peers;
}

void BM_AddGetPeer(benchmark::State& state) {
  auto sw = benchSwitch();
  auto pm = benchManager(sw);
  auto peers = fill(*sw->peerStore, static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = peers[(i += 7919) % peers.size()];
    pm->addPeer(*p);
    benchmark::DoNotOptimize(pm->getPeer(p->peerId));
  }
}
BENCHMARK(BM_AddGetPeer)->Arg(1000)->Arg(10000);

void BM_SelectPeer(benchmark::State& state) {
  auto sw = benchSwitch();
  auto pm = benchManager(sw);
  fill(*sw->peerStore, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(pm->selectPeer("/svc"));
}
BENCHMARK(BM_SelectPeer);

void BM_GetPeersByProtocol(benchmark::State& state) {
  auto sw = benchSwitch();
  fill(*sw->peerStore, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(getPeersByProtocol(*sw->peerStore, "/svc"));
}
BENCHMARK(BM_GetPeersByProtocol);

void BM_PrunePass(benchmark::State& state) {
  auto sw = benchSwitch();
  auto pm = benchManager(sw);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& p : peers(*sw->peerStore)) deletePeer(*sw->peerStore, p->peerId);
    sw->peerStore->capacity = 100000;
    fill(*sw->peerStore, 10000);
    sw->peerStore->capacity = 8000;
    state.ResumeTiming();
    pm->prunePeerStore();
  }
}
BENCHMARK(BM_PrunePass)->Unit(benchmark::kMillisecond);

void BM_FullListing(benchmark::State& state) {
  auto sw = benchSwitch();
  fill(*sw->peerStore, 10000);
  for (auto _ : state) benchmark::DoNotOptimize(peers(*sw->peerStore));
}
BENCHMARK(BM_FullListing)->Unit(benchmark::kMillisecond);

Rc<RemotePeerInfo> storedPeer() {
  auto key = PrivateKey::random(PKScheme::Ed25519, *benchRng()).value();
  return RemotePeerInfo::init(PeerId::init(key).value(),
                              {MultiAddress::init("/ip4/10.0.0.1/tcp/60000").value(),
                               MultiAddress::init("/ip6/::1/tcp/60001").value()},
                              shardRecord(3), {"/jiv/ravo/relay/2.0.0", "/ipfs/id/1.0.0"},
                              getPublicKey(key).value());
}

void BM_StoragePut(benchmark::State& state) {
  auto storage = RavoPeerStorage::init(SqliteDatabase::init(":memory:").value()).value();
  auto peer = storedPeer();
  for (auto _ : state) benchmark::DoNotOptimize(storage->put(*peer));
}
BENCHMARK(BM_StoragePut);

void BM_BareReplace(benchmark::State& state) {
  auto db = SqliteDatabase::init(":memory:").value();
  auto made = RavoPeerStorage::init(db).value();  // the same table and pragmas
  auto peer = storedPeer();
  const Bytes key = peer->peerId.data;
  const Bytes info = RavoPeerStorage::encode(*peer).buffer;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db->env, "REPLACE INTO Peer (peerId, storedInfo) VALUES (?, ?);", -1, &stmt,
                     nullptr);
  for (auto _ : state) {
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, info.data(), static_cast<int>(info.size()), SQLITE_TRANSIENT);
    benchmark::DoNotOptimize(sqlite3_step(stmt));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_BareReplace);

// A muxer with a fixed set of open streams and no traffic.
class StillMuxer : public Muxer {
 public:
  std::vector<Rc<Connection>> streams, far;
  Future<Rc<Connection>, NewStreamErrors> newStream(std::string, bool) override {
    return Future<Rc<Connection>, NewStreamErrors>::completedWith(Rc<Connection>());
  }
  Future<void, Raises<>> close() override { return Future<void, Raises<>>::completedVoid(); }
  std::vector<Rc<Connection>> getStreams() override { return streams; }
};

void BM_ConnectedPeers(benchmark::State& state) {
  auto sw = benchSwitch();
  auto pm = benchManager(sw);
  const std::string protos[] = {"/jiv/ravo/relay/2.0.0", "/ipfs/id/1.0.0", "/jiv/ravo/filter"};
  std::vector<Rc<StillMuxer>> muxers;
  for (uint32_t i = 0; i < 300; ++i) {
    auto m = makeRc<StillMuxer>();
    auto [local, remote] = bridgedConnections(true, i % 2 ? Direction::In : Direction::Out,
                                              i % 2 ? Direction::Out : Direction::In);
    local->transportDir = i % 2 ? Direction::In : Direction::Out;
    m->connection = local;
    m->far.push_back(remote);
    for (int s = 0; s < 10; ++s) {
      auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
      a->protocol = protos[(i + s) % 3];
      m->streams.push_back(a);
      m->far.push_back(b);
    }
    sw->connManager->muxed[syntheticId(i)].push_back(m);
    muxers.push_back(m);
  }
  for (auto _ : state) benchmark::DoNotOptimize(pm->connectedPeers("/jiv/ravo/relay/2.0.0"));
  sw->connManager->muxed.clear();
}
BENCHMARK(BM_ConnectedPeers);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_AddGetPeer/10000", "BM_AddGetPeer/1000", "flat, within 1.2x"},
       {"BM_SelectPeer", "BM_GetPeersByProtocol", "within 1.3x"},
       {"BM_PrunePass", "BM_FullListing", "within 2x"},
       {"BM_StoragePut", "BM_BareReplace", "within 1.2x"}});
}

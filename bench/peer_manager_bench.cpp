// The peer manager's hot paths, each beside the reference it is held to (the
// ratios are printed after the run):
// - `addPeer` and `getPeer` of a known peer at 10k peers beside 1k (flat);
// - `selectPeer` beside `getPeersByProtocol` on the same store;
// - a pruning pass over 10k peers, 2k over capacity, beside one full listing;
// - the storage's `put` beside a bare prepared REPLACE of the same bytes;
// - `connectedPeers` over 300 connections of 10 streams (printed only);
// - taking in one identify record of 64 KiB of any shape (tiny addresses,
//   one-byte protocols, long versions) beside a well-behaved peer's record,
//   from its bytes to the books of a store the peer manager watches: the
//   loop's hold per record, held to a few milliseconds;
// - the candidates of a relay connectivity pass over 1000 peers whose books
//   hold all their bounds allow, beside the full listing of the same store.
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
#include "libp2p/protocols/identify.h"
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

// What an identify record announces besides its key.
enum RecordShape : int64_t { Honest, TinyAddresses, Protocols, LongVersions };

// The answer of a peer with `key`: a well-behaved peer's (4 addresses, 30
// protocols), or one of the largest size read made of tiny entries of one kind.
Bytes identifyRecord(const PrivateKey& key, RecordShape shape) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, ByteView(getBytes(getPublicKey(key).value()).value()));
  if (shape == Honest) {
    for (const char* a : {"/ip4/10.0.0.1/tcp/60000", "/ip4/10.0.0.1/tcp/8000/ws",
                          "/ip6/::1/tcp/60000", "/dns4/node.example.org/tcp/443/wss"})
      write(pb, 2, ByteView(MultiAddress::init(a).value().data.buffer));
    for (int i = 0; i < 30; ++i) write(pb, 3, "/jiv/ravo/service-" + std::to_string(i) + "/1.0.0");
    write(pb, 5, "ipfs/0.1.0");
    write(pb, 6, "ravo-node/1.2.3");
    return pb.buffer;
  }
  const size_t limit = static_cast<size_t>(IdentifyMaxMessageSize);
  if (shape == LongVersions) {
    // An agent version of all the room left (a 3-byte length).
    write(pb, 6, ByteView(Bytes(limit - pb.buffer.size() - 4, 'v')));
    return pb.buffer;
  }
  const Bytes tinyAddr = MultiAddress::init("/tcp/1").value().data.buffer;
  // Each entry: its key byte, a 1-byte length and the value.
  const size_t entry = 2 + (shape == TinyAddresses ? tinyAddr.size() : 1);
  while (pb.buffer.size() + entry <= limit) {
    if (shape == TinyAddresses)
      write(pb, 2, ByteView(tinyAddr));
    else
      write(pb, 3, "p");
  }
  return pb.buffer;
}

// One record taken in: decoded, its key checked against the peer, and stored,
// in a store the peer manager watches (its census handler runs).
void BM_IdentifyIntake(benchmark::State& state) {
  const auto shape = static_cast<RecordShape>(state.range(0));
  auto sw = benchSwitch();
  auto pm = benchManager(sw);
  auto rng = benchRng();
  std::vector<std::pair<PeerId, Bytes>> records;
  for (int i = 0; i < 64; ++i) {
    auto key = PrivateKey::random(*rng);
    records.emplace_back(PeerId::init(key).value(), identifyRecord(key, shape));
  }
  const auto seen = some(MultiAddress::init("/ip4/10.0.0.2/tcp/40000").value());
  size_t i = 0;
  for (auto _ : state) {
    const auto& [id, bytes] = records[i++ % records.size()];
    auto info = decodeMsg(bytes).value();
    info.peerId = PeerId::init(info.pubkey.value()).value();
    sw->peerStore->updatePeerInfo(info, seen);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(records[0].second.size()));
}
BENCHMARK(BM_IdentifyIntake)
    ->ArgName("shape")
    ->Arg(Honest)
    ->Arg(TinyAddresses)
    ->Arg(Protocols)
    ->Arg(LongVersions)
    ->Unit(benchmark::kMicrosecond);

// 1000 disconnected peers, each holding what the bounds of a record allow.
Rc<Switch> fullStore() {
  auto sw = benchSwitch();
  auto rng = benchRng();
  const Bytes record = identifyRecord(PrivateKey::random(*rng), TinyAddresses);
  auto addrs = decodeMsg(record).value().addrs;
  std::vector<std::string> protos;
  for (size_t i = 0; i < IdentifyProtocolsKept.entries; ++i) protos.push_back(std::to_string(i));
  auto& store = *sw->peerStore;
  for (uint32_t i = 0; i < 1000; ++i) {
    const PeerId id = syntheticId(i);
    store.book<AddressBook>().set(id, addrs);
    store.book<ProtoBook>().set(id, protos);
    store.book<ConnectionBook>().set(id, Connectedness::CanConnect);
  }
  return sw;
}

// What a relay connectivity pass builds before it dials: the ids of the
// disconnected peers it may dial.
void BM_RelayPassCandidates(benchmark::State& state) {
  auto sw = fullStore();
  auto pm = benchManager(sw);
  for (auto _ : state) {
    auto candidates = getDisconnectedPeerIds(*sw->peerStore);
    std::erase_if(candidates, [&](const PeerId& p) { return !pm->canBeConnected(p); });
    benchmark::DoNotOptimize(candidates);
  }
}
BENCHMARK(BM_RelayPassCandidates)->Unit(benchmark::kMicrosecond);

// The full listing of the same store: a record per peer.
void BM_FullListingOfBoundedRecords(benchmark::State& state) {
  auto sw = fullStore();
  for (auto _ : state) benchmark::DoNotOptimize(getDisconnectedPeers(*sw->peerStore));
}
BENCHMARK(BM_FullListingOfBoundedRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_AddGetPeer/10000", "BM_AddGetPeer/1000", "flat, within 1.2x"},
       {"BM_SelectPeer", "BM_GetPeersByProtocol", "within 1.3x"},
       {"BM_PrunePass", "BM_FullListing", "within 2x"},
       {"BM_StoragePut", "BM_BareReplace", "within 1.2x"},
       {"BM_IdentifyIntake/shape:1", "BM_IdentifyIntake/shape:0",
        "64 KiB of tiny addresses: a few ms at most (printed in the table)"},
       {"BM_IdentifyIntake/shape:2", "BM_IdentifyIntake/shape:0",
        "64 KiB of one-byte protocols: a few ms at most (printed in the table)"},
       {"BM_IdentifyIntake/shape:3", "BM_IdentifyIntake/shape:0",
        "64 KiB of long versions: a few ms at most (printed in the table)"},
       {"BM_RelayPassCandidates", "BM_FullListingOfBoundedRecords", "well below 1x"}});
}

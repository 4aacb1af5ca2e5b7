// The legacy store protocol's query rate: a page of 20 messages asked through
// the legacy client of one switch of ours from the legacy service of another,
// over one loopback TCP, Noise and yamux connection, from an in-memory legacy
// archive of 10^4 messages, beside the same query as a self-request of that
// service (no stream; printed), and beside it the store query protocol's rate
// for a page of 20 from an in-memory archive of the same messages on the same
// kind of connection (goal: within 1.1x). The connection is the floor, not the
// legacy codec: opening, negotiating and closing a stream and carrying the
// query and its page through yamux and Noise take about 12 times the
// self-request's instructions before the kernel's share (ten sends and eight
// receives over loopback TCP), and the store query protocol pays the same.
// Log records are off.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "ravo/node/api/store_api.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive_legacy/archive.h"
#include "ravo/ravo_archive_legacy/driver.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "tests/ravo/common/loopback_node.h"

namespace ravo {
namespace {

const PubsubTopic Shard = "/ravo/2/rs/1/0";
constexpr node::Timestamp Now = 1'800'000'000'000'000'000;
constexpr int64_t MaxMessageSize = 150 * 1024;
constexpr int Stored = 10'000;
constexpr uint64_t PageSize = 20;
// Not SQLite nor PostgreSQL: both builders give their in-memory driver.
const std::string InMemoryUrl = "mysql://u:p@localhost:3306/ravo";

RavoMessage messageOf(uint32_t i) {
  RavoMessage m;
  m.payload.assign(200, static_cast<uint8_t>(i));
  std::memcpy(m.payload.data(), &i, sizeof i);
  m.contentTopic = "/bench/1/store/proto";
  m.timestamp = Now - static_cast<node::Timestamp>(i) * 100'000'000;
  return m;
}

using Side = testing::LoopbackNode;

// A server of both store families on in-memory archives of the same messages,
// and a client switch connected to it once; every query opens a stream on
// that connection. Each benchmark makes its own, all alike.
struct Pair {
  Side server, client;
  Rc<legacy_archive::RavoArchive> legacyArchive;
  Rc<RavoArchive> archive;
  Rc<legacy_store::RavoStore> legacyStore;
  Rc<legacy_store::RavoStoreClient> legacyClient;
  Rc<RavoStoreClient> storeClient;
  Rc<RemotePeerInfo> serverInfo;

  Pair() {
    auto legacyDriver =
        waitFor(legacy_archive::newArchiveDriver(InMemoryUrl, false, true, 1, {})).value();
    auto driver = waitFor(newArchiveDriver(InMemoryUrl, false, true, 1, {})).value();
    for (int i = 0; i < Stored; ++i) {
      auto m = messageOf(static_cast<uint32_t>(i));
      auto hash = computeMessageHash(Shard, m);
      (void)waitFor(legacyDriver->put(Shard, m, legacy_archive::computeDigest(m), hash, m.timestamp));
      (void)waitFor(driver->put(hash, Shard, m));
    }
    legacyArchive =
        legacy_archive::RavoArchive::init(legacyDriver, legacy_archive::messageValidator()).value();
    archive = RavoArchive::init(driver, messageValidator(), {}).value();
    server = testing::makeLoopbackNode();
    client = testing::makeLoopbackNode();

    auto la = legacyArchive;
    legacy_store::HistoryQueryHandler legacyHandler =
        [la](legacy_store::HistoryQuery q) -> Future<legacy_store::HistoryResult> {
      co_return toHistoryResult(co_await la->findMessagesV2(toArchiveQuery(q)));
    };
    legacyStore = legacy_store::RavoStore::init(server.pm, server.rng, legacyHandler, {});
    waitFor(legacyStore->start());
    server.sw->mount(legacyStore, protocolMatcher(std::string(legacy_store::RavoLegacyStoreCodec)));
    auto a = archive;
    StoreQueryRequestHandler handler = [a](StoreQueryRequest r) -> Future<StoreQueryResult> {
      co_return toStoreResult(co_await a->findMessages(toArchiveQuery(r)));
    };
    server.sw->mount(RavoStore::init(server.pm, server.rng, handler, {}),
                     protocolMatcher(std::string(RavoStoreCodec)));
    waitFor(server.sw->start());
    waitFor(client.sw->start());
    serverInfo =
        RemotePeerInfo::init(server.sw->peerInfo->peerId, server.sw->peerInfo->listenAddrs);
    legacyClient = legacy_store::RavoStoreClient::init(client.pm, client.rng, MaxMessageSize);
    storeClient = RavoStoreClient::init(client.pm, client.rng, MaxMessageSize);
    waitFor(client.sw->connect(serverInfo->peerId, serverInfo->addrs, false));
  }
  ~Pair() {
    waitFor(client.sw->stop());
    waitFor(legacyStore->stop());
    waitFor(server.sw->stop());
    waitFor(client.pm->close());
    waitFor(server.pm->close());
    server.sw->ms->handlers.clear();
    waitFor(legacyArchive->close());
    waitFor(archive->stopWait());
  }
};

legacy_store::HistoryQuery historyQuery() {
  legacy_store::HistoryQuery q;
  q.contentTopics = {"/bench/1/store/proto"};
  q.pageSize = PageSize;
  q.direction = PagingDirection::BACKWARD;
  q.requestId = "bench";
  return q;
}

void BM_LegacyQueryOverLoopback(benchmark::State& state) {
  Pair p;
  auto q = historyQuery();
  for (auto _ : state) {
    auto answer = waitFor(p.legacyClient->query(q, p.serverInfo));
    if (answer.isErr() || answer.value().messages.size() != PageSize) {
      state.SkipWithError("legacy page failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LegacyQueryOverLoopback)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_LegacySelfRequest(benchmark::State& state) {
  Pair p;
  auto q = historyQuery();
  for (auto _ : state) {
    auto answer = waitFor(p.legacyStore->selfRequest(q));
    if (answer.isErr() || answer.value().messages.size() != PageSize) {
      state.SkipWithError("self-request failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LegacySelfRequest)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_StoreQueryOverLoopback(benchmark::State& state) {
  Pair p;
  StoreQueryRequest r;
  r.includeData = true;
  r.contentTopics = {"/bench/1/store/proto"};
  r.paginationForward = PagingDirection::BACKWARD;
  r.paginationLimit = ok(PageSize);
  for (auto _ : state) {
    auto answer = waitFor(p.storeClient->query(r, p.serverInfo));
    if (answer.isErr() || answer.value().messages.size() != PageSize) {
      state.SkipWithError("store page failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StoreQueryOverLoopback)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_LegacyQueryOverLoopback/repeats:3", "BM_LegacySelfRequest/repeats:3",
        "none, printed: the connection's own work"},
       {"BM_LegacyQueryOverLoopback/repeats:3", "BM_StoreQueryOverLoopback/repeats:3",
        "<= 1.1x"}});
}

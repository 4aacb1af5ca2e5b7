// A relayed flood into a node's SQLite archive, stored as the relay stores
// it (three messages a millisecond, each told of its write only), beside one
// host of four addresses (127.0.0.11 to .14) that asks cheap store queries
// over TCP, Noise and yamux as fast as they are answered, for each store
// service. Every read sees what was written before it, so a read that finds
// writes open has them committed first; were each read to commit, the host
// would set the archive's commit rate, and each commit writes the pages its
// few messages touched. Here reads share commits: over the flood the writer
// commits at most once every `ReadCommitInterval` beside the relay's own
// commits, whatever the queries' rate, and a message stored before a query
// is in its answer. The commits, the queries and the bytes the process wrote
// per message are printed.
// RAVO_QUERY_FLOOD_MESSAGES (9,000) sets the flood's size.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iostream>
#include <random>

#include "libp2p/utils/heap_support.h"
#include "ravo/common/databases/db_sqlite_offloop.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

const ContentTopic Relayed = "/app/1/relayed/proto";

RavoMessage small(const std::string& contentTopic, int64_t i) {
  RavoMessage m;
  m.contentTopic = contentTopic;
  m.timestamp = getNowInNanosecondTime();
  m.payload = toBytes("relayed " + std::to_string(i));
  m.payload.resize(50, 0x5a);
  return m;
}

// What one store service asks: a page of one, which its archive's indexes
// answer at once. The store names one message hash, the legacy store one
// content topic.
struct Service {
  const char* name;
  std::string_view codec;
  bool legacy;
};

Bytes cheapQuery(const Service& service, std::mt19937_64& random) {
  if (!service.legacy) {
    StoreQueryRequest r;
    r.requestId = "flood";
    r.includeData = true;
    r.messageHashes.resize(1);
    for (auto& b : r.messageHashes[0].data) b = static_cast<uint8_t>(random());
    r.paginationLimit = ok(uint64_t{1});
    return encode(r).buffer;
  }
  legacy_store::HistoryRPC rpc;
  rpc.requestId = "flood";
  legacy_store::HistoryQueryRPC q;
  q.pubsubTopic = some(Topic);
  q.contentFilters.push_back({"/app/1/absent " + std::to_string(random() % 1000) + "/proto"});
  legacy_store::PagingInfoRPC paging;
  paging.pageSize = some(uint64_t{1});
  paging.direction = some(PagingDirection::FORWARD);
  q.pagingInfo = some(paging);
  rpc.query = some(q);
  return legacy_store::encode(rpc).buffer;
}

// One request on a stream of its own, and the reply; empty when none came.
Future<Bytes> ask(Rc<Switch> from, Rc<PeerInfo> node, std::string codec, Bytes request) {
  auto stream = from->dial(node->peerId, node->listenAddrs, codec);
  co_await awaitFinished(stream);
  if (!stream.completed()) co_return Bytes{};
  co_await awaitFinished(stream.value()->writeLp(request));
  auto reply = stream.value()->readLp(-1);
  co_await awaitFinished(reply);
  co_await awaitFinished(stream.value()->close());
  co_return reply.completed() ? reply.value() : Bytes{};
}

struct Queries {
  bool running = true;
  int64_t answered = 0;
  int64_t unanswered = 0;
};

Future<void> keepAsking(Rc<Switch> from, Rc<PeerInfo> node, Service service, uint64_t seed,
                        Queries* queries) {
  std::mt19937_64 random(seed);
  while (queries->running) {
    Bytes reply = co_await ask(from, node, std::string(service.codec), cheapQuery(service, random));
    ++(reply.empty() ? queries->unanswered : queries->answered);
  }
}

int commitCounted(void* commits) {
  ++*static_cast<int64_t*>(commits);
  return 0;
}

class QueryFloodCommits : public NodeTest, public ::testing::WithParamInterface<Service> {
 protected:
  void SetUp() override {
    archiveBackend = ArchiveBackend::Sqlite;
    server = &makeNode("store", "127.0.0.2");
    server->node->factories.store = storeFactory();
    server->node->factories.legacyStore = legacy_store::legacyStoreFactory();
    if (GetParam().legacy) {
      auto driver = legacyDriver("store");
      writer = dynamic_cast<legacy_archive::SqliteDriver&>(*driver).db;
      ASSERT_TRUE(mountLegacyArchive(*server->node, driver).isOk());
      waitFor(mountLegacyStore(server->node, {}));
    } else {
      auto driver = archiveDriver("store");
      writer = dynamic_cast<SqliteDriver&>(*driver).db;
      ASSERT_TRUE(mountArchive(*server->node, driver, nullptr).isOk());
      waitFor(mountStore(server->node, {}));
    }
    waitFor(start(server->node));
    hostiles.node = server->node->sw;
  }

  void TearDown() override {
    if (writer && writer->env) sqlite3_commit_hook(writer->env, nullptr, nullptr);
    hostiles.stop();
    NodeTest::TearDown();
  }

  // Stores `m` as the relay does.
  Future<void> relay(RavoMessage m) {
    if (GetParam().legacy) return server->node->ravoLegacyArchive->handleMessage(Topic, m);
    return server->node->ravoArchive->handleMessage(Topic, m);
  }

  // Whether the node's answer to a query for `m` carries it.
  bool answers(const Rc<Switch>& from, const RavoMessage& m) {
    const auto node = server->node->sw->peerInfo;
    if (!GetParam().legacy) {
      StoreQueryRequest r;
      r.requestId = "after";
      r.messageHashes = {computeMessageHash(Topic, m)};
      auto reply = decodeStoreQueryResponse(
          waitFor(ask(from, node, std::string(RavoStoreCodec), encode(r).buffer)));
      return reply.isOk() && reply.value().messages.size() == 1 &&
             reply.value().messages[0].messageHash == computeMessageHash(Topic, m);
    }
    legacy_store::HistoryRPC rpc;
    rpc.requestId = "after";
    legacy_store::HistoryQueryRPC q;
    q.pubsubTopic = some(Topic);
    q.contentFilters.push_back({m.contentTopic});
    rpc.query = some(q);
    auto reply = legacy_store::decodeHistoryRPC(
        waitFor(ask(from, node, std::string(legacy_store::RavoLegacyStoreCodec),
                    legacy_store::encode(rpc).buffer)));
    return reply.isOk() && reply.value().response.isOk() &&
           reply.value().response.value().messages.size() == 1 &&
           reply.value().response.value().messages[0].payload == m.payload;
  }

  TestNode* server = nullptr;
  HostilePeers hostiles;
  Rc<SqliteDatabase> writer;
};

TEST_P(QueryFloodCommits, ReadsShareCommitsAndStillSeeWhatWasStoredBeforeThem) {
  const int64_t messages = static_cast<int64_t>(scale("RAVO_QUERY_FLOOD_MESSAGES", 9000));
  const auto node = server->node->sw->peerInfo;
  Queries queries;
  std::vector<Future<void>> asking;
  for (int a = 0; a < 4; ++a) {
    const std::string host = "127.0.0.1" + std::to_string(a + 1);
    asking.push_back(keepAsking(hostiles.add("querier " + host, host), node, GetParam(),
                                static_cast<uint64_t>(a), &queries));
  }
  auto honest = hostiles.add("honest", "127.0.0.20");
  // The queries run before the flood begins.
  ASSERT_TRUE(eventually([&] { return queries.answered >= 4; }, seconds(60)));

  int64_t commits = 0;
  sqlite3_commit_hook(writer->env, commitCounted, &commits);
  const int64_t writtenBefore = writtenBytes();
  const int64_t answeredBefore = queries.answered;
  const Moment started = now();
  auto flood = [&]() -> Future<void> {
    for (int64_t i = 0; i < messages; ++i) {
      co_await relay(small(Relayed, i));
      if (i % 3 == 2) co_await sleepAsync(milliseconds(1));
    }
  };
  waitFor(flood());
  const Duration took = now() - started;
  const int64_t floodCommits = commits;
  const int64_t asked = queries.answered - answeredBefore;

  // Stored as the relay stores it and asked for at once, by another address.
  const RavoMessage last = small("/app/1/last/proto", messages);
  waitFor(relay(last));
  EXPECT_TRUE(answers(honest, last));
  queries.running = false;
  for (auto& a : asking) waitFor(a);
  sqlite3_commit_hook(writer->env, nullptr, nullptr);
  const int64_t written = writtenBytes() - writtenBefore;

  // The commits the relay's writes make on their own (one an interval, or a
  // full transaction), and those the reads may ask for: one an interval.
  const int64_t intervals = milliseconds(took) / milliseconds(ReadCommitInterval) + 1;
  const int64_t ownCommits = milliseconds(took) / milliseconds(UncommittedWriteInterval) + 1 +
                             messages / static_cast<int64_t>(GroupCommitMessages);
  std::cout << "[ figures  ] " << GetParam().name << ": " << messages << " messages in "
            << milliseconds(took) << " ms beside " << asked << " queries from 4 addresses ("
            << queries.unanswered << " unanswered): " << floodCommits << " commits (at most "
            << intervals + ownCommits << "), " << written / messages << " bytes written a message"
            << std::endl;
  EXPECT_LE(floodCommits, intervals + ownCommits);
  EXPECT_EQ(queries.unanswered, 0);
}

const Service Services[] = {{"Store", RavoStoreCodec, false},
                            {"LegacyStore", legacy_store::RavoLegacyStoreCodec, true}};

INSTANTIATE_TEST_SUITE_P(Services, QueryFloodCommits, ::testing::ValuesIn(Services),
                         [](const ::testing::TestParamInfo<Service>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ravo::testing

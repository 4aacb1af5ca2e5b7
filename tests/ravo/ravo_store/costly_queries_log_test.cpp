// A relayed flood, stored as the relay stores it (three messages a
// millisecond), into two nodes' SQLite archives of many rows at once: one
// alone, the control, and one beside a host of four addresses (127.0.0.11 to
// .14) that keeps queries of 45,000 stored hashes in flight over TCP, Noise
// and yamux, each read holding its snapshot for a good part of the archive's
// own statement limit of a second. The log starts afresh only when no
// reader's snapshot holds any of it; with such reads always running it seldom
// or never did, and grew by the pages the flood wrote. Here the log beside
// the queries stays near its size alone, every message is stored, and the
// puts wait about as long as without the queries.
// The log's size, the puts' waits and the queries answered are printed.
// RAVO_COSTLY_LOG_MESSAGES (45,000) sets the flood's size, and
// RAVO_COSTLY_LOG_ROWS (200,000) the rows stored before it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "dravent/latency_bound.h"
#include "ravo/common/databases/db_sqlite_offloop.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

RavoMessage stored(int64_t i) {
  RavoMessage m = relayedMessage("/app/1/stored/proto", -1 - i);
  m.timestamp = 1'000'000 + i;
  return m;
}

// 45,000 of the stored messages' hashes, from the `first`th on.
Bytes manyHashes(int64_t first) {
  StoreQueryRequest r;
  r.requestId = "hashes";
  r.includeData = true;
  r.paginationForward = PagingDirection::FORWARD;
  r.paginationLimit = ok(uint64_t{PageSize});
  for (int64_t i = first; i < first + 45'000; ++i)
    r.messageHashes.push_back(computeMessageHash(Topic, stored(i)));
  return encode(r).buffer;
}

struct Queries {
  bool running = true;
  int64_t answered = 0;
  int64_t unanswered = 0;
};

// One query after another on a stream each, until `running` goes.
Future<void> keepAsking(Rc<Switch> from, Rc<PeerInfo> node, const Bytes* query, Queries* queries) {
  while (queries->running) {
    auto stream = from->dial(node->peerId, node->listenAddrs, std::string(RavoStoreCodec));
    co_await awaitFinished(stream);
    if (!stream.completed()) {
      ++queries->unanswered;
      co_return;
    }
    co_await awaitFinished(stream.value()->writeLp(*query));
    auto reply = stream.value()->readLp(-1);
    co_await awaitFinished(reply);
    co_await awaitFinished(stream.value()->close());
    ++(reply.completed() && !reply.value().empty() ? queries->answered : queries->unanswered);
  }
}

// What a flood left: the log's size, the puts' waits, the rows stored.
struct Flooded {
  int64_t logBytes = 0;
  Duration meanWait = ZeroDuration;
  Duration slowestWait = ZeroDuration;
  int64_t stored = 0;
};

class CostlyQueriesLog : public NodeTest {
 protected:
  void SetUp() override { archiveBackend = ArchiveBackend::Sqlite; }

  void TearDown() override {
    hostiles.stop();
    NodeTest::TearDown();
  }

  // A store node on `ip` whose archive holds `rows` messages, its reads
  // bounded by the archive's own statement limit as in a node.
  TestNode& storeNode(const std::string& label, const std::string& ip, int64_t rows) {
    TestNode& t = makeNode(label, ip);
    t.node->factories.store = storeFactory();
    auto driver = archiveDriver(label);
    auto& sqlite = dynamic_cast<SqliteDriver&>(*driver);
    drivers[&t] = Rc<SqliteDriver>(&sqlite);
    sqlite.db->limitStatementTime(DefaultStatementTimeLimit);
    if (sqlite.reader())
      for (SqliteDatabase* conn : sqlite.reader()->connections())
        conn->limitStatementTime(DefaultStatementTimeLimit);
    EXPECT_TRUE(mountArchive(*t.node, driver, nullptr).isOk());
    // A thousand at a time: each waits only for its write.
    for (int64_t first = 0; first < rows; first += 1000) {
      std::vector<ArchiveFuture<void>> puts;
      for (int64_t i = first; i < std::min(rows, first + 1000); ++i)
        puts.push_back(
            sqlite.putUncommitted(computeMessageHash(Topic, stored(i)), Topic, stored(i)));
      for (auto& put : puts) EXPECT_TRUE(waitFor(put).isOk());
    }
    waitFor(mountStore(t.node, {}));
    waitFor(start(t.node));
    return t;
  }

  std::string logOf(TestNode& t) {
    return std::string(sqlite3_db_filename(drivers.at(&t)->db->env, "main")) + "-wal";
  }

  // `messages` stored as the relay stores them, three a millisecond.
  Future<Flooded> flood(TestNode* t, int64_t messages) {
    Flooded f;
    Duration waited = ZeroDuration;
    for (int64_t i = 0; i < messages; ++i) {
      const Moment asked = now();
      co_await t->node->ravoArchive->handleMessage(Topic,
                                                   relayedMessage("/app/1/relayed/proto", i));
      const Duration took = now() - asked;
      waited = waited + took;
      f.slowestWait = std::max(f.slowestWait, took);
      if (i % 3 == 2) co_await sleepAsync(milliseconds(1));
    }
    f.meanWait = Duration::fromNanos(waited.nanos() / messages);
    f.logBytes = static_cast<int64_t>(std::filesystem::file_size(logOf(*t)));
    auto count = co_await drivers.at(t)->getMessagesCount();
    f.stored = count.isOk() ? count.value() : -1;
    co_return f;
  }

  HostilePeers hostiles;
  std::map<TestNode*, Rc<SqliteDriver>> drivers;
};

TEST_F(CostlyQueriesLog, TheLogStartsAfreshBesideReadsThatHoldTheirSnapshotsASecond) {
  const int64_t messages = static_cast<int64_t>(scale("RAVO_COSTLY_LOG_MESSAGES", 45'000));
  const int64_t rows = static_cast<int64_t>(scale("RAVO_COSTLY_LOG_ROWS", 200'000));

  // The same flood into a node nobody queries, at the same time: the
  // control.
  TestNode& alone = storeNode("alone", "127.0.0.2", rows);
  TestNode& server = storeNode("queried", "127.0.0.3", rows);
  hostiles.node = server.node->sw;
  const auto node = server.node->sw->peerInfo;
  std::vector<Bytes> queries;
  for (int64_t s = 0; s < 4; ++s) queries.push_back(manyHashes(s * (rows - 45'000) / 4));
  Queries asked;
  std::vector<Future<void>> asking;
  for (int a = 0; a < 4; ++a) {
    const std::string host = "127.0.0.1" + std::to_string(a + 1);
    for (int k = 0; k < 2; ++k)
      asking.push_back(keepAsking(hostiles.add("querier " + host + " " + std::to_string(k), host),
                                  node, &queries[static_cast<size_t>(a)], &asked));
  }
  // The queries run before the flood begins.
  ASSERT_TRUE(eventually([&] { return asked.answered >= 4 || asked.unanswered > 0; }, seconds(60)));
  const int64_t answeredBefore = asked.answered;
  auto flooding = flood(&alone, messages);
  const Flooded queried = waitFor(flood(&server, messages));
  const Flooded control = waitFor(flooding);
  const int64_t answered = asked.answered - answeredBefore;
  asked.running = false;
  for (auto& a : asking) waitFor(a);

  std::cout << "[ figures  ] " << messages << " messages on " << rows << " rows: the log "
            << queried.logBytes / 1024 / 1024 << " MiB beside " << answered
            << " queries of 45,000 hashes (" << asked.unanswered << " unanswered), "
            << control.logBytes / 1024 / 1024 << " MiB alone; puts waited "
            << queried.meanWait.nanos() / 1000 << " us on average, at most "
            << milliseconds(queried.slowestWait) << " ms (" << control.meanWait.nanos() / 1000
            << " us and " << milliseconds(control.slowestWait) << " ms alone)" << std::endl;
  EXPECT_EQ(control.stored, rows + messages);
  EXPECT_EQ(queried.stored, rows + messages);
  EXPECT_GE(answered, 4);
  EXPECT_EQ(asked.unanswered, 0);
  // Near its size alone: one more copy's worth of pages at most.
  EXPECT_LE(queried.logBytes, control.logBytes + int64_t{CheckpointFrames} * 4096)
      << "log beside the queries " << queried.logBytes << " B, alone " << control.logBytes << " B";
  EXPECT_LE(queried.slowestWait, latencyBound(control.slowestWait));
}

}  // namespace
}  // namespace ravo::testing

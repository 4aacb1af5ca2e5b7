// A relayed flood into a node's SQLite archive, stored as the relay stores
// it (three messages a millisecond, each told of its write only), beside one
// host of four addresses (127.0.0.11 to .14) that asks cheap store queries
// over TCP, Noise and yamux as fast as they are answered, for each store
// service; and the same flood at the same time into a node nobody asks, the
// control. Every read sees what was written before it, so a read that may
// find an open write has it committed first; were each read to commit, the
// host would set the archive's commit rate, and each commit writes the pages
// its few messages touched.
// - Queries for what nobody stored (a hash, a content topic) find none of
//   the open writes, and commit nothing: beside them the flood writes to the
//   archive's file and log at most 4 KiB a message (about what it writes
//   alone), where commits shared once every `ReadCommitInterval` wrote over
//   4.5 kB.
// - Queries for what was just stored (the last message relayed, by its hash
//   or as the newest of its content topic) find it every time, and, asked
//   again and again, share the relay's own commits: the flood writes as
//   little, where commits every `ReadCommitInterval` wrote 4.6 kB a message
//   (legacy store: 5.9 kB).
// And an honest client asking for each message it has just published finds
// it, at once with nothing relayed, and beside the flood and the host after
// the relay's commit at the latest.
// The commits, the queries, the bytes written a message and the honest
// client's times are printed. RAVO_QUERY_FLOOD_MESSAGES (18,000) sets the
// flood's size.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>

#include "dravent/latency_bound.h"
#include "ravo/common/databases/db_sqlite_offloop.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/common/sqlite_temp_writes.h"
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

constexpr int64_t MostWrittenPerMessage = 4096;
const ContentTopic Relayed = "/app/1/relayed/proto";

// Which of the flood's messages a payload is of; -1 for none.
int64_t indexOf(const Bytes& payload) {
  const std::string text(payload.begin(), payload.end());
  if (text.rfind("relayed ", 0) != 0) return -1;
  return std::stoll(text.substr(8));
}

// The store services, and what their cheap queries ask: a page of one, which
// the archive's indexes answer at once.
struct Case {
  const char* name;
  std::string_view codec;
  bool legacy;
  // The last message relayed, by its hash (the store) or as the newest of
  // its content topic (the legacy store); else what nobody stored.
  bool fresh;
};

// The last message the flood relayed, and its index.
struct Latest {
  int64_t index = -1;
  RavoMessageHash hash;
};

Bytes cheapQuery(const Case& c, std::mt19937_64& random, const Latest& latest) {
  if (!c.legacy) {
    StoreQueryRequest r;
    r.requestId = "flood";
    r.includeData = true;
    r.messageHashes.resize(1);
    if (c.fresh)
      r.messageHashes[0] = latest.hash;
    else
      for (auto& b : r.messageHashes[0].data) b = static_cast<uint8_t>(random());
    r.paginationLimit = ok(uint64_t{1});
    return encode(r).buffer;
  }
  legacy_store::HistoryRPC rpc;
  rpc.requestId = "flood";
  legacy_store::HistoryQueryRPC q;
  q.pubsubTopic = some(Topic);
  q.contentFilters.push_back(
      {c.fresh ? Relayed : "/app/1/absent " + std::to_string(random() % 1000) + "/proto"});
  legacy_store::PagingInfoRPC paging;
  paging.pageSize = some(uint64_t{1});
  paging.direction = some(c.fresh ? PagingDirection::BACKWARD : PagingDirection::FORWARD);
  q.pagingInfo = some(paging);
  rpc.query = some(q);
  return legacy_store::encode(rpc).buffer;
}

// The index of the flood's message an answer holds: -1 for none, -2 for no
// answer.
int64_t answered(const Case& c, const Bytes& reply) {
  if (reply.empty()) return -2;
  if (!c.legacy) {
    auto r = decodeStoreQueryResponse(reply);
    if (r.isErr()) return -2;
    if (r.value().messages.empty() || r.value().messages[0].message.isErr()) return -1;
    return indexOf(r.value().messages[0].message.value().payload);
  }
  auto r = legacy_store::decodeHistoryRPC(reply);
  if (r.isErr() || r.value().response.isErr()) return -2;
  const auto& messages = r.value().response.value().messages;
  return messages.empty() ? -1 : indexOf(messages[0].payload);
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
  // Answers without the message relayed before their query was sent.
  int64_t stale = 0;
};

Future<void> keepAsking(Rc<Switch> from, Rc<PeerInfo> node, Case c, uint64_t seed,
                        const Latest* latest, Queries* queries) {
  std::mt19937_64 random(seed);
  while (queries->running) {
    const int64_t before = latest->index;
    Bytes reply = co_await ask(from, node, std::string(c.codec), cheapQuery(c, random, *latest));
    const int64_t found = answered(c, reply);
    ++(found == -2 ? queries->unanswered : queries->answered);
    // A fresh query finds the message it named, or one newer.
    if (c.fresh && before >= 0 && found != -2 && found < before) ++queries->stale;
  }
}

int commitCounted(void* commits) {
  ++*static_cast<int64_t*>(commits);
  return 0;
}

// What a flood left.
struct Flooded {
  Duration took = ZeroDuration;
  int64_t commits = 0;
  int64_t written = 0;
};

class QueryFloodCommits : public NodeTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // Before the archives open their files.
    SqliteTempWrites::install();
    archiveBackend = ArchiveBackend::Sqlite;
    server = storeNode("store", "127.0.0.2");
    alone = storeNode("alone", "127.0.0.3");
    hostiles.node = server->node->sw;
  }

  void TearDown() override {
    for (auto& [node, db] : writers)
      if (db->env) sqlite3_commit_hook(db->env, nullptr, nullptr);
    hostiles.stop();
    NodeTest::TearDown();
  }

  TestNode* storeNode(const std::string& label, const std::string& ip) {
    TestNode& t = makeNode(label, ip);
    t.node->factories.store = storeFactory();
    t.node->factories.legacyStore = legacy_store::legacyStoreFactory();
    if (GetParam().legacy) {
      auto driver = legacyDriver(label);
      writers[&t] = dynamic_cast<legacy_archive::SqliteDriver&>(*driver).db;
      EXPECT_TRUE(mountLegacyArchive(*t.node, driver).isOk());
      waitFor(mountLegacyStore(t.node, {}));
    } else {
      auto driver = archiveDriver(label);
      writers[&t] = dynamic_cast<SqliteDriver&>(*driver).db;
      EXPECT_TRUE(mountArchive(*t.node, driver, nullptr).isOk());
      waitFor(mountStore(t.node, {}));
    }
    waitFor(start(t.node));
    return &t;
  }

  // Stores `m` as the relay does.
  Future<void> relay(TestNode* t, RavoMessage m) {
    if (GetParam().legacy) return t->node->ravoLegacyArchive->handleMessage(Topic, m);
    return t->node->ravoArchive->handleMessage(Topic, m);
  }

  // `messages` relayed into `t`'s archive; `latest`, when given, follows the
  // last one stored.
  Future<Flooded> flood(TestNode* t, int64_t messages, Latest* latest) {
    const std::string file = sqlite3_db_filename(writers.at(t)->env, "main");
    Flooded f;
    sqlite3_commit_hook(writers.at(t)->env, commitCounted, &f.commits);
    const int64_t writtenBefore = SqliteTempWrites::databaseBytes(file);
    const Moment started = now();
    for (int64_t i = 0; i < messages; ++i) {
      RavoMessage m = relayedMessage(Relayed, i);
      co_await relay(t, m);
      if (latest) *latest = Latest{i, computeMessageHash(Topic, m)};
      if (i % 3 == 2) co_await sleepAsync(milliseconds(1));
    }
    f.took = now() - started;
    sqlite3_commit_hook(writers.at(t)->env, nullptr, nullptr);
    f.written = SqliteTempWrites::databaseBytes(file) - writtenBefore;
    co_return f;
  }

  // Whether the node's answer to a query for `m` (by its hash; of the legacy
  // store, by its content topic, which nothing else carries) holds it.
  Future<bool> answers(Rc<Switch> from, RavoMessage m) {
    const auto node = server->node->sw->peerInfo;
    if (!GetParam().legacy) {
      StoreQueryRequest r;
      r.requestId = "after";
      r.messageHashes = {computeMessageHash(Topic, m)};
      auto reply = decodeStoreQueryResponse(
          co_await ask(from, node, std::string(RavoStoreCodec), encode(r).buffer));
      co_return reply.isOk() && reply.value().messages.size() == 1 &&
          reply.value().messages[0].messageHash == computeMessageHash(Topic, m);
    }
    legacy_store::HistoryRPC rpc;
    rpc.requestId = "after";
    legacy_store::HistoryQueryRPC q;
    q.pubsubTopic = some(Topic);
    q.contentFilters.push_back({m.contentTopic});
    rpc.query = some(q);
    auto reply = legacy_store::decodeHistoryRPC(
        co_await ask(from, node, std::string(legacy_store::RavoLegacyStoreCodec),
                     legacy_store::encode(rpc).buffer));
    co_return reply.isOk() && reply.value().response.isOk() &&
        reply.value().response.value().messages.size() == 1 &&
        reply.value().response.value().messages[0].payload == m.payload;
  }

  // The host's four addresses asking cheap queries until `queries` stops
  // them; the fresh ones for `latest`.
  std::vector<Future<void>> startAsking(const Latest* latest, Queries* queries) {
    std::vector<Future<void>> asking;
    for (int a = 0; a < 4; ++a) {
      const std::string host = "127.0.0.1" + std::to_string(a + 1);
      asking.push_back(keepAsking(hostiles.add("querier " + host, host),
                                  server->node->sw->peerInfo, GetParam(),
                                  static_cast<uint64_t>(a), latest, queries));
    }
    return asking;
  }

  // Messages of their own content topics stored as the relay stores them,
  // one each `every` until `*running` is false (`count` of them at least),
  // each asked for from `from` at once: how long each took to be found, none
  // for one that was not.
  Future<std::vector<Opt<Duration>>> publishAndAsk(Rc<Switch> from, const bool* running,
                                                   int64_t count, Duration every) {
    std::vector<Opt<Duration>> took;
    for (int64_t i = 0; *running || i < count; ++i) {
      RavoMessage m = relayedMessage("/app/1/honest " + std::to_string(published++) + "/proto", i);
      const Moment asked = now();
      co_await relay(server, m);
      if (co_await answers(from, m))
        took.push_back(some(now() - asked));
      else
        took.push_back(none());
      co_await sleepAsync(every);
    }
    co_return took;
  }

  TestNode* server = nullptr;
  TestNode* alone = nullptr;
  HostilePeers hostiles;
  std::map<TestNode*, Rc<SqliteDatabase>> writers;
  int64_t published = 0;
};

// The slowest of `took`, and how many were never found.
std::pair<Duration, int64_t> slowestAndMissing(const std::vector<Opt<Duration>>& took) {
  Duration slowest = ZeroDuration;
  int64_t missing = 0;
  for (const auto& t : took) {
    if (t.isErr())
      ++missing;
    else
      slowest = std::max(slowest, t.value());
  }
  return {slowest, missing};
}

Duration median(std::vector<Opt<Duration>> took) {
  std::vector<Duration> found;
  for (const auto& t : took)
    if (t.isOk()) found.push_back(t.value());
  if (found.empty()) return ZeroDuration;
  std::sort(found.begin(), found.end());
  return found[found.size() / 2];
}

TEST_P(QueryFloodCommits, ReadsCommitOnlyWhatTheyMayFindAndShareThoseCommits) {
  const Case c = GetParam();
  const int64_t messages = static_cast<int64_t>(scale("RAVO_QUERY_FLOOD_MESSAGES", 18000));
  Latest latest;
  Queries queries;
  auto asking = startAsking(&latest, &queries);
  auto honest = hostiles.add("honest", "127.0.0.20");
  // The queries run before the flood begins.
  ASSERT_TRUE(eventually([&] { return queries.answered >= 4; }, seconds(60)));

  const int64_t answeredBefore = queries.answered;
  auto control = flood(alone, messages, nullptr);
  const Flooded queried = waitFor(flood(server, messages, &latest));
  const Flooded quiet = waitFor(control);
  const int64_t asked = queries.answered - answeredBefore;

  // Stored as the relay stores it and asked for at once, by another address.
  const RavoMessage last = relayedMessage("/app/1/last/proto", messages);
  waitFor(relay(server, last));
  EXPECT_TRUE(waitFor(answers(honest, last)));
  queries.running = false;
  for (auto& a : asking) waitFor(a);

  // The commits the relay's writes make on their own (one an interval, or a
  // full transaction), and those the reads may ask for: one an interval.
  auto ownCommits = [&](const Flooded& f) {
    return milliseconds(f.took) / milliseconds(UncommittedWriteInterval) + 1 +
           messages / static_cast<int64_t>(GroupCommitMessages);
  };
  const int64_t intervals = milliseconds(queried.took) / milliseconds(ReadCommitInterval) + 1;
  const int64_t perMessage = queried.written / messages;
  std::cout << "[ figures  ] " << c.name << ": " << messages << " messages in "
            << milliseconds(queried.took) << " ms beside " << asked << " queries from 4 addresses ("
            << queries.unanswered << " unanswered, " << queries.stale << " without the message"
            << "): " << queried.commits << " commits (the relay's own at most "
            << ownCommits(queried) << ", with the reads' " << intervals + ownCommits(queried)
            << "), " << perMessage << " bytes written a message; alone in "
            << milliseconds(quiet.took) << " ms: " << quiet.commits << " commits, "
            << quiet.written / messages << " bytes a message" << std::endl;
  EXPECT_EQ(queries.unanswered, 0);
  EXPECT_EQ(queries.stale, 0);
  EXPECT_LE(queried.commits, (c.fresh ? intervals : 0) + ownCommits(queried));
  // On a machine so slow that the relay's own commits hold too few messages
  // for 4 KiB a message (a sanitizer build), about what the flood writes
  // alone.
  EXPECT_LE(perMessage, std::max(MostWrittenPerMessage, quiet.written / messages * 9 / 8));
}

// What the host's queries cost an honest client that asks for each message
// it has just published: the same from another address with nothing relayed
// (the control), then beside the flood and the host. Each is found; beside
// the host its query may wait for the relay's own commit, no longer.
TEST_P(QueryFloodCommits, AJustPublishedMessageIsFoundAtOnceOrWithTheRelaysCommit) {
  const int64_t messages = static_cast<int64_t>(scale("RAVO_QUERY_FLOOD_MESSAGES", 18000)) / 3;
  Latest latest;
  Queries queries;
  auto asking = startAsking(&latest, &queries);
  auto honest = hostiles.add("honest", "127.0.0.20");
  ASSERT_TRUE(eventually([&] { return queries.answered >= 4; }, seconds(60)));

  bool running = false;
  const auto control = waitFor(publishAndAsk(honest, &running, 8, milliseconds(250)));
  running = true;
  auto beside = publishAndAsk(honest, &running, 1, milliseconds(250));
  (void)waitFor(flood(server, messages, &latest));
  running = false;
  const auto flooded = waitFor(beside);
  queries.running = false;
  for (auto& a : asking) waitFor(a);

  const auto [controlSlowest, controlMissing] = slowestAndMissing(control);
  const auto [slowest, missing] = slowestAndMissing(flooded);
  std::cout << "[ figures  ] " << GetParam().name << ": a just-published message found in "
            << milliseconds(median(control)) << " ms (median), " << milliseconds(controlSlowest)
            << " ms (slowest) of " << control.size() << " alone; beside " << messages
            << " relayed and the host's queries " << milliseconds(median(flooded)) << " ms, "
            << milliseconds(slowest) << " ms of " << flooded.size() << std::endl;
  EXPECT_EQ(controlMissing, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_LE(slowest, UncommittedWriteInterval + latencyBound(controlSlowest));
}

const Case Cases[] = {{"Store", RavoStoreCodec, false, false},
                      {"StoreFresh", RavoStoreCodec, false, true},
                      {"LegacyStore", legacy_store::RavoLegacyStoreCodec, true, false},
                      {"LegacyStoreFresh", legacy_store::RavoLegacyStoreCodec, true, true}};

INSTANTIATE_TEST_SUITE_P(Services, QueryFloodCommits, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ravo::testing

// Store queries whose cost a hostile peer sets by their shape, over TCP,
// Noise and yamux against a node on SQLite archives of 200 messages on ten
// content topics, and one peer on 127.0.0.10 writing queries by hand.
// A query of 45,000 hashes costs the node about the same per hash as one of
// 1,000 (SQLite's preparing of one placeholder per hash grew with their
// square); a page over ten content topics, or over one topic named ten times,
// makes SQLite write nothing to its temporary files (whole rows, payloads
// included, were sorted to keep a page of them) and answers what the topics
// once each answer.
// And both at once with honest work: one host of four addresses keeps such
// queries in flight under fresh keys while an honest peer from another
// address asks its pages and pings one at a time, each answered within ten
// times the slowest of the same work before the host came, plus a second:
// the archive reads each query its turns let run off the loop, on a
// connection of its own, so the host delays another address's query by its
// admission, not by the cost of its own queries.
// RAVO_COSTLY_HONEST (10) sets the honest queries and pings, and
// RAVO_COSTLY_KEYS (3 per address, two queries in flight each) the host.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>

#include "libp2p/protocols/honest_pings.h"
#include "ravo/common/hostile_peers.h"
#include "dravent/latency_bound.h"
#include "ravo/common/sqlite_temp_writes.h"
#include "ravo/node/api/ping_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

constexpr size_t Topics = 10;
constexpr size_t PerTopic = 20;
constexpr size_t PayloadSize = 100 * 1024;

std::string topicOf(size_t i) {
  return "/app/1/t" + std::to_string(i) + "/proto";
}

// The process's CPU time so far, user and system.
Duration cpuTime() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto of = [](const timeval& t) { return seconds(t.tv_sec) + microseconds(t.tv_usec); };
  return of(u.ru_utime) + of(u.ru_stime);
}

template <class Driver>
void ownStatementBound(Driver& driver) {
  driver.db->limitStatementTime(DefaultStatementTimeLimit);
  if (driver.reader())
    for (SqliteDatabase* conn : driver.reader()->connections())
      conn->limitStatementTime(DefaultStatementTimeLimit);
}

class CostlyQueries : public NodeTest {
 protected:
  // Set before `SetUp`.
  size_t payloadSize = PayloadSize;
  TestNode* server = nullptr;
  HostilePeers hostiles;
  Rc<Switch> peer;

  void SetUp() override {
    // Before the archives open their files.
    SqliteTempWrites::install();
    archiveBackend = ArchiveBackend::Sqlite;
    server = &makeNode("store", "127.0.0.2");
    server->node->factories.store = storeFactory();
    server->node->factories.legacyStore = legacy_store::legacyStoreFactory();
    // The host's queries end at the archives' own statement bound, on the
    // readers' threads as in a node: the tests' longer one would let them
    // hold every reader for a minute.
    auto driver = archiveDriver("store");
    auto legacy = legacyDriver("store");
    ASSERT_TRUE(driver && legacy);
    ownStatementBound(dynamic_cast<SqliteDriver&>(*driver));
    ownStatementBound(dynamic_cast<legacy_archive::SqliteDriver&>(*legacy));
    ASSERT_TRUE(mountArchive(*server->node, driver, nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*server->node, legacy).isOk());
    const auto now = getNowInNanosecondTime();
    for (size_t i = 0; i < Topics * PerTopic; ++i) {
      RavoMessage m;
      m.contentTopic = topicOf(i % Topics);
      m.timestamp = now + static_cast<int64_t>(i);
      m.payload.assign(payloadSize, static_cast<uint8_t>(i));
      waitFor(server->node->ravoArchive->handleMessage(Topic, m));
      waitFor(server->node->ravoLegacyArchive->handleMessage(Topic, m));
    }
    waitFor(mountStore(server->node, {}));
    waitFor(mountLegacyStore(server->node, {}));
    waitFor(start(server->node));
    hostiles.node = server->node->sw;
    peer = hostiles.add("hostile", "127.0.0.10");
  }

  void TearDown() override {
    hostiles.stop();
    NodeTest::TearDown();
  }

  // One query written by the hostile peer on a stream of its own, and the reply.
  Bytes exchange(std::string_view codec, const Bytes& request) {
    auto stream = waitFor(peer->dial(server->node->sw->peerInfo->peerId,
                                     server->node->sw->peerInfo->listenAddrs, std::string(codec)));
    waitFor(stream->writeLp(request));
    Bytes reply = waitFor(stream->readLp(-1));
    waitFor(stream->close());
    return reply;
  }

  StoreQueryResponse ask(const StoreQueryRequest& r) {
    auto reply = decodeStoreQueryResponse(exchange(RavoStoreCodec, encode(r).buffer));
    EXPECT_TRUE(reply.isOk());
    return reply.isOk() ? reply.value() : StoreQueryResponse{};
  }
};

// Small messages: a hash's look-up costs little beside what grows with the
// number of hashes.
class CostlyHashQueries : public CostlyQueries {
 protected:
  void SetUp() override {
    payloadSize = 100;
    CostlyQueries::SetUp();
  }
};

// The CPU per hash, for queries of 1,000 and 45,000 hashes that name no
// stored message but one: linear in their number. The process's time counts
// the hostile peer's writing too, which is linear in what it sends.
TEST_F(CostlyHashQueries, AQueryOfManyHashesCostsTheSamePerHashAsOneOfFew) {
  std::mt19937_64 rng(7);
  const StoreQueryResponse first = [&] {
    StoreQueryRequest r;
    r.pubsubTopic = ok(Topic);
    r.paginationForward = PagingDirection::FORWARD;
    r.paginationLimit = ok(uint64_t{1});
    return ask(r);
  }();
  ASSERT_EQ(first.messages.size(), 1u);
  auto perHash = [&](size_t count) {
    StoreQueryRequest r;
    r.requestId = "hashes";
    r.includeData = true;
    r.paginationForward = PagingDirection::FORWARD;
    r.paginationLimit = ok(uint64_t{PageSize});
    r.messageHashes.resize(count);
    for (auto& h : r.messageHashes)
      for (auto& b : h.data) b = static_cast<uint8_t>(rng());
    r.messageHashes[count / 2] = first.messages[0].messageHash;
    const Duration before = cpuTime();
    auto answer = ask(r);
    const Duration spent = cpuTime() - before;
    EXPECT_EQ(answer.statusCode, 200u) << answer.statusDesc;
    EXPECT_EQ(answer.messages.size(), 1u);
    return static_cast<double>(nanoseconds(spent)) / static_cast<double>(count);
  };
  perHash(1'000);  // warms the caches
  const double few = perHash(1'000);
  const double many = perHash(45'000);
  EXPECT_LT(many, 4 * few) << "1,000 hashes: " << few << " ns each; 45,000: " << many;
}

// A page of 100 over ten topics, or over one topic named ten times, of either
// store: nothing is written to SQLite's temporary files, and the page is what
// the topics named once answer (ten topics' page cut at its bytes, as theirs
// is).
TEST_F(CostlyQueries, AManyTopicPageWritesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::vector<ContentTopic> asked, once;
  };
  std::vector<ContentTopic> ten, repeated(Topics, topicOf(3));
  for (size_t i = 0; i < Topics; ++i) ten.push_back(topicOf(i));
  const Case cases[] = {{"ten topics", ten, ten}, {"one topic ten times", repeated, {topicOf(3)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreQueryRequest r;
    r.includeData = true;
    r.pubsubTopic = ok(Topic);
    r.paginationForward = PagingDirection::FORWARD;
    r.paginationLimit = ok(uint64_t{PageSize});
    r.contentTopics = c.asked;
    const int64_t before = SqliteTempWrites::bytes();
    auto page = ask(r);
    EXPECT_EQ(SqliteTempWrites::bytes() - before, 0);
    ASSERT_EQ(page.statusCode, 200u) << page.statusDesc;
    r.contentTopics = c.once;
    auto expected = ask(r);
    ASSERT_EQ(page.messages.size(), expected.messages.size());
    ASSERT_GT(page.messages.size(), 0u);
    for (size_t i = 0; i < page.messages.size(); ++i) {
      EXPECT_EQ(page.messages[i].messageHash, expected.messages[i].messageHash);
      EXPECT_EQ(page.messages[i].message.value().payload.size(), PayloadSize);
    }
    EXPECT_EQ(page.paginationCursor, expected.paginationCursor);

    legacy_store::HistoryRPC rpc;
    rpc.requestId = "legacy";
    legacy_store::HistoryQueryRPC q;
    q.pubsubTopic = some(Topic);
    for (const auto& t : c.asked) q.contentFilters.push_back({t});
    legacy_store::PagingInfoRPC paging;
    paging.pageSize = some(uint64_t{PageSize});
    paging.direction = some(PagingDirection::FORWARD);
    q.pagingInfo = some(paging);
    rpc.query = some(q);
    const int64_t legacyBefore = SqliteTempWrites::bytes();
    auto legacy = legacy_store::decodeHistoryRPC(
        exchange(legacy_store::RavoLegacyStoreCodec, legacy_store::encode(rpc).buffer));
    EXPECT_EQ(SqliteTempWrites::bytes() - legacyBefore, 0);
    ASSERT_TRUE(legacy.isOk());
    ASSERT_TRUE(legacy.value().response.isOk());
    EXPECT_EQ(legacy.value().response.value().messages.size(), page.messages.size());
  }
}

// A hostile host's queries, each written by hand, read back and written again
// on a new stream at once, until the flood stops; and how they were answered.
struct Flood {
  bool running = true;
  int64_t sent = 0;
  std::map<uint32_t, int64_t> answers;  // by status; 0: no answer
  // Run by the archive: answered a page, or ended at the statement's limit.
  int64_t ran() const {
    int64_t n = 0;
    for (const auto& [status, count] : answers) n += status != 0 && status != 429 ? count : 0;
    return n;
  }
  // Refused their turn: the address's or the node's share was full.
  int64_t refused() const { return answers.contains(429) ? answers.at(429) : 0; }
  int64_t lost() const { return answers.contains(0) ? answers.at(0) : 0; }
};

Future<void> keepAsking(Rc<Switch> from, Rc<PeerInfo> node, const Bytes* query, Flood* flood) {
  while (flood->running) {
    ++flood->sent;
    auto stream = from->dial(node->peerId, node->listenAddrs, std::string(RavoStoreCodec));
    co_await awaitFinished(stream);
    if (!stream.completed()) break;
    co_await stream.value()->writeLp(*query);
    auto reply = stream.value()->readLp(-1);
    co_await awaitFinished(reply);
    co_await awaitFinished(stream.value()->close());
    auto status = reply.completed() ? decodeStoreQueryResponse(reply.value())
                                    : decodeStoreQueryResponse(Bytes{});
    if (status.isErr()) break;
    ++flood->answers[status.value().statusCode];
  }
  if (flood->running) ++flood->answers[0];
}

// The honest peer's work: `count` pages of 10 and pings, one at a time; how
// many of each were answered (a full page, a round trip), and the slowest.
struct Honest {
  int pages = 0;
  int pings = 0;
  Duration slowestQuery = ZeroDuration;
  Duration slowestPing = ZeroDuration;
};

Future<Honest> honestWork(Rc<Switch> peer, Rc<PeerInfo> node, Rc<Ping> pinger, int count) {
  Honest honest;
  for (int i = 0; i < count; ++i) {
    StoreQueryRequest r;
    r.requestId = "honest " + std::to_string(i);
    r.includeData = true;
    r.pubsubTopic = ok(Topic);
    r.contentTopics = {topicOf(static_cast<size_t>(i) % Topics)};
    r.paginationForward = PagingDirection::FORWARD;
    r.paginationLimit = ok(uint64_t{10});
    Moment started = now();
    auto stream = co_await peer->dial(node->peerId, node->listenAddrs, std::string(RavoStoreCodec));
    co_await stream->writeLp(encode(r).buffer);
    auto page = decodeStoreQueryResponse(co_await stream->readLp(-1));
    co_await stream->close();
    Duration took = now() - started;
    if (page.isOk() && page.value().statusCode == 200 && page.value().messages.size() == 10) {
      ++honest.pages;
      honest.slowestQuery = std::max(honest.slowestQuery, took);
    }

    started = now();
    auto pingStream = co_await peer->dial(node->peerId, node->listenAddrs, std::string(PingCodec));
    auto rtt = pinger->ping(pingStream);
    co_await awaitFinished(rtt);
    co_await awaitFinished(pingStream->close());
    took = now() - started;
    if (rtt.completed()) {
      ++honest.pings;
      honest.slowestPing = std::max(honest.slowestPing, took);
    }
  }
  co_return honest;
}

// Row by row: what one hostile stream asks, again and again.
struct Attack {
  const char* name;
  std::vector<Bytes> (*queries)();
};

std::vector<Bytes> manyHashes() {
  std::mt19937_64 rng(11);
  StoreQueryRequest r;
  r.requestId = "hashes";
  r.includeData = true;
  r.paginationForward = PagingDirection::FORWARD;
  r.paginationLimit = ok(uint64_t{PageSize});
  r.messageHashes.resize(45'000);
  for (auto& h : r.messageHashes)
    for (auto& b : h.data) b = static_cast<uint8_t>(rng());
  return {encode(r).buffer};
}

std::vector<Bytes> manyTopics() {
  StoreQueryRequest r;
  r.requestId = "topics";
  r.includeData = true;
  r.pubsubTopic = ok(Topic);
  r.paginationForward = PagingDirection::FORWARD;
  r.paginationLimit = ok(uint64_t{PageSize});
  for (size_t i = 0; i < Topics; ++i) r.contentTopics.push_back(topicOf(i));
  Bytes ten = encode(r).buffer;
  r.contentTopics.assign(Topics, topicOf(3));
  return {std::move(ten), encode(r).buffer};
}

const Attack Attacks[] = {{"ManyHashes", manyHashes}, {"ManyTopics", manyTopics}};

class CostlyQueriesAndHonestWork : public CostlyQueries,
                                   public ::testing::WithParamInterface<Attack> {};

TEST_P(CostlyQueriesAndHonestWork,
       HonestQueriesAndPingsFromAnotherAddressAreAnsweredAsWithoutTheHost) {
  waitFor(mountLibp2pPing(server->node));
  const int honestCount = static_cast<int>(scale("RAVO_COSTLY_HONEST", 10));
  const size_t keys = scale("RAVO_COSTLY_KEYS", 3);
  constexpr size_t InFlightPerKey = 2;
  const std::vector<Bytes> queries = GetParam().queries();
  const auto node = server->node->sw->peerInfo;
  auto honestPeer = hostiles.add("honest", "127.0.0.20");
  auto pinger = Ping::create({}, testRng("honest ping"));

  // The control: the same honest work before the host comes, on this
  // machine and build.
  const Honest quiet = waitFor(honestWork(honestPeer, node, pinger, honestCount));
  ASSERT_EQ(quiet.pages, honestCount);
  ASSERT_EQ(quiet.pings, honestCount);

  Flood flood;
  std::vector<Future<void>> streams;
  for (int a = 0; a < 4; ++a)
    for (size_t k = 0; k < keys; ++k) {
      const std::string host = "127.0.0.1" + std::to_string(a + 1);
      auto sw = hostiles.add("hostile " + host + " " + std::to_string(k), host);
      for (size_t s = 0; s < InFlightPerKey; ++s)
        streams.push_back(keepAsking(sw, node, &queries[streams.size() % queries.size()], &flood));
    }
  // The archive is busy with the host's queries before the honest work begins.
  ASSERT_TRUE(eventually([&] { return flood.ran() >= 4 || flood.lost() > 0; }, seconds(60)));
  ASSERT_EQ(flood.lost(), 0);
  const Flood before = flood;

  const Honest honest = waitFor(honestWork(honestPeer, node, pinger, honestCount));
  const Flood during = flood;
  // The host's queries the archive ran beside the honest work: those it
  // answered meanwhile, and those it still runs.
  const auto& turns = *dynamic_cast<RavoStore&>(*server->node->ravoStore).queryTurns;
  const int64_t beside = during.ran() - before.ran() + static_cast<int64_t>(turns.running());
  flood.running = false;
  for (auto& s : streams) waitFor(s);

  const Duration queryBound = latencyBound(quiet.slowestQuery);
  const Duration pingBound = latencyBound(quiet.slowestPing);
  std::cout << "[ figures  ] " << GetParam().name << ", " << streams.size()
            << " queries in flight from 4 addresses: honest pages " << honest.pages << " of "
            << honestCount << " (slowest " << milliseconds(honest.slowestQuery) << " ms, "
            << milliseconds(quiet.slowestQuery) << " ms without the host, bound "
            << milliseconds(queryBound) << " ms), pings " << honest.pings << " of " << honestCount
            << " (slowest " << milliseconds(honest.slowestPing) << " ms, "
            << milliseconds(quiet.slowestPing) << " ms without the host, bound "
            << milliseconds(pingBound) << " ms); the host's queries beside them " << beside
            << "; before / during: " << before.ran() << " / " << during.ran() - before.ran()
            << " run, " << before.refused() << " / " << during.refused() - before.refused()
            << " refused;";
  for (const auto& [status, count] : flood.answers)
    std::cout << " " << count << " answered " << status << ",";
  std::cout << " " << flood.sent << " sent in all" << std::endl;
  EXPECT_EQ(honest.pages, honestCount);
  EXPECT_EQ(honest.pings, honestCount);
  EXPECT_LE(honest.slowestQuery, queryBound);
  EXPECT_LE(honest.slowestPing, pingBound);
  // The archive ran the host's queries beside the honest work.
  EXPECT_GE(beside, 1);
  EXPECT_EQ(flood.lost(), 0);
}

INSTANTIATE_TEST_SUITE_P(Attacks, CostlyQueriesAndHonestWork, ::testing::ValuesIn(Attacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ravo::testing

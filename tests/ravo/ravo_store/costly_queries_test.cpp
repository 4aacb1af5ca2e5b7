// Store queries whose cost a hostile peer sets by their shape, over TCP,
// Noise and yamux against a node on SQLite archives of 200 messages on ten
// content topics, and one peer on 127.0.0.10 writing queries by hand.
// A query of 45,000 hashes costs the node about the same per hash as one of
// 1,000 (SQLite's preparing of one placeholder per hash grew with their
// square); a page over ten content topics, or over one topic named ten times,
// makes SQLite write nothing to its temporary files (whole rows, payloads
// included, were sorted to keep a page of them) and answers what the topics
// once each answer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>

#include "ravo/common/hostile_peers.h"
#include "ravo/common/sqlite_temp_writes.h"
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
    ASSERT_TRUE(mountArchive(*server->node, archiveDriver("store"), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*server->node, legacyDriver("store")).isOk());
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
// the topics named once answer.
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
    ASSERT_EQ(page.messages.size(), std::min(PageSize, c.once.size() * PerTopic));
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

}  // namespace
}  // namespace ravo::testing

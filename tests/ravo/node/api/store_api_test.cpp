// Store requests into archive queries and archive answers into store results,
// in both protocol versions, through the query handlers the node gives its
// store services, over a fake archive and over the real one on a SQLite file;
// and the node's own store queries.
#include <gmock/gmock.h>

#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_core/time.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;

RavoMessageHash hashOf(uint8_t b) {
  RavoMessageHash h;
  h.data.fill(b);
  return h;
}

RavoMessage message(std::string topic) {
  RavoMessage m;
  m.contentTopic = std::move(topic);
  return m;
}

class StoreApiTest : public NodeTest {
 protected:
  TestNode* t = nullptr;
  void SetUp() override {
    t = &makeNode("store");
    ASSERT_TRUE(mountArchive(*t->node, archiveDriver("store"), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*t->node, fakeDriver()).isOk());
    waitFor(mountStore(t->node, {}));
    waitFor(mountLegacyStore(t->node, {}));
  }
  Script& script() { return t->fakes->script; }
};

TEST_F(StoreApiTest, RequestBecomesArchiveQuery) {
  StoreQueryRequest r;
  r.requestId = "req";
  r.includeData = true;
  r.pubsubTopic = ok(std::string("/ravo/2/rs/1/0"));
  r.contentTopics = {"/app/1/a/proto"};
  r.startTime = ok(node::Timestamp{5});
  r.messageHashes = {hashOf(1)};
  r.paginationCursor = ok(hashOf(2));
  r.paginationForward = PagingDirection::FORWARD;
  auto q = toArchiveQuery(r);
  EXPECT_TRUE(q.includeData);
  EXPECT_EQ(q.pubsubTopic.value(), "/ravo/2/rs/1/0");
  EXPECT_EQ(q.cursor.value(), hashOf(2));
  EXPECT_EQ(q.startTime.value(), 5);
  EXPECT_TRUE(q.endTime.isErr());
  EXPECT_THAT(q.hashes, ElementsAre(hashOf(1)));
  EXPECT_EQ(q.direction, PagingDirection::FORWARD);
  EXPECT_EQ(q.requestId, "req");
  EXPECT_EQ(q.pageSize, 0u);
  r.paginationLimit = ok(uint64_t{500});
  EXPECT_EQ(toArchiveQuery(r).pageSize, 500u);
}

TEST_F(StoreApiTest, ArchiveAnswersBecomeStoreResults) {
  ArchiveResponse hashesOnly{{hashOf(1), hashOf(2)}, {}, {}, ok(hashOf(2))};
  auto res = toStoreResult(ok(hashesOnly));
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res.value().statusCode, 200u);
  EXPECT_EQ(res.value().statusDesc, "OK");
  ASSERT_EQ(res.value().messages.size(), 2u);
  EXPECT_TRUE(res.value().messages[0].message.isErr());
  EXPECT_EQ(res.value().paginationCursor.value(), hashOf(2));

  ArchiveResponse withData{{hashOf(1)}, {message("/a/1/b/c")}, {"/ravo/2/rs/1/0"}, {}};
  res = toStoreResult(ok(withData));
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res.value().messages[0].message.value().contentTopic, "/a/1/b/c");
  EXPECT_EQ(res.value().messages[0].pubsubTopic.value(), "/ravo/2/rs/1/0");
  EXPECT_TRUE(res.value().paginationCursor.isErr());

  ArchiveResponse ragged{{hashOf(1), hashOf(2)}, {message("/a/1/b/c")}, {"/ravo/2/rs/1/0"}, {}};
  EXPECT_EQ(toString(toStoreResult(ok(ragged)).error()),
            "BAD_RESPONSE: archive error: inconsistent archive response");
  EXPECT_TRUE(toStoreResult(ok(ArchiveResponse{})).value().messages.empty());
}

TEST_F(StoreApiTest, ErrorsOfBothVersions) {
  struct Row {
    ArchiveError error;
    std::string store;
    legacy_store::HistoryError history;
  };
  const Row rows[] = {
      {invalidQuery("too many content topics"),
       "BAD_RESPONSE: archive error: INVALID_QUERY: too many content topics",
       {ErrorCode::BAD_REQUEST, "too many content topics", {}}},
      {{ArchiveErrorKind::DRIVER_ERROR, "disk full"},
       "BAD_RESPONSE: archive error: DRIVER_ERROR: disk full",
       {ErrorCode::BAD_REQUEST, "disk full", {}}},
      {{ArchiveErrorKind::UNKNOWN, ""}, "BAD_RESPONSE: archive error: UNKNOWN", {}},
  };
  for (const auto& r : rows) {
    auto s = toStoreResult(err(r.error));
    EXPECT_EQ(toString(s.error()), r.store);
    EXPECT_EQ(static_cast<uint32_t>(s.error().kind), 300u);
    EXPECT_EQ(toHistoryResult(err(r.error)).error(), r.history);
  }
}

// On the recording fake, whose answer is scripted, and on the real archive,
// which refuses by itself.
class StoreArchiveTest : public StoreApiTest, public ::testing::WithParamInterface<ArchiveBackend> {
 protected:
  void SetUp() override {
    archiveBackend = GetParam();
    StoreApiTest::SetUp();
  }
};

TEST_P(StoreArchiveTest, TheHandlerReadsTheArchive) {
  if (!realArchive()) script().archiveAnswer = err(invalidQuery("too many content topics"));
  StoreQueryRequest r;
  r.contentTopics.assign(11, "/a/1/b/c");
  auto answered = waitFor(t->fakes->store->handler(r));
  EXPECT_EQ(toString(answered.error()),
            "BAD_RESPONSE: archive error: INVALID_QUERY: too many content topics");
  if (realArchive()) {
    r.contentTopics.pop_back();
    answered = waitFor(t->fakes->store->handler(r));
    ASSERT_TRUE(answered.isOk());
    EXPECT_EQ(answered.value().statusCode, 200u);
    EXPECT_TRUE(answered.value().messages.empty());
  } else {
    ASSERT_EQ(t->fakes->archive->queries.size(), 1u);
    EXPECT_EQ(t->fakes->archive->queries[0].contentTopics.size(), 11u);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, StoreArchiveTest,
                         ::testing::Values(ArchiveBackend::Fake, ArchiveBackend::Sqlite),
                         backendName);

class StoreSqliteTest : public StoreApiTest {
 protected:
  void SetUp() override {
    archiveBackend = ArchiveBackend::Sqlite;
    StoreApiTest::SetUp();
  }
};

// Requests through the handler page what the node archived: hashes alone or
// with their messages and topics, at most 100 a page, the cursor leading on.
TEST_F(StoreSqliteTest, QueriesPageTheArchive) {
  const std::string topic = "/ravo/2/rs/1/0";
  const auto now = getNowInNanosecondTime();
  std::vector<RavoMessage> sent;
  for (int i = 0; i < 105; ++i) {
    auto m = message("/app/1/chat/proto");
    m.timestamp = now + i;
    m.payload = {static_cast<uint8_t>(i)};
    waitFor(t->node->ravoArchive->handleMessage(topic, m));
    sent.push_back(m);
  }
  StoreQueryRequest r;
  r.paginationForward = PagingDirection::FORWARD;
  r.paginationLimit = ok(uint64_t{500});
  auto first = waitFor(t->fakes->store->handler(r));
  ASSERT_TRUE(first.isOk());
  ASSERT_EQ(first.value().messages.size(), 100u);
  EXPECT_EQ(first.value().messages[0].messageHash, computeMessageHash(topic, sent[0]));
  EXPECT_TRUE(first.value().messages[0].message.isErr());
  EXPECT_TRUE(first.value().messages[0].pubsubTopic.isErr());
  ASSERT_TRUE(first.value().paginationCursor.isOk());

  r.includeData = true;
  r.paginationCursor = first.value().paginationCursor;
  auto rest = waitFor(t->fakes->store->handler(r));
  ASSERT_TRUE(rest.isOk());
  ASSERT_EQ(rest.value().messages.size(), 5u);
  EXPECT_TRUE(rest.value().paginationCursor.isErr());
  for (size_t i = 0; i < 5; ++i) {
    const auto& kv = rest.value().messages[i];
    EXPECT_EQ(kv.messageHash, computeMessageHash(topic, sent[100 + i]));
    EXPECT_EQ(kv.message.value(), sent[100 + i]);
    EXPECT_EQ(kv.pubsubTopic.value(), topic);
  }

  r.paginationLimit = {};
  r.paginationCursor = {};
  EXPECT_EQ(waitFor(t->fakes->store->handler(r)).value().messages.size(), 20u);
}

TEST_F(StoreApiTest, TheLegacyHandlerChecksCursors) {
  legacy_store::HistoryCursor good{"/ravo/2/rs/1/0", 1, 2, {}};
  good.digest.fill(9);
  struct Row {
    legacy_store::HistoryCursor cursor;
    std::string cause;
  };
  auto with = [&](auto change) {
    auto c = good;
    change(c);
    return c;
  };
  const Row rows[] = {
      {with([](auto& c) { c.pubsubTopic.clear(); }), "empty pubsubTopic"},
      {with([](auto& c) { c.senderTime = 0; }), "invalid senderTime"},
      {with([](auto& c) { c.storeTime = 0; }), "invalid storeTime"},
      {with([](auto& c) { c.digest.fill(0); }), "empty digest"},
  };
  for (const auto& row : rows) {
    legacy_store::HistoryQuery q;
    q.cursor = ok(row.cursor);
    auto res = waitFor(t->fakes->legacyStore->handler(q));
    EXPECT_EQ(toString(res.error()), "BAD_REQUEST: " + row.cause);
  }
  EXPECT_TRUE(t->fakes->legacyArchive->queries.empty());

  script().legacyArchiveAnswer = ok(legacy_archive::ArchiveResponse{
      {},
      {message("/a/1/b/c")},
      {},
      ok(legacy_archive::ArchiveCursor{good.digest, 2, 1, "/t", hashOf(3)})});
  legacy_store::HistoryQuery q;
  q.cursor = ok(good);
  q.pageSize = 7;
  auto res = waitFor(t->fakes->legacyStore->handler(q));
  ASSERT_TRUE(res.isOk());
  const auto& sent = t->fakes->legacyArchive->queries.at(0);
  EXPECT_EQ(sent.cursor.value().hash, RavoMessageHash{});
  EXPECT_EQ(sent.cursor.value().digest, good.digest);
  EXPECT_EQ(sent.cursor.value().storeTime, 2);
  EXPECT_EQ(sent.cursor.value().senderTime, 1);
  EXPECT_EQ(sent.pageSize, 7u);
  EXPECT_EQ(res.value().cursor.value().pubsubTopic, "/t");
  EXPECT_EQ(res.value().cursor.value().storeTime, 2);
}

TEST_F(StoreApiTest, NodeQueries) {
  auto peer = remotePeer("far");
  EXPECT_EQ(waitFor(query(t->node, StoreQueryRequest{}, peer)).error(),
            "ravo store v3 client is nil");
  EXPECT_EQ(waitFor(query(t->node, legacy_store::HistoryQuery{}, peer)).error(),
            "ravo legacy store client is nil");
  ASSERT_TRUE(mountStoreClient(*t->node).isOk());
  ASSERT_TRUE(mountLegacyStoreClient(*t->node).isOk());
  script().storeAnswer = err(StoreError::init(504, "/ip4/127.0.0.1/tcp/1"));
  auto res = waitFor(query(t->node, StoreQueryRequest{}, peer));
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res.value().statusCode, 504u);
  EXPECT_EQ(res.value().statusDesc, "PEER_DIAL_FAILURE: /ip4/127.0.0.1/tcp/1");
  script().historyAnswer = err(StoreError::init(504, "/ip4/127.0.0.1/tcp/1"));
  EXPECT_EQ(waitFor(query(t->node, legacy_store::HistoryQuery{}, peer)).error(),
            "legacy store client query error: PEER_DIAL_FAILURE: /ip4/127.0.0.1/tcp/1");
}

}  // namespace
}  // namespace ravo::testing

// Store requests into archive queries and archive answers into store results,
// in both protocol versions, through the query handlers the node gives its
// store services, over a fake archive and over the real one on a SQLite file;
// the node's own store queries; and the store mounts. The current version runs
// on the real service, client and resume; the legacy one on the fakes and on
// the real archive, service and client.
#include <gmock/gmock.h>

#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/resume.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/protocol.h"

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

constexpr int64_t MaxMessageSize = 150 * 1024;

// A node whose current store objects are the real ones.
void useRealStore(TestNode& n) {
  n.node->factories.store = storeFactory();
  n.node->factories.storeClient = storeClientFactory(MaxMessageSize);
}

class StoreApiTest : public NodeTest {
 protected:
  TestNode* t = nullptr;
  // Set before `SetUp`: the real legacy service on `t` and client on `asker`.
  bool realLegacyStore = false;
  void SetUp() override {
    t = &makeNode("store", "127.0.0.2");
    useRealStore(*t);
    if (realLegacyStore) t->node->factories.legacyStore = legacy_store::legacyStoreFactory();
    ASSERT_TRUE(mountArchive(*t->node, archiveDriver("store"), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*t->node, legacyDriver("store")).isOk());
    waitFor(mountStore(t->node, {}));
    waitFor(mountLegacyStore(t->node, {}));
  }
  Script& script() { return t->fakes->script; }
  StoreQueryResult handle(StoreQueryRequest r) {
    return waitFor(storeQueryHandler(*t->node)(std::move(r)));
  }
  // A second node with the real client, asking `t` over the network.
  TestNode& asker() {
    auto& n = makeNode("asker", "127.0.0.3");
    useRealStore(n);
    EXPECT_TRUE(mountStoreClient(*n.node).isOk());
    if (realLegacyStore) {
      n.node->factories.legacyStoreClient = legacy_store::legacyStoreClientFactory(MaxMessageSize);
      EXPECT_TRUE(mountLegacyStoreClient(*n.node).isOk());
    }
    return n;
  }
  Rc<RemotePeerInfo> info() {
    return RemotePeerInfo::init(t->node->sw->peerInfo->peerId, t->node->sw->peerInfo->listenAddrs);
  }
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
  auto answered = handle(r);
  EXPECT_EQ(toString(answered.error()),
            "BAD_RESPONSE: archive error: INVALID_QUERY: too many content topics");
  // Over the network the service turns the error into its status.
  waitFor(start(t->node));
  auto& far = asker();
  auto remote = waitFor(query(far.node, r, info()));
  ASSERT_TRUE(remote.isOk()) << remote.error();
  EXPECT_EQ(remote.value().statusCode, 300u);
  // The wire's description is the error's text; the asking client keeps it as
  // the cause of its own BAD_RESPONSE, whose text the node's query hands on.
  EXPECT_EQ(remote.value().statusDesc,
            "BAD_RESPONSE: BAD_RESPONSE: archive error: INVALID_QUERY: too many content topics");
  if (realArchive()) {
    r.contentTopics.pop_back();
    answered = handle(r);
    ASSERT_TRUE(answered.isOk());
    EXPECT_EQ(answered.value().statusCode, 200u);
    EXPECT_TRUE(answered.value().messages.empty());
  } else {
    ASSERT_EQ(t->fakes->archive->queries.size(), 2u);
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
  auto first = handle(r);
  ASSERT_TRUE(first.isOk());
  ASSERT_EQ(first.value().messages.size(), 100u);
  EXPECT_EQ(first.value().messages[0].messageHash, computeMessageHash(topic, sent[0]));
  EXPECT_TRUE(first.value().messages[0].message.isErr());
  EXPECT_TRUE(first.value().messages[0].pubsubTopic.isErr());
  ASSERT_TRUE(first.value().paginationCursor.isOk());

  r.includeData = true;
  r.paginationCursor = first.value().paginationCursor;
  auto rest = handle(r);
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
  EXPECT_EQ(handle(r).value().messages.size(), 20u);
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
  waitFor(t->node->sw->start());
  // Nobody listens at the peer's address.
  auto res = waitFor(query(t->node, StoreQueryRequest{}, peer));
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res.value().statusCode, 504u);
  EXPECT_EQ(res.value().statusDesc, "PEER_DIAL_FAILURE: " + toString(*peer));
  EXPECT_EQ(res.value().requestId, "");
  EXPECT_TRUE(res.value().messages.empty());
  script().historyAnswer = err(StoreError::init(504, "/ip4/127.0.0.1/tcp/1"));
  EXPECT_EQ(waitFor(query(t->node, legacy_store::HistoryQuery{}, peer)).error(),
            "legacy store client query error: PEER_DIAL_FAILURE: /ip4/127.0.0.1/tcp/1");
}

class LegacyStoreRealTest : public StoreApiTest {
 protected:
  void SetUp() override {
    archiveBackend = ArchiveBackend::Sqlite;
    realLegacyStore = true;
    StoreApiTest::SetUp();
  }
  // 25 relayed messages, one nanosecond apart.
  std::vector<RavoMessage> archived() {
    const auto now = getNowInNanosecondTime();
    std::vector<RavoMessage> sent;
    for (int i = 0; i < 25; ++i) {
      auto m = message("/app/1/chat/proto");
      m.timestamp = now + i;
      m.payload = {static_cast<uint8_t>(i)};
      waitFor(t->node->ravoLegacyArchive->handleMessage("/ravo/2/rs/1/0", m));
      sent.push_back(m);
    }
    return sent;
  }
};

// The node's handler pages the legacy archive by the cursors it hands out,
// and refuses a bad cursor itself.
TEST_F(LegacyStoreRealTest, TheHandlerPagesTheArchiveByItsCursors) {
  auto sent = archived();
  auto handler = legacyHistoryQueryHandler(*t->node);
  legacy_store::HistoryQuery q;
  q.pubsubTopic = some(std::string("/ravo/2/rs/1/0"));
  q.pageSize = 10;
  q.direction = PagingDirection::FORWARD;
  std::vector<RavoMessage> got;
  std::vector<size_t> pages;
  for (int page = 0; page < 5; ++page) {
    auto res = waitFor(handler(q));
    ASSERT_TRUE(res.isOk()) << toString(res.error());
    got.insert(got.end(), res.value().messages.begin(), res.value().messages.end());
    pages.push_back(res.value().messages.size());
    if (res.value().cursor.isErr()) break;
    EXPECT_EQ(res.value().cursor.value().pubsubTopic, "/ravo/2/rs/1/0");
    q.cursor = res.value().cursor;
  }
  EXPECT_EQ(pages, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(got, sent);
  q.cursor.value().pubsubTopic.clear();
  EXPECT_EQ(toString(waitFor(handler(q)).error()), "BAD_REQUEST: empty pubsubTopic");
}

// The node's legacy query goes through the real client to the real service
// of another node, and a peer nobody answers for is the client's dial failure.
TEST_F(LegacyStoreRealTest, TheNodesQueryAsksAnotherNodesService) {
  auto sent = archived();
  waitFor(start(t->node));
  auto& far = asker();
  waitFor(far.node->sw->start());
  legacy_store::HistoryQuery q;
  q.contentTopics = {"/app/1/chat/proto"};
  q.pageSize = 5;
  auto res = waitFor(query(far.node, q, info()));
  ASSERT_TRUE(res.isOk()) << res.error();
  // The newest five, oldest first, with the cursor at the oldest of them.
  EXPECT_EQ(res.value().messages, std::vector<RavoMessage>(sent.end() - 5, sent.end()));
  ASSERT_TRUE(res.value().cursor.isOk());
  EXPECT_EQ(res.value().cursor.value().senderTime, sent[20].timestamp);
  auto nobody = remotePeer("nobody");
  EXPECT_EQ(waitFor(query(far.node, q, nobody)).error(),
            "legacy store client query error: PEER_DIAL_FAILURE: " + toString(*nobody));
}

class StoreMountsTest : public NodeTest {};

// A service mounted on a running node is started first, and answers at once; a
// limit of volume 0 limits nothing.
TEST_F(StoreMountsTest, OnAStartedNodeTheServiceAnswersAtOnceAndVolumeZeroIsUnlimited) {
  auto& server = makeNode("server", "127.0.0.2");
  useRealStore(server);
  ASSERT_TRUE(mountArchive(*server.node, fakeDriver(), nullptr).isOk());
  waitFor(start(server.node));
  waitFor(mountStore(server.node, RateLimitSetting{0, seconds(0)}));
  ASSERT_TRUE(server.node->ravoStore->started);
  server.fakes->script.archiveAnswer = ok(ArchiveResponse{});
  auto& client = makeNode("client", "127.0.0.3");
  useRealStore(client);
  ASSERT_TRUE(mountStoreClient(*client.node).isOk());
  auto to = RemotePeerInfo::init(server->sw->peerInfo->peerId, server->sw->peerInfo->listenAddrs);
  for (int i = 0; i < 30; ++i) {
    auto answer = waitFor(query(client.node, StoreQueryRequest{}, to));
    ASSERT_TRUE(answer.isOk());
    ASSERT_EQ(answer.value().statusCode, 200u) << i;
  }
}

TEST_F(StoreMountsTest, AResumeThatCannotOpenItsFileIsLeftOut) {
  auto& n = makeNode("resumer");
  useRealStore(n);
  TempDir dir;
  // A directory where the file should be.
  n.node->factories.storeResume = storeResumeFactory(dir.path());
  ASSERT_TRUE(mountStoreClient(*n.node).isOk());
  LogCapture capture;
  ASSERT_TRUE(setupStoreResume(*n.node).isOk());
  EXPECT_FALSE(n.node->ravoStoreResume);
  auto records = logRecords(capture, "Failed to setup Store Resume");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"error\":\"Failed to setup last online DB\""), std::string::npos);
}

}  // namespace
}  // namespace ravo::testing

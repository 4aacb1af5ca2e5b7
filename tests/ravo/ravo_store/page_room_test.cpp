// The reply room of store pages beside honest queries, over TCP, Noise and
// yamux: a store node on SQLite archives, a host of four addresses
// (127.0.0.1 to .4) and an honest node on a fifth that asks pages of three
// small messages one at a time, each judged against the slowest of the same
// pages before the host came. The host either opens store streams and never
// writes them, or reads pages of 100 messages of 1 MB one after another under
// one key an address. A stream that writes nothing holds nothing in the reply
// room, and a page is charged what it holds as it is built, within its
// address's share, so the honest pages are answered as before, under every
// largest message size the configuration accepts. Each query reserved a full
// page of the largest messages before its request was read: at 1024 KiB two
// idle streams an address left 7 of 8 honest pages answered, the slowest after
// 9.9 s; at 8192 KiB one idle stream an address held them for up to 30 s; one
// key reading large pages held them 1.8 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "dravent/latency_bound.h"
#include "foundation/metrics_support.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/common/reply_budget.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

constexpr size_t HonestPages = 8;
constexpr size_t HonestPageSize = 3;
constexpr size_t SmallMessages = 30;
constexpr size_t LargeMessages = 100;
constexpr size_t LargePayload = 1'000'000;
const std::string SmallTopic = "/app/1/small/proto";

struct Case {
  const char* id;
  std::string_view codec;
  int64_t maxMessageSize;
  // Streams of each host address that write nothing; or, with none, one key
  // an address reading large pages, on `readers` addresses.
  size_t idleStreams;
  size_t readers;
};

class PageRoom : public NodeTest, public ::testing::WithParamInterface<Case> {
 protected:
  TestNode* server = nullptr;
  TestNode* honest = nullptr;
  HostilePeers hostiles;

  void SetUp() override {
    const Case& c = GetParam();
    archiveBackend = ArchiveBackend::Sqlite;
    server = &makeNode("store", "127.0.0.6");
    server->node->factories.store = storeFactory(c.maxMessageSize);
    server->node->factories.legacyStore = legacy_store::legacyStoreFactory(c.maxMessageSize);
    ASSERT_TRUE(mountArchive(*server->node, archiveDriver("store"), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*server->node, legacyDriver("store")).isOk());
    for (size_t i = 0; i < SmallMessages; ++i) waitFor(archive(message(SmallTopic, 100, i)));
    if (c.readers > 0)
      for (size_t i = 0; i < LargeMessages; ++i)
        waitFor(archive(message("/app/1/large/proto", LargePayload, i)));
    waitFor(mountStore(server->node, {}));
    waitFor(mountLegacyStore(server->node, {}));
    waitFor(start(server->node));
    hostiles.node = server->node->sw;
    honest = &makeNode("honest", "127.0.0.5");
    honest->node->factories.storeClient = storeClientFactory(c.maxMessageSize);
    honest->node->factories.legacyStoreClient =
        legacy_store::legacyStoreClientFactory(c.maxMessageSize);
    ASSERT_TRUE(mountStoreClient(*honest->node).isOk());
    ASSERT_TRUE(mountLegacyStoreClient(*honest->node).isOk());
    waitFor(start(honest->node));
  }

  void TearDown() override {
    hostiles.stop();
    NodeTest::TearDown();
  }

  static RavoMessage message(const std::string& topic, size_t payload, size_t i) {
    RavoMessage m;
    m.contentTopic = topic;
    m.timestamp = getNowInNanosecondTime();
    m.payload.assign(payload, static_cast<uint8_t>(i));
    return m;
  }

  // Stored as the relay stores it, in the archive of the store under test.
  Future<void> archive(RavoMessage m) {
    if (GetParam().codec == RavoStoreCodec)
      return server->node->ravoArchive->handleMessage(Topic, m);
    return server->node->ravoLegacyArchive->handleMessage(Topic, m);
  }

  // One honest page of the store under test: whether it came whole.
  bool honestPage() {
    auto info = RemotePeerInfo::init(server->node->sw->peerInfo->peerId,
                                     server->node->sw->peerInfo->listenAddrs);
    if (GetParam().codec == RavoStoreCodec) {
      StoreQueryRequest r;
      r.includeData = true;
      r.pubsubTopic = ok(Topic);
      r.contentTopics = {SmallTopic};
      r.paginationForward = PagingDirection::FORWARD;
      r.paginationLimit = ok(uint64_t{HonestPageSize});
      auto page = waitFor(query(honest->node, r, info));
      return page.isOk() && page.value().statusCode == 200u &&
             page.value().messages.size() == HonestPageSize;
    }
    legacy_store::HistoryQuery q;
    q.pubsubTopic = some(Topic);
    q.contentTopics = {SmallTopic};
    q.pageSize = HonestPageSize;
    q.direction = PagingDirection::FORWARD;
    // The legacy client raises what fails on its stream.
    try {
      auto page = waitFor(query(honest->node, q, info));
      return page.isOk() && page.value().messages.size() == HonestPageSize;
    } catch (const CatchableError&) {
      return false;
    }
  }

  struct Honest {
    size_t answered = 0;
    Duration slowest = ZeroDuration;
  };

  Honest honestPages() {
    Honest h;
    for (size_t i = 0; i < HonestPages; ++i) {
      const Moment asked = now();
      if (honestPage()) ++h.answered;
      h.slowest = std::max(h.slowest, now() - asked);
    }
    return h;
  }

  double served() const {
    return metricSample(serviceRequests(), {std::string(GetParam().codec), "served"});
  }

  // Reads every large page of the store from `peer`, one after another, until
  // `running` is cleared; counts the pages read.
  static Future<void> readPages(Rc<Switch> peer, Rc<Switch> node, std::string_view codec,
                                const bool& running, size_t& pages) {
    Opt<Bytes> cursor;
    while (running) {
      auto stream = co_await peer->dial(node->peerInfo->peerId, node->peerInfo->listenAddrs,
                                        std::string(codec));
      co_await stream->writeLp(queryFrom(codec, cursor));
      PageRead page = co_await readPage(stream, codec);
      co_await stream->close();
      ++pages;
      cursor = page.cursor;
    }
  }
};

TEST_P(PageRoom, HonestPagesAreAnsweredAsBeforeTheHost) {
  const Case& c = GetParam();
  ReplyBudget& budget = *server->node->replyBudget;
  const Honest control = honestPages();
  ASSERT_EQ(control.answered, HonestPages);

  std::vector<Rc<Connection>> idle;
  bool running = true;
  std::vector<size_t> pages(c.readers, 0);
  std::vector<Future<void>> reading;
  const double servedBefore = served();
  for (size_t a = 0; a < std::max<size_t>(c.readers, 4); ++a) {
    const std::string host = "127.0.0." + std::to_string(1 + a);
    auto peer = hostiles.add("host " + host, host);
    for (size_t s = 0; s < c.idleStreams; ++s)
      idle.push_back(
          waitFor(peer->dial(server->node->sw->peerInfo->peerId,
                             server->node->sw->peerInfo->listenAddrs, std::string(c.codec))));
    if (a < c.readers)
      reading.push_back(readPages(peer, server->node->sw, c.codec, running, pages[a]));
  }
  // The node has taken up every idle stream, and each reader is in its
  // pages.
  ASSERT_TRUE(eventually([&] {
    return served() >= servedBefore + static_cast<double>(idle.size()) &&
           std::all_of(pages.begin(), pages.end(), [](size_t n) { return n > 0; });
  }));
  const int64_t heldByIdle = budget.held();

  const Honest attacked = honestPages();
  running = false;
  for (auto& r : reading) pollFor(baseOf(r));
  size_t read = 0;
  for (size_t n : pages) read += n;
  std::cout << "[ figures  ] " << c.id << ": " << attacked.answered << " of " << HonestPages
            << " honest pages, the slowest after " << milliseconds(attacked.slowest)
            << " ms (before the host " << milliseconds(control.slowest) << " ms); " << idle.size()
            << " idle streams held " << heldByIdle << " B of reply room; " << read
            << " large pages read meanwhile\n";
  EXPECT_EQ(attacked.answered, HonestPages);
  EXPECT_LE(milliseconds(attacked.slowest), milliseconds(latencyBound(control.slowest)));
  if (c.readers == 0) {
    EXPECT_EQ(heldByIdle, 0);
  }
}

constexpr int64_t KiB = 1024;

const Case Cases[] = {
    {"TwoIdleStreamsAnAddress", RavoStoreCodec, 1024 * KiB, 2, 0},
    {"TwoIdleStreamsAnAddressLegacyStore", legacy_store::RavoLegacyStoreCodec, 1024 * KiB, 2, 0},
    {"OneIdleStreamAnAddressAt8192KiB", RavoStoreCodec, 8192 * KiB, 1, 0},
    {"TwoIdleStreamsAnAddressAtTheLargest", RavoStoreCodec, std::numeric_limits<int64_t>::max(), 2,
     0},
    {"OneKeyReadingLargePages", RavoStoreCodec, 1024 * KiB, 0, 1},
    {"FourAddressesReadingLargePages", RavoStoreCodec, 1024 * KiB, 0, 4},
    {"FourAddressesReadingLargePagesLegacyStore", legacy_store::RavoLegacyStoreCodec, 1024 * KiB, 0,
     4},
};

INSTANTIATE_TEST_SUITE_P(Hosts, PageRoom, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
}  // namespace ravo::testing

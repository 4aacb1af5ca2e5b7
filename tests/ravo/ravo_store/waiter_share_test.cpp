// Store queries that wait for reply room, from hosts under fresh ids, over
// TCP, Noise and yamux on 127.0.0.N: each host holds its address's room with
// pages nobody takes, and its fresh ids write the largest query the service
// reads on each of their streams. Only a bounded number of them wait per
// address and in all; the rest are reset at once, unread, so that what the
// waiting requests make the node hold (a stream's window each) is bounded by
// those counts rather than by the streams the connections may open, and an
// honest peer from another address gets its page before the hosts' pages
// reach their deadline.
// RAVO_WAITER_SHARE_ADDRESSES (4) and RAVO_WAITER_SHARE_FRESH_IDS (2 per
// address) set the attack's size; 4 and 7 make the 312 waiting queries of the
// measurement that showed the fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/utils/heap_support.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/common/reply_budget.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/protocol_metrics.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "ravo/ravo_store_legacy/protocol_metrics.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t MaxMessageSize = 150 * 1024;
constexpr size_t Archived = 150;
// A full page of the archive's messages: as many as reach the page's bound.
constexpr size_t FullPage = StorePageBytes / (MaxMessageSize - 1024) + 1;

// The requests of the service of `codec` decoded so far: each had its page's
// room, and is built, answered or in its turns.
double decoded(std::string_view codec) {
  return codec == RavoStoreCodec ? metricSample(storeQueries())
                                 : metricSample(legacy_store::legacyStoreQueries());
}

// The bytes the node's yamux streams have received and not yet read: what
// it holds of requests it has not read.
int64_t unreadBytes(const Switch& sw) {
  int64_t n = 0;
  for (const auto& [peer, muxers] : sw.connManager->getConnections())
    for (const auto& muxer : muxers)
      for (const auto& stream : muxer->getStreams())
        if (auto* channel = dynamic_cast<YamuxChannel*>(stream.get())) n += channel->recvQueue.len();
  return n;
}

struct Service {
  const char* id;
  std::string_view codec;
};

class WaiterShare : public NodeTest, public ::testing::WithParamInterface<Service> {
 protected:
  void SetUp() override {
    archiveBackend = ArchiveBackend::Sqlite;
    server = &makeNode("store", "127.0.0.1");
    // Far past the honest page, so that no room comes back at a deadline.
    server->node->lightReplyTimeout = seconds(20);
    server->node->factories.store = storeFactory();
    server->node->factories.legacyStore = legacy_store::legacyStoreFactory();
    ASSERT_TRUE(mountArchive(*server->node, archiveDriver("store"), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*server->node, legacyDriver("store")).isOk());
    const auto now = getNowInNanosecondTime();
    for (size_t i = 0; i < Archived; ++i) {
      RavoMessage m;
      m.contentTopic = "/app/1/chat/proto";
      m.timestamp = now + static_cast<int64_t>(i);
      // Pages as full as their room: built, they give none of it back.
      m.payload.assign(MaxMessageSize - 1024, static_cast<uint8_t>(i));
      waitFor(server->node->ravoArchive->handleMessage(Topic, m));
      waitFor(server->node->ravoLegacyArchive->handleMessage(Topic, m));
    }
    waitFor(mountStore(server->node, {}));
    waitFor(mountLegacyStore(server->node, {}));
    waitFor(start(server->node));
    hostiles.node = server->node->sw;
    honest = &makeNode("honest", "127.0.0.6");
    honest->node->factories.storeClient = storeClientFactory(MaxMessageSize);
    honest->node->factories.legacyStoreClient =
        legacy_store::legacyStoreClientFactory(MaxMessageSize);
    ASSERT_TRUE(mountStoreClient(*honest->node).isOk());
    ASSERT_TRUE(mountLegacyStoreClient(*honest->node).isOk());
    waitFor(start(honest->node));
  }
  void TearDown() override {
    hostiles.stop();
    NodeTest::TearDown();
  }

  // A full page of the store of `codec`, asked by the honest node.
  void honestGetsFullPage(std::string_view codec) {
    auto info = RemotePeerInfo::init(server->node->sw->peerInfo->peerId,
                                     server->node->sw->peerInfo->listenAddrs);
    if (codec == RavoStoreCodec) {
      StoreQueryRequest r;
      r.includeData = true;
      r.pubsubTopic = ok(Topic);
      r.paginationForward = PagingDirection::FORWARD;
      r.paginationLimit = ok(uint64_t{PageSize});
      auto current = waitFor(query(honest->node, r, info));
      ASSERT_TRUE(current.isOk());
      ASSERT_EQ(current.value().statusCode, 200u) << current.value().statusDesc;
      EXPECT_EQ(current.value().messages.size(), FullPage);
      return;
    }
    legacy_store::HistoryQuery q;
    q.pubsubTopic = some(Topic);
    q.pageSize = PageSize;
    q.direction = PagingDirection::FORWARD;
    auto legacy = waitFor(query(honest->node, q, info));
    ASSERT_TRUE(legacy.isOk()) << legacy.error();
    EXPECT_EQ(legacy.value().messages.size(), FullPage);
  }

  TestNode* server = nullptr;
  TestNode* honest = nullptr;
  HostilePeers hostiles;
};

TEST_P(WaiterShare, OnlyABoundedNumberWaitPerAddressAndTheRestAreResetUnread) {
  const std::string_view codec = GetParam().codec;
  const size_t addresses = scale("RAVO_WAITER_SHARE_ADDRESSES", 4);
  const size_t freshIds = scale("RAVO_WAITER_SHARE_FRESH_IDS", 2);
  ASSERT_LE(addresses, 4u);
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  ReplyBudget& budget = *server->node->replyBudget;
  waitFor(server->node->sw->connect(honest->node->sw->peerInfo->peerId,
                                    honest->node->sw->peerInfo->listenAddrs, false));
  honestGetsFullPage(codec);
  const int64_t rssBefore = residentBytes();
  const double refusedBefore = metricSample(serviceReplyWaitsRefused(), std::string(codec));
  const double decodedBefore = decoded(codec);
  const Rc<LpFrame> largest = LpFrame::of(largestQuery(codec));
  std::vector<Rc<Connection>> holding;
  std::vector<Future<void>> writes;
  auto hostOf = [](size_t a) { return "127.0.0." + std::to_string(2 + a); };
  for (size_t a = 0; a < addresses; ++a) {
    hostiles.flood(*hostiles.add("holding " + hostOf(a), hostOf(a)), codec, queryOf(codec),
                   holding);
    for (size_t f = 0; f < freshIds; ++f) {
      auto id = hostiles.add("fresh " + std::to_string(f) + " " + hostOf(a), hostOf(a));
      hostiles.floodShared(*id, codec, largest, writes);
    }
  }
  // Each host's pages are built and queued for a peer that does not take
  // them, as many as its share holds; every other stream of the host waits
  // for room or was refused its wait.
  const size_t asked = holding.size() + writes.size();
  auto settled = [&] {
    auto queued = queuedBytes(*server->node->sw);
    for (size_t a = 0; a < addresses; ++a)
      if (queued.bySource["/ip4/" + hostOf(a)] == 0) return false;
    const double refused =
        metricSample(serviceReplyWaitsRefused(), std::string(codec)) - refusedBefore;
    return budget.waiting() + static_cast<size_t>(refused + decoded(codec) - decodedBefore) >=
           asked;
  };
  const bool settledInTime = eventually(settled, seconds(30));
  size_t waitingMost = 0;
  for (size_t a = 0; a < addresses; ++a)
    waitingMost = std::max(waitingMost, budget.waitingFrom("/ip4/" + hostOf(a)));
  const double refused =
      metricSample(serviceReplyWaitsRefused(), std::string(codec)) - refusedBefore;
  const int64_t taken = unreadBytes(*server->node->sw);
  const int64_t rssWaiting = residentBytes();
  const double writeTimeouts = timeoutsOf(codec, "write");
  const Moment start = now();
  honestGetsFullPage(codec);
  const Duration answered = now() - start;
  // It came before any of the hosts' pages reached its deadline and gave its
  // room back: the room it found was the one other addresses leave.
  EXPECT_EQ(timeoutsOf(codec, "write"), writeTimeouts);
  std::cout << "[ figures  ] " << addresses << " addresses, " << freshIds << " fresh ids each, "
            << asked << " queries: " << budget.waiting() << " waiting (at most " << waitingMost
            << " of an address), " << refused << " refused; the node holds " << taken / MiB
            << " MiB of unread requests and " << budget.held() / MiB
            << " MiB of replies; resident " << rssBefore / MiB << " -> " << rssWaiting / MiB
            << " MiB; the honest page after " << milliseconds(answered) << " ms" << std::endl;
  EXPECT_TRUE(settledInTime) << budget.waiting() << " waiting, " << refused << " refused";
  EXPECT_LE(waitingMost, ReplyWaitersPerAddress);
  EXPECT_LE(budget.waiting(), ReplyWaitersTotal);
  EXPECT_LE(taken, static_cast<int64_t>(budget.waiting()) * YamuxDefaultWindow);
  for (size_t a = 0; a < addresses; ++a) {
    size_t lines = 0;
    for (const auto& r : logRecords(
             capture, "Refusing requests of an address whose waiters for reply room are at their bound"))
      if (r.find("\"address\":\"/ip4/" + hostOf(a) + "\"") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1u) << hostOf(a);
  }
  hostiles.stop();
  EXPECT_TRUE(eventually([&] { return budget.held() == 0 && budget.waiting() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Services, WaiterShare,
    ::testing::Values(Service{"Store", RavoStoreCodec},
                      Service{"LegacyStore", legacy_store::RavoLegacyStoreCodec}),
    [](const ::testing::TestParamInfo<Service>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace ravo::testing

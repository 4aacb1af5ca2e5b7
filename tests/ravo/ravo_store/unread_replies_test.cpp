// Store replies that their peers never take, over TCP, Noise and yamux: a node
// whose archives hold 150 messages of 140 KiB, and hostile peers on 127.0.0.N
// that answer metadata, open their 10 store-query streams, write a query on
// each and never read, so that they grant no window. What the node holds for
// them stays within the reply room of their addresses and of the node, an
// honest peer from another address is answered full pages meanwhile, and the
// replies nobody takes end at their deadline.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/metrics_support.h"
#include "libp2p/utils/heap_support.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/common/reply_budget.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_metadata/protocol.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/client.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t MaxMessageSize = 150 * 1024;
constexpr size_t PayloadSize = 140 * 1024;
constexpr size_t Archived = 150;
// The pages' write deadline, unless a test sets its own; at least this, and
// longer where the honest peer's pages take longer to write on the machine.
constexpr Duration ReplyDeadline = seconds(4);

// The records of `msg` about `address`.
size_t recordsAbout(const LogCapture& capture, std::string_view msg, const std::string& address) {
  size_t n = 0;
  for (const auto& r : logRecords(capture, msg))
    if (r.find("\"address\":\"" + address + "\"") != std::string::npos) ++n;
  return n;
}

struct Attack {
  const char* name;
  const char* id;
  size_t peers;
  size_t addresses;
  std::string_view codec;
};

class UnreadRepliesBase : public NodeTest {
 protected:
  TestNode* server = nullptr;
  TestNode* honest = nullptr;
  // Set before `SetUp`.
  Duration replyDeadline = ReplyDeadline;
  size_t payloadSize = PayloadSize;
  std::string serverHost = "127.0.0.2";
  std::string honestHost = "127.0.0.3";
  // The server and the honest node check each other's metadata as they meet,
  // and drop a peer that does not answer within 10 s.
  bool checkMetadata = false;

  void SetUp() override {
    archiveBackend = ArchiveBackend::Sqlite;
    server = &makeNode("store", serverHost);
    server->node->lightReplyTimeout = replyDeadline;
    if (checkMetadata) {
      ASSERT_TRUE(mountMetadata(*server->node, 1).isOk());
    }
    server->node->factories.store = storeFactory();
    server->node->factories.legacyStore = legacy_store::legacyStoreFactory();
    ASSERT_TRUE(mountArchive(*server->node, archiveDriver("store"), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(*server->node, legacyDriver("store")).isOk());
    archive();
    waitFor(mountStore(server->node, {}));
    waitFor(mountLegacyStore(server->node, {}));
    waitFor(start(server->node));
    hostiles.node = server->node->sw;
    honest = &makeNode("honest", honestHost);
    honest->node->factories.storeClient = storeClientFactory(MaxMessageSize);
    honest->node->factories.legacyStoreClient =
        legacy_store::legacyStoreClientFactory(MaxMessageSize);
    ASSERT_TRUE(mountStoreClient(*honest->node).isOk());
    ASSERT_TRUE(mountLegacyStoreClient(*honest->node).isOk());
    if (checkMetadata) {
      ASSERT_TRUE(mountMetadata(*honest->node, 1).isOk());
    }
    waitFor(start(honest->node));
  }

  void TearDown() override {
    hostiles.stop();
    NodeTest::TearDown();
  }

  void archive() {
    const auto now = getNowInNanosecondTime();
    for (size_t i = 0; i < Archived; ++i) {
      RavoMessage m;
      m.contentTopic = "/app/1/chat/proto";
      m.timestamp = now + static_cast<int64_t>(i);
      m.payload.assign(payloadSize, static_cast<uint8_t>(i));
      waitFor(server->node->ravoArchive->handleMessage(Topic, m));
      waitFor(server->node->ravoLegacyArchive->handleMessage(Topic, m));
    }
  }

  Rc<RemotePeerInfo> serverInfo() const {
    return RemotePeerInfo::init(server->node->sw->peerInfo->peerId,
                                server->node->sw->peerInfo->listenAddrs);
  }

  // What the honest node asks of each store: a full page.
  static StoreQueryRequest fullPage() {
    StoreQueryRequest r;
    r.includeData = true;
    r.pubsubTopic = ok(Topic);
    r.paginationForward = PagingDirection::FORWARD;
    r.paginationLimit = ok(uint64_t{PageSize});
    return r;
  }
  static legacy_store::HistoryQuery legacyFullPage() {
    legacy_store::HistoryQuery q;
    q.pubsubTopic = some(Topic);
    q.pageSize = PageSize;
    q.direction = PagingDirection::FORWARD;
    return q;
  }
  // A full page: as many messages as reach the page's bound on bytes, of
  // the 150 the archive holds, and a cursor for the rest.
  void expectFullSize(size_t messages) const {
    EXPECT_GE(messages, static_cast<size_t>(StorePageBytes) / (payloadSize + 1024));
    EXPECT_LE(messages, static_cast<size_t>(StorePageBytes) / payloadSize + 1);
  }
  void expectFullPage(const Result<StoreQueryResponse, std::string>& current) const {
    ASSERT_TRUE(current.isOk());
    ASSERT_EQ(current.value().statusCode, 200u) << current.value().statusDesc;
    ASSERT_FALSE(current.value().messages.empty());
    expectFullSize(current.value().messages.size());
    EXPECT_EQ(current.value().messages[0].message.value().payload.size(), payloadSize);
    EXPECT_TRUE(current.value().paginationCursor.isOk());
  }
  void expectFullPage(const Result<legacy_store::HistoryResponse, std::string>& legacy) const {
    ASSERT_TRUE(legacy.isOk()) << legacy.error();
    expectFullSize(legacy.value().messages.size());
    EXPECT_TRUE(legacy.value().cursor.isOk());
  }

  // A full page of the store of `codec`, asked by the honest node (from
  // 127.0.0.1, unless the node has dialled it).
  void honestGetsFullPage(std::string_view codec) {
    if (codec == RavoStoreCodec)
      expectFullPage(waitFor(query(honest->node, fullPage(), serverInfo())));
    else
      expectFullPage(waitFor(query(honest->node, legacyFullPage(), serverInfo())));
  }

  // A full page of each store.
  void honestGetsFullPages() {
    honestGetsFullPage(RavoStoreCodec);
    honestGetsFullPage(legacy_store::RavoLegacyStoreCodec);
  }

  HostilePeers hostiles;
};

class UnreadReplies : public UnreadRepliesBase, public ::testing::WithParamInterface<Attack> {};

// Each hostile stream ends at its deadline; meanwhile the node holds no more
// than its budget allows, and the honest peer is answered full pages.
TEST_P(UnreadReplies, StayWithinTheRoomOfTheirAddressesAndOfTheNode) {
  const Attack& attack = GetParam();
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  // The honest peer's pages under the attack must each be written by their
  // deadline: twice what the two take here before it, on this machine and
  // build.
  const Moment unhurried = now();
  honestGetsFullPages();
  const Duration pages = now() - unhurried;
  const Duration deadline = std::max(ReplyDeadline, pages + pages);
  server->node->ravoStore->replyTimeout = deadline;
  server->node->ravoLegacyStore->replyTimeout = deadline;
  ReplyBudget& budget = *server->node->replyBudget;
  const int64_t rssBefore = residentBytes();
  const double writeTimeouts = timeoutsOf(attack.codec, "write");
  const double roomTimeouts = timeoutsOf(attack.codec, "room");
  auto waitsRefused = [&] {
    return metricSample(serviceReplyWaitsRefused(), std::string(attack.codec));
  };
  const double refusedBefore = waitsRefused();
  const Bytes request = attack.codec == RavoStoreCodec ? currentQuery() : legacyQuery();
  std::vector<Rc<Connection>> streams;
  for (size_t p = 0; p < attack.peers; ++p) {
    const std::string host = "127.0.0." + std::to_string(10 + p % attack.addresses);
    auto peer = hostiles.add(std::string(attack.name) + " " + std::to_string(p), host);
    hostiles.flood(*peer, attack.codec, request, streams);
  }
  // Watched while the requests are served, before and after the honest
  // peer asks, until every hostile exchange has ended at a deadline.
  Queued most;
  int64_t heldMost = 0;
  int64_t rssMost = rssBefore;
  auto watch = [&] {
    auto q = queuedBytes(*server->node->sw);
    most.total = std::max(most.total, q.total);
    for (const auto& [source, bytes] : q.bySource)
      most.bySource[source] = std::max(most.bySource[source], bytes);
    heldMost = std::max(heldMost, budget.held());
    rssMost = std::max(rssMost, residentBytes());
    return most.total > ReplyBytesTotal;
  };
  eventually(watch, seconds(1));
  honestGetsFullPages();
  // A hostile stream waits for room and then writes, each for at most the
  // deadline.
  const bool ended = eventually(
      [&] {
        watch();
        return budget.held() == 0 && budget.waiting() == 0 &&
               timeoutsOf(attack.codec, "write") + timeoutsOf(attack.codec, "room") +
                       waitsRefused() ==
                   writeTimeouts + roomTimeouts + refusedBefore +
                       static_cast<double>(streams.size());
      },
      deadline + deadline + deadline + seconds(8));
  std::cout << "[ figures  ] " << attack.name << ": held at most " << most.total / MiB
            << " MiB in the node's muxers, " << heldMost / MiB << " MiB in its reply budget; "
            << "resident " << rssBefore / MiB << " -> " << rssMost / MiB
            << " MiB; the honest pages took " << milliseconds(pages) << " ms before the attack\n";
  EXPECT_LE(most.total, ReplyBytesTotal);
  EXPECT_LE(heldMost, ReplyBytesTotal);
  EXPECT_GE(heldMost, most.total);
  for (const auto& [source, bytes] : most.bySource)
    EXPECT_LE(bytes, ReplyBytesPerAddress) << source;
  // Each hostile stream ended at the deadline of its room or of its write,
  // or was refused a place among its address's waiters, and was reset; each
  // address's resets were logged once.
  EXPECT_TRUE(ended);
  EXPECT_GT(timeoutsOf(attack.codec, "write"), writeTimeouts);
  auto read = streams[0]->readLp(MaxRpcRequestSize);
  pollFor(baseOf(read));
  EXPECT_TRUE(read.failed());
  for (size_t a = 0; a < attack.addresses; ++a) {
    const std::string address = "/ip4/127.0.0." + std::to_string(10 + a);
    EXPECT_EQ(recordsAbout(capture, "Resetting streams whose reply is not taken in time", address),
              1u)
        << address;
  }
  hostiles.stop();
  EXPECT_TRUE(eventually([&] { return queuedBytes(*server->node->sw).total == 0; }));
}

const Attack Attacks[] = {
    {"one peer id", "OnePeerId", 1, 1, RavoStoreCodec},
    {"five peer ids from one address", "FivePeerIdsFromOneAddress", 5, 1, RavoStoreCodec},
    {"twenty peer ids from one address", "TwentyPeerIdsFromOneAddress", 20, 1, RavoStoreCodec},
    {"twenty peer ids over four addresses", "TwentyPeerIdsOverFourAddresses", 20, 4,
     RavoStoreCodec},
    {"twenty peer ids over four addresses, legacy store", "LegacyStoreTwentyOverFour", 20, 4,
     legacy_store::RavoLegacyStoreCodec},
};

INSTANTIATE_TEST_SUITE_P(Attacks, UnreadReplies, ::testing::ValuesIn(Attacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           return std::string(info.param.id);
                         });

// The metadata check of a node, counted: how many of its requests were
// answered and how many failed.
class CountedMetadata : public RavoMetadataPort {
 public:
  explicit CountedMetadata(Rc<RavoMetadataPort> inner)
      : RavoMetadataPort(inner->clusterId), inner_(std::move(inner)) {}
  Duration requestTimeout() const override { return inner_->requestTimeout(); }
  Future<MetadataResult> request(Rc<Connection> conn, Moment deadline) override {
    Rc<CountedMetadata> self(this);
    auto answer = co_await inner_->request(std::move(conn), deadline);
    ++(answer.isOk() ? answered : failed);
    co_return answer;
  }
  int answered = 0;
  int failed = 0;

 private:
  Rc<RavoMetadataPort> inner_;
};

// Twelve addresses flood store queries, each within its share: together they
// fill the node's total with pages nobody takes, held until their hosts
// leave, and more of their queries wait on it. An honest node from another address
// that connects meanwhile has its metadata answered at once (its check of the
// node would drop the connection after 10 s, and a page's room comes back
// only at the pages' write deadline, 30 s by default), keeps its connection,
// and gets a full page once room comes back.
class FloodedTotal : public UnreadRepliesBase {
 protected:
  void SetUp() override {
    checkMetadata = true;
    UnreadRepliesBase::SetUp();
    // No page of the hosts ends at its deadline while the total fills,
    // however long building the pages takes on the machine: the total stays
    // full until the hosts leave.
    server->node->ravoStore->replyTimeout = minutes(10);
    server->node->ravoLegacyStore->replyTimeout = minutes(10);
    // The honest node's pages wait for room, and are then built and written
    // beside the hosts' going, which takes what this machine and build take.
    dynamic_cast<RavoStoreClient&>(*honest->node->ravoStoreClient).replyTimeout = minutes(4);
    dynamic_cast<legacy_store::RavoStoreClient&>(*honest->node->ravoLegacyStoreClient)
        .replyTimeout = minutes(4);
    check = makeRc<CountedMetadata>(honest->node->peerManager->ravoMetadata);
    honest->node->peerManager->ravoMetadata = check;
  }

  Rc<CountedMetadata> check;
};

TEST_F(FloodedTotal, AnHonestNewcomerIsAnsweredItsMetadataAndItsPage) {
  constexpr int64_t Addresses = 12;
  ReplyBudget& budget = *server->node->replyBudget;
  const int64_t page = storePageRoom(MaxMessageSize);
  ASSERT_LE(page, ReplyBytesPerAddress);
  // Each address holds its share less at most one page's room.
  ASSERT_LE(ReplyBytesTotal, Addresses * (ReplyBytesPerAddress - page));
  const double metadataWaits = metricSample(serviceReplyRoomWaits(), RavoMetadataCodec);
  std::vector<Rc<Connection>> streams;
  for (int64_t a = 0; a < Addresses; ++a) {
    auto peer = hostiles.add("flooding " + std::to_string(a), "127.0.0." + std::to_string(10 + a));
    hostiles.flood(*peer, RavoStoreCodec, currentQuery(), streams);
  }
  // The total holds the others' pages, built and queued, and more of their
  // queries wait. Nothing of it is given back before the hosts leave, so the
  // wait ends once the node has taken what they sent, however slowly.
  ASSERT_TRUE(eventually(
      [&] {
        return budget.held() + page > ReplyBytesTotal && budget.waiting() > 0 &&
               queuedBytes(*server->node->sw).total > 4 * page;
      },
      minutes(3)))
      << budget.held() << " " << budget.waiting() << " " << queuedBytes(*server->node->sw).total;

  // The newcomer connects and asks its pages while the total is full; its
  // check of the node is answered meanwhile.
  const Moment asked = now();
  auto current = query(honest->node, fullPage(), serverInfo());
  auto legacy = query(honest->node, legacyFullPage(), serverInfo());
  ASSERT_TRUE(eventually([&] { return check->answered + check->failed > 0; }, minutes(1)));
  EXPECT_EQ(check->failed, 0);
  EXPECT_GT(budget.held() + page, ReplyBytesTotal);
  // Room comes back as the hosts leave.
  hostiles.stop();
  expectFullPage(waitFor(current));
  expectFullPage(waitFor(legacy));
  std::cout << "[ figures  ] the honest newcomer's pages after " << milliseconds(now() - asked)
            << " ms\n";
  const PeerId serverId = server->node->sw->peerInfo->peerId;
  EXPECT_TRUE(honest->node->sw->isConnected(serverId));
  EXPECT_EQ(metricSample(serviceReplyRoomWaits(), RavoMetadataCodec), metadataWaits);
}

// Hosts that hold their address's room with pages nobody takes, and bring
// fresh ids whose streams each write the largest request the service reads,
// waiting for room behind those pages. The waiting requests stay with their
// senders beyond the streams' windows (a frame past 64 KiB waits for room
// before its bytes are read; a smaller one, read, waits for its page's room),
// rather than read into the node and held there, and the few hosts leave room
// for an honest peer from another address, whose page comes at once instead
// of when the hosts' pages pass their deadline. The pages are held for the
// test's whole run.
// RAVO_WAITING_ADDRESSES (4) and RAVO_WAITING_FRESH_IDS (2 per address) set
// the attack's size.
struct Waiting {
  const char* id;
  std::string_view codec;
};

class WaitingRequests : public UnreadRepliesBase, public ::testing::WithParamInterface<Waiting> {
 protected:
  void SetUp() override {
    // Far past the honest peer's page, so that before room comes back at a
    // deadline it shows.
    replyDeadline = seconds(20);
    // Pages of the largest messages: built, they give little of their room
    // back.
    payloadSize = MaxMessageSize - 1024;
    serverHost = "127.0.0.1";
    honestHost = "127.0.0.6";
    UnreadRepliesBase::SetUp();
  }
};

TEST_P(WaitingRequests, HoldNoRequestAndLeaveRoomForAnotherAddress) {
  const std::string_view codec = GetParam().codec;
  const size_t addresses = scale("RAVO_WAITING_ADDRESSES", 4);
  const size_t freshIds = scale("RAVO_WAITING_FRESH_IDS", 2);
  ASSERT_LE(addresses, 4u);
  ReplyBudget& budget = *server->node->replyBudget;
  // The node dials the honest peer, so that its streams come from its address.
  waitFor(server->node->sw->connect(honest->node->sw->peerInfo->peerId,
                                    honest->node->sw->peerInfo->listenAddrs, false));
  honestGetsFullPage(codec);
  const int64_t rssBefore = residentBytes();
  const Rc<LpFrame> largest = LpFrame::of(largestQuery(codec));
  std::vector<Rc<Connection>> holding;
  std::vector<Rc<Switch>> fresh;
  std::vector<Future<void>> writes;
  for (size_t a = 0; a < addresses; ++a) {
    const std::string host = "127.0.0." + std::to_string(2 + a);
    hostiles.flood(*hostiles.add("holding " + host, host), codec, queryOf(codec), holding);
    for (size_t f = 0; f < freshIds; ++f) {
      fresh.push_back(hostiles.add("fresh " + std::to_string(f) + " " + host, host));
      hostiles.floodShared(*fresh.back(), codec, largest, writes);
    }
  }
  // Each host's pages are built and queued for peers that do not take them
  // (at most as many as their rooms fit its share), and all its other
  // streams wait for room.
  const size_t pages = addresses * (ReplyBytesPerAddress / storePageRoom(MaxMessageSize));
  const size_t waiters =
      std::min(writes.size() + holding.size() - pages, addresses * ReplyWaitersPerAddress);
  ASSERT_TRUE(eventually(
      [&] {
        auto queued = queuedBytes(*server->node->sw);
        for (size_t a = 0; a < addresses; ++a)
          if (queued.bySource["/ip4/127.0.0." + std::to_string(2 + a)] == 0) return false;
        return budget.waiting() >= waiters;
      },
      seconds(15)))
      << budget.held() / MiB << " MiB held, " << budget.waiting() << " waiting";
  // Time for the node to take more of the waiting requests, if it would.
  waitFor(sleepAsync(milliseconds(200)));
  // What the node has taken of the waiting requests: what their senders
  // have framed of them.
  int64_t taken = 0;
  for (const auto& sw : fresh)
    taken += 10 * static_cast<int64_t>(largest->wire().size()) - queuedBytes(*sw).total;
  // A stream refused a place among the waiters was reset, and what it had
  // queued went with it, not into the node.
  for (const auto& w : writes)
    if (w.failed()) taken -= static_cast<int64_t>(largest->wire().size());
  const int64_t rssWaiting = residentBytes();
  const int64_t heldWaiting = budget.held();
  const double writeTimeouts = timeoutsOf(codec, "write");
  const Moment asked = now();
  honestGetsFullPage(codec);
  const Duration answered = now() - asked;
  // It came before any of the hosts' pages reached its deadline and gave its
  // room back: the room it found was the one other addresses leave.
  EXPECT_EQ(timeoutsOf(codec, "write"), writeTimeouts);
  std::cout << "[ figures  ] " << addresses << " addresses, " << freshIds
            << " fresh ids each: the node took " << taken / MiB << " MiB of " << writes.size()
            << " waiting requests, held " << heldWaiting / MiB << " MiB of replies; resident "
            << rssBefore / MiB << " -> " << rssWaiting / MiB << " MiB; the honest page after "
            << milliseconds(answered) << " ms\n";
  EXPECT_LE(taken, static_cast<int64_t>(writes.size()) * YamuxDefaultWindow);
  hostiles.stop();
  EXPECT_TRUE(eventually([&] { return budget.held() == 0 && budget.waiting() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Services, WaitingRequests,
    ::testing::Values(Waiting{"Store", RavoStoreCodec},
                      Waiting{"LegacyStore", legacy_store::RavoLegacyStoreCodec}),
    [](const ::testing::TestParamInfo<Waiting>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace ravo::testing

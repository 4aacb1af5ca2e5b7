// The reconciliation service in one process: its fill from the archive, its
// ingress, its inbound limits, and two services syncing over in-memory
// streams with their own loops.
#include <gtest/gtest.h>

#include "dravent/asyncfutures.h"
#include "dravent/loop_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/stream/bridgestream.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"
#include "ravo/ravo_store_sync/reconciliation.h"
#include "ravo/ravo_store_sync/storage/seq_storage.h"
#include "ravo/ravo_store_sync/sync_clock_support.h"
#include "ravo/ravo_store_sync/sync_metrics_support.h"

namespace ravo {
namespace {

// Read once for the whole process, so message(i) gives the same timestamp, and so the same hash,
// each time a test builds it again.
const node::Timestamp Now = getNowInNanosecondTime();

// Pages of 100 over a list of messages, failing the page `failPage` (from 1).
class PagedArchive : public ArchivePort {
 public:
  std::vector<std::pair<PubsubTopic, RavoMessage>> messages;
  // Every query received, the failing one included; its size doubles as the number of the page
  // being served.
  std::vector<ArchiveQuery> queries;
  // Zero fails nothing, since the count it is compared with is at least 1 by then.
  size_t failPage = 0;

  void start() override {}
  Future<void> stopWait() override { co_return; }
  Future<void> handleMessage(PubsubTopic, RavoMessage) override { co_return; }
  Future<ArchiveResult> findMessages(ArchiveQuery q) override {
    queries.push_back(q);
    if (queries.size() == failPage) co_return err(ArchiveError{ArchiveErrorKind::DRIVER_ERROR, "x"});
    // The cursor's first byte is the number of the page to serve, counted from 0, and no cursor
    // means page 0. The stride of 100 is fixed, so it fits queries whose pageSize is 100, which
    // the paging test checks.
    size_t from = q.cursor.isOk() ? static_cast<size_t>(q.cursor.value().data[0]) * 100 : 0;
    ArchiveResponse r;
    for (size_t i = from; i < messages.size() && i < from + q.pageSize; ++i) {
      r.hashes.push_back(computeMessageHash(messages[i].first, messages[i].second));
      r.messages.push_back(messages[i].second);
      r.topics.push_back(messages[i].first);
    }
    // A cursor is given only when messages remain. With 250 messages the pages start at 0, 100 and
    // 200 with cursors 1, 2 and none, because 200 + 100 is not below 250. An exact multiple such
    // as 200 ends after its second page, without an empty third.
    if (from + q.pageSize < messages.size()) {
      RavoMessageHash cursor;
      cursor.data[0] = static_cast<uint8_t>(from / 100 + 1);
      r.cursor = ok(cursor);
    }
    co_return ok(std::move(r));
  }
  Future<Result<void, std::string>, CancelOnly> syncMessageIngress(RavoMessageHash, PubsubTopic,
                                                                   RavoMessage) override {
    co_return ok();
  }
};

// A minute old: inside the window, which leaves out the newest 20 s.
RavoMessage message(int i, node::Timestamp t = Now - 60'000'000'000) {
  RavoMessage m;
  // Two bytes of the index keep payloads distinct past 255; the tests here go up to 299.
  m.payload = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
  m.contentTopic = "/app/1/c/proto";
  // One nanosecond per index gives each message its own time, in index order.
  m.timestamp = t + i;
  return m;
}

// The queues and the wanted set are shared with the service, so a test can feed identifiers in
// through `ids` and read what sessions produced from `needs` and `wanted`.
struct Node {
  PeerId id;
  Rc<SyncReconciliation> service;
  Rc<SyncIdsQueue> ids = makeRc<SyncIdsQueue>(10000);
  Rc<AsyncQueue<PeerId>> wants = makeRc<AsyncQueue<PeerId>>(1000);
  // Pairs of a peer and the hash of a message which that peer lacks and is to be sent.
  Rc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>> needs =
      makeRc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>>(100000);
  Rc<WantedSet> wanted = makeRc<WantedSet>();
};

// Waits until the service is created, by which time the fill from the archive is done, so tests
// can look at the storage at once. A null archive skips the fill.
Node makeNode(uint8_t n, Rc<ArchivePort> archive, SyncPeers peers = {}, Duration interval = {},
              SyncClock clock = SyncClock::system()) {
  Node node;
  node.id = PeerId{Bytes{0, 1, n}};
  // Without a selector of the test's own, the service finds no peer to sync with by itself.
  if (!peers.select) peers.select = [] { return std::optional<PeerId>{}; };
  // A window of 3600 s and a jitter of 20 s; the expected times in the tests below are built from
  // these two numbers.
  SyncReconciliation::Settings settings{{}, {}, seconds(3600), interval, seconds(20)};
  node.service = waitFor(SyncReconciliation::create(settings, archive, peers, std::move(clock),
                                                    node.ids, node.wants, node.needs, node.wanted,
                                                    node.id, makeRc<ReplyBudget>()));
  return node;
}

// The first session starts an interval after the start and each next one an
// interval after the previous one ended; prunes run half an interval later.
TEST(SyncReconciliationService, ScheduleOnATestClock) {
  // Dials: the first at 10 s fails at 13 s, so the next comes at 23 s, fails at 26 s, and the
  // third comes at 36 s. Prunes at 15, 25 and 35 s are not shifted by the slow dials.
  testing::SyncTestClock clock{Now};
  std::vector<int64_t> dials;
  SyncPeers slow{[] { return std::optional<PeerId>{PeerId{Bytes{0, 9, 9}}}; },
                 [&](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
                   dials.push_back(clock.at());
                   // Sleeping on the test clock makes the 3 s part of the schedule under test
                   // without any real waiting.
                   co_await clock.clock().sleep(seconds(3));  // a dial failing after 3 s
                   co_return std::nullopt;
                 }};
  Node node = makeNode(1, nullptr, slow, seconds(10), clock.clock());
  // One identifier falls out of the window before each of the first prunes.
  for (int64_t s : {12, 22, 32})
    node.service->messageIngress(SyncID{Now - seconds(3600).nanos() + seconds(s).nanos(), {}},
                                 "/ravo/2/rs/0/0", "/c");
  waitFor(node.service->startSync());
  std::vector<std::pair<int64_t, int64_t>> prunes;  // (second, identifiers left)
  int64_t held = node.service->storage().length();
  // Prunes are seen only through a change of the storage's length, so one that removes nothing
  // would leave no entry in the list.
  while (clock.at() < 40 && clock.next()) {
    if (node.service->storage().length() != held) {
      held = node.service->storage().length();
      prunes.push_back({clock.at(), held});
    }
  }
  EXPECT_EQ(dials, (std::vector<int64_t>{10, 23, 36}));
  EXPECT_EQ(prunes, (std::vector<std::pair<int64_t, int64_t>>{{15, 2}, {25, 1}, {35, 0}}));
  waitFor(node.service->stopWait());
}

// The opening payload covers the window that ends the jitter before now, so
// the newest identifiers are left out of its fingerprint.
TEST(SyncReconciliationService, OpeningLeavesOutTheJitter) {
  testing::SyncTestClock clock{Now};
  Rc<BridgeStream> theirs;
  const PeerId remote{Bytes{0, 9, 9}};
  SyncPeers peers{[] { return std::optional<PeerId>{}; },
                  [&](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
                    auto [mine, other] = bridgedConnections();
                    mine->peerId = remote;
                    theirs = other;
                    co_return std::optional<Rc<Connection>>{mine};
                  }};
  Node node = makeNode(1, nullptr, peers, {}, clock.clock());
  // Moving the clock after the node is made shows that the window follows the time of the session,
  // not that of the creation: it must end at Now + 80 s.
  clock.wall += seconds(100).nanos();
  const node::Timestamp end = clock.wall - seconds(20).nanos();
  // One nanosecond before the window's end, exactly on it, and 10 s past it. The end itself
  // belongs to the window.
  SyncID inside{end - 1, {}}, atEnd{end, {}}, newest{clock.wall - seconds(10).nanos(), {}};
  // Fills of 1, 2 and 4 give every subset its own XOR. The expected fingerprint has 3 in each
  // byte; 1 would mean that the end was left out, 7 that the newest was let in.
  inside.hash.data.fill(1);
  atEnd.hash.data.fill(2);
  newest.hash.data.fill(4);
  for (const auto& id : {inside, atEnd, newest})
    node.service->messageIngress(id, "/ravo/2/rs/0/0", "/c");
  // Not awaited yet, as the session needs the answer written below. The dial must have run by the
  // time this call returns, because `theirs` is null until then.
  auto session = node.service->storeSynchronization(remote);
  Bytes frame = waitFor(theirs->readLp(1 << 20));
  RangesData opening = deltaDecode(frame).value();
  ASSERT_EQ(opening.ranges.size(), 1u);
  EXPECT_EQ(opening.ranges[0].bounds.a.time, end - seconds(3600).nanos());
  EXPECT_EQ(opening.ranges[0].bounds.b.time, end);
  Fingerprint expected = EmptyFingerprint;
  xorInto(expected, inside.hash);
  xorInto(expected, atEnd.hash);
  EXPECT_EQ(opening.fingerprints, std::vector<Fingerprint>{expected});
  // An empty payload as the answer leaves nothing to reconcile, and the session ends with success.
  waitFor(theirs->writeLp(deltaEncode(RangesData{})));
  EXPECT_TRUE(waitFor(session).isOk());
}

TEST(SyncReconciliationService, FillsFromTheArchivePageByPage) {
  auto archive = makeRc<PagedArchive>();
  for (int i = 0; i < 250; ++i) archive->messages.push_back({"/ravo/2/rs/0/0", message(i)});
  Node node = makeNode(1, archive);
  EXPECT_EQ(node.service->storage().length(), 250);
  // Three queries for 250 messages: 100, 100 and 50. Only the first goes out without a cursor.
  ASSERT_EQ(archive->queries.size(), 3u);
  EXPECT_TRUE(archive->queries[0].cursor.isErr());
  EXPECT_TRUE(archive->queries[1].cursor.isOk());
  for (const auto& q : archive->queries) {
    EXPECT_EQ(q.pageSize, 100u);
    EXPECT_TRUE(q.includeData);
    EXPECT_EQ(q.direction, PagingDirection::FORWARD);
    EXPECT_EQ(q.endTime.value() - q.startTime.value(), seconds(3600).nanos());
  }
}

// The first page's 100 identifiers were already fetched when page 2 fails, yet none is kept: a
// fill counts whole or not at all. The service is still created, as it is with no archive.
TEST(SyncReconciliationService, AFailedFillLeavesAnEmptyStorage) {
  auto archive = makeRc<PagedArchive>();
  for (int i = 0; i < 250; ++i) archive->messages.push_back({"/ravo/2/rs/0/0", message(i)});
  archive->failPage = 2;
  EXPECT_EQ(makeNode(1, archive).service->storage().length(), 0);
  EXPECT_EQ(makeNode(2, nullptr).service->storage().length(), 0);
}

TEST(SyncReconciliationService, Ingress) {
  Node node = makeNode(1, nullptr);
  RavoMessage m = message(1), ephemeral = message(2);
  ephemeral.ephemeral = true;
  // The same message twice counts once and the ephemeral one is not stored, which leaves a length
  // of 1.
  node.service->messageIngress("/ravo/2/rs/0/0", m);
  node.service->messageIngress("/ravo/2/rs/0/0", m);
  node.service->messageIngress("/ravo/2/rs/0/0", ephemeral);
  EXPECT_EQ(node.service->storage().length(), 1);
  // Transferred identifiers arrive through the ids queue once started.
  waitFor(node.service->startSync());
  node.ids->addLastNoWait({SyncID{Now, {}}, "/ravo/2/rs/0/0", "/c"});
  // The queue is read by a loop of the service, so the test polls, for about 10 s at most, before
  // the length is checked.
  for (int i = 0; i < 2000 && node.service->storage().length() < 2; ++i)
    waitFor(sleepAsync(milliseconds(5)));
  EXPECT_EQ(node.service->storage().length(), 2);
  waitFor(node.service->stopWait());
}

// A peer gets one inbound session at a time, the peer ids of one address
// their address's share, and all peers the total; four addresses at their
// shares leave the other half.
TEST(SyncReconciliationService, InboundSessionsAreLimited) {
  using Service = SyncReconciliation;
  static_assert(4 * Service::MaxInboundPerAddress <= Service::MaxInboundSessions / 2);
  Node node = makeNode(1, nullptr);
  // Plays one inbound stream from a given peer id and address. The handler's future is returned
  // unawaited, since an accepted session stays open while the far end writes nothing.
  auto open = [&](uint8_t peer, const std::string& address) {
    auto [mine, theirs] = bridgedConnections();
    mine->peerId = PeerId{Bytes{9, peer}};
    mine->observedAddr = some(MultiAddress::init(address + "/tcp/1").value());
    auto served = node.service->handlerImpl(mine, std::string(SyncReconciliationCodec));
    return std::tuple{mine, theirs, served};
  };
  // Meant for streams expected to be refused: it waits for the handler to finish, which an
  // accepted session does not do while its peer is silent.
  auto refusedAtOnce = [](auto& s) {
    waitFor(std::get<2>(s));
    return std::get<0>(s)->closed();
  };
  const std::string host = "/ip4/127.0.0.9";
  // The call inside decltype is not evaluated, so it opens no session.
  std::vector<decltype(open(0, host))> held;
  held.push_back(open(1, host));
  // The same peer comes from another address, so only the limit per peer can refuse it.
  auto again = open(1, "/ip4/127.0.0.8");
  EXPECT_TRUE(refusedAtOnce(again)) << "past the peer's one";
  // From here each stream gets a fresh peer id, which keeps the limit per peer out of the later
  // refusals.
  uint8_t next = 2;
  while (held.size() < Service::MaxInboundPerAddress) held.push_back(open(next++, host));
  auto overAddress = open(next++, host);
  EXPECT_TRUE(refusedAtOnce(overAddress)) << "past the address's share";
  // One peer for each new address fills the remaining slots, so neither smaller limit is reached
  // before the total.
  for (int a = 1; held.size() < Service::MaxInboundSessions; ++a)
    held.push_back(open(next++, "/ip4/127.0.1." + std::to_string(a)));
  auto over = open(next++, "/ip4/127.0.2.1");
  EXPECT_TRUE(refusedAtOnce(over)) << "past the total";
  // The refusals must not have cost any accepted session its stream.
  for (auto& s : held) EXPECT_FALSE(std::get<0>(s)->closed());
  // Stopping ends every session and frees the slots.
  waitFor(node.service->stopWait());
  for (auto& s : held) {
    waitFor(std::get<2>(s));
    EXPECT_TRUE(std::get<0>(s)->closed());
  }
  // The address refused at the total is now let in: stopping gave the slots back, and the handler
  // still serves streams after a stop.
  auto later = open(next, "/ip4/127.0.2.1");
  EXPECT_FALSE(std::get<0>(later)->closed());
  waitFor(node.service->stopWait());
}

TEST(SyncReconciliationService, SessionErrors) {
  // Passing no peer makes the service ask its selector, which has none to offer here.
  Node lonely = makeNode(1, nullptr);
  EXPECT_EQ(waitFor(lonely.service->storeSynchronization(std::nullopt)).error(),
            "no suitable peer found for sync");
  const PeerId silent{Bytes{0, 1, 9}};
  SyncPeers peers{[&] { return std::optional<PeerId>{silent}; },
                  [](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
                    co_return std::nullopt;
                  }};
  Node dialing = makeNode(2, nullptr, peers);
  EXPECT_EQ(waitFor(dialing.service->storeSynchronization(std::nullopt)).error(),
            "fail to dial remote " + toString(silent));

  // An opening that cannot be written still counts its bytes, and is not
  // logged as sent.
  Rc<BridgeStream> refusing;
  SyncPeers broken{[&] { return std::optional<PeerId>{silent}; },
                   [&](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
                     refusing = bridgedConnections().first;
                     refusing->peerId = silent;
                     // The co_return after the throw is never reached, but it makes the lambda a
                     // coroutine, so the error is raised inside the returned future's body and not
                     // as an ordinary function's throw.
                     refusing->writeHandler = [](Bytes) -> Future<void, LPStreamErrors> {
                       throw LPStreamClosedError();
                       co_return;
                     };
                     co_return std::optional<Rc<Connection>>{refusing};
                   }};
  Node writing = makeNode(3, nullptr, broken);
  auto sent = [] {
    return testing::sampleOf(totalBytesExchanged(), "total_bytes_exchanged_total",
                             {"reconciliation", "sent"});
  };
  // The counter is shared by the whole process, so only its growth over this session means
  // anything.
  const double before = sent();
  testing::LogCapture capture;
  auto failed = waitFor(writing.service->storeSynchronization(std::nullopt));
  ASSERT_TRUE(failed.isErr());
  EXPECT_TRUE(failed.error().starts_with("sync request error: remote " + toString(silent) +
                                         " connection write error: "))
      << failed.error();
  EXPECT_TRUE(refusing->closed());
  // An empty storage's opening: one Fingerprint range over the window.
  EXPECT_GT(sent(), before);
  for (const auto& line : capture.json())
    EXPECT_EQ(line.find("\"msg\":\"sync payload sent\""), std::string::npos) << line;
}

// Two services, each with its periodic loop, find what the other lacks.
TEST(SyncReconciliationService, PeriodicSyncQueuesWhatThePeerLacks) {
  auto archiveA = makeRc<PagedArchive>(), archiveB = makeRc<PagedArchive>();
  for (int i = 0; i < 300; ++i) {
    // Node a lacks the 30 messages whose index ends in 3, node b the 30 ending in 7; the other 240
    // are common to both.
    if (i % 10 != 3) archiveA->messages.push_back({"/ravo/2/rs/0/0", message(i)});
    if (i % 10 != 7) archiveB->messages.push_back({"/ravo/2/rs/0/0", message(i)});
  }
  // Made before a, because the peer callbacks hold b by reference. Its own startSync is not
  // called: it takes part through handlerImpl alone.
  Node b = makeNode(2, archiveB);
  SyncPeers toB{[&] { return std::optional<PeerId>{b.id}; },
                [&](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
                  auto [mine, theirs] = bridgedConnections();
                  mine->peerId = b.id;
                  // Written out by hand, this must equal the id that makeNode(1, ...) builds, as b
                  // files its needs and wants under it.
                  theirs->peerId = PeerId{Bytes{0, 1, 1}};
                  (void)b.service->handlerImpl(theirs, std::string(SyncReconciliationCodec));
                  co_return std::optional<Rc<Connection>>{mine};
                }};
  Node a = makeNode(1, archiveA, toB, milliseconds(20));
  waitFor(a.service->startSync());
  waitFor(a.service->startSync());  // a second start adds no loops
  // Waits up to about 20 s for both queues to reach 30 entries. Repeated sessions may queue a hash
  // again, so the count alone does not prove that all 30 are there.
  for (int i = 0; i < 4000 && (a.needs->len() < 30 || b.needs->len() < 30); ++i)
    waitFor(sleepAsync(milliseconds(5)));
  // Both services stop before the queues are drained, so no session adds to them meanwhile.
  waitFor(a.service->stopWait());
  waitFor(b.service->stopWait());
  // Sets fold together the hashes that several sessions queued.
  std::set<RavoMessageHash> aSends, bSends;
  while (a.needs->len() > 0) aSends.insert(a.needs->popFirstNoWait().second);
  while (b.needs->len() > 0) bSends.insert(b.needs->popFirstNoWait().second);
  std::set<RavoMessageHash> aLacks, bLacks;
  for (int i = 0; i < 300; ++i) {
    auto h = computeMessageHash("/ravo/2/rs/0/0", message(i));
    if (i % 10 == 3) aLacks.insert(h);
    if (i % 10 == 7) bLacks.insert(h);
  }
  EXPECT_EQ(aSends, bLacks);
  EXPECT_EQ(bSends, aLacks);
  // What each side lacks is wanted from the other.
  for (int i = 0; i < 300; i += 10) {
    // The steps of 10 visit indexes 3, 13, up to 293, exactly those a lacks. The want is looked up
    // by peer, time and hash together.
    SyncID want{message(i + 3).timestamp, computeMessageHash("/ravo/2/rs/0/0", message(i + 3))};
    EXPECT_EQ(a.wanted->take(b.id, want, 0, now()), WantedSet::Take::Wanted);
  }
  // A start after stop runs again.
  size_t before = a.needs->len();
  // No message was transferred, so b still lacks the same ones and a new session must queue them
  // again; the count before it is 0, as the queue was just drained.
  waitFor(a.service->startSync());
  for (int i = 0; i < 4000 && a.needs->len() == before; ++i) waitFor(sleepAsync(milliseconds(5)));
  EXPECT_GT(a.needs->len(), before);
  waitFor(a.service->stopWait());
  waitFor(b.service->stopWait());
}

}  // namespace
}  // namespace ravo

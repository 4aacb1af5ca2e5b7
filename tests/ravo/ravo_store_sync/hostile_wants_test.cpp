// What hostile reconciliation peers can make a store node's wanted set hold:
// identifiers they claim to have, under fresh peer ids from one host, and the
// same identifiers listed again and again. Scripted peers of ours over TCP,
// Noise and yamux on 127.0.0.N, and the set's own rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_peers.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/factories.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"
#include "ravo/ravo_store_sync/sync_metrics_support.h"
#include "ravo/ravo_store_sync/wanted_set.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/1/0";

RavoMessage message(int i, node::Timestamp t) {
  RavoMessage m;
  m.payload = {static_cast<uint8_t>(i), 0x5a};
  m.contentTopic = "/app/1/sync/proto";
  m.timestamp = t;
  return m;
}

// A made-up identifier: the time, and a hash naming `n` and the peer `k`.
SyncID madeUp(node::Timestamp t, uint32_t n, uint8_t k) {
  SyncID id{t, {}};
  id.hash.data[0] = k;
  for (int b = 0; b < 4; ++b) id.hash.data[1 + b] = static_cast<uint8_t>(n >> (24 - 8 * b));
  return id;
}

int64_t residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

double dropped(const std::string& queue) {
  return sampleOf(totalSyncEntriesDropped(), "total_sync_entries_dropped_total", {queue});
}

// ---- the set's rows ----

const PeerId P{Bytes{1}}, Q{Bytes{2}}, R{Bytes{3}};

Moment at(int64_t secondsIn) {
  return Moment::fromNanos(seconds(secondsIn).nanos());
}

SyncWants idsAt(std::initializer_list<node::Timestamp> times) {
  SyncWants w;
  for (auto t : times) w.ids.push_back(madeUp(t, 0, 0));
  return w;
}

// An identifier is held once however often a peer lists it: again in one
// round trip, in a later one, or in a later session, which then keeps it
// alive; a session left with nothing of its own is forgotten at once.
TEST(WantedSetShares, AnIdentifierListedAgainIsHeldOnce) {
  WantedSet w;
  auto first = w.beginSession(P, "/ip4/127.0.0.2");
  EXPECT_EQ(w.record(first, idsAt({5, 5, 6}), at(0)), 0u);
  EXPECT_EQ(w.record(first, idsAt({5, 6}), at(0)), 0u);
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w.idsHeld(), 2u);
  w.endSession(first, at(0));
  for (int i = 1; i <= 3; ++i) {
    auto again = w.beginSession(P, "/ip4/127.0.0.2");
    w.record(again, idsAt({5, 6}), at(i));
    w.endSession(again, at(i));
  }
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w.idsHeld(), 2u);
  EXPECT_EQ(w.sessionsKept(), 1u);
  // Kept by the newest session: alive until ten minutes after its end.
  EXPECT_EQ(w.take(P, madeUp(5, 0, 0), 0, at(3 + 599)), WantedSet::Take::Wanted);
  EXPECT_EQ(w.take(P, madeUp(6, 0, 0), 0, at(3 + 600)), WantedSet::Take::Unsolicited);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.sessionsKept(), 0u);
}

// The peers of one address hold at most its share, whatever their ids; the
// others still find room, and a consumed want gives the address its room back.
TEST(WantedSetShares, OneAddressHoldsAtMostItsShare) {
  const std::string host = "/ip4/127.0.0.9";
  WantedSet w(10, 4, WantedSet::DefaultSpanBudget, WantedSet::DefaultAddressSpanBudget, 6);
  auto p = w.beginSession(P, host);
  auto q = w.beginSession(Q, host);
  auto r = w.beginSession(R, "/ip4/127.0.0.3");
  struct Row {
    WantedSet::Session* session;
    SyncWants wants;
    size_t dropped, forAddress;
  };
  Row rows[] = {
      {&p, idsAt({1, 2, 3, 4, 5}), 1, 0},              // past the peer's 4
      {&q, SyncWants{{madeUp(1, 1, 1), madeUp(2, 1, 1), madeUp(3, 1, 1)}, {{7, 8}}}, 2, 2},
      {&r, idsAt({1, 2, 3, 4}), 0, 0},                 // another address's room
  };
  for (auto& row : rows) {
    size_t forAddress = 0;
    EXPECT_EQ(w.record(*row.session, row.wants, at(0), &forAddress), row.dropped);
    EXPECT_EQ(forAddress, row.forAddress);
  }
  EXPECT_EQ(w.entriesFrom(host), 6u);
  EXPECT_EQ(w.size(), 10u);
  EXPECT_EQ(w.take(P, madeUp(1, 0, 0), 0, at(0)), WantedSet::Take::Wanted);
  EXPECT_EQ(w.entriesFrom(host), 5u);
  size_t forAddress = 0;
  EXPECT_EQ(w.record(q, SyncWants{{madeUp(9, 1, 1)}, {}}, at(0), &forAddress), 0u);
  EXPECT_EQ(w.entriesFrom(host), 6u);
}

// Two peer ids at each of four addresses each list a peer's share of wants:
// the four hold half of the set, and a peer of a fifth address still records
// its whole share.
TEST(WantedSetShares, FourAddressesLeaveAFifthAPeersShare) {
  static_assert(4 * WantedSet::DefaultPerAddress <= WantedSet::DefaultCapacity / 2);
  WantedSet w;
  auto share = [](uint8_t tag) {
    SyncWants wants;
    for (size_t i = 0; i < WantedSet::DefaultPerPeer; ++i)
      wants.ids.push_back(madeUp(static_cast<node::Timestamp>(i), static_cast<uint32_t>(i), tag));
    return wants;
  };
  for (uint8_t p = 0; p < 8; ++p) {
    auto s = w.beginSession(PeerId{Bytes{5, p}}, "/ip4/127.0.0." + std::to_string(9 + p % 4));
    w.record(s, share(static_cast<uint8_t>(p + 1)), at(0));
  }
  EXPECT_LE(w.size(), WantedSet::DefaultCapacity / 2);
  auto honest = w.beginSession(R, "/ip4/127.0.0.3");
  EXPECT_EQ(w.record(honest, share(99), at(0)), 0u);
}

// ---- scripted peers ----

class HostileWantsTest : public NodeTest {
 protected:
  void SetUp() override { archiveBackend = ArchiveBackend::Sqlite; }

  TestNode& storeNode(const std::string& label, const std::string& ip,
                      const std::vector<RavoMessage>& held) {
    TestNode& t = makeNode(label, ip);
    addStoreSyncFactories(t.node->factories);
    EXPECT_TRUE(mountArchive(*t.node, archiveDriver(label), nullptr).isOk());
    for (const auto& m : held)
      EXPECT_TRUE(
          waitFor(t.node->ravoArchive->syncMessageIngress(computeMessageHash(Topic, m), Topic, m))
              .isOk());
    auto mounted = waitFor(mountStoreSync(t.node, 1, {0}, {}, 3600, 1, 2));
    EXPECT_TRUE(mounted.isOk()) << mounted.error();
    waitFor(start(t.node));
    return t;
  }

  static void know(TestNode& from, TestNode& to) {
    auto info = RemotePeerInfo::init(to->sw->peerInfo->peerId, to->sw->peerInfo->listenAddrs);
    for (auto codec : {SyncReconciliationCodec, SyncTransferCodec})
      from->peerManager->addServicePeer(info, std::string(codec));
  }

  static std::vector<size_t> copies(TestNode& t, const std::vector<RavoMessage>& msgs) {
    std::vector<size_t> out;
    for (const auto& m : msgs) {
      ArchiveQuery q;
      q.includeData = true;
      q.hashes = {computeMessageHash(Topic, m)};
      auto r = waitFor(t->ravoArchive->findMessages(q));
      out.push_back(r.isOk() ? r.value().hashes.size() : 0);
    }
    return out;
  }

  static WantedSet& wantedOf(TestNode& t) {
    return *static_cast<SyncReconciliation*>(t->ravoStoreReconciliation.get())->exchange()->wanted;
  }

  // A session of `from` with `to` (seen from 127.0.0.1, as the kernel picks
  // for a dial between two loopback addresses): each payload in turn, each
  // answer read, then the empty payload that ends it.
  static void session(TestNode& from, TestNode& to, const std::vector<Bytes>& payloads) {
    Rc<Connection> conn = waitFor(from->sw->dial(
        to->sw->peerInfo->peerId, to->sw->peerInfo->listenAddrs, std::string(SyncReconciliationCodec)));
    for (const auto& p : payloads) {
      waitFor(conn->writeLp(p));
      ASSERT_TRUE(deltaDecode(waitFor(conn->readLp(MaxPayloadBytes))).isOk());
    }
    waitFor(conn->writeLp(Bytes{0}));
    waitFor(conn->close());
  }
};

SyncBounds span(node::Timestamp from, node::Timestamp to) {
  return {{from, {}}, {to, RavoMessageHash{FullFingerprint}}};
}

// Four fresh peer ids from one host each claim a quarter of the wanted set's
// capacity of messages the node lacks, and leave: their wants are kept for
// ten minutes. An honest store node from another address then holds twenty
// messages the node lacks; its sessions must still find room for their wants,
// or its pushes are refused as unsolicited.
TEST_F(HostileWantsTest, FreshIdsFromOneHostLeaveRoomForAnHonestPeersWants) {
  const node::Timestamp now = getNowInNanosecondTime();
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  const node::Timestamp first = now - seconds(3000).nanos();
  constexpr int Ids = 4;
  const size_t claimed = WantedSet::DefaultPerPeer;
  for (int k = 0; k < Ids; ++k) {
    TestNode& h = makeNode("one host " + std::to_string(k), "127.0.0.9");
    waitFor(h->sw->start());
    RangesData claim;
    claim.ranges = {{span(first - seconds(1).nanos(), now - seconds(1200).nanos()), RangeType::ItemSet}};
    claim.itemSets = {{{}, false}};
    for (size_t i = 0; i < claimed; ++i)
      claim.itemSets[0].elements.push_back(
          madeUp(first + static_cast<node::Timestamp>(i) * milliseconds(50).nanos(),
                 static_cast<uint32_t>(i), static_cast<uint8_t>(k + 1)));
    session(h, a, {deltaEncode(claim)});
  }
  WantedSet& wanted = wantedOf(a);
  std::cout << "hostile wants kept: " << wanted.size() << " of " << WantedSet::DefaultCapacity
            << ", from the host: " << wanted.entriesFrom("/ip4/127.0.0.1") << "\n";
  EXPECT_LE(wanted.entriesFrom("/ip4/127.0.0.1"), WantedSet::DefaultPerAddress);
  EXPECT_GT(dropped("wanted_set_address"), 0);

  std::vector<RavoMessage> onB;
  for (int i = 0; i < 20; ++i)
    onB.push_back(message(i, now - seconds(300).nanos() + i * seconds(5).nanos()));
  TestNode& b = storeNode("sync b", "127.0.0.3", onB);
  know(a, b);
  const std::vector<size_t> once(onB.size(), 1);
  EXPECT_TRUE(eventually([&] { return copies(a, onB) == once; }, seconds(60)));
  EXPECT_EQ(copies(a, onB), once);
}

// The rounds of one session, and the ranges of each payload that list the
// same identifiers again: RAVO_SYNC_WANTS_ATTACK=64 sends as many rounds as a
// session takes, each of fifteen ranges (a payload frame's worth).
struct Attack {
  int rounds = 4;
  int ranges = 8;
};
Attack attackSize() {
  Attack a;
  if (const char* knob = std::getenv("RAVO_SYNC_WANTS_ATTACK")) {
    a.rounds = std::max(1, std::atoi(knob));
    a.ranges = 15;
  }
  return a;
}

// One peer lists the same quarter of the wanted set's capacity in every range
// of every payload of its sessions, all at one time (ranges that end at the
// same time may follow each other), then a second session lists them again:
// the set keeps each once, in the newest session, and the node's memory does
// not grow with the listings.
TEST_F(HostileWantsTest, IdentifiersListedAgainAndAgainAreHeldOnce) {
  const node::Timestamp now = getNowInNanosecondTime();
  TestNode& a = storeNode("sync a", "127.0.0.2", {});
  TestNode& h = makeNode("lister", "127.0.0.9");
  waitFor(h->sw->start());
  const Attack size = attackSize();
  const node::Timestamp t = now - seconds(1800).nanos();
  std::vector<SyncID> ids;
  for (size_t i = 0; i < WantedSet::DefaultPerPeer; ++i)
    ids.push_back(madeUp(t, static_cast<uint32_t>(i), 1));
  RangesData p;
  for (int r = 0; r < size.ranges; ++r) {
    p.ranges.push_back({span(t - seconds(1).nanos(), t), RangeType::ItemSet});
    p.itemSets.push_back({ids, false});
  }
  const Bytes payload = deltaEncode(p);
  ASSERT_LE(static_cast<int64_t>(payload.size()), MaxPayloadBytes);
  ASSERT_EQ(deltaDecode(payload).value().itemSets.size(), static_cast<size_t>(size.ranges));
  const int64_t before = residentKiB();
  for (int s = 0; s < 2; ++s) session(h, a, std::vector<Bytes>(static_cast<size_t>(size.rounds), payload));
  const int64_t after = residentKiB();
  WantedSet& wanted = wantedOf(a);
  std::cout << "listed " << 2 * size.rounds * size.ranges * ids.size() << " identifiers; held "
            << wanted.idsHeld() << " in " << wanted.sessionsKept() << " sessions; RSS "
            << before / 1024 << " -> " << after / 1024 << " MiB\n";
  EXPECT_EQ(wanted.idsHeld(), ids.size());
  EXPECT_EQ(wanted.size(), ids.size());
  EXPECT_EQ(wanted.sessionsKept(), 1u);
}

}  // namespace
}  // namespace ravo::testing

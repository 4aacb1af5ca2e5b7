#include "ravo/ravo_store_sync/wanted_set.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

const PeerId P{Bytes{1}}, Q{Bytes{2}};

SyncID id(node::Timestamp t, uint8_t b = 1) {
  SyncID i{t, {}};
  i.hash.data.fill(b);
  return i;
}

Moment at(int64_t secondsIn) {
  return Moment::fromNanos(seconds(secondsIn).nanos());
}

bool takes(WantedSet& w, const PeerId& peer, const SyncID& i, Moment now, size_t bytes = 100) {
  return w.take(peer, i, bytes, now) == WantedSet::Take::Wanted;
}

TEST(WantedSet, IdentifierWantsAreConsumedAndPerPeer) {
  WantedSet w;
  auto s = w.beginSession(P, "/ip4/127.0.0.2");
  EXPECT_EQ(w.record(s, SyncWants{{id(5), id(6)}, {}}, at(0)), 0u);
  EXPECT_EQ(w.size(), 2u);
  EXPECT_FALSE(takes(w, Q, id(5), at(1)));   // wanted from P, not from Q
  EXPECT_FALSE(takes(w, P, id(5, 2), at(1)));  // another hash at that time
  EXPECT_TRUE(takes(w, P, id(5), at(1)));
  EXPECT_FALSE(takes(w, P, id(5), at(1)));  // consumed
  EXPECT_EQ(w.size(), 1u);
}

TEST(WantedSet, SpansHoldTheirTimesAndStay) {
  WantedSet w;
  auto s = w.beginSession(P, "/ip4/127.0.0.2");
  w.record(s, SyncWants{{}, {{10, 20}, {20, 30}, {50, 60}}}, at(0));
  EXPECT_EQ(w.size(), 3u);
  struct Case {
    node::Timestamp time;
    bool wanted;
  };
  for (auto [time, wanted] : {Case{9, false}, Case{10, true}, Case{20, true}, Case{30, true},
                              Case{31, false}, Case{49, false}, Case{60, true}, Case{61, false}}) {
    EXPECT_EQ(takes(w, P, id(time), at(1)), wanted) << time;
    EXPECT_FALSE(takes(w, Q, id(time), at(1))) << time;
  }
  EXPECT_TRUE(takes(w, P, id(15), at(1)));  // not consumed
}

TEST(WantedSet, ExpireTenMinutesAfterTheSessionEnds) {
  WantedSet w;
  auto s = w.beginSession(P, "/ip4/127.0.0.2");
  w.record(s, SyncWants{{id(5)}, {{10, 20}}}, at(0));
  // A session still running keeps its wants, however long it takes.
  EXPECT_TRUE(takes(w, P, id(15), at(3600)));
  w.endSession(s, at(3600));
  EXPECT_TRUE(takes(w, P, id(15), at(3600 + 599)));
  EXPECT_FALSE(takes(w, P, id(15), at(3600 + 600)));
  EXPECT_FALSE(takes(w, P, id(5), at(3600 + 600)));
  EXPECT_EQ(w.size(), 0u);
  // An ended session records nothing more.
  EXPECT_EQ(w.record(s, SyncWants{{id(7)}, {}}, at(3601)), 1u);
}

TEST(WantedSet, ANewerSessionKeepsAnIdentifierAlive) {
  WantedSet w;
  auto first = w.beginSession(P, "/ip4/127.0.0.2");
  w.record(first, SyncWants{{id(5)}, {}}, at(0));
  w.endSession(first, at(0));
  auto second = w.beginSession(P, "/ip4/127.0.0.2");
  w.record(second, SyncWants{{id(5)}, {}}, at(300));
  EXPECT_EQ(w.size(), 1u);
  w.endSession(second, at(300));
  EXPECT_TRUE(takes(w, P, id(5), at(700)));
}

TEST(WantedSet, FullSetRecordsNothingMore) {
  WantedSet w(3, 3);
  auto s = w.beginSession(P, "/ip4/127.0.0.2");
  EXPECT_EQ(w.record(s, SyncWants{{id(1), id(2)}, {{10, 20}, {30, 40}}}, at(0)), 1u);
  EXPECT_EQ(w.size(), 3u);
  EXPECT_TRUE(takes(w, P, id(15), at(0)));
  EXPECT_FALSE(takes(w, P, id(35), at(0)));
  // A consumed want makes room again.
  EXPECT_TRUE(takes(w, P, id(1), at(0)));
  auto other = w.beginSession(Q, "/ip4/127.0.0.3");
  EXPECT_EQ(w.record(other, SyncWants{{id(7), id(8)}, {}}, at(0)), 1u);
  EXPECT_TRUE(takes(w, Q, id(7), at(0)));
}

// A peer listing more than its share of identifiers it claims to hold leaves
// room for the wants of the others.
TEST(WantedSet, OnePeerHoldsAtMostItsShare) {
  WantedSet w;
  auto flood = w.beginSession(P, "/ip4/127.0.0.2");
  SyncWants many;
  for (size_t i = 0; i < WantedSet::DefaultCapacity; ++i)
    many.ids.push_back(id(static_cast<node::Timestamp>(i)));
  EXPECT_EQ(w.record(flood, many, at(0)), WantedSet::DefaultCapacity - WantedSet::DefaultPerPeer);
  EXPECT_EQ(w.size(), WantedSet::DefaultPerPeer);
  // Its own further wants, spans included, find no room ...
  EXPECT_EQ(w.record(flood, SyncWants{{}, {{-20, -10}}}, at(0)), 1u);
  // ... while another peer's still do.
  auto honest = w.beginSession(Q, "/ip4/127.0.0.3");
  EXPECT_EQ(w.record(honest, SyncWants{{id(-1)}, {{-20, -10}}}, at(0)), 0u);
  EXPECT_TRUE(takes(w, Q, id(-1), at(0)));
  EXPECT_TRUE(takes(w, Q, id(-15), at(0)));
  // A consumed want gives its room back to its peer.
  EXPECT_TRUE(takes(w, P, id(0), at(0)));
  EXPECT_EQ(w.record(flood, SyncWants{{id(-5)}, {}}, at(0)), 0u);
}

// What a peer pushes into its spans is charged, messages and bytes, to one
// budget of all its kept sessions, given back as each session expires; its
// identifier wants are not charged, and other peers have budgets of their own.
TEST(WantedSet, SpansAdmitAtMostTheBudget) {
  using Take = WantedSet::Take;
  WantedSet w(100, 100, {3, 1000});
  auto first = w.beginSession(P, "/ip4/127.0.0.2");
  w.record(first, SyncWants{{id(5, 9)}, {{10, 20}}}, at(0));
  auto second = w.beginSession(P, "/ip4/127.0.0.2");
  w.record(second, SyncWants{{}, {{30, 40}}}, at(0));
  auto other = w.beginSession(Q, "/ip4/127.0.0.3");
  w.record(other, SyncWants{{}, {{10, 20}}}, at(0));
  struct Case {
    const PeerId* peer;
    SyncID id;
    size_t bytes;
    Take take;
  };
  const Case cases[] = {
      {&P, id(11), 400, Take::Wanted},
      {&P, id(35), 400, Take::Wanted},
      {&P, id(12), 201, Take::FirstOverBudget},  // past the bytes, counted over both sessions
      {&P, id(12), 200, Take::Wanted},           // fills the bytes and the messages
      {&P, id(13), 0, Take::OverBudget},         // past the messages, reported once
      {&P, id(5, 9), 500, Take::Wanted},         // an identifier want costs nothing
      {&P, id(50), 0, Take::Unsolicited},        // outside every span
      {&Q, id(11), 1000, Take::Wanted},          // another peer's budget
      {&Q, id(12), 1, Take::FirstOverBudget},
  };
  for (const auto& c : cases)
    EXPECT_EQ(w.take(*c.peer, c.id, c.bytes, at(1)), c.take) << c.id.time << " " << c.bytes;
  // The first session's two admissions (600 bytes) return at its expiry, the
  // second's one stays until its own.
  w.endSession(first, at(10));
  w.endSession(second, at(20));
  EXPECT_EQ(w.take(P, id(36), 0, at(10 + 599)), Take::OverBudget);
  EXPECT_EQ(w.take(P, id(36), 600, at(10 + 600)), Take::Wanted);
  EXPECT_EQ(w.take(P, id(37), 1, at(10 + 600)), Take::OverBudget);
}

// Peer ids cost nothing: what the spans of every peer whose sessions came from
// one address admit is charged to that address's budget too, reported once,
// and given back as each session expires; another address has its own.
TEST(WantedSet, PeersOfOneAddressShareItsSpanBudget) {
  using Take = WantedSet::Take;
  const std::string host = "/ip4/127.0.0.9", other = "/ip4/127.0.0.3";
  const PeerId R{Bytes{3}};
  WantedSet w(100, 100, {10, 2000}, {3, 1000});
  auto p = w.beginSession(P, host);
  auto q = w.beginSession(Q, host);
  auto r = w.beginSession(R, other);
  for (const auto& s : {p, q, r}) w.record(s, SyncWants{{id(5, 9)}, {{10, 20}}}, at(0));
  struct Case {
    const PeerId* peer;
    SyncID id;
    size_t bytes;
    Take take;
  };
  const Case cases[] = {
      {&P, id(11), 400, Take::Wanted},
      {&Q, id(11), 500, Take::Wanted},
      {&Q, id(12), 101, Take::FirstAddressOverBudget},  // past the address's bytes
      {&P, id(12), 100, Take::Wanted},                  // fills them and its messages
      {&P, id(13), 0, Take::AddressOverBudget},         // reported once
      {&Q, id(5, 9), 500, Take::Wanted},                // an identifier want costs nothing
      {&R, id(11), 1000, Take::Wanted},                 // another address's budget
  };
  for (const auto& c : cases)
    EXPECT_EQ(w.take(*c.peer, c.id, c.bytes, at(1)), c.take) << c.id.time << " " << c.bytes;
  EXPECT_EQ(w.admittedFrom(host).messages, 3u);
  EXPECT_EQ(w.admittedFrom(host).bytes, 1000u);
  // Q's admission returns when its session expires; P's stay until its own.
  w.endSession(q, at(10));
  w.endSession(p, at(20));
  EXPECT_EQ(w.take(P, id(14), 500, at(10 + 600)), Take::Wanted);
  EXPECT_EQ(w.take(P, id(15), 1, at(10 + 600)), Take::AddressOverBudget);
  EXPECT_EQ(w.admittedFrom(host).bytes, 1000u);
  EXPECT_EQ(w.admittedFrom(host).messages, 3u);
  (void)w.take(P, id(16), 0, at(20 + 600));
  EXPECT_EQ(w.admittedFrom(host).bytes, 0u);
}

// Every address within its own budget still finds all addresses' spans
// sharing one total: a push past it is refused, reported once per address,
// and the room comes back as sessions expire.
TEST(WantedSet, AllAddressesShareATotalSpanBudget) {
  using Take = WantedSet::Take;
  const std::string one = "/ip4/127.0.0.1", two = "/ip4/127.0.0.2", three = "/ip4/127.0.0.3";
  const PeerId R{Bytes{3}};
  WantedSet w(100, 100, {10, 2000}, {5, 1000}, 100, {8, 1500});
  auto p = w.beginSession(P, one);
  auto q = w.beginSession(Q, two);
  auto r = w.beginSession(R, three);
  for (const auto& s : {p, q, r}) w.record(s, SyncWants{{}, {{10, 20}}}, at(0));
  struct Case {
    const PeerId* peer;
    SyncID id;
    size_t bytes;
    Take take;
  };
  const Case cases[] = {
      {&P, id(11), 600, Take::Wanted},
      {&Q, id(11), 600, Take::Wanted},
      {&R, id(11), 400, Take::FirstTotalOverBudget},  // within its address's, past the total
      {&R, id(12), 300, Take::Wanted},                // fills the total's bytes
      {&R, id(13), 1, Take::TotalOverBudget},         // reported once for its address
      {&P, id(12), 1, Take::FirstTotalOverBudget},    // and once for another
  };
  for (const auto& c : cases)
    EXPECT_EQ(w.take(*c.peer, c.id, c.bytes, at(1)), c.take) << c.id.time << " " << c.bytes;
  EXPECT_EQ(w.admitted().bytes, 1500u);
  EXPECT_EQ(w.admitted().messages, 3u);
  w.endSession(q, at(10));
  EXPECT_EQ(w.take(R, id(14), 600, at(10 + 600)), Take::Wanted);
  EXPECT_EQ(w.admitted().bytes, 1500u);
}

}  // namespace
}  // namespace ravo

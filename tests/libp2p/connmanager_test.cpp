/*
 * Checks ConnManager with fake muxers and bridged connections, reading its counters, events,
 * metrics and log lines. It covers two kinds of bookkeeping: the muxers stored per peer, with
 * their limit, expectations and events, and the connection slots taken from the incoming and
 * outgoing pools. The two are separate, so a test can store a muxer without a slot or take a slot
 * without a muxer. A slot goes back through release, or when the connection or muxer it was told
 * to track closes. Closing is noticed by tasks on the event loop, which is why many checks come
 * after a few loop steps or a bounded wait.
 */
#include "libp2p/connmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/source_address.h"
#include "libp2p/switch_support.h"

namespace ravo::testing {
namespace {

// Holds one manager that allows a single connection per peer and has 50 slots shared by both
// directions. Tests that need more connections raise maxConnsPerPeer on it directly; those about
// pool sizes make a manager of their own. The event handlers write to a member of this fixture, so
// the manager is closed in TearDown while that member still exists.
class ConnManagerTest : public SwitchTest {
 protected:
  Rc<ConnManager> cm = makeRc<ConnManager>(1, 50);
  PeerId alice = testPeerId("alice");
  PeerId bob = testPeerId("bob");
  // What the handlers saw, as "peer-label kind" lines.
  std::vector<std::string> seen;

  void TearDown() override {
    waitFor(cm->close());
    SwitchTest::TearDown();
  }

  // Any id other than the two known ones becomes a question mark, which then fails the comparison
  // of the recorded lines.
  std::string label(const PeerId& p) { return p == alice ? "alice" : p == bob ? "bob" : "?"; }

  // Records every event of every kind.
  void recordAll() {
    // One handler per kind. Each returns a completed future, so its line is in the list as soon as
    // it was called, and the list shows the order in which the events were raised.
    for (auto kind : {PeerEventKind::Left, PeerEventKind::Joined, PeerEventKind::Identified})
      cm->addPeerEventHandler(PeerEventHandler([this](PeerId p, PeerEvent e) {
                                seen.push_back(label(p) + " " + toString(e));
                                return Future<void>::completedVoid();
                              }),
                              kind);
    // Connection handlers go straight into the list of their kind, which is indexed by the numeric
    // value of the enum.
    for (auto kind : {ConnEventKind::Connected, ConnEventKind::Disconnected})
      cm->connEvents[static_cast<size_t>(kind)].push_back(
          ConnEventHandler([this](PeerId p, ConnEvent e) {
            seen.push_back(label(p) + " " + toString(e));
            return Future<void>::completedVoid();
          }));
  }

  // Refusals are not caught here: a muxer beyond the limit makes storeMuxer throw and fails the
  // test. Tests that expect a refusal call storeMuxer themselves.
  Rc<FakeMuxer> store(const PeerId& p, Direction dir) {
    auto m = FakeMuxer::make(p, dir);
    cm->storeMuxer(m);
    return m;
  }

  // The close finishing is not enough: the manager's watcher still has to run, drop the muxer and
  // raise the events. The extra steps give it the turns to do so.
  void closeAndSettle(const Rc<Muxer>& m) {
    waitFor(m->close());
    steps(5);
  }
};

// Connected carries the incoming flag, and Joined and Identified the initiator flag. Disconnected
// and Left have no flag in their text.
TEST_F(ConnManagerTest, EventTextForms) {
  EXPECT_EQ(toString(ConnEvent{ConnEventKind::Connected, true}),
            "(kind: Connected, incoming: true)");
  EXPECT_EQ(toString(ConnEvent{ConnEventKind::Disconnected}), "(kind: Disconnected)");
  EXPECT_EQ(toString(PeerEvent{PeerEventKind::Joined, false}), "(kind: Joined, initiator: false)");
  EXPECT_EQ(toString(PeerEvent{PeerEventKind::Identified, true}),
            "(kind: Identified, initiator: true)");
  EXPECT_EQ(toString(PeerEvent{PeerEventKind::Left}), "(kind: Left)");
}

// Five muxers are offered to each manager. With a limit of 3 the first three are stored and the
// last two throw; with a limit of 0 all five throw.
TEST_F(ConnManagerTest, PeerHoldsExactlyMaxConnsPerPeer) {
  struct Case {
    int64_t maxConnsPerPeer;
    int stored;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxConnsPerPeer);
    auto local = makeRc<ConnManager>(c.maxConnsPerPeer, 50);
    int stored = 0;
    std::vector<Rc<FakeMuxer>> muxers;
    for (int i = 0; i < 5; ++i) {
      auto m = FakeMuxer::make(alice, Direction::Out);
      muxers.push_back(m);
      try {
        local->storeMuxer(m);
        ++stored;
      } catch (const TooManyConnectionsError& e) {
        EXPECT_STREQ(e.what(), "Too many connections");
      }
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(local->connCount(alice), c.stored);
    waitFor(local->close());
    // Closes the refused muxers too, which the manager does not hold and so cannot have closed.
    for (auto& m : muxers) waitFor(m->close());
  }
}

// With a limit of one and one connection stored, an expectation for the same peer and direction
// lets exactly one more in. It is used up by that connection, so the third is refused although it
// looks the same as the second.
TEST_F(ConnManagerTest, ExpectedConnectionGoesBeyondTheLimit) {
  store(alice, Direction::In);
  auto expected = cm->expectConnection(alice, Direction::In);
  // An expectation for the other direction does not let an incoming one pass.
  auto other = cm->expectConnection(alice, Direction::Out);
  auto second = FakeMuxer::make(alice, Direction::In);
  cm->storeMuxer(second);
  ASSERT_EQ(waitFor(expected), second);
  EXPECT_EQ(cm->connCount(alice), 2);
  EXPECT_FALSE(cm->expectedConnectionsOverLimit.contains({alice, Direction::In}));

  // The remaining expectation is for an outgoing connection, so it neither admits this incoming
  // muxer nor is completed by it.
  auto third = FakeMuxer::make(alice, Direction::In);
  EXPECT_THROW(cm->storeMuxer(third), TooManyConnectionsError);
  EXPECT_FALSE(other.finished());
  waitFor(third->close());
  // Closing the manager cancels expectations that nothing has met, so a caller waiting on one does
  // not hang.
  waitFor(cm->close());
  pollFor(other);
  EXPECT_TRUE(other.cancelled());
}

// An expectation is a pass for going over the limit. With a limit of two the first connection
// needs no pass, so it is stored in the normal way and the future stays pending.
TEST_F(ConnManagerTest, ExpectationWithinTheLimitStaysPending) {
  auto local = makeRc<ConnManager>(2, 50);
  auto expected = local->expectConnection(alice, Direction::In);
  auto m = FakeMuxer::make(alice, Direction::In);
  local->storeMuxer(m);
  steps(3);
  EXPECT_FALSE(expected.finished());
  EXPECT_EQ(local->connCount(alice), 1);

  // One expectation at a time per peer and direction: the second call fails its own future and
  // leaves the first one waiting.
  auto twice = local->expectConnection(alice, Direction::In);
  EXPECT_EQ(failureOf(twice),
            "Already expecting an incoming connection from that peer: " + shortLog(alice));
  EXPECT_FALSE(expected.finished());

  // Cancelling must also remove the entry from the table; otherwise the same peer and direction
  // could not be expected again.
  cancelSoon(baseOf(expected));
  pollFor(expected);
  EXPECT_TRUE(expected.cancelled());
  EXPECT_TRUE(local->expectedConnectionsOverLimit.empty());
  waitFor(local->close());
}

// When two peers dial each other at the same time, both ends keep the connection dialled by the
// lower id, so they agree without exchanging a message. The lower side acts at once, by closing
// the loser or refusing it. The higher side marks the loser and leaves the closing to its peer.
TEST_F(ConnManagerTest, CrossingConnectionsKeepTheOneTheLowerIdDialled) {
  const PeerId lower = std::min(alice, bob), higher = std::max(alice, bob);
  enum Which { None, First, Second };
  // Here kept is what selectMuxer must return, marked is the loser that waits for the peer to
  // close it, and closedAtOnce is the one the manager closes itself.
  struct Case {
    const char* name;
    bool weAreLower;
    // The first connection stored is the one the rule keeps.
    bool winnerFirst;
    int64_t maxConnsPerPeer;
    bool secondRefused;
    Which kept, marked, closedAtOnce;
  };
  // First row: we are the lower id with a limit of 1, so the incoming connection stored first is
  // the loser. Storing the outgoing one closes it. Fourth row: we are the higher id and the
  // incoming winner is already stored, yet the outgoing loser is still accepted and marked, which
  // makes two connections for a moment. In the last row the limit is 2, so neither is closed or
  // marked.
  const Case cases[] = {
      {"lower, loser first", true, false, 1, false, Second, None, First},
      {"lower, winner first", true, true, 1, true, First, None, None},
      {"higher, loser first", false, false, 1, false, Second, First, None},
      {"higher, winner first", false, true, 1, false, First, Second, None},
      {"room for both", true, false, 2, false, Second, None, None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = makeRc<ConnManager>(c.maxConnsPerPeer, 50);
    local->localPeerId = c.weAreLower ? lower : higher;
    const PeerId& peer = c.weAreLower ? higher : lower;
    int joined = 0, left = 0;
    local->addPeerEventHandler(PeerEventHandler([&](PeerId, PeerEvent) {
                                 ++joined;
                                 return Future<void>::completedVoid();
                               }),
                               PeerEventKind::Joined);
    local->addPeerEventHandler(PeerEventHandler([&](PeerId, PeerEvent) {
                                 ++left;
                                 return Future<void>::completedVoid();
                               }),
                               PeerEventKind::Left);
    // The winner is the connection the lower id dialled: outgoing as seen from the lower side,
    // incoming as seen from the higher.
    const Direction winning = c.weAreLower ? Direction::Out : Direction::In;
    const Direction losing = c.weAreLower ? Direction::In : Direction::Out;
    auto first = FakeMuxer::make(peer, c.winnerFirst ? winning : losing);
    auto second = FakeMuxer::make(peer, c.winnerFirst ? losing : winning);
    local->storeMuxer(first);
    bool refused = false;
    try {
      local->storeMuxer(second);
    } catch (const TooManyConnectionsError&) {
      refused = true;
    }
    steps(5);
    // Gives the second muxer for None as well, so the marked one is looked up only after a check
    // that there is one.
    auto pick = [&](Which w) -> Rc<FakeMuxer> { return w == First ? first : second; };
    EXPECT_EQ(refused, c.secondRefused);
    EXPECT_EQ(local->selectMuxer(peer), pick(c.kept));
    EXPECT_EQ(first->closeCalls, c.closedAtOnce == First ? 1 : 0);
    // Holds in the refused case too: storeMuxer throws and leaves the refused muxer open, and the
    // test closes it at the end.
    EXPECT_EQ(second->closeCalls, 0);
    EXPECT_EQ(local->losing(first), c.marked == First);
    EXPECT_EQ(local->losing(second), c.marked == Second);
    if (c.marked != None) {
      // Left for the peer to close.
      EXPECT_EQ(local->connCount(peer), 2);
      EXPECT_EQ(local->keptOver(pick(c.marked)), pick(c.kept));
      waitFor(pick(c.marked)->close());
    }
    if (c.maxConnsPerPeer == 1) {
      ASSERT_TRUE(eventually([&] { return local->connCount(peer) == 1; }));
    }
    // Swapping one connection for the other is invisible to the peer handlers: one Joined, and no
    // Left until the manager is closed.
    EXPECT_EQ(joined, 1);
    EXPECT_EQ(left, 0);
    waitFor(local->close());
    EXPECT_EQ(left, 1);
    waitFor(first->close());
    waitFor(second->close());
  }
}

// The higher side does not wait forever for the peer to close the loser. After the grace time it
// closes the loser itself, provided the winner is still there.
TEST_F(ConnManagerTest, TheHigherPeerClosesALoserThePeerKeeps) {
  const PeerId lower = std::min(alice, bob), higher = std::max(alice, bob);
  cm->localPeerId = higher;
  // Shortened so that the test really lets the grace run out.
  cm->crossingGrace = milliseconds(50);
  struct Case {
    const char* name;
    // The winner goes before the grace is over: the loser is the connection again.
    bool winnerGoes;
  };
  for (const auto& c : {Case{"peer keeps both", false}, Case{"winner goes", true}}) {
    SCOPED_TRACE(c.name);
    auto loser = FakeMuxer::make(lower, Direction::Out);
    auto winner = FakeMuxer::make(lower, Direction::In);
    cm->storeMuxer(loser);
    cm->storeMuxer(winner);
    // With the winner gone before the grace ends, closing the loser would cut the last connection
    // to the peer. It must lose its mark and be selected again.
    if (c.winnerGoes) waitFor(winner->close());
    ASSERT_TRUE(eventually([&] { return cm->retiringTasks() == 0; }));
    EXPECT_EQ(loser->closeCalls, c.winnerGoes ? 0 : 1);
    EXPECT_FALSE(cm->losing(loser));
    EXPECT_EQ(cm->selectMuxer(lower), c.winnerGoes ? Rc<Muxer>(loser) : Rc<Muxer>(winner));
    ASSERT_TRUE(eventually([&] { return cm->connCount(lower) == 1; }));
    // Empties the manager for the next round, which stores muxers of the same peer under a limit
    // of one.
    waitFor(cm->close());
    waitFor(loser->close());
    waitFor(winner->close());
  }
}

// In the shared pool of 3, one outgoing and one incoming slot leave one free slot, and both
// directions report it. With limits of 2 and 1 given, an outgoing slot leaves the incoming count
// at 2.
TEST_F(ConnManagerTest, SharedAndSeparatePools) {
  auto shared = makeRc<ConnManager>(1, 3);
  EXPECT_EQ(shared->inSema, shared->outSema);
  auto out = shared->getOutgoingSlot();
  auto in = waitFor(shared->getIncomingSlot());
  EXPECT_EQ(shared->slotsAvailable(Direction::In), 1);
  EXPECT_EQ(shared->slotsAvailable(Direction::Out), 1);
  out.release();
  in.release();
  EXPECT_EQ(shared->slotsAvailable(Direction::Out), 3);

  auto separate = makeRc<ConnManager>(1, 3, 2, 1);
  EXPECT_NE(separate->inSema, separate->outSema);
  auto o = separate->getOutgoingSlot();
  EXPECT_EQ(separate->slotsAvailable(Direction::Out), 0);
  EXPECT_EQ(separate->slotsAvailable(Direction::In), 2);
  // Outgoing requests do not queue: with the pool empty the call throws at once, while an incoming
  // request would wait.
  EXPECT_THROW(separate->getOutgoingSlot(), TooManyConnectionsError);
  o.release();
}

// Traces a pool of one: the first slot brings it to 0, the forced one to -1, and the two releases
// back to 0 and 1. The second release of the first slot must not lift it to 2.
TEST_F(ConnManagerTest, ForcedOutgoingSlotsGoNegativeAndReleasesStopAtTheSize) {
  auto local = makeRc<ConnManager>(1, 1);
  auto first = local->getOutgoingSlot();
  try {
    local->getOutgoingSlot();
    ADD_FAILURE() << "a second slot was granted";
  } catch (const TooManyConnectionsError& e) {
    EXPECT_STREQ(e.what(), "Too many connections");
  }
  auto forced = local->getOutgoingSlot(true);
  EXPECT_EQ(local->slotsAvailable(Direction::Out), -1);
  forced.release();
  first.release();
  EXPECT_EQ(local->slotsAvailable(Direction::Out), 1);
  first.release();
  EXPECT_EQ(local->slotsAvailable(Direction::Out), 1);
}

// With the only slot held, two requests queue and one of them is cancelled. The released slot goes
// to the one left, and after its release the pool is full again, so the cancelled request took
// nothing.
TEST_F(ConnManagerTest, IncomingSlotWaitsAndACancelledWaitTakesNothing) {
  auto local = makeRc<ConnManager>(1, 1);
  auto held = waitFor(local->getIncomingSlot());
  auto waiting = local->getIncomingSlot();
  auto cancelled = local->getIncomingSlot();
  steps(3);
  EXPECT_FALSE(waiting.finished());
  cancelSoon(baseOf(cancelled));
  pollFor(cancelled);
  held.release();
  auto next = waitFor(waiting);
  EXPECT_EQ(next.direction, Direction::In);
  EXPECT_EQ(local->slotsAvailable(Direction::In), 0);
  next.release();
  EXPECT_EQ(local->slotsAvailable(Direction::In), 1);
}

// An incoming connection whose peer was seen at `observed` (none: no IP
// address, as an in-process one), or `relayed` through a relay seen there.
class FromAddress {
 public:
  // Sets viaRelay or observedAddr, not both, since these fields decide the source address a
  // connection is counted under. An empty text leaves both unset.
  explicit FromAddress(std::string_view observed, bool relayed = false) {
    auto [local, far] = bridgedConnections(true, Direction::In, Direction::Out);
    if (!observed.empty())
      (relayed ? local->viaRelay : local->observedAddr) =
          some(MultiAddress::init(observed).value());
    conn_ = local;
    far_ = far;
  }
  // Closes both ends, so destroying one of these also brings back a slot that tracks its
  // connection. Several tests below empty their lists for that effect.
  ~FromAddress() {
    waitFor(conn_->close());
    waitFor(far_->close());
  }
  const Connection& operator*() const { return *conn_; }
  const Rc<Connection>& conn() const { return conn_; }

 private:
  Rc<Connection> conn_, far_;
};

// A running total over all managers in the process, so tests compare it with the value read just
// before a step.
double slotRefusals() {
  return sampleOf("libp2p_incoming_slots_refused", "libp2p_incoming_slots_refused_total");
}

// One source address holds at most its share of the incoming slots, what its
// peers' ids may be; the unit is `sourceAddressOf`'s.
TEST_F(ConnManagerTest, AnAddressHoldsItsShareOfTheIncomingSlots) {
  struct Case {
    const char* name;
    int64_t share;
    // Where the connections come from, in order, and whether each gets a slot.
    std::vector<std::pair<std::string, bool>> conns;
  };
  const Case cases[] = {
      {"an IPv4 address, then another",
       2,
       {{"/ip4/127.0.0.2/tcp/1", true},
        {"/ip4/127.0.0.2/tcp/2", true},
        {"/ip4/127.0.0.2/tcp/3", false},
        {"/ip4/127.0.0.3/tcp/1", true}}},
      {"hosts of one IPv6 /64 count together",
       2,
       {{"/ip6/2001:db8:0:1::1/tcp/1", true},
        {"/ip6/2001:db8:0:1::2/tcp/1", true},
        {"/ip6/2001:db8:0:1::3/tcp/1", false},
        {"/ip6/2001:db8:0:2::1/tcp/1", true}}},
      {"connections without an IP address are not shared out", 1, {{"", true}, {"", true}}},
      {"a share of 0 is none",
       0,
       {{"/ip4/127.0.0.2/tcp/1", true},
        {"/ip4/127.0.0.2/tcp/2", true},
        {"/ip4/127.0.0.2/tcp/3", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = makeRc<ConnManager>(1, 50);
    local->maxIncomingPerAddress = c.share;
    std::vector<std::unique_ptr<FromAddress>> conns;
    std::vector<ConnectionSlot> held;
    for (const auto& [observed, granted] : c.conns) {
      SCOPED_TRACE(observed);
      conns.push_back(std::make_unique<FromAddress>(observed));
      const double refusedBefore = slotRefusals();
      auto slot = local->getIncomingSlot(**conns.back());
      // Waits without raising, since a refusal is a valid outcome here and is examined through the
      // future.
      pollFor(baseOf(slot));
      EXPECT_EQ(slot.completed(), granted);
      if (slot.completed()) held.push_back(slot.value());
      if (!granted && slot.failed()) {
        EXPECT_EQ(errorName(slot), "TooManyConnectionsError");
        EXPECT_EQ(errorMsg(slot.error()),
                  "Too many incoming connections from " + sourceAddressOf(**conns.back()));
        // The share can also be checked without asking for a slot, and then it throws for the same
        // reason.
        EXPECT_THROW(local->checkIncomingShare(**conns.back()), TooManyConnectionsError);
      }
      // A refusal counts twice here: once for getIncomingSlot and once for the checkIncomingShare
      // call above.
      EXPECT_EQ(slotRefusals(), refusedBefore + (granted ? 0 : 2));
    }
    // A slot given back makes room for its address again.
    const std::string first = sourceAddressOf(**conns.front());
    // In the first case the address holds 2 and drops to 1. Connections without an IP address and
    // a share of 0 must end at a count of 0, although other slots are still held.
    const int64_t before = local->incomingFrom(first);
    held.front().release();
    EXPECT_EQ(local->incomingFrom(first), before > 0 && c.share > 0 ? before - 1 : 0);
    if (c.share > 0) {
      EXPECT_NO_THROW(local->checkIncomingShare(**conns.front()));
    }
    for (size_t i = 1; i < held.size(); ++i) held[i].release();
    // 40 and not 50, as the shared pool keeps a fifth of its slots back for outgoing dials.
    EXPECT_EQ(local->slotsAvailable(Direction::In), 40);
  }
}

// A connection waiting for a slot of a full pool counts against its address;
// a cancelled wait gives its place back. Refusals are logged once per address.
TEST_F(ConnManagerTest, WaitersCountAgainstTheirAddressAndRefusalsLogOnce) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  // A pool of one with a share of two: the first connection holds the slot and the second waits.
  // The address is then at its share, and a third request is refused instead of queued.
  auto local = makeRc<ConnManager>(1, 1);
  local->maxIncomingPerAddress = 2;
  FromAddress a1("/ip4/127.0.0.2/tcp/1"), a2("/ip4/127.0.0.2/tcp/2"), a3("/ip4/127.0.0.2/tcp/3");
  auto held = waitFor(local->getIncomingSlot(*a1));
  auto waiting = local->getIncomingSlot(*a2);
  steps(3);
  EXPECT_FALSE(waiting.finished());
  EXPECT_EQ(local->incomingFrom("/ip4/127.0.0.2"), 2);
  for (int i = 0; i < 3; ++i) {
    auto refused = local->getIncomingSlot(*a3);
    pollFor(baseOf(refused));
    EXPECT_TRUE(refused.failed());
  }
  EXPECT_EQ(std::ranges::count_if(capture.text(),
                                  [](const std::string& line) {
                                    return line.find("holds its share of the slots") !=
                                           std::string::npos;
                                  }),
            1);
  // The wait leaves the count of its address when it is cancelled, so only the connection that
  // holds the slot is left in it.
  waitFor(cancelAndWait(waiting));
  EXPECT_EQ(local->incomingFrom("/ip4/127.0.0.2"), 1);
  held.release();
  EXPECT_EQ(local->incomingFrom("/ip4/127.0.0.2"), 0);
  EXPECT_EQ(local->slotsAvailable(Direction::In), 1);
}

double displacements() {
  return sampleOf("libp2p_incoming_slots_displaced", "libp2p_incoming_slots_displaced_total");
}

// While incoming connections hold every slot, a newcomer whose address holds
// at least two fewer than the one holding the most takes the slot of that
// address's newest connection, which is closed; otherwise it waits. Relayed
// connections count under their relay's address, apart from its direct ones.
TEST_F(ConnManagerTest, ANewcomerTakesTheNewestSlotOfTheAddressHoldingTheMost) {
  // Negative, so that they cannot be taken for the index of an earlier arrival.
  constexpr int Waits = -1;
  constexpr int Free = -2;
  struct Arrival {
    std::string from;
    bool relayed = false;
    // The earlier arrival whose connection it closes and whose slot it
    // takes, or `Free` / `Waits`.
    int takes = Free;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
  };
  const std::string a = "/ip4/127.0.0.2/tcp/1", b = "/ip4/127.0.0.3/tcp/1",
                    c = "/ip4/127.0.0.4/tcp/1", r = "/ip4/127.0.0.9/tcp/1";
  // First row, with four incoming slots: address a fills them. Newcomer b holds 0 against 4, so it
  // takes arrival 3, the newest of a, leaving a with 3. Then c holds 0 against 3 and takes arrival
  // 2. Now a holds 2 and b 1, so the second connection of b is just one fewer and waits. Stopping
  // at a difference of one keeps two addresses from taking the same slot back and forth.
  const Case cases[] = {
      {"two fewer takes the newest of the most, while it is two fewer",
       {{a}, {a}, {a}, {a}, {b, false, 3}, {c, false, 2}, {b, false, Waits}}},
      {"one fewer waits", {{a}, {a}, {b}, {c}, {b, false, Waits}}},
      {"of two holding the most, the one with the newest connection",
       {{b}, {a}, {a}, {b}, {c, false, 3}}},
      {"relayed connections count apart from their relay's direct ones",
       {{r, true}, {r, true}, {r, true}, {r}, {r, false, 2}, {r, false, Waits}}},
      {"connections without an IP address are neither taken from nor take",
       {{""}, {""}, {""}, {a}, {b, false, Waits}, {"", false, Waits}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    setLogLevel(LogLevel::INFO);
    // The total of 0 is accepted because both directions are given a limit of their own. Separate
    // pools also keep the outgoing reserve out of the count.
    auto local = makeRc<ConnManager>(1, 0, 4, 4);
    std::vector<std::unique_ptr<FromAddress>> conns;
    std::vector<Future<ConnectionSlot, Raises<CancelledError, TooManyConnectionsError>>> slots;
    std::set<std::string> victims;
    for (const Arrival& arrival : c.arrivals) {
      SCOPED_TRACE(arrival.from);
      conns.push_back(std::make_unique<FromAddress>(arrival.from, arrival.relayed));
      const double displacedBefore = displacements();
      slots.push_back(local->getIncomingSlot(**conns.back()));
      steps(3);
      EXPECT_EQ(slots.back().finished(), arrival.takes != Waits);
      // The slot has to know its connection: that is what the manager closes when a newcomer takes
      // the slot, and what brings the slot back at the end.
      if (slots.back().completed()) slots.back().value().trackConnection(conns.back()->conn());
      EXPECT_EQ(displacements(), displacedBefore + (arrival.takes >= 0));
      if (arrival.takes >= 0) {
        const auto& victim = *conns[size_t(arrival.takes)];
        // The newcomer has its slot before the displaced connection has finished closing, so this
        // has to be waited for.
        EXPECT_TRUE(eventually([&] { return victim.conn()->closed(); }));
        // Names the address as the manager counts it, with the suffix for relayed connections.
        // Being a set, it holds an address once even if two of its connections were displaced,
        // which matches the one log line per address.
        victims.insert(sourceAddressOf(*victim.conn()) +
                       (c.arrivals[size_t(arrival.takes)].relayed ? "/p2p-circuit" : ""));
      }
    }
    EXPECT_EQ(local->slotsAvailable(Direction::In), 0);
    // Refusals are logged once per address taken from.
    EXPECT_EQ(std::ranges::count_if(capture.text(),
                                    [](const std::string& line) {
                                      return line.find("Closing the newest incoming") !=
                                             std::string::npos;
                                    }),
              std::ssize(victims));
    // A slot taken goes back once, by its newcomer: with every connection
    // closed the pool is whole and no address holds any.
    for (auto& slot : slots)
      if (!slot.finished()) waitFor(cancelAndWait(slot));
    // The waiters are cancelled before this. Otherwise a slot freed here would go to one of them,
    // and as nothing tracks it there, it would not come back.
    conns.clear();
    EXPECT_TRUE(eventually([&] { return local->slotsAvailable(Direction::In) == 4; }));
    // A few more turns, so that a late second return of a slot would have had its chance to
    // disturb the count.
    steps(5);
    EXPECT_EQ(local->slotsAvailable(Direction::In), 4);
    for (const char* from : {"/ip4/127.0.0.2", "/ip4/127.0.0.3", "/ip4/127.0.0.4", "/ip4/127.0.0.9",
                             "/ip4/127.0.0.9/p2p-circuit"})
      EXPECT_EQ(local->incomingFrom(from), 0) << from;
  }
}

// Of a pool both directions share, incoming connections leave a fifth (at
// least one slot of a pool of two or more) to outgoing dials; separate pools
// keep no such share.
TEST_F(ConnManagerTest, ASharedPoolKeepsAShareForOutgoingDials) {
  struct Case {
    int64_t maxConnections, maxIn, maxOut;
    int64_t reserve;
  };
  // A fifth is rounded down, so 12 gives 2, but a pool of 2 or 3 still keeps 1. A pool of 1 keeps
  // nothing, or no incoming connection could ever be taken.
  const Case cases[] = {{50, -1, -1, 10}, {12, -1, -1, 2}, {3, -1, -1, 1},
                        {2, -1, -1, 1},   {1, -1, -1, 0},  {50, 4, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxConnections << " " << c.maxIn << " " << c.maxOut);
    auto local = makeRc<ConnManager>(1, c.maxConnections, c.maxIn, c.maxOut);
    EXPECT_EQ(local->outgoingReserve(), c.reserve);
    // A positive maxIn marks the case with separate pools. For the shared pool of 50, incoming
    // connections may hold 40 and outgoing dials could take all 50 if none came in.
    const int64_t inPool = c.maxIn > 0 ? c.maxIn : c.maxConnections - c.reserve;
    const int64_t outPool = c.maxIn > 0 ? c.maxOut : c.maxConnections;
    // Incoming connections take all they may; one more waits.
    std::vector<ConnectionSlot> in;
    for (int64_t i = 0; i < inPool; ++i) in.push_back(waitFor(local->getIncomingSlot()));
    EXPECT_EQ(local->slotsAvailable(Direction::In), 0);
    // Incoming requests wait even though the shared pool still has the reserve free.
    auto waiting = local->getIncomingSlot();
    steps(3);
    EXPECT_FALSE(waiting.finished());
    // Outgoing dials still find what the incoming ones left.
    const int64_t outLeft = c.maxIn > 0 ? outPool : outPool - inPool;
    std::vector<ConnectionSlot> out;
    for (int64_t i = 0; i < outLeft; ++i) out.push_back(local->getOutgoingSlot());
    EXPECT_THROW(local->getOutgoingSlot(), TooManyConnectionsError);
    // An outgoing slot given back goes to no incoming waiter beyond its part.
    if (!out.empty()) {
      out.back().release();
      steps(3);
      EXPECT_FALSE(waiting.finished());
      out.pop_back();
    }
    // An incoming slot given back, unlike the outgoing one above, is within the incoming part and
    // so goes to the waiter.
    in.back().release();
    in.pop_back();
    auto next = waitFor(waiting);
    in.push_back(next);
    for (auto& s : in) s.release();
    for (auto& s : out) s.release();
    EXPECT_EQ(local->slotsAvailable(Direction::In), inPool);
    EXPECT_EQ(local->slotsAvailable(Direction::Out), outPool);
  }
}

// A peer manager whose own outbound target takes the default reserve whole
// widens it for the host's dials before connections come; the incoming part
// shrinks by as much, and a reserve is never narrowed nor set once incoming
// slots are held.
TEST_F(ConnManagerTest, TheReserveForOwnDialsWidensOnlyBeforeIncomingSlotsAreHeld) {
  struct Case {
    const char* name;
    int64_t maxConnections, maxIn, maxOut, asked;
    bool held, kept;
    int64_t reserve;
  };
  // With 50 slots the reserve starts at 10. Asking for 12 widens it; asking for 5 succeeds and
  // leaves 10, which already covers the wish. Asking for 80 is cut to 49, so that one incoming
  // connection can still come in. The last two rows are refused and change nothing.
  const Case cases[] = {
      {"widened", 50, -1, -1, 12, false, true, 12},
      {"never narrowed", 50, -1, -1, 5, false, true, 10},
      {"at most all but one", 50, -1, -1, 80, false, true, 49},
      {"an incoming slot held", 50, -1, -1, 12, true, false, 10},
      {"separate pools", 50, 40, 10, 12, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = makeRc<ConnManager>(1, c.maxConnections, c.maxIn, c.maxOut);
    std::vector<ConnectionSlot> in;
    // A single slot held is enough for the refusal: incoming connections may by then hold places
    // the wider reserve would claim.
    if (c.held) in.push_back(waitFor(local->getIncomingSlot()));
    EXPECT_EQ(local->keepForOwnDials(c.asked), c.kept);
    EXPECT_EQ(local->outgoingReserve(), c.reserve);
    // What follows works out the incoming part as the total less the reserve, which does not apply
    // when the pools are separate.
    if (c.maxIn > 0) continue;
    EXPECT_EQ(local->ownDialReserve(), c.reserve);
    // Incoming connections take all but the reserve; the rest is the node's.
    while (static_cast<int64_t>(in.size()) < c.maxConnections - c.reserve)
      in.push_back(waitFor(local->getIncomingSlot()));
    EXPECT_EQ(local->slotsAvailable(Direction::In), 0);
    std::vector<ConnectionSlot> out;
    // With the incoming part full, the reserve must be there to the last slot, and the request
    // after it must fail.
    for (int64_t i = 0; i < c.reserve; ++i) out.push_back(local->getOutgoingSlot());
    EXPECT_THROW(local->getOutgoingSlot(), TooManyConnectionsError);
    for (auto& s : in) s.release();
    for (auto& s : out) s.release();
    EXPECT_EQ(local->slotsAvailable(Direction::In), c.maxConnections - c.reserve);
  }
}

// Peers reaching us through a relay make us dial them for their hole
// punches, so those dials take neither the slots kept for our own dials nor
// more than their share; a dial whose connection is made gives its place in
// the share back and keeps its slot, still beside the reserve.
TEST_F(ConnManagerTest, HolePunchDialsTakeNeitherTheOwnReserveNorMoreThanTheirShare) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  struct Case {
    int64_t maxConnections, maxIn, maxOut;
    int64_t reserve, share;
  };
  // In a shared pool both numbers are a fifth of the total, except that a pool of one has no
  // reserve yet still allows one hole-punch dial. With separate pools they are a fifth of the 10
  // outgoing slots, so 2.
  const Case cases[] = {{50, -1, -1, 10, 10},
                        {300, -1, -1, 60, 60},
                        {3, -1, -1, 1, 1},
                        {1, -1, -1, 0, 1},
                        {50, 40, 10, 2, 2}};
  // Refusals are counted by the bound that caused them: share for too many dials at once, reserve
  // for too few free slots. That tells the two refusals apart, as they throw the same error.
  auto refusals = [](const char* bound) { return metricSample(holePunchSlotsRefused(), bound); };
  // Carries over from case to case, because one capture collects the lines of all the managers.
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxConnections << " " << c.maxIn << " " << c.maxOut);
    auto local = makeRc<ConnManager>(1, c.maxConnections, c.maxIn, c.maxOut);
    EXPECT_EQ(local->ownDialReserve(), c.reserve);
    EXPECT_EQ(local->maxHolePunchDials, c.share);
    const int64_t outPool = c.maxIn > 0 ? c.maxOut : c.maxConnections;
    const double sharesBefore = refusals("share"), reservesBefore = refusals("reserve");

    std::vector<ConnectionSlot> punches;
    // No relayed connection of alice is stored here, so each dial takes a slot of its own from the
    // pool.
    for (int64_t i = 0; i < c.share; ++i) punches.push_back(local->getHolePunchSlot(alice));
    EXPECT_EQ(local->holePunchDials(), c.share);
    EXPECT_THROW(local->getHolePunchSlot(alice), TooManyConnectionsError);
    EXPECT_EQ(refusals("share"), sharesBefore + 1);
    // A dial whose connection is made settles: room in the share again, the slot still taken.
    auto made = FakeMuxer::make(alice, Direction::Out);
    punches.back().trackMuxer(made);
    // The slot now belongs to the connection. Dropping it from the list keeps the release loop
    // below from giving it back early.
    punches.pop_back();
    EXPECT_EQ(local->holePunchDials(), c.share - 1);
    // For the pool of 50: ten slots were taken and one dial has connected, so 9 dials are running
    // while 40 slots are free. Connecting frees a place among the dials but no slot.
    EXPECT_EQ(local->slotsAvailable(Direction::Out), outPool - c.share);
    // (A pool of one has no slot left for it.)
    if (outPool - c.share > c.reserve) punches.push_back(local->getHolePunchSlot(alice));
    for (auto& p : punches) p.release();
    waitFor(made->close());
    steps(3);
    EXPECT_EQ(local->holePunchDials(), 0);
    EXPECT_EQ(local->slotsAvailable(Direction::Out), outPool);

    // Of a shared pool, hole-punch dials (one of them made) and incoming
    // connections taking all they may still leave the reserve to our dials.
    if (c.maxIn <= 0 && c.reserve > 0) {
      std::vector<ConnectionSlot> held;
      // For the pool of 50: 10 hole punches, then 30 incoming connections until none may enter,
      // then 10 dials of our own. That makes 50, so the next dial throws.
      for (int64_t i = 0; i < c.share; ++i) held.push_back(local->getHolePunchSlot(alice));
      auto punched = FakeMuxer::make(alice, Direction::Out);
      held.back().trackMuxer(punched);
      held.pop_back();
      while (local->slotsAvailable(Direction::In) > 0)
        held.push_back(waitFor(local->getIncomingSlot()));
      for (int64_t i = 0; i < c.reserve; ++i) held.push_back(local->getOutgoingSlot());
      EXPECT_THROW(local->getOutgoingSlot(), TooManyConnectionsError);
      for (auto& h : held) h.release();
      // The settled hole punch is not in the list just released; its slot comes back when its
      // muxer closes.
      waitFor(punched->close());
      steps(3);
      EXPECT_EQ(local->slotsAvailable(Direction::Out), outPool);
      EXPECT_EQ(local->slotsAvailable(Direction::In), outPool - c.reserve);
    }

    // Our own dials take all but the reserve: hole punches find nothing, ours the reserve.
    std::vector<ConnectionSlot> own;
    // For the pool of 50: 40 dials of our own leave the 10 reserved slots free. A hole punch is
    // refused there because of the reserve, though no other hole punch is running, and our own
    // dials can still take those 10.
    for (int64_t i = 0; i < outPool - c.reserve; ++i) own.push_back(local->getOutgoingSlot());
    EXPECT_THROW(local->getHolePunchSlot(alice), TooManyConnectionsError);
    EXPECT_EQ(refusals("reserve"), reservesBefore + 1);
    for (int64_t i = 0; i < c.reserve; ++i) own.push_back(local->getOutgoingSlot());
    EXPECT_THROW(local->getOutgoingSlot(), TooManyConnectionsError);
    for (auto& o : own) o.release();
    EXPECT_EQ(local->slotsAvailable(Direction::Out), outPool);
    // Each manager logs its refusals once per address (alice has none).
    EXPECT_EQ(loggedLines(capture, "Refusing hole-punch dials"), ++logged);
  }
}

// A hole-punch dial that upgrades a relayed connection shares that
// connection's slot: with the incoming part full it still gets one, the
// connection it makes keeps it, and the slot goes back once the relayed and
// the direct connection have both ended, in whichever order things happen.
// Counted at each step: the free incoming places, the free slots of the pool,
// the dials in progress, and what the relay's address holds.
TEST_F(ConnManagerTest, AHolePunchSharesTheSlotOfTheRelayedConnectionItUpgrades) {
  enum Step { DialFails, DialMade, RelayedEnds, DirectEnds };
  struct After {
    Step step;
    int64_t freeIn, freePool, dialling, fromRelay;
  };
  struct Case {
    const char* name;
    std::vector<After> steps;
  };
  // A shared pool of 5: one slot kept for our own dials, four for incoming
  // connections, all held; alice's relayed connection is one of them.
  // A shared pool of 5: one slot kept for our own dials, four for incoming
  // connections, all held by connections through one relay; alice's is the
  // newest.
  const Case cases[] = {
      {"the dial fails, then the relayed connection ends",
       {{DialFails, 0, 1, 0, 3}, {RelayedEnds, 1, 2, 0, 2}}},
      {"the dial connects, the relayed connection ends, then the direct one",
       {{DialMade, 0, 1, 0, 3}, {RelayedEnds, 0, 1, 0, 2}, {DirectEnds, 1, 2, 0, 2}}},
      {"the dial connects, the direct connection ends, then the relayed one",
       {{DialMade, 0, 1, 0, 3}, {DirectEnds, 0, 1, 0, 3}, {RelayedEnds, 1, 2, 0, 2}}},
      {"the relayed connection ends while the dial runs, which then fails",
       {{RelayedEnds, 0, 1, 1, 2}, {DialFails, 1, 2, 0, 2}}},
      {"the relayed connection ends while the dial runs, which then connects",
       {{RelayedEnds, 0, 1, 1, 2}, {DialMade, 0, 1, 0, 2}, {DirectEnds, 1, 2, 0, 2}}},
  };
  // The key under which connections through this relay are counted, kept apart from direct
  // connections of the same address by the suffix.
  const std::string relay = "/ip4/127.0.0.9/p2p-circuit";
  auto refusals = [](const char* bound) { return metricSample(holePunchSlotsRefused(), bound); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = makeRc<ConnManager>(1, 5);
    ASSERT_EQ(local->maxHolePunchDials, 1);
    std::vector<std::unique_ptr<FromAddress>> others;
    // Three connections through the relay come before that of alice, so hers is the newest and
    // would be the first choice for displacement.
    for (int i = 0; i < 3; ++i) {
      others.push_back(std::make_unique<FromAddress>("/ip4/127.0.0.9/tcp/1", true));
      waitFor(local->getIncomingSlot(**others.back())).trackConnection(others.back()->conn());
    }
    auto relayed = FakeMuxer::make(alice, Direction::In);
    relayed->connection->viaRelay = some(MultiAddress::init("/ip4/127.0.0.9/tcp/1").value());
    // Two steps are needed. The tracked slot ends with the connection, and storing the muxer below
    // is what lets a later hole-punch request for alice find the relayed connection whose slot it
    // can share.
    waitFor(local->getIncomingSlot(*relayed->connection)).trackMuxer(relayed);
    local->storeMuxer(relayed);
    ASSERT_EQ(local->slotsAvailable(Direction::In), 0);
    // Bob holds no relayed connection: a dial of his finds the incoming part full.
    const double reserveBefore = refusals("reserve"), shareBefore = refusals("share");
    EXPECT_THROW(local->getHolePunchSlot(bob), TooManyConnectionsError);
    EXPECT_EQ(refusals("reserve"), reserveBefore + 1);

    // Optional, so that the handle can be dropped once the dial has failed or its connection has
    // taken over.
    std::optional<ConnectionSlot> dial = local->getHolePunchSlot(alice);
    EXPECT_EQ(local->holePunchDials(), 1);
    // Still 1, the slot reserved for our own dials: the hole punch shares an incoming slot and
    // takes none from the pool.
    EXPECT_EQ(local->slotsAvailable(Direction::Out), 1);
    EXPECT_EQ(local->sharedSlots(), 1u);
    // The share bounds these dials as any others.
    EXPECT_THROW(local->getHolePunchSlot(alice), TooManyConnectionsError);
    EXPECT_EQ(refusals("share"), shareBefore + 1);
    // A newcomer from another address takes the slot of the newest relayed
    // connection whose slot no hole punch shares.
    FromAddress newcomer("/ip4/127.0.0.5/tcp/1");
    // The relay's address holds 4 and the newcomer's none, so a slot has to change hands. The one
    // of alice is passed over because the dial shares it, and the connection before it, the last
    // in others, is closed. The relay is left with 3, the number the steps start from.
    auto taken = local->getIncomingSlot(*newcomer);
    steps(3);
    ASSERT_TRUE(taken.completed());
    taken.value().trackConnection(newcomer.conn());
    EXPECT_TRUE(eventually([&] { return others[2]->conn()->closed(); }));
    EXPECT_FALSE(relayed->connection->closed());
    Rc<FakeMuxer> direct;
    // Fourth case as an example: when the relayed connection ends, the relay's count falls to 2,
    // but the dial still holds the slot, so no incoming place opens. Once the dial fails, the last
    // holder is gone: one incoming place is free and the pool has 2.
    for (const After& a : c.steps) {
      SCOPED_TRACE(a.step);
      switch (a.step) {
        case DialFails:
          dial->release();
          dial.reset();
          break;
        case DialMade:
          // Made only to be tracked by the slot; it is not stored in the manager, so the limit of
          // one connection per peer plays no part.
          direct = FakeMuxer::make(alice, Direction::Out);
          dial->trackMuxer(direct);
          dial.reset();
          break;
        case RelayedEnds:
          waitFor(relayed->close());
          break;
        case DirectEnds:
          waitFor(direct->close());
          break;
      }
      steps(5);
      EXPECT_EQ(local->slotsAvailable(Direction::In), a.freeIn);
      EXPECT_EQ(local->slotsAvailable(Direction::Out), a.freePool);
      EXPECT_EQ(local->holePunchDials(), a.dialling);
      EXPECT_EQ(local->incomingFrom(relay), a.fromRelay);
    }
    // Once both holders are gone, no trace of the sharing may remain, whichever order the steps
    // had.
    EXPECT_EQ(local->sharedSlots(), 0u);
    waitFor(newcomer.conn()->close());
    others.clear();
    steps(5);
    // With the newcomer and the other relayed connections closed too, the counts are back to those
    // of an unused pool: 4 places for incoming connections and 5 slots in all.
    EXPECT_EQ(local->slotsAvailable(Direction::In), 4);
    EXPECT_EQ(local->slotsAvailable(Direction::Out), 5);
    EXPECT_EQ(local->incomingFrom(relay), 0);
  }
}

TEST_F(ConnManagerTest, TrackedSlotComesBackWhenItsConnectionCloses) {
  auto local = makeRc<ConnManager>(1, 2);
  // Tracking nothing gives the slot back at once. Otherwise it would be lost, as there is no
  // connection whose end could return it.
  local->getOutgoingSlot().trackConnection(nullptr);
  local->getOutgoingSlot().trackMuxer(nullptr);
  EXPECT_EQ(local->slotsAvailable(Direction::Out), 2);

  auto m = FakeMuxer::make(alice, Direction::Out);
  // The slot is a temporary that is gone after this statement, yet it stays taken: the tracking
  // holds it, not the handle.
  local->getOutgoingSlot().trackMuxer(m);
  steps(3);
  EXPECT_EQ(local->slotsAvailable(Direction::Out), 1);
  waitFor(m->close());
  steps(3);
  EXPECT_EQ(local->slotsAvailable(Direction::Out), 2);
}

// Connected and Disconnected are raised per connection, Joined and Left per peer. So the second
// connection brings no Joined, and closing it brings no Left while the first is open.
TEST_F(ConnManagerTest, EventsOfAPeerInOrder) {
  recordAll();
  auto first = store(alice, Direction::In);
  // The first muxer's events are raised before `storeMuxer` returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"alice (kind: Connected, incoming: true)",
                                            "alice (kind: Joined, initiator: false)"}));
  EXPECT_EQ(sampleOf("libp2p_peers", "libp2p_peers"), 1);
  seen.clear();

  cm->maxConnsPerPeer = 2;
  auto second = store(alice, Direction::Out);
  EXPECT_EQ(seen, (std::vector<std::string>{"alice (kind: Connected, incoming: false)"}));
  seen.clear();

  closeAndSettle(second);
  EXPECT_EQ(seen, (std::vector<std::string>{"alice (kind: Disconnected)"}));
  EXPECT_EQ(cm->connCount(alice), 1);
  seen.clear();

  // On the last connection Left comes before Disconnected, an order that handlers may see and that
  // the comparison fixes.
  closeAndSettle(first);
  EXPECT_EQ(seen, (std::vector<std::string>{"alice (kind: Left)", "alice (kind: Disconnected)"}));
  EXPECT_FALSE(cm->contains(alice));
  EXPECT_EQ(sampleOf("libp2p_peers", "libp2p_peers"), 0);
}

// With a limit of one, a connection that is already closing must not count; otherwise a peer that
// reconnects quickly would be turned away until the old watcher had run.
TEST_F(ConnManagerTest, APeerThatReconnectsWhileItsOldConnectionClosesIsStored) {
  recordAll();
  auto old = store(alice, Direction::In);
  seen.clear();
  // Closed, its watcher not run yet: the moment a peer that dropped its
  // connection and dialled again at once finds.
  auto closing = old->connection->close();
  auto next = store(alice, Direction::In);
  // Connected without Joined: the old entry is still there, so for the manager the peer has been
  // present throughout.
  EXPECT_EQ(seen, (std::vector<std::string>{"alice (kind: Connected, incoming: true)"}));
  EXPECT_EQ(cm->selectMuxer(alice), next);
  seen.clear();

  waitFor(closing);
  steps(5);
  // The peer never left.
  EXPECT_EQ(seen, (std::vector<std::string>{"alice (kind: Disconnected)"}));
  EXPECT_EQ(cm->connCount(alice), 1);
  // The one not closing still counts.
  auto third = FakeMuxer::make(alice, Direction::In);
  EXPECT_THROW(cm->storeMuxer(third), TooManyConnectionsError);
  waitFor(third->close());
}

// Each refused muxer has to be turned away before anything changes. The checks after the loop look
// for leftovers: stored entries, raised events or a changed peer gauge.
TEST_F(ConnManagerTest, StoreMuxerRefusals) {
  recordAll();
  auto closedOne = FakeMuxer::make(alice, Direction::In);
  waitFor(closedOne->connection->close());
  auto noConnection = makeRc<FakeMuxer>();
  struct Case {
    const char* name;
    Rc<Muxer> muxer;
    const char* message;
  };
  const Case cases[] = {
      {"no muxer", nullptr, "muxer cannot be nil"},
      {"no connection", noConnection, "muxer's connection cannot be nil"},
      {"closed connection", closedOne, "Connection closed or EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      cm->storeMuxer(c.muxer);
      ADD_FAILURE() << "stored";
    } catch (const LPError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(cm->muxed.empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(sampleOf("libp2p_peers", "libp2p_peers"), 0);
}

// An outgoing connection is preferred; within one direction the connection stored first is chosen.
// Asking for a direction overrides the preference.
TEST_F(ConnManagerTest, SelectMuxerPrefersOutgoingAndSkipsClosingConnections) {
  cm->maxConnsPerPeer = 4;
  auto in1 = store(alice, Direction::In);
  auto in2 = store(alice, Direction::In);
  EXPECT_EQ(cm->selectMuxer(alice), in1);
  auto out = store(alice, Direction::Out);
  EXPECT_EQ(cm->selectMuxer(alice), out);
  EXPECT_EQ(cm->selectMuxer(alice, Direction::In), in1);
  EXPECT_EQ(cm->selectMuxer(bob), nullptr);

  // A connection on its way out (closed, its watcher not run yet) is not chosen.
  auto closing = out->connection->close();
  auto closing2 = in1->connection->close();
  // Outgoing and first incoming connections are both closing, so the choice falls to the second
  // incoming one, although neither of the others has been removed yet.
  EXPECT_EQ(cm->selectMuxer(alice), in2);
  waitFor(closing);
  waitFor(closing2);

  auto stream = waitFor(cm->getStream(alice));
  ASSERT_TRUE(stream);
  // The stream was opened on the muxer that selectMuxer would return, not on one that is closing.
  EXPECT_EQ(in2->streams.size(), 1u);
  // An unknown peer and a null muxer give a null stream rather than an error, so callers have to
  // check the result.
  EXPECT_EQ(waitFor(cm->getStream(bob)), nullptr);
  EXPECT_EQ(waitFor(cm->getStream(Rc<Muxer>())), nullptr);
}

// A peer connected both ways appears in both lists. The results are sorted before the comparison
// so that the test does not depend on their order.
TEST_F(ConnManagerTest, ConnectedPeersByDirection) {
  cm->maxConnsPerPeer = 2;
  store(alice, Direction::In);
  store(alice, Direction::Out);
  store(bob, Direction::In);
  auto sorted = [](std::vector<PeerId> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<PeerId> both{alice, bob};
  EXPECT_EQ(sorted(cm->connectedPeers(Direction::In)), sorted(both));
  EXPECT_EQ(cm->connectedPeers(Direction::Out), std::vector<PeerId>{alice});
  // Two entries for three connections: the result is grouped by peer.
  EXPECT_EQ(cm->getConnections().size(), 2u);
}

TEST_F(ConnManagerTest, DropPeerClosesOnlyThatPeer) {
  recordAll();
  cm->maxConnsPerPeer = 2;
  auto a1 = store(alice, Direction::In);
  auto a2 = store(alice, Direction::Out);
  auto b = store(bob, Direction::In);
  seen.clear();
  // Dropping a peer that is not connected does nothing and raises no event.
  waitFor(cm->dropPeer(testPeerId("nobody")));
  EXPECT_TRUE(seen.empty());

  waitFor(cm->dropPeer(alice));
  EXPECT_EQ(a1->closeCalls, 1);
  EXPECT_EQ(a2->closeCalls, 1);
  EXPECT_EQ(b->closeCalls, 0);
  // Forgotten, with its events raised, by the time `dropPeer` returns.
  EXPECT_FALSE(cm->contains(alice));
  // The first connection to go raises just Disconnected. Left comes with the last one, ahead of
  // its Disconnected, as when connections close on their own.
  EXPECT_EQ(seen, (std::vector<std::string>{"alice (kind: Disconnected)", "alice (kind: Left)",
                                            "alice (kind: Disconnected)"}));
}

// Closing everything must look to handlers like each peer leaving once: for alice one Left and two
// Disconnected, for bob one of each, five lines in all.
TEST_F(ConnManagerTest, CloseRaisesOneLeftPerPeer) {
  recordAll();
  cm->maxConnsPerPeer = 2;
  store(alice, Direction::In);
  store(alice, Direction::Out);
  store(bob, Direction::Out);
  auto expected = cm->expectConnection(bob, Direction::In);
  seen.clear();
  waitFor(cm->close());
  EXPECT_TRUE(expected.cancelled());
  EXPECT_TRUE(cm->muxed.empty());
  EXPECT_TRUE(cm->expectedConnectionsOverLimit.empty());
  // Counts lines instead of comparing the whole list, so the order in which the peers are closed
  // does not matter.
  auto count = [&](const std::string& line) { return std::count(seen.begin(), seen.end(), line); };
  EXPECT_EQ(count("alice (kind: Left)"), 1);
  EXPECT_EQ(count("alice (kind: Disconnected)"), 2);
  EXPECT_EQ(count("bob (kind: Left)"), 1);
  EXPECT_EQ(count("bob (kind: Disconnected)"), 1);
  EXPECT_EQ(seen.size(), 5u);

  // Still usable.
  store(alice, Direction::Out);
  EXPECT_TRUE(cm->contains(alice));
}

// Adding the same handler twice or adding an empty one leaves a single entry, so one event calls
// it once and one removal is enough to silence it.
TEST_F(ConnManagerTest, HandlerRegistration) {
  int calls = 0;
  PeerEventHandler h([&](PeerId, PeerEvent) {
    ++calls;
    return Future<void>::completedVoid();
  });
  cm->addPeerEventHandler(h, PeerEventKind::Joined);
  cm->addPeerEventHandler(h, PeerEventKind::Joined);
  cm->addPeerEventHandler(PeerEventHandler(), PeerEventKind::Joined);
  EXPECT_EQ(cm->peerEvents[static_cast<size_t>(PeerEventKind::Joined)].size(), 1u);
  // Events can be raised directly, without a connection, which keeps this test to the handler list
  // alone.
  waitFor(cm->triggerPeerEvents(alice, PeerEvent{PeerEventKind::Joined}));
  EXPECT_EQ(calls, 1);
  cm->removePeerEventHandler(h, PeerEventKind::Joined);
  waitFor(cm->triggerPeerEvents(alice, PeerEvent{PeerEventKind::Joined}));
  EXPECT_EQ(calls, 1);
}

// A handler can go wrong in two ways: by returning a failed future or by throwing before it
// returns one. In both cases the handlers registered after it must still run.
TEST_F(ConnManagerTest, FailingHandlersDoNotStopTheOthers) {
  std::vector<std::string> order;
  auto failing = [&](PeerId, PeerEvent) -> Future<void> {
    order.push_back("failing");
    auto f = Future<void>::init("test");
    f.fail(LPError("handler broke"));
    return f;
  };
  auto throwing = [&](PeerId, PeerEvent) -> Future<void> {
    order.push_back("throwing");
    throw LPError("thrown");
  };
  auto fine = [&](PeerId, PeerEvent) {
    order.push_back("fine");
    return Future<void>::completedVoid();
  };
  cm->addPeerEventHandler(PeerEventHandler(failing), PeerEventKind::Identified);
  cm->addPeerEventHandler(PeerEventHandler(throwing), PeerEventKind::Identified);
  cm->addPeerEventHandler(PeerEventHandler(fine), PeerEventKind::Identified);
  auto trigger = cm->triggerPeerEvents(alice, PeerEvent{PeerEventKind::Identified, true});
  // Would raise if the error of a handler reached the returned future, so this also checks that
  // such errors stay inside.
  waitFor(trigger);
  EXPECT_EQ(order, (std::vector<std::string>{"failing", "throwing", "fine"}));
}

// The future of a trigger ends when its handlers have ended. With the gate closed it stays pending
// after several loop steps, and opening the gate lets it finish.
TEST_F(ConnManagerTest, TriggerWaitsForSlowHandlers) {
  auto gate = Future<void>::init("gate");
  cm->addPeerEventHandler(PeerEventHandler([&](PeerId, PeerEvent) { return gate; }),
                          PeerEventKind::Joined);
  auto trigger = cm->triggerPeerEvents(alice, PeerEvent{PeerEventKind::Joined});
  steps(3);
  EXPECT_FALSE(trigger.finished());
  gate.complete();
  waitFor(trigger);
}

// A total of 0 with no limit given for either direction leaves no usable pool size, and the
// constructor aborts instead of making a manager without slots.
TEST(ConnManagerDeathTest, InvalidConnectionCounts) {
  EXPECT_DEATH(makeRc<ConnManager>(1, 0, -1, -1), "Invalid connection counts!");
}

}  // namespace
}  // namespace ravo::testing

// The hole-punching service on a switch whose dials are scripted (a fake
// dialer that stores a direct connection for the addresses that work and
// leaves those that hang pending), with relayed and direct connections put
// into its connection manager by hand, a scripted AutoNAT service and DCUtR
// exchange, and a test clock for the 500 ms, 2 s, 15 s and 60 s rules.
#include "libp2p/services/hpservice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dravent/manual_loop_clock.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/relay/rconn.h"
#include "libp2p/switch_support.h"

namespace ravo {
namespace {

using testing::ManualLoopClock;
using R = NetworkReachability;

MultiAddress ma(const std::string& text) { return MultiAddress::init(text).value(); }

struct DialCall {
  PeerId peerId;
  std::vector<MultiAddress> addrs;
  Direction dir;
};

// Hole-punch dials that work store a direct outgoing connection; those to
// `hanging` addresses never end unless cancelled; the others fail.
class ScriptedDial : public Dial {
 public:
  Switch* sw = nullptr;
  std::vector<MultiAddress> working;
  std::vector<MultiAddress> hanging;
  std::vector<DialCall> calls;
  std::vector<Future<void, DialErrors>> pending;

  Future<void, DialErrors> connectForHolePunch(PeerId peerId, std::vector<MultiAddress> addrs,
                                               Direction dir) override {
    calls.push_back({peerId, addrs, dir});
    auto f = Future<void, DialErrors>::init("scripted.connect");
    if (std::find(hanging.begin(), hanging.end(), addrs.at(0)) != hanging.end()) {
      pending.push_back(f);
      return f;
    }
    if (std::find(working.begin(), working.end(), addrs.at(0)) == working.end()) {
      f.fail(DialFailedError("refused"));
      return f;
    }
    try {
      sw->connManager->storeMuxer(testing::FakeMuxer::make(peerId, Direction::Out));
    } catch (const TooManyConnectionsError& e) {
      f.fail(DialFailedError(e.what()));
      return f;
    }
    f.complete();
    return f;
  }
};

class ScriptedAutonat : public ReachabilityService {
 public:
  StatusAndConfidenceHandler handler;
  int setups = 0;
  int stops = 0;
  void statusAndConfidenceHandler(StatusAndConfidenceHandler h) override { handler = std::move(h); }
  Future<bool, Raises<CancelledError, LPError>> setup(Rc<Switch> sw) override {
    ++setups;
    return Service::setup(std::move(sw));
  }
  Future<void, Raises<CancelledError, LPError>> run(Rc<Switch>) override {
    return Future<void, Raises<CancelledError, LPError>>::completedVoid();
  }
  Future<bool, CancelOnly> stop(Rc<Switch> sw) override {
    ++stops;
    return Service::stop(std::move(sw));
  }
};

class HPServiceTest : public testing::SwitchTest {
 protected:
  void SetUp() override {
    testing::SwitchTest::SetUp();
    // One connection per peer, as the node has: the relayed one holds the place.
    sw = testing::testSwitch(testing::SwitchOptions{"hp node", false, {"yamux"}, 1, 50});
    dial->sw = sw.get();
    sw->dialer = dial;
    sw->peerInfo->listenAddrs = {ma("/ip4/10.0.0.5/tcp/4001")};
    autoRelay = AutoRelayService::make(2, relay::RelayClient::make(), {},
                                       testing::testRng("hp autorelay"), manual->clock());
    hp = HPService::make(autonat, autoRelay, manual->clock());
    hp->holePunch = [this](Rc<Switch>, PeerId, std::vector<MultiAddress> addrs) {
      offered.push_back(addrs);
      if (onPunch) onPunch();
      return punch;
    };
    ASSERT_TRUE(waitFor(hp->setup(sw)));
  }
  void TearDown() override {
    waitFor(hp->stop(sw));
    EXPECT_EQ(hp->attemptsRunning(), 0u);
    waitFor(sw->connManager->close());
    testing::SwitchTest::TearDown();
  }
  // A connection of `peer` through a relay, opened by the side `dir` says,
  // through a relay at `relayHost` when one is given.
  Rc<Connection> relayed(const PeerId& peer, Direction dir, const std::string& relayHost = "") {
    auto m = testing::FakeMuxer::make(peer, dir);
    auto rc = relay::RelayConnection::make(m->connection, 0, 0);
    rc->peerId = peer;
    rc->transportDir = dir;
    if (!relayHost.empty()) rc->viaRelay = some(ma("/ip4/" + relayHost + "/tcp/4001"));
    m->connection = rc;
    sw->connManager->storeMuxer(m);
    return rc;
  }
  size_t logged(const std::string& text) const {
    const auto lines = logs.text();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  testing::LogCapture logs;
  Rc<ManualLoopClock> manual = makeRc<ManualLoopClock>();
  Rc<ScriptedDial> dial = makeRc<ScriptedDial>();
  Rc<ScriptedAutonat> autonat = makeRc<ScriptedAutonat>();
  Rc<Switch> sw;
  Rc<AutoRelayService> autoRelay;
  Rc<HPService> hp;
  Future<void, dcutr::StartSyncErrors> punch = Future<void, dcutr::StartSyncErrors>::completedVoid();
  std::function<void()> onPunch;
  std::vector<Future<Rc<Muxer>, Raises<CancelledError, AlreadyExpectingConnectionError>>>
      expectations;
  std::vector<std::vector<MultiAddress>> offered;
  PeerId peer = testing::testPeerId("hp peer");
};

TEST_F(HPServiceTest, NothingForADirectPeerOrOneWeReachThroughARelay) {
  sw->connManager->storeMuxer(testing::FakeMuxer::make(peer, Direction::In));
  const PeerId dialledByUs = testing::testPeerId("hp dialled");
  sw->peerStore->book<AddressBook>().set(dialledByUs, {ma("/ip4/1.2.3.4/tcp/1")});
  relayed(dialledByUs, Direction::Out);
  manual->advance(seconds(5));
  EXPECT_TRUE(dial->calls.empty());
  EXPECT_TRUE(offered.empty());
  EXPECT_EQ(hp->attemptsRunning(), 0u);
}

TEST_F(HPServiceTest, PublicAddressesTriedOneByOneAfterHalfASecond) {
  const std::vector<MultiAddress> publics = {ma("/ip4/1.2.3.4/tcp/1"), ma("/ip4/5.6.7.8/tcp/2"),
                                             ma("/ip4/9.9.9.9/tcp/3"), ma("/ip4/8.8.4.4/tcp/4")};
  sw->peerStore->book<AddressBook>().set(
      peer, {ma("/ip4/10.1.1.1/tcp/5"), ma("/ip4/1.1.1.1/tcp/6/p2p/" + toString(peer) + "/p2p-circuit"),
             publics[0], publics[1], publics[2], publics[3]});
  dial->working = {publics[2]};
  auto conn = relayed(peer, Direction::In);
  manual->advance(milliseconds(499));
  EXPECT_TRUE(dial->calls.empty());
  manual->advance(milliseconds(1));
  ASSERT_EQ(dial->calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dial->calls[i].addrs, std::vector<MultiAddress>{publics[i]});
    EXPECT_EQ(dial->calls[i].dir, Direction::Out);
  }
  EXPECT_EQ(logged("Failed to create direct connection."), 2u);
  EXPECT_EQ(logged("Direct connection created."), 1u);
  EXPECT_TRUE(offered.empty());
  manual->advance(milliseconds(1999));
  EXPECT_FALSE(conn->closed());
  manual->advance(milliseconds(1));
  EXPECT_TRUE(testing::eventually([&] { return conn->closed(); }));
}

TEST_F(HPServiceTest, DcutrOutcomesAndTheRelayedConnection) {
  struct Row {
    std::string name;
    std::function<Future<void, dcutr::StartSyncErrors>()> outcome;
    bool makesDirect;
    bool closed;
  };
  auto done = [] { return Future<void, dcutr::StartSyncErrors>::completedVoid(); };
  const std::vector<Row> rows = {
      {"the exchange fails",
       [] {
         auto f = Future<void, dcutr::StartSyncErrors>::init("test.punch");
         f.fail(dcutr::DcutrError("Dcutr initiator could not connect to the remote peer"));
         return f;
       },
       false, false},
      {"the exchange is abandoned", done, false, false},
      {"the exchange connects", done, true, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PeerId p = testing::testPeerId("hp row " + std::to_string(n++));
    sw->peerStore->book<AddressBook>().set(p, {ma("/ip4/192.168.1.9/tcp/4001")});
    offered.clear();
    punch = row.outcome();
    // The exchange's dials take the direct connection in beside the relayed one.
    onPunch = [&] {
      if (!row.makesDirect) return;
      auto beside = sw->connManager->expectConnection(p, Direction::In);
      sw->connManager->storeMuxer(testing::FakeMuxer::make(p, Direction::In));
      expectations.push_back(beside);
    };
    auto conn = relayed(p, Direction::In);
    manual->advance(milliseconds(500));
    // No public address: nothing dialled, our listen addresses offered as others see them.
    EXPECT_TRUE(dial->calls.empty());
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0], sw->peerInfo->listenAddrs);
    manual->advance(seconds(3));
    EXPECT_EQ(testing::eventually([&] { return conn->closed(); }, milliseconds(200)), row.closed);
  }
  EXPECT_EQ(logged("Hole punching failed during dcutr"), 1u);
}

TEST_F(HPServiceTest, OneAttemptPerPeerAndStopCancelsIt) {
  punch = Future<void, dcutr::StartSyncErrors>::init("test.punch");
  relayed(peer, Direction::In);
  manual->advance(milliseconds(500));
  ASSERT_EQ(offered.size(), 1u);
  // Another Joined for the peer while its attempt runs starts nothing.
  waitFor(sw->connManager->triggerPeerEvents(peer, PeerEvent{PeerEventKind::Joined, false}));
  manual->advance(seconds(1));
  EXPECT_EQ(offered.size(), 1u);
  EXPECT_EQ(hp->attemptsRunning(), 1u);

  waitFor(hp->stop(sw));
  EXPECT_EQ(hp->attemptsRunning(), 0u);
  EXPECT_TRUE(punch.cancelled());
  EXPECT_FALSE(bool(autonat->handler));
  EXPECT_EQ(autonat->stops, 1);
}

TEST_F(HPServiceTest, VerdictsDriveAutoRelayAndReachEveryTransport) {
  ASSERT_TRUE(bool(autonat->handler));
  EXPECT_EQ(autonat->setups, 1);
  struct Row {
    R verdict;
    bool running;
  };
  const std::vector<Row> rows = {
      {R::Reachable, false},    {R::Unknown, false},   {R::NotReachable, true},
      {R::NotReachable, true},  {R::Unknown, true},    {R::Reachable, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(toString(row.verdict));
    waitFor(autonat->handler(row.verdict, some(1.0)));
    EXPECT_EQ(autoRelay->isRunning(), row.running);
    for (const auto& t : sw->transports) EXPECT_EQ(t->networkReachability, row.verdict);
  }
  // Neither service was set up or stopped twice.
  EXPECT_EQ(logged("service setup has already been called"), 0u);
  EXPECT_EQ(logged("service is already stopped"), 0u);
  EXPECT_FALSE(waitFor(hp->setup(sw)));
  EXPECT_EQ(autonat->setups, 1);
  // A stop while auto-relay runs stops it too.
  waitFor(autonat->handler(R::NotReachable, some(1.0)));
  waitFor(hp->stop(sw));
  EXPECT_FALSE(autoRelay->isRunning());
  EXPECT_EQ(autoRelay->tasksRunning(), 0u);
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

double refusalsOf(const char* reason) {
  return testing::metricSample(holePunchAttemptsRefused(), reason);
}
double waitsOf(const char* reason) {
  return testing::metricSample(holePunchAttemptsWaited(), reason);
}
double cutsOf(const char* reason) {
  return testing::metricSample(holePunchAttemptsCut(), reason);
}

// Who gets the next place: the relay address holding the fewest, then behind
// it the peer whose own source holds the fewest, then the earliest come; only
// relay addresses with room are served. Each place given counts from then on.
TEST(HolePunchLineTest, PlacesGoByRelayAddressThenBySourceThenByArrival) {
  struct Waiting {
    const char* peer;
    const char* relay;
    const char* source;
  };
  struct Row {
    std::string name;
    std::vector<Waiting> waiting;  // in the order they came
    std::map<std::pair<std::string, std::string>, size_t> held;  // by relay and source
    std::set<std::string> full;   // relay addresses without room
    std::vector<std::string> order;
  };
  const std::vector<Row> rows = {
      {"one relay: a source holding none first, the earliest among equals",
       {{"a1", "R", "A"}, {"a2", "R", "A"}, {"a3", "R", "A"}, {"h1", "R", "H1"}, {"h2", "R", "H2"}},
       {{{"R", "A"}, 1}},
       {},
       {"h1", "h2", "a1", "a2", "a3"}},
      {"the relay address holding fewer first, whatever its sources",
       {{"x1", "X", "A"}, {"x2", "X", "A"}, {"r1", "R", "A"}, {"r2", "R", "B"}},
       {{{"X", "Q"}, 1}},
       {},
       {"r1", "x1", "r2", "x2"}},
      {"a relay address without room waits",
       {{"x1", "X", "A"}, {"r1", "R", "B"}, {"x2", "X", "C"}},
       {},
       {"X"},
       {"r1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HolePunchLine line(8, 16);
    std::map<PeerId, std::string> names, sources;
    for (const auto& w : row.waiting) {
      const PeerId p = testing::testPeerId(std::string("line ") + w.peer);
      names[p] = w.peer;
      sources[p] = w.source;
      EXPECT_EQ(line.add(p, w.relay), nullptr);
    }
    auto held = row.held;
    auto heldAt = [&](const std::string& relay, const std::string& source) {
      size_t n = 0;
      for (const auto& [key, count] : held)
        if (key.first == relay && (source.empty() || key.second == source)) n += count;
      return n;
    };
    std::vector<std::string> order;
    while (auto next = line.take([&](const std::string& r) { return !row.full.contains(r); },
                                 heldAt, [&](const PeerId& p) { return sources.at(p); })) {
      order.push_back(names.at(next->peer));
      EXPECT_EQ(next->source, sources.at(next->peer));
      ++held[{next->relay, next->source}];
    }
    EXPECT_EQ(order, row.order);
    EXPECT_EQ(line.size(), row.waiting.size() - row.order.size());
  }
}

// The line holds its share per relay address and its total; a peer waits
// once, and one that goes makes room.
TEST(HolePunchLineTest, EachRelayAddressHoldsItsShareOfTheLineWithinTheWhole) {
  HolePunchLine line(2, 3);
  const PeerId a = testing::testPeerId("line a"), b = testing::testPeerId("line b"),
               c = testing::testPeerId("line c"), d = testing::testPeerId("line d");
  EXPECT_EQ(line.add(a, "R"), nullptr);
  EXPECT_EQ(line.add(a, "R"), nullptr);
  EXPECT_EQ(line.add(b, "R"), nullptr);
  EXPECT_STREQ(line.add(c, "R"), "address_line");
  EXPECT_EQ(line.add(c, "X"), nullptr);
  EXPECT_STREQ(line.add(d, "Y"), "line");
  EXPECT_EQ(line.size(), 3u);
  EXPECT_EQ(line.waitingAt("R"), 2u);
  line.remove(a);
  EXPECT_EQ(line.add(d, "R"), nullptr);
  EXPECT_FALSE(line.contains(a));
  EXPECT_EQ(line.waitingAt("R"), 2u);
}

// Peer ids behind one relay address share its attempts, and all of them the
// total; a peer that finds no place keeps its relayed connection and waits,
// and an attempt that ends gives its place to the relay address holding the
// fewest; a waiting peer that leaves leaves the line.
TEST_F(HPServiceTest, AttemptsWithinTheirSharesAndTheLineGivesPlacesAsTheyFree) {
  setLogLevel(LogLevel::INFO);
  punch = Future<void, dcutr::StartSyncErrors>::init("test.punch");
  const size_t share = HolePunchAttemptsPerRelayAddress;
  const size_t relays = MaxHolePunchAttempts / share;
  const double addressBefore = waitsOf("address_share"), fullBefore = waitsOf("full");
  const double leftBefore = cutsOf("left");
  // Each relay brings one peer more than its share; the total is full.
  std::vector<std::vector<Rc<Connection>>> conns(relays + 1);
  int n = 0;
  auto relayHost = [](size_t r) { return "10.9.0." + std::to_string(r + 1); };
  for (size_t r = 0; r < relays; ++r) {
    for (size_t i = 0; i <= share; ++i)
      conns[r].push_back(relayed(testing::testPeerId("hp shared " + std::to_string(n++)),
                                 Direction::In, relayHost(r)));
    EXPECT_EQ(hp->attemptsRunning(), (r + 1) * share);
    EXPECT_EQ(hp->waiting(), r + 1);
  }
  conns[relays].push_back(
      relayed(testing::testPeerId("hp shared late"), Direction::In, relayHost(relays)));
  EXPECT_EQ(hp->waiting(), relays + 1);
  EXPECT_EQ(waitsOf("address_share"), addressBefore + double(relays));
  EXPECT_EQ(waitsOf("full"), fullBefore + 1);
  EXPECT_EQ(logged("Hole-punch attempts wait for a place"), relays + 1);
  for (const auto& c : conns[0]) EXPECT_FALSE(c->closed());

  // The first place freed goes to the relay address holding none, not to the
  // peer waiting longest behind the relay that held it.
  waitFor(conns[0][0]->close());
  EXPECT_TRUE(testing::eventually([&] { return hp->waiting() == relays; }));
  EXPECT_FALSE(hp->isWaiting(conns[relays][0]->peerId));
  EXPECT_TRUE(hp->isWaiting(conns[0][share]->peerId));
  EXPECT_EQ(hp->attemptsRunning(), MaxHolePunchAttempts);
  EXPECT_EQ(cutsOf("left"), leftBefore + 1);
  waitFor(conns[0][1]->close());
  EXPECT_TRUE(testing::eventually([&] { return hp->waiting() == relays - 1; }));
  EXPECT_FALSE(hp->isWaiting(conns[0][share]->peerId));
  EXPECT_EQ(hp->attemptsRunning(), MaxHolePunchAttempts);
  // A waiting peer that leaves is out of the line, and nobody gets a place.
  waitFor(conns[1][share]->close());
  EXPECT_TRUE(testing::eventually([&] { return hp->waiting() == relays - 2; }));
  EXPECT_EQ(hp->attemptsRunning(), MaxHolePunchAttempts);
  // A peer that keeps its relayed connection but gets a direct one is passed
  // over when its turn comes.
  const PeerId direct = conns[2][share]->peerId;
  sw->connManager->storeMuxer(testing::FakeMuxer::make(direct, Direction::Out));
  waitFor(conns[2][0]->close());
  EXPECT_TRUE(testing::eventually([&] { return hp->waiting() == relays - 3; }));
  EXPECT_EQ(hp->attemptsRunning(), MaxHolePunchAttempts - 1);
  EXPECT_EQ(refusalsOf("line"), 0);
}

// An attempt ends, its dials cancelled, when its relayed connection closes
// and when its time runs out, whichever step it is in.
TEST_F(HPServiceTest, AnAttemptEndsWithItsRelayedConnectionAndAtItsDeadline) {
  const MultiAddress silent = ma("/ip4/13.1.1.1/tcp/4001");
  dial->hanging = {silent};
  struct Row {
    std::string name;
    bool exchangeHangs;
    Duration until;  // how long the attempt is left to run
    bool closeRelayed;
    const char* cut;
  };
  const std::vector<Row> rows = {
      {"closed while dialling", false, seconds(1), true, "left"},
      {"closed during the exchange", true, seconds(20), true, "left"},
      {"the deadline during the exchange", true, HolePunchAttemptTimeout, false, "deadline"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PeerId p = testing::testPeerId("hp ending " + std::to_string(n++));
    sw->peerStore->book<AddressBook>().set(p, {silent});
    punch = row.exchangeHangs ? Future<void, dcutr::StartSyncErrors>::init("test.punch")
                              : Future<void, dcutr::StartSyncErrors>::completedVoid();
    const double cutBefore = cutsOf(row.cut);
    dial->pending.clear();
    offered.clear();
    auto conn = relayed(p, Direction::In);
    Duration elapsed = DirectDialDelay;
    manual->advance(elapsed);
    ASSERT_TRUE(testing::eventually([&] { return dial->pending.size() == 1; }));
    // Past the direct dials' 15 s the exchange runs.
    if (row.until > DirectDialDelay + DirectDialTimeout) {
      manual->advance(DirectDialTimeout);
      elapsed = elapsed + DirectDialTimeout;
      ASSERT_TRUE(testing::eventually([&] { return offered.size() == 1; }));
    }
    manual->advance(row.until - elapsed - milliseconds(1));
    EXPECT_EQ(hp->attemptsRunning(), 1u);
    if (row.closeRelayed) waitFor(conn->close());
    manual->advance(milliseconds(1));
    EXPECT_TRUE(testing::eventually([&] { return hp->attemptsRunning() == 0; }));
    EXPECT_TRUE(dial->pending[0].cancelled());
    if (row.exchangeHangs) {
      EXPECT_TRUE(punch.cancelled());
    }
    EXPECT_EQ(cutsOf(row.cut), cutBefore + 1);
    // A peer whose time ran out keeps its relayed connection.
    EXPECT_EQ(conn->closed(), row.closeRelayed);
  }
}

// The direct dials take the first eight public addresses, one after another,
// and all of them within 15 s, after which the exchange runs.
TEST_F(HPServiceTest, DirectDialsTakeEightPublicAddressesWithinFifteenSeconds) {
  std::vector<MultiAddress> failing;
  for (int i = 1; i <= 12; ++i) failing.push_back(ma("/ip4/1.2.3." + std::to_string(i) + "/tcp/1"));
  sw->peerStore->book<AddressBook>().set(peer, failing);
  relayed(peer, Direction::In);
  manual->advance(milliseconds(500));
  EXPECT_TRUE(testing::eventually([&] { return offered.size() == 1; }));
  ASSERT_EQ(dial->calls.size(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(dial->calls[i].addrs, std::vector<MultiAddress>{failing[i]});

  const PeerId slow = testing::testPeerId("hp slow");
  dial->hanging = {ma("/ip4/13.1.1.1/tcp/1"), ma("/ip4/13.1.1.2/tcp/1")};
  sw->peerStore->book<AddressBook>().set(slow, dial->hanging);
  dial->calls.clear();
  offered.clear();
  relayed(slow, Direction::In);
  manual->advance(milliseconds(500) + DirectDialTimeout - milliseconds(1));
  EXPECT_EQ(dial->calls.size(), 1u);
  EXPECT_TRUE(offered.empty());
  manual->advance(milliseconds(1));
  EXPECT_TRUE(testing::eventually([&] { return offered.size() == 1; }));
  EXPECT_TRUE(dial->pending.at(0).cancelled());
  EXPECT_EQ(dial->calls.size(), 1u);
}

}  // namespace
}  // namespace ravo

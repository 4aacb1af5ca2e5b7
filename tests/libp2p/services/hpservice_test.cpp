// The hole-punching service on a switch whose dials are scripted (a fake
// dialer that stores a direct connection for the addresses that work), with
// relayed and direct connections put into its connection manager by hand, a
// scripted AutoNAT service and DCUtR exchange, and a test clock for the 500 ms
// and 2 s rules.
#include "libp2p/services/hpservice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravent/manual_loop_clock.h"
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
  bool forceDial;
  bool reuseConnection;
  Direction dir;
};

// Dials that work store a direct outgoing connection; the others fail.
class ScriptedDial : public Dial {
 public:
  Switch* sw = nullptr;
  std::vector<MultiAddress> working;
  std::vector<DialCall> calls;

  Future<void, DialErrors> connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial,
                                   bool reuseConnection, Direction dir) override {
    calls.push_back({peerId, addrs, forceDial, reuseConnection, dir});
    auto f = Future<void, DialErrors>::init("scripted.connect");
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
  // A connection of `peer` through a relay, opened by the side `dir` says.
  Rc<Connection> relayed(const PeerId& peer, Direction dir) {
    auto m = testing::FakeMuxer::make(peer, dir);
    auto rc = relay::RelayConnection::make(m->connection, 0, 0);
    rc->peerId = peer;
    rc->transportDir = dir;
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
    EXPECT_TRUE(dial->calls[i].forceDial);
    EXPECT_FALSE(dial->calls[i].reuseConnection);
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

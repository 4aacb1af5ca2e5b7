// The auto-relay service among our own switches on 127.0.0.x: our relays
// (with chosen reservation lifetimes) and scripted ones (silent, or granting
// with a foreign voucher), on a test clock for the renewals, the 5 s limit and
// the back-offs.
#include "libp2p/services/autorelayservice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravent/manual_loop_clock.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/protocols/connectivity/relay/relay_support.h"
#include "libp2p/switch_support.h"

namespace ravo {
namespace {

using testing::ManualLoopClock;
using testing::ScriptedHop;

bool isCircuit(const MultiAddress& a) {
  return toString(a).find("/p2p-circuit") != std::string::npos;
}

class AutoRelaySockets : public testing::SwitchTest {
 protected:
  void SetUp() override {
    testing::SwitchTest::SetUp();
    client = relay::RelayClient::make({}, realLoopClock(), wall());
    node = start("autorelay node", "127.0.0.51", client);
  }
  void TearDown() override {
    if (service) {
      waitFor(service->stop(node));
      EXPECT_EQ(service->tasksRunning(), 0u);
    }
    for (auto& s : started) waitFor(s->stop());
    testing::SwitchTest::TearDown();
  }
  relay::WallClock wall() {
    return [this] { return wallNs; };
  }
  Rc<Switch> start(const std::string& label, const std::string& host,
                   Rc<LPProtocol> circuitRelay = nullptr) {
    auto s = testing::testSwitch(testing::SwitchOptions{label, true, {"yamux"}, 1, 50, host},
                                 circuitRelay);
    waitFor(s->start());
    started.push_back(s);
    return s;
  }
  Rc<Switch> relayServer(const std::string& label, const std::string& host,
                         Duration ttl = hours(1)) {
    relay::CircuitRelayParams params;
    params.reservationTTL = ttl;
    return start(label, host, relay::Relay::make(params, realLoopClock(), wall()));
  }
  Rc<Switch> scriptedRelay(const std::string& label, const std::string& host, Bytes answer) {
    auto s = start(label, host);
    auto hop = makeRc<ScriptedHop>();
    hop->answer = std::move(answer);
    waitFor(hop->start());
    s->mount(hop);
    return s;
  }
  // The node dials `peer` and waits until identify has told it the peer's protocols.
  void dialFromNode(const Rc<Switch>& peer) {
    waitFor(node->connect(peer->peerInfo->peerId, peer->peerInfo->addrs, false));
    ASSERT_TRUE(testing::eventually(
        [&] { return !node->peerStore->book<ProtoBook>()[peer->peerInfo->peerId].empty(); }));
  }
  Rc<AutoRelayService> makeService(int64_t maxRelays) {
    service = AutoRelayService::make(
        maxRelays, client, [this](std::vector<MultiAddress> a) { told.push_back(std::move(a)); },
        testing::testRng("autorelay"), manual->clock(), wall());
    return service;
  }
  std::vector<PeerId> relays() const { return service->relays(); }
  bool backsOff(const Rc<Switch>& s) const {
    const auto& b = service->backingOff();
    return std::find(b.begin(), b.end(), s->peerInfo->peerId) != b.end();
  }
  std::vector<MultiAddress> announcedCircuits() const {
    std::vector<MultiAddress> out;
    for (const auto& a : node->peerInfo->addrs)
      if (isCircuit(a)) out.push_back(a);
    return out;
  }

  int64_t wallNs = 1'800'000'000'000'000'000;
  Rc<ManualLoopClock> manual = makeRc<ManualLoopClock>();
  Rc<relay::RelayClient> client;
  Rc<Switch> node;
  Rc<AutoRelayService> service;
  std::vector<std::vector<MultiAddress>> told;
  std::vector<Rc<Switch>> started;
};

TEST_F(AutoRelaySockets, ReservesOnTheBoundOfDialledHopPeersAndStopLeavesNothing) {
  auto r1 = relayServer("autorelay r1", "127.0.0.52");
  auto r2 = relayServer("autorelay r2", "127.0.0.53");
  auto r3 = relayServer("autorelay r3", "127.0.0.54");
  auto inboundOnly = relayServer("autorelay inbound", "127.0.0.55");
  auto noHop = start("autorelay plain", "127.0.0.56");
  for (const auto& s : {r1, r2, r3, noHop}) dialFromNode(s);
  waitFor(inboundOnly->connect(node->peerInfo->peerId, node->peerInfo->addrs, false));
  ASSERT_TRUE(testing::eventually([&] {
    return !node->peerStore->book<ProtoBook>()[inboundOnly->peerInfo->peerId].empty();
  }));

  makeService(2);
  EXPECT_TRUE(waitFor(service->setup(node)));
  EXPECT_TRUE(service->isRunning());
  ASSERT_TRUE(testing::eventually([&] { return told.size() == 2; }));
  const auto chosen = relays();
  ASSERT_EQ(chosen.size(), 2u);
  for (const auto& id : chosen) {
    EXPECT_NE(id, inboundOnly->peerInfo->peerId);
    EXPECT_NE(id, noHop->peerInfo->peerId);
  }
  // Each relay's address, its id and the circuit part; all relays told at once.
  ASSERT_EQ(told.back().size(), 2u);
  for (const auto& a : told.back()) {
    const auto text = toString(a);
    EXPECT_TRUE(text.ends_with("/p2p-circuit")) << text;
    EXPECT_TRUE(std::any_of(chosen.begin(), chosen.end(), [&](const PeerId& id) {
      return text.find("/p2p/" + toString(id) + "/p2p-circuit") != std::string::npos;
    })) << text;
  }
  // The relayed addresses come first, the listen addresses after them unchanged.
  auto announced = node->peerInfo->addrs;
  ASSERT_EQ(announced.size(), 2 + node->peerInfo->listenAddrs.size());
  EXPECT_EQ(std::vector<MultiAddress>(announced.begin(), announced.begin() + 2), told.back());
  EXPECT_EQ(std::vector<MultiAddress>(announced.begin() + 2, announced.end()),
            node->peerInfo->listenAddrs);

  // At the bound, a newly identified relay starts nothing.
  auto r4 = relayServer("autorelay r4", "127.0.0.57");
  dialFromNode(r4);
  testing::steps(50);
  EXPECT_EQ(relays(), chosen);
  EXPECT_FALSE(waitFor(service->setup(node)));

  EXPECT_TRUE(waitFor(service->stop(node)));
  EXPECT_FALSE(service->isRunning());
  EXPECT_EQ(service->tasksRunning(), 0u);
  EXPECT_TRUE(relays().empty());
  EXPECT_TRUE(announcedCircuits().empty());
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(told.back().empty());
  EXPECT_FALSE(waitFor(service->stop(node)));
  // A Left or an Identified after the stop reaches no handler of the service.
  waitFor(node->disconnect(r1->peerInfo->peerId));
  testing::steps(20);
  EXPECT_EQ(service->tasksRunning(), 0u);
}

TEST_F(AutoRelaySockets, ReservationLifetimes) {
  testing::LogCapture logs;
  auto updates = [&] {
    const auto lines = logs.text();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Updated relay addresses") != std::string::npos;
    });
  };
  struct Row {
    std::string name;
    Duration ttl;
    Opt<Duration> renewIn;  // none: the task ends without recording
  };
  const std::vector<Row> rows = {
      {"60 s left", seconds(60), none()},
      {"61 s left", seconds(61), some(seconds(31))},
      {"a year left", days(365), some(hours(1))},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    told.clear();
    auto r = relayServer("autorelay ttl " + std::to_string(n), "127.0.0." + std::to_string(60 + n),
                         row.ttl);
    ++n;
    dialFromNode(r);
    makeService(1);
    waitFor(service->setup(node));
    if (row.renewIn.isErr()) {
      // The loop drops the relay, tells the (empty) rest and backs it off.
      ASSERT_TRUE(testing::eventually([&] { return backsOff(r); }));
      EXPECT_EQ(told, std::vector<std::vector<MultiAddress>>{{}});
      EXPECT_EQ(updates(), 0);
      manual->advance(RelayBackoff);
      ASSERT_TRUE(testing::eventually([&] { return told.size() == 2; }));
    } else {
      ASSERT_TRUE(testing::eventually([&] { return told.size() == 1; }));
      ASSERT_EQ(told.at(0).size(), 1u);
      ASSERT_TRUE(testing::eventually([&] { return manual->sleeping() == 1; }));
      EXPECT_EQ(manual->nextWake() - manual->at, row.renewIn.value());
      // A renewal that brings the same addresses changes nothing...
      auto renewed = [&] { return manual->nextWake() - manual->at == row.renewIn.value(); };
      manual->advance(row.renewIn.value());
      ASSERT_TRUE(testing::eventually(renewed));
      EXPECT_EQ(told.size(), 1u);
      EXPECT_EQ(updates(), 1);
      // ...one with a new address list is told again.
      r->peerInfo->addrs.push_back(MultiAddress::init("/ip4/192.0.2.7/tcp/4001").value());
      manual->advance(row.renewIn.value());
      ASSERT_TRUE(testing::eventually([&] { return told.size() == 2; }));
      EXPECT_EQ(told.at(1).size(), 2u);
      EXPECT_EQ(updates(), 2);
    }
    waitFor(service->stop(node));
    EXPECT_EQ(service->tasksRunning(), 0u);
    waitFor(node->disconnect(r->peerInfo->peerId));
  }
}

TEST_F(AutoRelaySockets, FailedReservationsBackOffAndLeftCancels) {
  testing::LogCapture logs;
  auto logged = [&](const std::string& text) {
    for (const auto& line : logs.text())
      if (line.find("Reservation failed") != std::string::npos &&
          line.find(text) != std::string::npos)
        return true;
    return false;
  };
  auto silent = scriptedRelay("autorelay silent", "127.0.0.70", {});
  dialFromNode(silent);
  makeService(1);
  waitFor(service->setup(node));
  ASSERT_TRUE(testing::eventually([&] { return relays().size() == 1; }));

  // No answer within 5 s: the task ends, logged, and the relay backs off.
  manual->advance(ReserveTimeout);
  ASSERT_TRUE(testing::eventually([&] { return backsOff(silent); }));
  EXPECT_TRUE(logged("Timeout exceeded!"));
  EXPECT_TRUE(relays().empty());

  // A grant whose voucher another key signed fails as well; the relay that
  // comes next is chosen while the other two back off.
  auto foreignSw = start("autorelay foreign", "127.0.0.71");
  const uint64_t expire = static_cast<uint64_t>(wallNs / 1'000'000'000) + 3600;
  auto voucher = relay::encode(relay::SignedVoucher::init(testing::testKey("someone else"),
                                                          relay::Voucher{foreignSw->peerInfo->peerId,
                                                                         node->peerInfo->peerId,
                                                                         expire})
                                   .value())
                     .value();
  auto hop = makeRc<ScriptedHop>();
  hop->answer = testing::frameOf(relay::HopMessage{
      relay::HopMessageType::Status, none(),
      some(relay::Reservation{expire, {foreignSw->peerInfo->addrs.at(0)}, some(voucher)}), {},
      some(relay::StatusV2::Ok)});
  waitFor(hop->start());
  foreignSw->mount(hop);
  dialFromNode(foreignSw);
  ASSERT_TRUE(testing::eventually([&] { return backsOff(foreignSw); }));
  EXPECT_TRUE(logged("Invalid voucher"));

  auto good = relayServer("autorelay good", "127.0.0.72");
  dialFromNode(good);
  ASSERT_TRUE(testing::eventually([&] { return !told.empty() && told.back().size() == 1; }));
  EXPECT_EQ(relays(), std::vector<PeerId>{good->peerInfo->peerId});
  EXPECT_TRUE(backsOff(silent));

  // The relay leaves: its task is cancelled, the rest (nothing) is told, and
  // it backs off too.
  waitFor(node->disconnect(good->peerInfo->peerId));
  ASSERT_TRUE(testing::eventually([&] { return backsOff(good); }));
  EXPECT_TRUE(told.back().empty());

  // Five seconds on, the back-offs end and the silent relay is tried again.
  manual->advance(RelayBackoff);
  EXPECT_TRUE(testing::eventually([&] { return relays().size() == 1; }));
}

}  // namespace
}  // namespace ravo

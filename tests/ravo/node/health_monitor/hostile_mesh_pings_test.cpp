// Peers that a remote host chooses do not decide that the node is offline.
// Over TCP, Noise and yamux: eight relays of ours on 127.0.0.11–14 join the
// node's mesh, and ten honest peers from 127.0.0.21–25 hold connections of
// theirs to it. The node dialled nobody. When the eight do not offer ping,
// every keep-alive ping of theirs fails; the node keeps every connection all
// the same, as it does when the eight answer (the control). And when the
// node loses its own connectivity (every peer it dialled stops answering),
// it still drops every connection after three failed iterations.
//
// The keep-alive's sleeps are under the test's hand, so the test counts
// iterations rather than waiting for seconds; the pings are the node's own,
// over the sockets.
#include <gmock/gmock.h>

#include <algorithm>
#include <iostream>

#include "health_clock.h"
#include "libp2p/protocols/ping.h"
#include "ravo/node/api/ping_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/health_monitor/node_health_monitor.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peers_at_addresses.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo::testing {
namespace {

const std::string Topic = "/ravo/2/rs/1/0";
const std::string DropRecord =
    "Too many consecutive ping failures, node likely disconnected. Killing all connections";

double failedPings() {
  return seriesValue("ravo_node_errors", {"keep_alive_failure"});
}

// Answers pings while `answering` holds; afterwards closes each ping stream
// at once, as a peer gone from the network fails them all.
class SwitchablePing : public LPProtocol {
 public:
  SwitchablePing() {
    setCodec(std::string(PingCodec));
    setHandler([this](Rc<Connection> conn, std::string) { return serve(conn); });
  }
  bool answering = true;

 private:
  Future<void> serve(Rc<Connection> conn) {
    Rc<SwitchablePing> self(this);
    uint8_t buf[PingSize];
    while (answering) {
      auto read = conn->readExactly(buf, PingSize);
      co_await awaitFinished(read);
      if (!read.completed() || !answering) break;
      co_await conn->write(Bytes(buf, buf + PingSize));
    }
    co_await conn->close();
  }
};

Rc<Switch> startedAt(const std::string& label, const std::string& host,
                     Rc<LPProtocol> ping = nullptr) {
  auto sw = switchAt(label, host, false);
  if (ping) sw->mount(ping);
  waitFor(sw->start());
  return sw;
}

// A relay of ours at `host`, following `Topic`.
struct MeshPeer {
  Rc<Switch> sw;
  Rc<RavoRelay> relay;

  MeshPeer(const std::string& label, const std::string& host, bool answersPings)
      : sw(switchAt(label, host, answersPings)) {
    relay = RavoRelay::create(*sw, 150 * 1024).value();
    sw->mount(relay);
    waitFor(sw->start());
    waitFor(relay->startRelay());
    relay->subscribe(Topic, [](PubsubTopic, RavoMessage) { return Future<void>::completedVoid(); });
  }
  void stop() {
    waitFor(relay->stopRelay());
    waitFor(sw->stop());
  }
};

class HostileMeshPings : public NodeTest {
 protected:
  struct Case {
    const char* name;
    bool meshAnswers;
    // Peers the node dials itself, which stop answering halfway.
    int dialled;
  };

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    setLogLevel(LogLevel::WARN);
    auto& victim = makeNode(std::string("victim ") + c.name, "127.0.0.1");
    ASSERT_TRUE(waitFor(mountRelay(victim.node, std::nullopt, 150 * 1024)).isOk());
    waitFor(mountLibp2pPing(victim.node));
    ASSERT_TRUE(
        subscribe(*victim.node, {SubscriptionKind::PubsubSub, Topic}, [](PubsubTopic, RavoMessage) {
          return Future<void>::completedVoid();
        }).isOk());
    waitFor(start(victim.node));
    const PeerId victimId = peerId(*victim.node);
    const auto victimAddrs = victim->sw->peerInfo->listenAddrs;

    // The eight mesh peers, two on each of four addresses.
    std::vector<std::unique_ptr<MeshPeer>> mesh;
    for (int i = 0; i < 8; ++i) {
      mesh.push_back(std::make_unique<MeshPeer>(std::string(c.name) + " mesh " + std::to_string(i),
                                                "127.0.0.1" + std::to_string(1 + i / 2),
                                                c.meshAnswers));
      waitFor(mesh.back()->sw->connect(victimId, victimAddrs, false));
    }
    // The honest peers, whose connections the node must keep.
    std::vector<Rc<Switch>> honest;
    for (int i = 0; i < 10; ++i) {
      honest.push_back(switchAt(std::string(c.name) + " honest " + std::to_string(i),
                                "127.0.0.2" + std::to_string(1 + i / 2)));
      waitFor(honest.back()->start());
      waitFor(honest.back()->connect(victimId, victimAddrs, false));
    }
    std::vector<Rc<SwitchablePing>> pings;
    std::vector<Rc<Switch>> own;
    for (int i = 0; i < c.dialled; ++i) {
      pings.push_back(makeRc<SwitchablePing>());
      own.push_back(startedAt(std::string(c.name) + " dialled " + std::to_string(i),
                              "127.0.0.3" + std::to_string(i), pings.back()));
      ASSERT_TRUE(waitFor(victim->peerManager->connectPeer(
          RemotePeerInfo::init(own.back()->peerInfo->peerId, own.back()->peerInfo->addrs))));
    }
    ASSERT_TRUE(eventually([&] { return victim->ravoRelay->getNumPeersInMesh(Topic).value() == 8; },
                           seconds(30)))
        << "the eight joined the mesh";
    auto honestKept = [&] {
      int kept = 0;
      for (const auto& h : honest) kept += victim->sw->isConnected(h->peerInfo->peerId);
      return kept;
    };
    ASSERT_EQ(honestKept(), 10);

    HealthClock clock;
    HealthMonitorEnv env = clock.env();
    // Each iteration's pings: how many, and how many answered.
    std::vector<std::pair<size_t, size_t>> rounds;
    env.parallelPings = [&](Rc<RavoNode> n,
                            std::vector<PeerId> ids) -> Future<std::vector<bool>, CancelOnly> {
      auto out = co_await parallelPingOutcomes(std::move(n), ids);
      rounds.emplace_back(ids.size(), std::count(out.begin(), out.end(), true));
      co_return out;
    };
    auto monitor = NodeHealthMonitor::init({}, testRng("hostile mesh keepalive"), env);
    monitor->setNode(victim.node);
    ASSERT_TRUE(monitor->startKeepalive(RandomPeersKeepalive, AllPeersKeepalive).isOk());
    // One iteration: its sleep ended, its pings over the sockets awaited.
    auto iterate = [&] {
      ASSERT_TRUE(clock.wakeOldest());
      ASSERT_TRUE(eventually([&] { return clock.running().size() == 1; }, seconds(60)));
    };

    const double failedBefore = failedPings();
    // Three iterations fail in a row at most before the drop, so six are
    // past the point where the node used to drop everyone.
    for (int i = 0; i < 6; ++i) iterate();
    const double meshFailures = failedPings() - failedBefore;
    const size_t dropsDuringAttack = logRecords(capture, DropRecord).size();
    const int keptDuringAttack = honestKept();
    std::cout << "[ " << c.name << " ] 6 iterations: " << meshFailures << " failed pings, drops "
              << dropsDuringAttack << ", honest connections kept " << keptDuringAttack
              << " of 10\n";
    EXPECT_EQ(dropsDuringAttack, 0u);
    EXPECT_EQ(keptDuringAttack, 10);
    // The attack ran: each iteration pinged the mesh, and without an
    // answering peer the node had dialled, no ping of it was answered.
    ASSERT_EQ(rounds.size(), 6u);
    for (const auto& [asked, answered] : rounds) {
      EXPECT_GE(asked, 8u);
      if (!c.meshAnswers && c.dialled == 0) EXPECT_EQ(answered, 0u);
    }
    if (c.meshAnswers)
      EXPECT_EQ(meshFailures, 0);
    else
      EXPECT_GE(meshFailures, 6 * 8);

    if (c.dialled > 0) {
      // A real loss: what the node dialled stops answering.
      for (auto& p : pings) p->answering = false;
      for (int i = 0; i < 3; ++i) iterate();
      EXPECT_THAT(logRecords(capture, DropRecord), ::testing::IsEmpty());
      iterate();
      EXPECT_THAT(logRecords(capture, DropRecord), ::testing::SizeIs(1));
      EXPECT_TRUE(eventually([&] { return victim->sw->connManager->muxed.empty(); }, seconds(30)))
          << "every connection dropped, the honest ones too";
      std::cout << "[ " << c.name << " ] dialled peers silent: dropped after 3 failed "
                << "iterations, honest connections kept " << honestKept() << " of 10\n";
    }

    waitFor(monitor->stop());
    EXPECT_EQ(monitor->runningTasks(), 0u);
    for (auto& m : mesh) m->stop();
    for (auto& s : honest) waitFor(s->stop());
    for (auto& s : own) waitFor(s->stop());
  }
};

TEST_F(HostileMeshPings, MeshPeersThatNeverAnswerLeaveEveryConnectionAndARealLossStillDrops) {
  const Case cases[] = {
      {"control: the eight answer pings", true, 0},
      {"the eight do not offer ping", false, 0},
      {"the eight do not offer ping, then the dialled peers stop answering", false, 3},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace ravo::testing

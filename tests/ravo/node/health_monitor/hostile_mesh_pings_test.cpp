// Peers that a remote host chooses do not decide that the node is offline.
// Over TCP, Noise and yamux: eight relays of ours on 127.0.0.11–14 join the
// node's mesh, and ten honest peers from 127.0.0.21–25 hold connections of
// theirs to it. The node dialled nobody. When the eight do not offer ping,
// every keep-alive ping of theirs fails; the node keeps every connection all
// the same, as it does when the eight answer (the control). And when the
// node loses its own connectivity (every peer it dialled stops answering),
// it still drops every connection after three failed iterations.
//
// Nor do the peers such a host makes the node dial: sixteen peers of the
// host on 127.0.0.11–14 join, tell through identify that they serve the
// relay and where they listen, and hang up; the node's relay connectivity
// dials them back until they hold its outbound relay target, and they never
// answer a ping (or hold the ping stream unanswered). Ten honest peers from
// 127.0.0.21–25 keep their connections through twelve iterations, with or
// without two honest static peers; when every peer stops answering, the node
// drops everything after three failed iterations, and keeps the honest peers
// that come back.
//
// The keep-alive's sleeps are under the test's hand, so the test counts
// iterations rather than waiting for seconds; the pings are the node's own,
// over the sockets.
#include <gmock/gmock.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "health_clock.h"
#include "libp2p/protocols/ping.h"
#include "ravo/node/api/ping_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/health_monitor/node_health_monitor.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_peers.h"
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

// A relay of ours at `host`, following `Topic`; with `ping`, that serves ping.
struct MeshPeer {
  Rc<Switch> sw;
  Rc<RavoRelay> relay;

  MeshPeer(const std::string& label, const std::string& host, bool answersPings,
           Rc<LPProtocol> ping = nullptr)
      : sw(switchAt(label, host, answersPings && !ping)) {
    if (ping) sw->mount(ping);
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

// The victim: a node of ours on 127.0.0.1 with the relay, following `Topic`,
// and ping, started; and its keep-alive on a test clock, each iteration's
// pings the node's own over the sockets.
class KeepaliveVictimTest : public NodeTest {
 protected:
  TestNode& startVictim(const std::string& label) {
    auto& victim = makeNode(label, "127.0.0.1");
    EXPECT_TRUE(waitFor(mountRelay(victim.node, std::nullopt, 150 * 1024)).isOk());
    waitFor(mountLibp2pPing(victim.node));
    EXPECT_TRUE(
        subscribe(*victim.node, {SubscriptionKind::PubsubSub, Topic}, [](PubsubTopic, RavoMessage) {
          return Future<void>::completedVoid();
        }).isOk());
    waitFor(start(victim.node));
    return victim;
  }

  struct Keepalive {
    HealthClock clock;
    Rc<NodeHealthMonitor> monitor;
    // Each iteration's pings: how many, and how many answered.
    std::vector<std::pair<size_t, size_t>> rounds;

    explicit Keepalive(TestNode& victim) {
      HealthMonitorEnv env = clock.env();
      env.parallelPings = [this](Rc<RavoNode> n,
                                 std::vector<PeerId> ids) -> Future<std::vector<bool>, CancelOnly> {
        auto out = co_await parallelPingOutcomes(std::move(n), ids);
        rounds.emplace_back(ids.size(), std::count(out.begin(), out.end(), true));
        co_return out;
      };
      monitor = NodeHealthMonitor::init({}, testRng("hostile keepalive"), env);
      monitor->setNode(victim.node);
      EXPECT_TRUE(monitor->startKeepalive(RandomPeersKeepalive, AllPeersKeepalive).isOk());
    }
    ~Keepalive() {
      waitFor(monitor->stop());
      EXPECT_EQ(monitor->runningTasks(), 0u);
    }
    // One iteration: its sleep ended, its pings over the sockets awaited.
    void iterate() {
      ASSERT_TRUE(clock.wakeOldest());
      ASSERT_TRUE(eventually([&] { return clock.running().size() == 1; }, seconds(60)));
    }
  };
};

class HostileMeshPings : public KeepaliveVictimTest {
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
    auto& victim = startVictim(std::string("victim ") + c.name);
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

    std::optional<Keepalive> keepalive(std::in_place, victim);
    const auto& rounds = keepalive->rounds;
    auto iterate = [&] { keepalive->iterate(); };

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
    // The attack ran: each iteration pinged the mesh, and without a peer the
    // node dialled, an honest peer of a fifth address answered beside it.
    ASSERT_EQ(rounds.size(), 6u);
    for (const auto& [asked, answered] : rounds) {
      EXPECT_GE(asked, 8u);
      if (!c.meshAnswers && c.dialled == 0) {
        EXPECT_EQ(asked, 9u);
        EXPECT_EQ(answered, 1u);
      }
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

    keepalive.reset();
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

// How the host's dialled peers meet a ping.
enum class HostPings { Answer, NotOffered, HeldUnanswered };

class HostileDialledPings : public KeepaliveVictimTest {
 protected:
  struct Case {
    const char* name;
    HostPings hostPings;
    // The honest peers follow the topic (and so fill the node's mesh), or
    // only hold their connections.
    bool honestInMesh;
    int staticPeers;
    // Then every peer stops answering, and the honest ones come back.
    bool realLoss;
  };

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    setLogLevel(LogLevel::WARN);
    auto& victim = startVictim(std::string("dialled victim ") + c.name);
    auto& pm = *victim->peerManager;
    const PeerId victimId = peerId(*victim.node);
    const auto victimAddrs = victim->sw->peerInfo->listenAddrs;

    // The honest peers, whose connections the node must keep, and the
    // static ones it was given; every one answers pings until told not to.
    std::vector<Rc<SwitchablePing>> honestPings;
    auto honestPing = [&] {
      honestPings.push_back(makeRc<SwitchablePing>());
      return honestPings.back();
    };
    std::vector<std::unique_ptr<MeshPeer>> meshHonest;
    std::vector<Rc<Switch>> honest;
    for (int i = 0; i < 10; ++i) {
      const std::string label = std::string(c.name) + " honest " + std::to_string(i);
      const std::string host = "127.0.0.2" + std::to_string(1 + i / 2);
      if (c.honestInMesh) {
        meshHonest.push_back(std::make_unique<MeshPeer>(label, host, true, honestPing()));
        honest.push_back(meshHonest.back()->sw);
      } else {
        honest.push_back(startedAt(label, host, honestPing()));
      }
      waitFor(honest.back()->connect(victimId, victimAddrs, false));
    }
    std::vector<Rc<Switch>> statics;
    std::vector<Rc<RemotePeerInfo>> staticRecords;
    for (int i = 0; i < c.staticPeers; ++i) {
      statics.push_back(startedAt(std::string(c.name) + " static " + std::to_string(i),
                                  "127.0.0.3" + std::to_string(1 + i), honestPing()));
      staticRecords.push_back(
          RemotePeerInfo::init(statics.back()->peerInfo->peerId, statics.back()->peerInfo->addrs));
    }
    waitFor(pm.connectToNodes(staticRecords, DefaultDialTimeout, "static"));

    // The host's sixteen: each joins, is identified as a relay peer, and
    // hangs up, listening still.
    std::vector<Rc<Switch>> host;
    for (int i = 0; i < 16; ++i) {
      auto sw = switchAt(std::string(c.name) + " host " + std::to_string(i),
                         "127.0.0.1" + std::to_string(1 + i / 4), c.hostPings == HostPings::Answer);
      sw->mount(makeRc<HoldProtocol>(std::string(RavoRelayCodec)));
      if (c.hostPings == HostPings::HeldUnanswered)
        sw->mount(makeRc<HoldProtocol>(std::string(PingCodec)));
      waitFor(sw->start());
      const PeerId id = sw->peerInfo->peerId;
      waitFor(sw->connect(victimId, victimAddrs, false));
      ASSERT_TRUE(eventually([&] { return hasPeer(pm.peerStore(), id, RavoRelayCodec); }))
          << "host peer " << i << " identified";
      waitFor(sw->disconnect(victimId));
      ASSERT_TRUE(eventually([&] { return !victim->sw->isConnected(id); }));
      host.push_back(sw);
    }
    // The node's relay connectivity dials them back, pass after pass.
    auto hostDialled = [&] {
      int n = 0;
      for (const auto& id : pm.connectedPeers().second)
        for (const auto& h : host) n += h->peerInfo->peerId == id;
      return n;
    };
    for (int pass = 0; pass < 8 && hostDialled() < pm.outRelayPeersTarget; ++pass) {
      waitFor(pm.connectToRelayPeers());
      steps(20);
    }
    ASSERT_GE(hostDialled(), pm.outRelayPeersTarget)
        << "the host's peers hold the node's outbound relay target";
    auto honestKept = [&] {
      int kept = 0;
      for (const auto& h : honest) kept += victim->sw->isConnected(h->peerInfo->peerId);
      return kept;
    };
    ASSERT_EQ(honestKept(), 10);

    std::optional<Keepalive> keepalive(std::in_place, victim);
    auto iterate = [&] { keepalive->iterate(); };
    // Eleven random iterations and the one of every outbound peer: four
    // times the three failed ones that dropped everyone.
    for (int i = 0; i < 12; ++i) iterate();
    const size_t drops = logRecords(capture, DropRecord).size();
    std::cout << "[ " << c.name << " ] " << hostDialled() << " of the host's peers dialled, 12 "
              << "iterations: drops " << drops << ", honest connections kept " << honestKept()
              << " of 10\n";
    EXPECT_EQ(drops, 0u);
    EXPECT_EQ(honestKept(), 10);

    if (c.realLoss) {
      for (auto& p : honestPings) p->answering = false;
      for (int i = 0; i < 3; ++i) iterate();
      EXPECT_THAT(logRecords(capture, DropRecord), ::testing::IsEmpty());
      iterate();
      EXPECT_THAT(logRecords(capture, DropRecord), ::testing::SizeIs(1));
      EXPECT_TRUE(eventually([&] { return victim->sw->connManager->muxed.empty(); }, seconds(30)))
          << "every connection dropped";
      // The honest peers come back and answer: the node keeps them.
      for (auto& p : honestPings) p->answering = true;
      for (auto& h : honest) waitFor(h->connect(victimId, victimAddrs, false));
      waitFor(pm.connectToNodes(staticRecords, DefaultDialTimeout, "static"));
      for (int i = 0; i < 6; ++i) iterate();
      std::cout << "[ " << c.name << " ] every peer silent: dropped after 3 failed iterations; "
                << "back, honest connections kept " << honestKept() << " of 10\n";
      EXPECT_THAT(logRecords(capture, DropRecord), ::testing::SizeIs(1));
      EXPECT_EQ(honestKept(), 10);
    }

    keepalive.reset();
    for (auto& m : meshHonest) m->stop();
    for (auto& s : honest) waitFor(s->stop());
    for (auto& s : statics) waitFor(s->stop());
    for (auto& s : host) waitFor(s->stop());
  }
};

TEST_F(HostileDialledPings, TheHostsPeersTheNodeDialledBackLeaveEveryHonestConnection) {
  const Case cases[] = {
      {"control: the host's peers answer pings", HostPings::Answer, true, 0, false},
      {"the host's peers offer no ping", HostPings::NotOffered, true, 0, true},
      {"the host's peers hold the ping stream unanswered; honest peers outside the mesh",
       HostPings::HeldUnanswered, false, 0, false},
      {"two honest static peers; the host's peers outside the mesh offer no ping",
       HostPings::NotOffered, true, 2, false},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace ravo::testing

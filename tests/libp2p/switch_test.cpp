#include "libp2p/switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dravent/latency_bound.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/dialer.h"
#include "libp2p/protocols/honest_pings.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/stream/draventstream.h"
#include "libp2p/switch_support.h"
#include "libp2p/transports/tcptransport.h"
#include "libp2p/upgrademngrs/upgrade.h"
#include "libp2p/utils/heap_support.h"
#include "libp2p/varint.h"
#include "libp2p/wire.h"

namespace ravo::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class SwitchPairTest : public SwitchTest {
 protected:
  Rc<Switch> dialer, listener;
  EventLog dialerEvents, listenerEvents;

  void make(SwitchOptions d, SwitchOptions l) {
    d.label = "dialer";
    l.label = "listener";
    dialer = testSwitch(d);
    listener = testSwitch(l);
    dialerEvents.attach(dialer);
    listenerEvents.attach(listener);
    waitFor(dialer->start());
    waitFor(listener->start());
  }
  void TearDown() override {
    if (dialer) waitFor(dialer->stop());
    if (listener) waitFor(listener->stop());
    steps(5);
    SwitchTest::TearDown();
  }
  const PeerId& listenerId() const { return listener->peerInfo->peerId; }
  const PeerId& dialerId() const { return dialer->peerInfo->peerId; }
  std::vector<MultiAddress> listenerAddrs() const { return listener->peerInfo->listenAddrs; }

  // What `of` knows of `peer`, and that it is what `peer` announces.
  void expectBooksFilled(const Rc<Switch>& of, const Rc<Switch>& peer) {
    const PeerId& id = peer->peerInfo->peerId;
    auto& store = *of->peerStore;
    EXPECT_EQ(store.book<AddressBook>()[id], peer->peerInfo->addrs);
    EXPECT_THAT(store.book<ProtoBook>()[id], Contains("/ipfs/id/1.0.0"));
    EXPECT_THAT(store.book<ProtoBook>()[id], Contains("/ipfs/ping/1.0.0"));
    EXPECT_THAT(store.book<ProtoBook>()[id], Contains("/echo/1.0.0"));
    EXPECT_TRUE(store.book<KeyBook>().contains(id));
    EXPECT_EQ(PeerId::init(store.book<KeyBook>()[id]).value(), id);
    EXPECT_EQ(store.book<AgentBook>()[id], peer->peerInfo->agentVersion);
    EXPECT_EQ(store.book<ProtoVersionBook>()[id], "ipfs/0.1.0");
    EXPECT_TRUE(store.book<SPRBook>().contains(id));
    EXPECT_TRUE(store.book<LastSeenBook>().contains(id));
  }
};

TEST_F(SwitchPairTest, TwoSwitchesOverTcpIdentifyPingAndCloseCleanly) {
  struct Case {
    std::vector<std::string> dialerMuxers, listenerMuxers;
  };
  const Case cases[] = {
      {{"yamux", "mplex"}, {"yamux", "mplex"}},
      {{"yamux", "mplex"}, {"mplex"}},
      {{"mplex"}, {"yamux", "mplex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.listenerMuxers));
    SwitchOptions d, l;
    d.tcp = l.tcp = true;
    d.muxers = c.dialerMuxers;
    l.muxers = c.listenerMuxers;
    dialerEvents = {};
    listenerEvents = {};
    make(d, l);
    EXPECT_THAT(toString(listenerAddrs().at(0)), StartsWith("/ip4/127.0.0.1/tcp/"));

    waitFor(dialer->connect(listenerId(), listenerAddrs(), false));
    ASSERT_TRUE(dialer->isConnected(listenerId()));
    ASSERT_TRUE(eventually([&] { return listenerEvents.lines.size() == 3; }));
    EXPECT_THAT(dialerEvents.lines,
                ElementsAre("(kind: Connected, incoming: false)", "(kind: Joined, initiator: true)",
                            "(kind: Identified, initiator: true)"));
    EXPECT_THAT(listenerEvents.lines,
                ElementsAre("(kind: Connected, incoming: true)", "(kind: Joined, initiator: false)",
                            "(kind: Identified, initiator: false)"));
    auto muxer = dialer->connManager->selectMuxer(listenerId());
    EXPECT_EQ(muxer->connection->getWrapped()->protocol, "/noise");
    EXPECT_THAT(dialer->connectedPeers(Direction::Out), ElementsAre(listenerId()));
    EXPECT_THAT(listener->connectedPeers(Direction::In), ElementsAre(dialerId()));
    expectBooksFilled(dialer, listener);
    expectBooksFilled(listener, dialer);
    EXPECT_EQ(listener->peerStore->book<LastSeenBook>()[dialerId()].value(),
              muxer->connection->localAddr.value());

    auto ping = Ping::create(nullptr, testRng("pinger"));
    for (int i = 0; i < 3; ++i) {
      auto stream = waitFor(dialer->dial(listenerId(), std::string(PingCodec)));
      const Moment asked = now();
      auto rtt = waitFor(ping->ping(stream));
      EXPECT_GT(rtt.nanos(), 0);
      EXPECT_LE(rtt, now() - asked);
      waitFor(stream->close());
    }
    auto echo = waitFor(dialer->dial(listenerId(), std::string("/echo/1.0.0")));
    Bytes msg = pattern(300000);
    EXPECT_EQ(waitFor(echoOver(echo, msg)), msg);

    dialerEvents.lines.clear();
    listenerEvents.lines.clear();
    waitFor(listener->stop());
    ASSERT_TRUE(eventually([&] { return dialerEvents.lines.size() == 2; }));
    EXPECT_THAT(dialerEvents.lines, ElementsAre("(kind: Left)", "(kind: Disconnected)"));
    EXPECT_THAT(listenerEvents.lines, ElementsAre("(kind: Left)", "(kind: Disconnected)"));
    EXPECT_FALSE(dialer->isConnected(listenerId()));
    EXPECT_FALSE(listener->isConnected(dialerId()));
    waitFor(dialer->stop());
    for (const auto& f : listener->acceptFuts) EXPECT_TRUE(f.finished());
    EXPECT_EQ(listener->upgradesInProgress(), 0u);
  }
}

// An idle connection, identify done both ways, holds little once the echo
// it carried is over: its buffers are sized to what is in flight and given
// back when nothing is. Both ends are in this process, so each connection
// counts twice here, and the records kept once per peer do not count.
TEST_F(SwitchPairTest, IdleConnectionsHoldLittleMemory) {
  SwitchOptions d, l;
  d.tcp = l.tcp = true;
  d.maxConnsPerPeer = l.maxConnsPerPeer = d.maxConnections = l.maxConnections = 100;
  l.maxIncomingPerAddress = 100;
  make(d, l);
  const Bytes msg = pattern(300000);
  auto connectAndEcho = [&] {
    waitFor(dialer->connect(listenerId(), listenerAddrs(), false, false));
    auto echo = waitFor(dialer->dial(listenerId(), std::string("/echo/1.0.0")));
    EXPECT_EQ(waitFor(echoOver(echo, msg)), msg);
  };
  // Every connection up on both ends, and no stream left on any of them.
  auto settled = [&](size_t count) {
    return eventually(
        [&] {
          for (const auto& sw : {dialer, listener}) {
            size_t connections = 0;
            for (const auto& [peer, muxers] : sw->connManager->getConnections()) {
              connections += muxers.size();
              for (const auto& m : muxers)
                if (!m->getStreams().empty()) return false;
            }
            if (connections != count) return false;
          }
          return true;
        },
        seconds(60));
  };
  // The first connections fill what is made once (caches, tables).
  constexpr size_t kFirst = 3, kMeasured = 20;
  for (size_t i = 0; i < kFirst; ++i) connectAndEcho();
  ASSERT_TRUE(settled(kFirst));
  const size_t before = heapInUse();
  for (size_t i = 0; i < kMeasured; ++i) connectAndEcho();
  ASSERT_TRUE(settled(kFirst + kMeasured));
  const size_t after = heapInUse();
  const size_t perConnection = after > before ? (after - before) / kMeasured : 0;
  EXPECT_LT(perConnection, 32u * 1024) << "bytes per idle connection, both ends";
}

TEST_F(SwitchPairTest, ConnectAndDialEdgeCases) {
  SwitchOptions d, l;
  l.maxConnsPerPeer = 2;
  make(d, l);
  auto full =
      listenerAddrs().at(0) & MultiAddress::init(codec("p2p"), ByteView(listenerId().data)).value();

  // Dialing oneself is refused before anything else.
  EXPECT_EQ(failureOf(dialer->connect(dialerId(), listenerAddrs(), false)),
            "internalConnect can't dial self!");
  // An address without a peer id, unless allowed.
  EXPECT_EQ(failureOf(dialer->connect(listenerAddrs().at(0), false)),
            "Address without PeerID and unknown peer id disabled in connect");
  EXPECT_EQ(waitFor(dialer->connect(listenerAddrs().at(0), true)), listenerId());
  EXPECT_EQ(dialer->connManager->connCount(listenerId()), 1);
  // A full address names the peer; the open connection is reused.
  EXPECT_EQ(waitFor(dialer->connect(full, false)), listenerId());
  EXPECT_EQ(dialer->connManager->connCount(listenerId()), 1);

  // Without reuse a second connection is made, which the dialer, holding its
  // one connection to the peer, refuses; the slot it took comes back when the
  // connection has closed.
  auto slots = dialer->connManager->slotsAvailable(Direction::Out);
  EXPECT_EQ(failureOf(dialer->connect(listenerId(), listenerAddrs(), false, false)),
            "Failed to finish outgoing upgrade in internalConnect: Too many connections");
  ASSERT_TRUE(eventually([&] { return dialer->connManager->connCount(listenerId()) == 1; }));
  ASSERT_TRUE(
      eventually([&] { return dialer->connManager->slotsAvailable(Direction::Out) == slots; }));
  EXPECT_EQ(dynamic_cast<Dialer&>(*dialer->dialer).dialsInProgress(), 0u);
}

TEST_F(SwitchPairTest, ConcurrentConnectsToOnePeerMakeOneDial) {
  make({}, {});
  double before = sampleOf(totalDialAttempts(), "libp2p_total_dial_attempts_total");
  auto a = dialer->connect(listenerId(), listenerAddrs(), false);
  auto b = dialer->connect(listenerId(), listenerAddrs(), false);
  waitFor(a);
  waitFor(b);
  EXPECT_EQ(sampleOf(totalDialAttempts(), "libp2p_total_dial_attempts_total"), before + 1);
  EXPECT_EQ(dialer->connManager->connCount(listenerId()), 1);
  EXPECT_EQ(dynamic_cast<Dialer&>(*dialer->dialer).dialsInProgress(), 0u);
}

// The (local, remote) endpoints of each connection `of` holds to `peer`, sorted;
// with `mirrored` as (remote, local), which is how the peer sees them.
std::vector<std::string> endpoints(const Rc<Switch>& of, const PeerId& peer, bool mirrored) {
  std::vector<std::string> out;
  auto conns = of->connManager->getConnections();
  for (const auto& m : conns[peer]) {
    auto local = toString(m->connection->localAddr.value());
    auto remote = toString(m->connection->observedAddr.value());
    out.push_back(mirrored ? remote + " " + local : local + " " + remote);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a handler of `Joined` does that opens its stream to the new peer at
// once (as pubsub does): the dial's outcome, as the text of its failure
// (empty when it succeeded).
Future<void> dialOnJoin(Switch* sw, PeerId peer, std::vector<std::string>* outcomes) {
  auto stream = sw->dial(peer, std::string("/echo/1.0.0"));
  co_await awaitFinished(stream);
  outcomes->push_back(stream.completed() ? ""
                      : stream.failed()  ? errorMsg(stream.error())
                                         : "cancelled");
  if (stream.completed()) co_await stream.value()->close();
}

TEST_F(SwitchPairTest, PeersThatDialEachOtherAtOnceKeepTheSameConnections) {
  // The second dial starts that many loop steps after the first, so that the
  // two connections meet at every point of each other's upgrade. With room for
  // both, both stay; with one connection per peer both sides keep the same one.
  // A stream that a `Joined` handler opens at once is opened whichever
  // connection it went out on.
  struct Case {
    int64_t maxConnsPerPeer;
    size_t kept;
  };
  const Case cases[] = {{1, 1}, {2, 2}};
  for (const auto& c : cases) {
    for (int offset = -30; offset <= 30; offset += 2) {
      SCOPED_TRACE("max " + std::to_string(c.maxConnsPerPeer) + ", offset " +
                   std::to_string(offset));
      SwitchOptions d, l;
      d.tcp = l.tcp = true;
      d.maxConnsPerPeer = l.maxConnsPerPeer = c.maxConnsPerPeer;
      dialerEvents = {};
      listenerEvents = {};
      make(d, l);
      std::vector<std::string> joinDials;
      for (auto* sw : {dialer.get(), listener.get()})
        sw->addPeerEventHandler(PeerEventHandler([sw, &joinDials](PeerId peer, PeerEvent) {
                                  return dialOnJoin(sw, std::move(peer), &joinDials);
                                }),
                                PeerEventKind::Joined);
      Future<void, DialErrors> first, second;
      if (offset >= 0) {
        first = dialer->connect(listenerId(), listenerAddrs(), false);
        steps(offset);
        second = listener->connect(dialerId(), dialer->peerInfo->listenAddrs, false);
      } else {
        second = listener->connect(dialerId(), dialer->peerInfo->listenAddrs, false);
        steps(-offset);
        first = dialer->connect(listenerId(), listenerAddrs(), false);
      }
      ASSERT_TRUE(eventually([&] { return first.finished() && second.finished(); }, seconds(20)));
      EXPECT_EQ(failureOf(first), "");
      EXPECT_EQ(failureOf(second), "");
      // With room for two, one when the second dial found the first's connection.
      ASSERT_TRUE(eventually(
          [&] {
            auto mine = endpoints(dialer, listenerId(), false);
            auto theirs = endpoints(listener, dialerId(), true);
            return mine == theirs && !mine.empty() && mine.size() <= c.kept &&
                   dialer->connManager->selectMuxer(listenerId()) &&
                   listener->connManager->selectMuxer(dialerId());
          },
          seconds(20)))
          << ::testing::PrintToString(endpoints(dialer, listenerId(), false)) << " / "
          << ::testing::PrintToString(endpoints(listener, dialerId(), true));
      if (c.kept == 1) {
        EXPECT_EQ(endpoints(dialer, listenerId(), false).size(), 1u);
      }

      ASSERT_TRUE(eventually([&] { return joinDials.size() == 2; }, seconds(20)));
      EXPECT_THAT(joinDials, ElementsAre("", ""));
      // The connection kept carries streams both ways.
      auto there = waitFor(dialer->dial(listenerId(), std::string("/echo/1.0.0")));
      EXPECT_EQ(waitFor(echoOver(there, {1, 2})), (Bytes{1, 2}));
      auto back = waitFor(listener->dial(dialerId(), std::string("/echo/1.0.0")));
      EXPECT_EQ(waitFor(echoOver(back, {3, 4})), (Bytes{3, 4}));
      steps(20);
      for (const auto* events : {&dialerEvents, &listenerEvents}) {
        EXPECT_EQ(std::ranges::count(events->lines, "(kind: Left)"), 0)
            << ::testing::PrintToString(events->lines);
        EXPECT_EQ(std::ranges::count_if(events->lines,
                                        [](const auto& l) { return l.starts_with("(kind: Joined"); }),
                  1)
            << ::testing::PrintToString(events->lines);
      }
      waitFor(dialer->stop());
      waitFor(listener->stop());
    }
  }
}

TEST_F(SwitchPairTest, ASecondDialOfTheLowerPeerReplacesTheConnectionAndEndsItsStreams) {
  SwitchOptions d, l;
  d.tcp = l.tcp = true;
  make(d, l);
  const bool dialerLower = dialerId() < listenerId();
  auto& lower = dialerLower ? dialer : listener;
  auto& higher = dialerLower ? listener : dialer;
  const PeerId lowerId = lower->peerInfo->peerId, higherId = higher->peerInfo->peerId;
  waitFor(higher->connect(lowerId, lower->peerInfo->listenAddrs, false));
  auto old = endpoints(higher, lowerId, false);
  auto stream = waitFor(higher->dial(lowerId, std::string("/echo/1.0.0")));
  waitFor(stream->write(Bytes{1}));

  waitFor(lower->connect(higherId, higher->peerInfo->listenAddrs, false, false));
  ASSERT_TRUE(eventually([&] {
    auto mine = endpoints(higher, lowerId, false);
    return mine.size() == 1 && mine != old && mine == endpoints(lower, higherId, true);
  }));
  // The stream on the connection that lost ends with it: at most the echo of
  // what went before, then the end.
  size_t echoed = 0;
  uint8_t buf[16];
  for (;;) {
    auto read = wait(stream->readOnce(buf, sizeof buf), seconds(20));
    pollFor(read);
    if (!read.completed() || read.value() == 0) {
      EXPECT_THAT(failureOf(read), ::testing::Not(::testing::HasSubstr("Timeout")));
      break;
    }
    echoed += size_t(read.value());
  }
  EXPECT_LE(echoed, 1u);
  for (const auto* events : {&dialerEvents, &listenerEvents})
    EXPECT_EQ(std::ranges::count(events->lines, "(kind: Left)"), 0)
        << ::testing::PrintToString(events->lines);
  waitFor(stream->close());
}

// What a handler of `Joined` does when it checks the new peer at once (as the
// node's metadata check does): a stream back to it, used to the end.
Future<void> echoBack(Switch* sw, PeerId peer, int* done) {
  auto stream = co_await sw->dial(peer, std::string("/echo/1.0.0"));
  Bytes back = co_await echoOver(stream, pattern(1000));
  if (back == pattern(1000)) ++*done;
}

TEST_F(SwitchPairTest, ConnectCompletesWhileThePeerDialsBackOnJoin) {
  struct Case {
    bool tcp;
    bool dialerDialsBack;
  };
  const Case cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tcp ? "tcp" : "memory") + (c.dialerDialsBack ? ", both" : ""));
    SwitchOptions d, l;
    d.tcp = l.tcp = c.tcp;
    make(d, l);
    int done = 0;
    // The switch keeps its handlers: a plain pointer, so that it is not kept by itself.
    auto dialBack = [&done](Switch* sw) {
      return PeerEventHandler(
          [sw, &done](PeerId peer, PeerEvent) { return echoBack(sw, std::move(peer), &done); });
    };
    listener->addPeerEventHandler(dialBack(listener.get()), PeerEventKind::Joined);
    if (c.dialerDialsBack)
      dialer->addPeerEventHandler(dialBack(dialer.get()), PeerEventKind::Joined);

    auto connected = dialer->connect(listenerId(), listenerAddrs(), false);
    ASSERT_TRUE(eventually([&] { return connected.finished(); }));
    EXPECT_EQ(failureOf(connected), "");
    EXPECT_TRUE(eventually([&] { return done == (c.dialerDialsBack ? 2 : 1); })) << done;
    waitFor(dialer->stop());
    waitFor(listener->stop());
  }
}

TEST_F(SwitchPairTest, OutgoingLimitAndForcedDials) {
  SwitchOptions d, l;
  // One slot for both directions: the accept loop holds none while it waits.
  d.maxConnections = 1;
  make(d, l);
  auto third = testSwitch({"third"});
  waitFor(third->start());
  waitFor(dialer->connect(listenerId(), listenerAddrs(), false));
  const PeerId& thirdId = third->peerInfo->peerId;
  EXPECT_EQ(failureOf(dialer->connect(thirdId, third->peerInfo->listenAddrs, false)),
            "failed getOutgoingSlot in internalConnect: Too many connections");
  EXPECT_EQ(
      failureOf(dialer->dial(thirdId, third->peerInfo->listenAddrs, std::string("/echo/1.0.0"))),
      "failed new dial: failed getOutgoingSlot in internalConnect: Too many connections");
  auto stream = waitFor(dialer->dial(thirdId, third->peerInfo->listenAddrs,
                                     std::vector<std::string>{"/echo/1.0.0"}, true));
  EXPECT_EQ(dialer->connManager->slotsAvailable(Direction::Out), -1);
  waitFor(stream->close());
  waitFor(dialer->disconnect(thirdId));
  EXPECT_FALSE(dialer->isConnected(thirdId));
  ASSERT_TRUE(eventually([&] { return dialer->connManager->slotsAvailable(Direction::Out) == 0; }));
  waitFor(third->stop());
}

TEST_F(SwitchPairTest, StreamDialFailures) {
  make({}, {});
  auto shortId = shortLog(listenerId());
  EXPECT_EQ(failureOf(dialer->dial(listenerId(), std::string("/echo/1.0.0"))),
            "failed dial existing: Couldn't get muxed stream in dial for peer_id: " + shortId);
  // A refusal on a connection the dial made closes that connection.
  EXPECT_EQ(failureOf(dialer->dial(listenerId(), listenerAddrs(), std::string("/nope/1.0.0"))),
            "failed new dial: Unable to select sub-protocol: @[\"/nope/1.0.0\"]");
  ASSERT_TRUE(eventually([&] { return !dialer->isConnected(listenerId()); }));

  // On a connection that was open already only the stream goes.
  waitFor(dialer->connect(listenerId(), listenerAddrs(), false));
  auto muxer = dialer->connManager->selectMuxer(listenerId());
  EXPECT_EQ(failureOf(dialer->dial(listenerId(), listenerAddrs(),
                                   std::vector<std::string>{"/nope/1.0.0", "/nope/2.0.0"}, false)),
            "failed new dial: Unable to select sub-protocol: @[\"/nope/1.0.0\", \"/nope/2.0.0\"]");
  EXPECT_EQ(failureOf(dialer->dial(listenerId(), std::string("/nope/1.0.0"))),
            "failed dial existing: Unable to select sub-protocol: @[\"/nope/1.0.0\"]");
  steps(10);
  EXPECT_TRUE(dialer->isConnected(listenerId()));
  EXPECT_EQ(dialer->connManager->selectMuxer(listenerId()), muxer);
  EXPECT_TRUE(eventually([&] { return muxer->getStreams().empty(); }));
  auto stream = waitFor(dialer->dial(listenerId(), std::string("/echo/1.0.0")));
  EXPECT_EQ(waitFor(echoOver(stream, {1, 2, 3})), (Bytes{1, 2, 3}));
}

TEST_F(SwitchPairTest, TryDialLeavesNothingBehind) {
  SwitchOptions d, l;
  d.tcp = l.tcp = true;
  make(d, l);
  auto& dd = dynamic_cast<Dialer&>(*dialer->dialer);
  auto observed = waitFor(dd.tryDial(listenerId(), listenerAddrs()));
  ASSERT_TRUE(observed.isOk());
  EXPECT_EQ(observed.value(), listenerAddrs().at(0));
  EXPECT_FALSE(dialer->isConnected(listenerId()));
  EXPECT_EQ(failureOf(dd.tryDial(listenerId(), {})),
            "tryDial failed: No valid multiaddress in tryDial");
  ASSERT_TRUE(eventually([&] { return !listener->isConnected(dialerId()); }));
}

TEST_F(SwitchPairTest, IncomingConnectionOverTheLimitIsRefused) {
  SwitchOptions d, l;
  d.maxConnsPerPeer = 2;
  make(d, l);
  waitFor(dialer->connect(listenerId(), listenerAddrs(), false));
  double failed = sampleOf(failedUpgradesIncoming(), "libp2p_failed_upgrades_incoming_total");
  auto second = dialer->connect(listenerId(), listenerAddrs(), false, false);
  pollFor(second);
  EXPECT_TRUE(second.failed());
  ASSERT_TRUE(eventually([&] {
    return sampleOf(failedUpgradesIncoming(), "libp2p_failed_upgrades_incoming_total") ==
           failed + 1;
  }));
  EXPECT_EQ(listener->connManager->connCount(dialerId()), 1);
}

TEST_F(SwitchPairTest, UngatedUpgradesHoldTheirPermitAndStopEndsThem) {
  make({}, {});
  waitFor(dialer->connect(listenerId(), listenerAddrs(), false));
  // An in-process connection cannot report its waits, so its upgrade holds a
  // permit throughout: four that never speak keep a fifth one from being
  // answered. A memory address takes a dial only while an accept of the
  // listener waits.
  auto raw = makeRc<MemoryTransport>(nullptr, testRng("raw"));
  auto dialRaw = [&]() -> Rc<Connection> {
    auto dialed = raw->dial("", listenerAddrs().at(0));
    pollFor(dialed);
    return dialed.completed() ? dialed.value() : nullptr;
  };
  std::vector<Rc<Connection>> silent;
  for (int i = 0; i < 5; ++i) {
    Rc<Connection> conn;
    ASSERT_TRUE(eventually([&] { return bool(conn = dialRaw()); }));
    silent.push_back(conn);
  }
  ASSERT_TRUE(eventually([&] { return listener->upgradesInProgress() == 5; }));
  Rc<Connection> fifth = silent.back();
  waitFor(fifth->writeLp(std::string_view("/multistream/1.0.0\n")));
  auto answer = fifth->readLp(1024);
  steps(50);
  EXPECT_FALSE(answer.finished());

  // One ends: its permit goes to the fifth, which is answered.
  waitFor(silent[0]->close());
  Bytes answered = waitFor(answer);
  EXPECT_EQ(std::string(answered.begin(), answered.end()), "/multistream/1.0.0\n");

  waitFor(listener->stop());
  EXPECT_EQ(listener->upgradesInProgress(), 0u);
  for (const auto& f : listener->acceptFuts) EXPECT_TRUE(f.finished());
  EXPECT_TRUE(listener->connManager->muxed.empty());
  for (auto& c : silent) EXPECT_TRUE(eventually([&] { return c->closed(); }));
  waitFor(raw->stop());
}

// ---- peers that connect and stall ----

// A hostile client of the listener on a plain socket to 127.0.0.1, from
// `from` (another loopback address) when given: it sends a few bytes at most
// and reads only to see whether the listener has closed.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* from = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, from, &local.sin_addr), 1);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(ByteView bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Whether the listener has closed the connection (what it sent is skipped).
  bool ended() {
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
};

// The sample of `counter` under the value `label` of its one label.
double labelledSample(Counter& counter, std::string_view sample, std::string_view label) {
  double out = 0;
  counter.collect([&](std::string_view name, std::span<const std::string>,
                      std::span<const std::string> values, double value, Timestamp) {
    if (name == sample && values.size() == 1 && values[0] == label) out = value;
  });
  return out;
}
double refusals(std::string_view reason) {
  return labelledSample(incomingConnectionsRefused(), "libp2p_incoming_connections_refused_total",
                        reason);
}

size_t linesWith(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<size_t>(std::ranges::count_if(
      lines, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

enum class Stall { Silent, HalfHeader, HalfMessage1, NoMessage3, NoMuxer, NoIdentify };

// What a raw client of the given kind sends before it stalls.
Bytes stallBytes(Stall how) {
  using namespace std::literals;
  auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  // "/multistream/1.0.0" and the "/noise" proposal, as a dialer sends them.
  Bytes noise = bytes("\x13/multistream/1.0.0\n\x07/noise\n"sv);
  switch (how) {
    case Stall::HalfHeader:
      return bytes("\x13/multist"sv);
    case Stall::HalfMessage1: {
      Bytes half = bytes("\x00\x20\x01\x02\x03"sv);
      noise.insert(noise.end(), half.begin(), half.end());
      return noise;
    }
    case Stall::NoMessage3: {
      // Message 1: its length, then an ephemeral public key.
      Curve25519Key e{};
      e.fill(0x41);
      auto keys = noise::keyPairOf(e);
      noise.insert(noise.end(), {0x00, 0x20});
      noise.insert(noise.end(), keys.publicKey.begin(), keys.publicKey.end());
      return noise;
    }
    default:
      return {};
  }
}

// One way to connect to the listener and stall, and what it keeps open.
struct Stalled {
  std::shared_ptr<RawClient> raw;
  std::vector<Rc<Connection>> ours;
};

// Closes what the stalling clients of our own kept open, whatever the test's
// outcome.
struct StalledSet {
  std::vector<Stalled> all;
  ~StalledSet() {
    for (auto& s : all)
      for (auto& conn : s.ours) waitFor(conn->close());
  }
};

// Our own stack as far as the stall, over a connection of our own, as peer
// `label`: secured, and with `muxer` also agreed on a muxer.
Future<Stalled> stallSecured(MultiAddress at, std::string label, bool muxer) {
  Stalled s;
  auto socket = co_await connect(initTAddress(at).value());
  Rc<Connection> conn = DraventStream::init(socket, Direction::Out);
  s.ours.push_back(conn);
  auto upgrade =
      makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{testNoise(label)});
  auto secured = co_await upgrade->secure(conn, none());
  s.ours.push_back(secured);
  if (muxer) {
    std::vector<std::string> muxers{"/yamux/1.0.0"};
    (void)co_await MultistreamSelect::select(secured, muxers);
  }
  co_return s;
}

Stalled stall(Stall how, const MultiAddress& at, int index) {
  if (how == Stall::NoMuxer || how == Stall::NoIdentify) {
    auto secured =
        wait(stallSecured(at, "staller " + std::to_string(index), how == Stall::NoIdentify),
             seconds(30));
    EXPECT_EQ(failureOf(secured), "");
    return secured.completed() ? secured.value() : Stalled{};
  }
  Stalled s;
  s.raw = std::make_shared<RawClient>(initTAddress(at).value().port);
  s.raw->send(stallBytes(how));
  return s;
}

class StallTest : public SwitchPairTest {
 protected:
  // More than the permits of the listener's transport, fewer than its
  // connection limit.
  static constexpr int kStalled = 2 * UpgradesPerTransport;

  // With `kStalled` peers stalling `how`, an honest peer connects, is
  // identified both ways and pings, while the stalled upgrades wait on. Their
  // limits outlast the test, so that an honest peer that had to wait for one
  // of them to end would wait for good; its connect and pings are held to
  // ten times the slowest of the same before anyone stalled, plus a second.
  void honestPeerGetsThrough(Stall how) {
    SwitchOptions d, l;
    d.tcp = l.tcp = true;
    l.maxConnections = 200;
    // The stalled peers and the honest one all come from 127.0.0.1.
    l.maxIncomingPerAddress = 2 * kStalled;
    dialerEvents = {};
    listenerEvents = {};
    make(d, l);
    listener->handshakeTimeout = minutes(10);
    listener->upgradeTimeout = minutes(10);
    const auto identified = [&] {
      return std::ranges::count(listenerEvents.lines, "(kind: Identified, initiator: false)");
    };

    Moment started = now();
    auto control = wait(dialer->connect(listenerId(), listenerAddrs(), false), seconds(60));
    ASSERT_EQ(failureOf(control), "");
    const Duration controlConnect = now() - started;
    const Pings controlPings = pingsWithoutAttack(dialer, listenerId(), 3);
    ASSERT_EQ(controlPings.failed, 0);
    ASSERT_TRUE(eventually([&] { return identified() == 1; }));
    waitFor(dialer->disconnect(listenerId()));
    ASSERT_TRUE(eventually([&] { return listener->connectedPeers(Direction::In).empty(); }));

    StalledSet stalled;
    for (int i = 0; i < kStalled; ++i) stalled.all.push_back(stall(how, listenerAddrs()[0], i));
    steps(20);

    started = now();
    auto connected = wait(dialer->connect(listenerId(), listenerAddrs(), false), seconds(60));
    const Duration took = now() - started;
    ASSERT_EQ(failureOf(connected), "");
    // Only the honest peer is ever identified (stalled muxers are stored, so
    // they are Connected and Joined too).
    ASSERT_TRUE(eventually([&] { return identified() == 2; }));
    expectBooksFilled(dialer, listener);
    expectBooksFilled(listener, dialer);
    const Pings pings = pingsWithoutAttack(dialer, listenerId(), 3);
    std::printf(
        "[ figures  ] honest connect %lld ms, slowest ping %lld ms; before the stalls "
        "%lld ms and %lld ms\n",
        static_cast<long long>(milliseconds(took)),
        static_cast<long long>(milliseconds(pings.longest)),
        static_cast<long long>(milliseconds(controlConnect)),
        static_cast<long long>(milliseconds(controlPings.longest)));
    EXPECT_LE(took, latencyBound(controlConnect));
    EXPECT_EQ(pings.failed, 0);
    EXPECT_LE(pings.longest, latencyBound(controlPings.longest));
    EXPECT_EQ(listener->upgradesInProgress(), static_cast<size_t>(kStalled));

    waitFor(listener->stop());
    EXPECT_EQ(listener->upgradesInProgress(), 0u);
    waitFor(dialer->stop());
  }
};

TEST_F(StallTest, PeersThatStallKeepNoOneElseFromConnecting) {
  struct Case {
    const char* name;
    Stall how;
  };
  const Case cases[] = {
      {"connects and sends nothing", Stall::Silent},
      {"sends half the multistream header", Stall::HalfHeader},
      {"proposes /noise, sends half of message 1", Stall::HalfMessage1},
      {"sends Noise message 1, never message 3", Stall::NoMessage3},
      {"completes Noise, never proposes a muxer", Stall::NoMuxer},
      {"agrees on a muxer, never answers identify", Stall::NoIdentify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    honestPeerGetsThrough(c.how);
  }
}

// 400 sockets from 127.0.0.2 that connect and say nothing: as many as one
// address may have pending wait for their handshake, the others are closed at
// once (counted, logged once), and none takes a slot of the pool that incoming
// and outgoing connections share. An honest peer from 127.0.0.1 connects and
// is identified, and the listener's own dial to a third node succeeds.
TEST_F(SwitchPairTest, SilentSocketsFromOneAddressLeaveTheSlotsToOthers) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  SwitchOptions d, l;
  d.tcp = l.tcp = true;
  make(d, l);
  SwitchOptions t;
  t.label = "third";
  t.tcp = true;
  t.host = "127.0.0.35";
  auto third = testSwitch(t);
  waitFor(third->start());
  const double before = refusals("pending_per_address");
  const uint16_t port = initTAddress(listenerAddrs()[0]).value().port;
  constexpr int kSilent = 400;
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < kSilent; ++i)
    silent.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
  ASSERT_TRUE(eventually(
      [&] {
        return refusals("pending_per_address") == before + kSilent - MaxPendingUpgradesPerAddress;
      },
      seconds(30)));
  EXPECT_EQ(listener->pendingUpgrades(), MaxPendingUpgradesPerAddress);
  const int64_t incomingPart = 50 - listener->connManager->outgoingReserve();
  EXPECT_EQ(listener->connManager->slotsAvailable(Direction::In), incomingPart);
  // The count is taken as the refusal is made; the socket's end reaches the
  // client a moment later.
  size_t closed = 0;
  EXPECT_TRUE(eventually([&] {
    closed = 0;
    for (auto& c : silent) closed += c->ended();
    return closed == static_cast<size_t>(kSilent - MaxPendingUpgradesPerAddress);
  })) << closed;
  EXPECT_EQ(linesWith(capture.text(), "too many pending handshakes"), 1u);

  auto honest = wait(dialer->connect(listenerId(), listenerAddrs(), false), seconds(20));
  ASSERT_EQ(failureOf(honest), "");
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(listenerEvents.lines, "(kind: Identified, initiator: false)") == 1;
  }));
  auto own = wait(listener->connect(third->peerInfo->peerId, third->peerInfo->listenAddrs, false),
                  seconds(20));
  EXPECT_EQ(failureOf(own), "");
  EXPECT_EQ(listener->connManager->slotsAvailable(Direction::In), incomingPart - 1);
  EXPECT_EQ(listener->connManager->slotsAvailable(Direction::Out), 48);
  silent.clear();
  waitFor(third->stop());
}

// One host at four addresses (127.0.0.2 to .5) holding `perAddress` TCP
// connections to the listener at 127.0.0.1:`port` from each, sending
// nothing; each one the listener closes is opened again, at most `reopens`
// times. Plain non-blocking sockets on a thread of its own, so that the host
// keeps its connections up whatever the test's loop is doing.
class SilentHost {
 public:
  SilentHost(uint16_t port, int perAddress, int reopens) : port_(port) {
    for (int a = 0; a < 4; ++a)
      for (int i = 0; i < perAddress; ++i)
        sockets_.push_back({"127.0.0." + std::to_string(2 + a), -1, reopens});
    for (auto& s : sockets_) open(s);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentHost() {
    stop_ = true;
    thread_.join();
    for (auto& s : sockets_)
      if (s.fd >= 0) ::close(s.fd);
  }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  int opened() const { return opened_; }

 private:
  struct Socket {
    std::string from;
    int fd;
    int reopens;
  };
  void open(Socket& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, s.from.c_str(), &local.sin_addr);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++opened_;
  }
  void run() {
    std::vector<pollfd> fds;
    std::vector<Socket*> of;
    while (!stop_) {
      fds.clear();
      of.clear();
      for (auto& s : sockets_)
        if (s.fd >= 0) {
          fds.push_back({s.fd, POLLIN, 0});
          of.push_back(&s);
        }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[256];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        Socket& s = *of[i];
        ::close(s.fd);
        s.fd = -1;
        if (s.reopens-- > 0) open(s);
      }
    }
  }

  const uint16_t port_;
  std::vector<Socket> sockets_;
  std::atomic<int> opened_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A fresh peer's dial of `to`, a ping and the hang-up.
Future<void> dialPingHangUp(Rc<Switch> from, PeerId to, std::vector<MultiAddress> addrs) {
  co_await from->connect(to, addrs, false);
  auto stream = co_await from->dial(to, std::string(PingCodec));
  co_await Ping::create(nullptr, testRng("fresh pinger"))->ping(stream);
  co_await stream->close();
  co_await from->disconnect(to);
}

// 32 silent sockets from each of four addresses, each reopened when the
// listener closes it, against fresh dialers from a fifth (127.0.0.1, where
// the kernel puts our own dials): the four addresses' pending upgrades take
// half of the places at most, and the rest of theirs are closed as they come,
// so the accept loop never stops taking connections and the fresh dialers do
// not wait in the backlog behind them.
TEST_F(SwitchPairTest, SilentSocketsFromFourAddressesLeaveFreshDialersThrough) {
  SwitchOptions d, l;
  d.tcp = l.tcp = true;
  make(d, l);
  constexpr int kFresh = 10;
  std::vector<Rc<Switch>> fresh;
  for (int i = 0; i < kFresh; ++i) {
    SwitchOptions f;
    f.label = "fresh " + std::to_string(i);
    f.tcp = true;
    fresh.push_back(testSwitch(f));
    waitFor(fresh.back()->start());
  }
  const uint16_t port = initTAddress(listenerAddrs()[0]).value().port;
  int through = 0;
  std::chrono::milliseconds slowest{0};
  int opened = 0;
  {
    SilentHost host(port, 32, 4);
    const int64_t held =
        std::min(listener->maxPendingUpgrades, 4 * listener->maxPendingUpgradesPerAddress);
    ASSERT_TRUE(eventually([&] { return listener->pendingUpgrades() == held; }, seconds(10)));
    for (const auto& f : fresh) {
      const auto began = std::chrono::steady_clock::now();
      auto done = wait(dialPingHangUp(f, listenerId(), listenerAddrs()), seconds(1));
      const bool ok = failureOf(done).empty();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      through += ok;
      slowest = std::max(slowest, took);
    }
    opened = host.opened();
  }
  std::cout << "[ figures  ] fresh dials through within 1 s: " << through << " of " << kFresh
            << " (slowest " << slowest.count() << " ms); silent sockets opened: " << opened
            << std::endl;
  EXPECT_GE(through, kFresh - 1);
  for (auto& f : fresh) waitFor(f->stop());
}

// While every place is held, a newcomer from an address holding fewer takes
// the place of the oldest pending upgrade of the address holding the most;
// one from that address is refused at once, and neither waits for the other.
TEST_F(SwitchPairTest, WhenEveryPendingPlaceIsHeldANewcomerTakesTheOldestOfTheMost) {
  SwitchOptions d, l;
  d.tcp = l.tcp = true;
  make(d, l);
  listener->maxPendingUpgrades = 8;
  listener->maxPendingUpgradesPerAddress = 16;
  const uint16_t port = initTAddress(listenerAddrs()[0]).value().port;
  const double fullBefore = refusals("pending_full");
  const double displacedBefore = refusals("pending_displaced");
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
  ASSERT_TRUE(eventually([&] { return listener->pendingUpgrades() == 8; }));

  silent.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
  EXPECT_TRUE(eventually([&] { return silent.back()->ended(); }, seconds(3)));
  EXPECT_EQ(refusals("pending_full"), fullBefore + 1);
  EXPECT_FALSE(silent.front()->ended());

  auto honest = wait(dialer->connect(listenerId(), listenerAddrs(), false), seconds(3));
  EXPECT_EQ(failureOf(honest), "");
  EXPECT_EQ(refusals("pending_displaced"), displacedBefore + 1);
  EXPECT_TRUE(eventually([&] { return silent.front()->ended(); }, seconds(3)));
  EXPECT_FALSE(silent[1]->ended());
  EXPECT_EQ(listener->pendingUpgrades(), 7);
}

// Peers that stall before their handshake is done are closed by its own time
// limit, and counted as closed by it; one that has finished its handshake is
// left to the whole upgrade's limit, which here outlasts the test.
TEST_F(SwitchPairTest, AStalledHandshakeIsClosedByItsOwnDeadline) {
  SwitchOptions d, l;
  d.tcp = l.tcp = true;
  make(d, l);
  listener->handshakeTimeout = milliseconds(300);
  listener->upgradeTimeout = minutes(10);
  struct Case {
    const char* name;
    Stall how;
    bool cut;
  };
  const Case cases[] = {
      {"connects and sends nothing", Stall::Silent, true},
      {"sends half the multistream header", Stall::HalfHeader, true},
      {"sends Noise message 1, never message 3", Stall::NoMessage3, true},
      {"completes Noise, never proposes a muxer", Stall::NoMuxer, true},
      {"agrees on a muxer, never answers identify", Stall::NoIdentify, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = refusals("handshake_timeout");
    StalledSet stalled;
    stalled.all.push_back(stall(c.how, listenerAddrs()[0], 0));
    Stalled& s = stalled.all.back();
    Future<int64_t, LPStreamErrors> end;
    uint8_t b;
    if (!s.raw) end = s.ours.back()->readOnce(&b, 1);
    auto ended = [&] {
      if (s.raw) return s.raw->ended();
      return end.finished() && !(end.completed() && end.value() > 0);
    };
    if (c.cut) {
      // Only the handshake's limit ends it before the test does.
      EXPECT_TRUE(eventually(ended, seconds(60)));
      EXPECT_TRUE(eventually([&] {
        return listener->upgradesInProgress() == 0 && refusals("handshake_timeout") == before + 1;
      }));
    } else {
      ASSERT_TRUE(eventually([&] { return listener->pendingUpgrades() == 0; }));
      waitFor(sleepAsync(listener->handshakeTimeout + listener->handshakeTimeout));
      EXPECT_FALSE(ended());
      EXPECT_EQ(listener->upgradesInProgress(), 1u);
      EXPECT_EQ(refusals("handshake_timeout"), before);
    }
    if (end && !end.finished()) waitFor(cancelAndWait(end));
  }
}

// ---- peers that stop reading ----

// What a peer that agreed on yamux with the listener sends, without reading a
// byte, to answer the identify stream the listener opens first (id 2): the
// negotiation's answer, the identify message of `label` and the end of the
// stream.
Bytes blindIdentifyAnswer(const std::string& label) {
  using namespace std::literals;
  std::string_view negotiation = "\x13/multistream/1.0.0\n\x0f/ipfs/id/1.0.0\n"sv;
  Bytes message = encodeMsg(*PeerInfo::create(testKey(label)), none(), false).buffer;
  auto length = Leb128<uint64_t>::toBytes(message.size());
  Bytes payload(negotiation.begin(), negotiation.end());
  payload.insert(payload.end(), length.data.begin(), length.data.begin() + length.len);
  payload.insert(payload.end(), message.begin(), message.end());
  auto header =
      encode(YamuxHeader::data(2, static_cast<uint32_t>(payload.size()), {MsgFlags::Fin}));
  payload.insert(payload.begin(), header.begin(), header.end());
  return payload;
}

// Pings the listener's yamux session over `secured` and reads none of the
// answers, until one of its own writes has waited for `stuck`: by then the
// answers fill the socket buffers both ways, and every frame the listener
// writes waits for room that the peer never makes.
bool floodUntilStuck(const Rc<Connection>& secured, Duration stuck = seconds(1)) {
  Bytes pings;
  for (uint32_t i = 0; i < 5000; ++i) {
    auto ping = encode(YamuxHeader::ping(MsgFlags::Syn, i));
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  for (int i = 0; i < 1000; ++i) {
    auto sent = secured->write(pings);
    if (!eventually([&] { return sent.finished(); }, stuck)) return true;
  }
  return false;
}

// A peer that floods the listener and reads nothing leaves each frame the
// listener writes waiting; the listener still stops, whether the peer's
// upgrade is done (the muxer's close waits to say go-away) or still waits for
// identify (the cancelled upgrade's close waits to end the identify stream).
TEST_F(SwitchPairTest, APeerThatStopsReadingCannotHoldStop) {
  for (bool identified : {true, false}) {
    SCOPED_TRACE(identified ? "identified" : "not identified");
    SwitchOptions d, l;
    d.tcp = l.tcp = true;
    make(d, l);
    auto flooder = waitFor(stallSecured(listenerAddrs()[0], "flooder", true));
    Rc<Connection> secured = flooder.ours[1];
    ASSERT_TRUE(eventually([&] { return listener->connManager->muxed.size() == 1; }));
    Rc<Muxer> muxer = listener->connManager->muxed.begin()->second[0];
    if (identified) {
      waitFor(secured->write(blindIdentifyAnswer("flooder")));
      ASSERT_TRUE(eventually([&] { return listener->upgradesInProgress() == 0; }));
    }
    static_cast<Yamux&>(*muxer).closeWriteTimeout = milliseconds(200);
    ASSERT_TRUE(floodUntilStuck(secured));

    auto stopped = listener->stop();
    bool ended = eventually([&] { return stopped.finished(); }, seconds(3));
    // Whatever the outcome, the peer lets go, so that the stop ends by now.
    waitFor(flooder.ours[0]->close());
    waitFor(secured->close());
    pollFor(stopped);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(listener->connManager->muxed.empty());
    waitFor(dialer->stop());
  }
}

// An upgrade whose peer never answers identify is cancelled by its time
// limit, and its connection closed then, also when the cancelled upgrade's
// close of the identify stream would wait for the peer: for its end of the
// stream, or, when it has stopped reading, for room for our own end (for
// good, or the muxer's ten seconds of a closing write). "Then" is within the
// limit and ten times what setting up the stalling peer took, plus a second.
TEST_F(SwitchPairTest, AStalledUpgradeIsClosedByItsDeadline) {
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "stops reading" : "reads");
    SwitchOptions d, l;
    d.tcp = l.tcp = true;
    make(d, l);
    listener->upgradeTimeout = seconds(1);
    double failed = sampleOf(failedUpgradesIncoming(), "libp2p_failed_upgrades_incoming_total");
    auto started = now();
    auto staller = waitFor(stallSecured(listenerAddrs()[0], "staller", true));
    const Duration setUp = now() - started;
    if (flood) {
      // Within the upgrade's limit.
      ASSERT_TRUE(floodUntilStuck(staller.ours[1], milliseconds(300)));
    }
    ASSERT_EQ(listener->upgradesInProgress(), 1u);

    bool closed = eventually(
        [&] { return listener->upgradesInProgress() == 0 && listener->connManager->muxed.empty(); },
        seconds(60));
    auto took = now() - started;
    waitFor(staller.ours[0]->close());
    waitFor(staller.ours[1]->close());
    std::printf("[ figures  ] closed after %lld ms; setting up the staller took %lld ms\n",
                static_cast<long long>(milliseconds(took)),
                static_cast<long long>(milliseconds(setUp)));
    EXPECT_TRUE(closed);
    EXPECT_LE(took, listener->upgradeTimeout + latencyBound(setUp));
    EXPECT_EQ(sampleOf(failedUpgradesIncoming(), "libp2p_failed_upgrades_incoming_total"),
              failed + 1);
    waitFor(listener->stop());
    waitFor(dialer->stop());
  }
}

int openDescriptors() {
  auto it = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int>(std::distance(begin(it), end(it)));
}

// A listener of our own stack for one connection: it secures it, agrees on
// yamux and drops the socket as soon as the dialer's first stream (identify)
// arrives.
Future<void> cutOnFirstStream(Rc<StreamServer> server, std::string label) {
  auto socket = co_await accept(server);
  Rc<Connection> conn = DraventStream::init(socket, Direction::In);
  auto upgrade =
      makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{testNoise(label)});
  auto secured = co_await upgrade->secure(conn, none());
  std::vector<std::string> muxers{"/yamux/1.0.0"};
  (void)co_await MultistreamSelect::handle(secured, muxers);
  uint8_t buf[64];
  (void)co_await secured->readOnce(buf, sizeof buf);
  co_await conn->close();
  co_await secured->close();
}

// A peer that drops the socket while it is being identified, on either side,
// leaves no descriptor open and nothing but its muxer holding the connection.
TEST_F(SwitchPairTest, AConnectionCutDuringIdentifyLeavesNothingBehind) {
  SwitchOptions d, l;
  d.tcp = l.tcp = true;
  make(d, l);
  const int before = openDescriptors();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Our listener identifies the peer that cuts.
    auto cutter = waitFor(stallSecured(listenerAddrs()[0], "cutter", true));
    uint8_t buf[64];
    ASSERT_GT(waitFor(cutter.ours[1]->readOnce(buf, sizeof buf)), 0);
    ASSERT_EQ(listener->connManager->muxed.size(), 1u);
    Rc<Muxer> inbound = listener->connManager->muxed.begin()->second[0];
    waitFor(cutter.ours[0]->close());
    waitFor(cutter.ours[1]->close());
    ASSERT_TRUE(eventually([&] {
      return listener->upgradesInProgress() == 0 && listener->connManager->muxed.empty();
    }));

    // Our dialer identifies a listener that cuts.
    auto server = createStreamServer(initTAddress("127.0.0.1", 0));
    auto at =
        MultiAddress::init("/ip4/127.0.0.1/tcp/" + std::to_string(localAddress(*server).port));
    auto cutting = cutOnFirstStream(server, "cutting listener");
    auto connected = dialer->connect(testPeerId("cutting listener"), {at.value()}, false);
    Rc<Muxer> outbound;
    ASSERT_TRUE(eventually([&] {
      auto it = dialer->connManager->muxed.find(testPeerId("cutting listener"));
      if (it != dialer->connManager->muxed.end()) outbound = it->second[0];
      return connected.finished() && cutting.finished();
    }));
    EXPECT_EQ(failureOf(cutting), "");
    EXPECT_THAT(failureOf(connected), StartsWith("Failed to finish outgoing upgrade"));
    waitFor(closeWait(server));
    ASSERT_TRUE(eventually([&] { return dialer->connManager->muxed.empty(); }));

    steps(10);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(inbound->connection->rcCount(), 1u);
    if (outbound) {
      EXPECT_EQ(outbound->connection->rcCount(), 1u);
    }
  }
}

}  // namespace
}  // namespace ravo::testing

namespace ravo::testing {
namespace {

// Listens on "/memory/scripted..." addresses; each accept takes the next step
// of its script (fail, or give no connection), then waits until cancelled.
class ScriptedAcceptTransport : public Transport {
 public:
  enum class Step { Fail, Nothing };
  std::deque<Step> script;
  int accepts = 0;

  ScriptedAcceptTransport() : Transport(nullptr) {}
  bool handles(const MultiAddress& address) const override {
    return toString(address).rfind("/memory/scripted", 0) == 0;
  }
  Future<Rc<Connection>, TransportConnErrors> accept() override {
    Rc<ScriptedAcceptTransport> self(this);
    ++accepts;
    if (script.empty()) {
      auto never = Future<void, CancelOnly>::init("ScriptedAcceptTransport.hang");
      co_await never;
    }
    Step step = script.front();
    script.pop_front();
    if (step == Step::Fail) throw TransportDialError("scripted accept failure");
    co_return nullptr;
  }
};

class SwitchUnitTest : public SwitchTest {
 protected:
  Rc<ScriptedAcceptTransport> scripted = makeRc<ScriptedAcceptTransport>();
  Rc<Switch> sw;

  void SetUp() override {
    auto info =
        PeerInfo::create(testKey("unit"), {MultiAddress::init("/ip4/192.0.2.1/udp/1").value(),
                                           MultiAddress::init("/memory/scripted").value()});
    auto identify = Identify::create(info, false);
    sw = newSwitch(info, {scripted}, {testNoise("unit")}, makeRc<ConnManager>(1, 50),
                   makeRc<MultistreamSelect>(), PeerStore::create(identify));
    sw->mount(identify);
  }
  void TearDown() override {
    waitFor(sw->stop());
    SwitchTest::TearDown();
  }
  static Rc<LPProtocol> protocol(std::vector<std::string> codecs, bool withHandler = true) {
    auto p = makeRc<LPProtocol>();
    p->codecs = std::move(codecs);
    if (withHandler)
      p->setHandler([](Rc<Connection>, std::string) { return Future<void>::completedVoid(); });
    return p;
  }
};

TEST_F(SwitchUnitTest, NeedsASecureManager) {
  auto info = PeerInfo::create(testKey("unit"));
  try {
    newSwitch(info, {}, {}, makeRc<ConnManager>(1, 50), makeRc<MultistreamSelect>(),
              PeerStore::create(Identify::create(info, false)));
    ADD_FAILURE() << "built";
  } catch (const LPError& e) {
    EXPECT_STREQ(e.what(), "Provide at least one secure manager");
  }
}

TEST_F(SwitchUnitTest, MountChecks) {
  struct Case {
    const char* name;
    Rc<LPProtocol> protocol;
    bool afterStart;
    const char* error;  // "" when it mounts
  };
  auto started = protocol({"/started/1"});
  waitFor(started->start());
  const Case cases[] = {
      {"no handler", protocol({"/a/1"}, false), false,
       "Protocol has to define a handle method or proc"},
      {"empty codec", protocol({""}), false, "Protocol has to define a codec string"},
      {"unstarted after start", protocol({"/late/1"}), true, "Protocol not started"},
      {"started after start", started, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.afterStart && !sw->started) waitFor(sw->start());
    size_t mounted = sw->ms->handlers.size();
    try {
      sw->mount(c.protocol);
      EXPECT_STREQ(c.error, "");
      EXPECT_EQ(sw->ms->handlers.size(), mounted + 1);
    } catch (const LPError& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(sw->ms->handlers.size(), mounted);
    }
  }
  waitFor(started->stop());
}

TEST_F(SwitchUnitTest, OnlyTheFirstCodecIsAnnouncedAndStartStartsProtocols) {
  auto multi = protocol({"/multi/2", "/multi/1"});
  sw->mount(multi);
  EXPECT_EQ(sw->peerInfo->protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/multi/2"}));
  EXPECT_THAT(sw->ms->handlers.back()->protos, ElementsAre("/multi/2", "/multi/1"));
  EXPECT_FALSE(multi->started);
  waitFor(sw->start());
  EXPECT_TRUE(multi->started);
}

TEST_F(SwitchUnitTest, StartOrdersListenAddressesAndRunsOnce) {
  auto tcp = makeRc<TcpTransport>(EnumSet<ServerFlags>{ServerFlags::ReuseAddr}, nullptr);
  auto idle = makeRc<ScriptedAcceptTransport>();
  sw->addTransport(tcp);
  EXPECT_EQ(sw->transports.size(), 2u);
  EXPECT_EQ(dynamic_cast<Dialer&>(*sw->dialer).transports.back(), Rc<Transport>(tcp));
  sw->peerInfo->listenAddrs.push_back(MultiAddress::init("/ip4/127.0.0.1/tcp/0").value());
  waitFor(sw->start());
  std::vector<std::string> addrs;
  for (const auto& a : sw->peerInfo->listenAddrs) addrs.push_back(toString(a));
  ASSERT_EQ(addrs.size(), 3u);
  EXPECT_EQ(addrs[0], "/ip4/192.0.2.1/udp/1");
  EXPECT_THAT(addrs[1], StartsWith("/ip4/127.0.0.1/tcp/"));
  EXPECT_NE(addrs[1], "/ip4/127.0.0.1/tcp/0");
  EXPECT_EQ(addrs[2], "/memory/scripted");
  EXPECT_EQ(sw->acceptFuts.size(), 2u);
  EXPECT_FALSE(sw->peerInfo->addrs.empty());

  waitFor(sw->start());
  EXPECT_EQ(sw->acceptFuts.size(), 2u);
  // A transport handling no listen address that is not running is left alone.
  sw->addTransport(idle);
  waitFor(sw->stop());
  waitFor(sw->start());
  EXPECT_FALSE(idle->running);
  EXPECT_EQ(idle->accepts, 0);
}

TEST_F(SwitchUnitTest, AcceptLoopOutlivesFailures) {
  using Step = ScriptedAcceptTransport::Step;
  scripted->script = {Step::Fail, Step::Nothing, Step::Fail, Step::Nothing};
  // One pending place: a failed or empty accept holds none of it, so the next
  // accept is asked all the same. Waiting for a connection holds no slot.
  sw->maxPendingUpgrades = 1;
  waitFor(sw->start());
  ASSERT_TRUE(eventually([&] { return scripted->accepts == 5; }, seconds(3)));
  EXPECT_FALSE(sw->acceptFuts.front().finished());
  EXPECT_EQ(sw->connManager->slotsAvailable(Direction::Out), 50);
  waitFor(sw->stop());
  EXPECT_TRUE(sw->acceptFuts.front().finished());
  EXPECT_EQ(sw->connManager->slotsAvailable(Direction::Out), 50);
}

TEST_F(SwitchUnitTest, StopBeforeStartAndServiceBookkeeping) {
  auto service = makeRc<Service>();
  sw->services.push_back(service);
  waitFor(sw->stop());
  EXPECT_FALSE(service->inUse);

  struct Step {
    bool setup;
    bool answer;
  };
  const Step steps[] = {{true, true},   {true, false}, {false, true},
                        {false, false}, {true, true},  {false, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.setup ? "setup" : "stop");
    bool answer = s.setup ? waitFor(service->setup(sw)) : waitFor(service->stop(sw));
    EXPECT_EQ(answer, s.answer);
    EXPECT_EQ(service->inUse, s.setup ? true : false);
  }
  waitFor(sw->start());
  EXPECT_TRUE(service->inUse);
  waitFor(sw->stop());
  EXPECT_FALSE(service->inUse);
}

TEST(SwitchDeathTest, OperationsOnlyTheDialerProvides) {
  auto info = PeerInfo::create(testKey("death"));
  auto sw =
      newSwitch(info, {}, {testNoise("death")}, makeRc<ConnManager>(1, 50),
                makeRc<MultistreamSelect>(), PeerStore::create(Identify::create(info, false)));
  EXPECT_DEATH((void)sw->tryDial(PeerId{}, {}),
               "\\[Dial.tryDial\\] abstract method not implemented!");
  EXPECT_DEATH((void)sw->negotiateStream(nullptr, {}),
               "\\[Dial.negotiateStream\\] abstract method not implemented!");
}

}  // namespace
}  // namespace ravo::testing

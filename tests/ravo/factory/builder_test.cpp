/*
 * Checks the node builder: what it demands, which defaults it fills in, and what it passes on to
 * the switch, peer manager and relay. Most tests begin with `complete`, which swaps two
 * constructors for recording ones, then build and read `switchParams` and `relaysMade`. Nodes made
 * through `built` are released by the fixture's teardown. The tests that use real sockets start
 * the node's switch directly, and so stop it themselves.
 */
#include "ravo/factory/builder.h"

#include <gtest/gtest.h>

#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/switch_support.h"
#include "ravo/factory/app_fixture.h"

namespace ravo::testing {
namespace {

class BuilderTest : public AppTest {
 protected:
  // Gains an entry when a build reaches the switch, so an empty list after a failed build shows
  // that it stopped earlier.
  std::vector<RavoSwitchParams> switchParams;
  // Holds the client flag of each relay the builder made by itself; a relay handed to the builder
  // does not appear.
  std::vector<bool> relaysMade;

  NetConfig net(const std::string& ip = "127.0.0.2") {
    EndpointConf ep;
    ep.p2pListenAddress = parseIpAddress(ip);
    // The name server is needed even though nothing is looked up, since a build with an empty list
    // is refused.
    return standInNetConfig(0, ep, {}, 0, {parseIpAddress("127.0.0.1")}, 0).value();
  }

  // A builder holding everything `build` requires, whose constructors record.
  RavoNodeBuilder complete() {
    // Returned by value. The recording functions capture the fixture and not this local, so they
    // stay valid in the caller's copy.
    auto b = RavoNodeBuilder::init();
    b.withNodeKey(testKey("builder"));
    b.withNetworkConfiguration(net());
    b.withRecord(nodeRecord(0, {0}));
    b.withRng(testRng("builder"));
    // Taken before the member is overwritten; the recording function calls it to make a real
    // switch.
    auto real = b.constructors.newSwitch;
    // The fake relay stops at the record: the switch does not mount it.
    b.constructors.newSwitch = [this, real](const RavoSwitchParams& p) {
      // Recorded before the relay is removed, so tests see exactly what the builder passed.
      switchParams.push_back(p);
      auto withoutRelay = p;
      withoutRelay.circuitRelay = nullptr;
      return real(withoutRelay);
    };
    b.constructors.newCircuitRelay = [this](bool client, CircuitRelayParams) {
      relaysMade.push_back(client);
      return Rc<relay::Relay>(makeRc<FakeCircuitRelay>(client));
    };
    return b;
  }

  Rc<RavoNode> built(const RavoNodeBuilder& b) {
    auto r = b.build();
    // On a failure the error is recorded and null returned, which is why callers follow with an
    // `ASSERT_TRUE` on the node.
    EXPECT_TRUE(r.isOk()) << r.error();
    if (r.isErr()) return nullptr;
    builtNodes.push_back(r.value());
    return r.value();
  }
};

TEST_F(BuilderTest, TheFourChecksRunInOrderBeforeAnythingIsMade) {
  struct Row {
    bool key, netConf, nameServers, record;
    std::string error;
  };
  const Row rows[] = {
      {false, false, false, false, "node key is required"},
      {true, false, false, false, "network configuration is required"},
      {true, true, false, false, "DNS name servers are required for RavoNode"},
      {true, true, true, false, "node record is required"},
      {false, true, true, true, "node key is required"},
  };
  // The first four rows add one requirement at a time and expect the next one to be named. The
  // last has all but the key, showing that the key is checked whatever else is present.
  for (const auto& row : rows) {
    auto b = complete();
    // `complete` is used for its recording constructors; its values are cleared so that just what
    // the row asks for is put back.
    b.nodeKey = {};
    b.netConfig = {};
    b.record = {};
    if (row.key) b.withNodeKey(testKey("builder"));
    if (row.netConf) {
      auto n = net();
      if (!row.nameServers) n.dnsNameServers.clear();
      b.withNetworkConfiguration(n);
    }
    if (row.record) b.withRecord(nodeRecord(0, {0}));
    auto r = b.build();
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), row.error);
  }
  // No switch or relay was made in any row, so a refused build leaves nothing to close.
  EXPECT_TRUE(switchParams.empty());
  EXPECT_TRUE(relaysMade.empty());
}

TEST_F(BuilderTest, DefaultsGiveFiftyConnectionsAndAPeerStoreOf250) {
  auto b = complete();
  auto node = built(b);
  ASSERT_TRUE(node);
  ASSERT_EQ(switchParams.size(), 1u);
  const auto& p = switchParams[0];
  EXPECT_EQ(p.maxConnections, 50);
  EXPECT_EQ(p.maxIn, -1);
  EXPECT_EQ(p.maxOut, -1);
  EXPECT_EQ(p.maxConnsPerPeer, 1);
  EXPECT_FALSE(p.sendSignedPeerRecord);
  EXPECT_TRUE(p.transportFlags.contains(ServerFlags::ReuseAddr));
  EXPECT_TRUE(p.transportFlags.contains(ServerFlags::TcpNoDelay));
  EXPECT_EQ(node->sw->peerStore->capacity, 250);
  // The two peer counts stay 0 because `withPeerManagerConfig` was never called, although the
  // ratio text already has its default.
  EXPECT_EQ(b.maxRelayPeers, 0);
  EXPECT_EQ(b.maxServicePeers, 0);
  EXPECT_EQ(b.relayServiceRatio, "60:40");
  EXPECT_EQ(node->rateLimitSettings, DefaultProtocolRateLimit());
}

TEST_F(BuilderTest, TheRatioSplitsTheConnections) {
  struct Row {
    int64_t connections, relay, service;
  };
  // The relay share is rounded up and the service share is the rest: 60% of 51 is 30.6, giving 31
  // and 20, and 60% of 7 is 4.2, giving 5 and 2. The two shares add up to the total again.
  for (auto row : {Row{50, 30, 20}, Row{51, 31, 20}, Row{7, 5, 2}}) {
    auto b = RavoNodeBuilder::init();
    b.withPeerManagerConfig(row.connections, "60:40");
    EXPECT_EQ(b.maxRelayPeers, row.relay) << row.connections;
    EXPECT_EQ(b.maxServicePeers, row.service) << row.connections;
  }
}

TEST_F(BuilderTest, ARefusedRatioEndsTheBuildWithTheParsersText) {
  auto b = complete();
  // The setter returns no error for the bad ratio, 70 + 40 = 110; it comes out when `build` is
  // called, before any switch is made.
  b.withPeerManagerConfig(50, "70:40");
  auto r = b.build();
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "invalid relay service ratio: total ratio should be 100, total = 110.0");
  EXPECT_TRUE(switchParams.empty());
}

TEST_F(BuilderTest, ANoneStorageKeepsTheEarlierOneAndReplacesTheCapacity) {
  auto b = RavoNodeBuilder::init();
  auto storage = makeRc<PeerStorage>();
  b.withPeerStorage(storage, some(int64_t(400)));
  // A null storage leaves the stored one alone, but the capacity is assigned on each call: 400,
  // then 300, then none when the argument is left out.
  b.withPeerStorage(nullptr, some(int64_t(300)));
  EXPECT_EQ(b.peerStorage, storage);
  EXPECT_EQ(b.peerStoreCapacity.value(), 300);
  b.withPeerStorage(nullptr);
  EXPECT_EQ(b.peerStorage, storage);
  EXPECT_TRUE(b.peerStoreCapacity.isErr());
}

TEST_F(BuilderTest, ANoneRelayMakesTheDefaultServerRelay) {
  auto b = complete();
  auto given = makeRc<FakeCircuitRelay>(true);
  b.withCircuitRelay(given);
  ASSERT_TRUE(built(b));
  EXPECT_TRUE(relaysMade.empty());
  EXPECT_EQ(switchParams.back().circuitRelay, given);
  // A relay client may hole-punch, which needs dials from the listen port.
  EXPECT_TRUE(switchParams.back().transportFlags.contains(ServerFlags::ReusePort));
  // The same builder is used again: null drops the relay given before, so this build makes its
  // own, as a server, and no longer asks for port reuse.
  b.withCircuitRelay(nullptr);
  ASSERT_TRUE(built(b));
  EXPECT_EQ(relaysMade, std::vector<bool>{false});
  ASSERT_TRUE(switchParams.back().circuitRelay);
  EXPECT_NE(switchParams.back().circuitRelay, given);
  EXPECT_FALSE(switchParams.back().transportFlags.contains(ServerFlags::ReusePort));
}

// The real constructors: the node's switch mounts a relay server, which
// answers a peer's reservation.
TEST_F(BuilderTest, ADefaultNodeIsARelayServer) {
  // Starts from a plain builder, because `complete` keeps the relay away from the switch and there
  // would be nothing to find among its handlers.
  auto b = RavoNodeBuilder::init();
  b.withNodeKey(testKey("relay node"));
  b.withNetworkConfiguration(net());
  b.withRecord(nodeRecord(0, {0}));
  b.withRng(testRng("relay node"));
  auto node = built(b);
  ASSERT_TRUE(node);
  Rc<relay::Relay> served;
  // The relay is found by its type among the mounted protocols, and the codecs it is mounted under
  // are compared in order, the newer one first.
  for (const auto& h : node->sw->ms->handlers)
    if (auto* r = dynamic_cast<relay::Relay*>(h->protocol.get())) {
      served = Rc<relay::Relay>(r);
      EXPECT_EQ(h->protos, (std::vector<std::string>{std::string(relay::RelayV2HopCodec),
                                                     std::string(relay::RelayV1Codec)}));
    }
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->isClient());
  EXPECT_EQ(served->limit, (relay::Limit{120, 131072}));
  waitFor(node->sw->start());
  auto peer = testing::testSwitch(testing::SwitchOptions{"relay node peer", true, {"yamux"}, 1, 50, "127.0.0.1"});
  waitFor(peer->start());
  auto stream = waitFor(peer->dial(node->sw->peerInfo->peerId, node->sw->peerInfo->addrs,
                                   std::string(relay::RelayV2HopCodec)));
  waitFor(stream->writeLp(std::move(relay::encode(relay::HopMessage{}).buffer)));
  auto answer = relay::decodeHopMessage(waitFor(stream->readLp(4096)));
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().status, some(relay::StatusV2::Ok));
  // The reply alone could be sent without keeping anything; this checks that the server really
  // holds the reservation for that peer.
  EXPECT_TRUE(served->rsvp.contains(peer->peerInfo->peerId));
  waitFor(stream->close());
  waitFor(peer->stop());
  // The switch was started without starting the node, and the teardown stops a node just when its
  // `started` flag is set.
  waitFor(node->sw->stop());
}

TEST_F(BuilderTest, TwoBuildsGiveTwoIndependentNodes) {
  auto b = complete();
  auto one = built(b);
  auto two = built(b);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one, two);
  EXPECT_NE(one->sw, two->sw);
  EXPECT_NE(one->peerManager, two->peerManager);
}

TEST_F(BuilderTest, SwitchSettingsReachTheSwitch) {
  auto b = complete();
  b.withSwitchConfiguration(some(int64_t(20)), nullptr, true, some(std::string("key.pem")),
                            some(std::string("cert.pem")), some(std::string("agent/1")));
  // The capacity may not be below the connection limit or the peer manager refuses; 40 is enough
  // for the 20 set above.
  b.withPeerStorage(nullptr, some(int64_t(40)));
  auto node = built(b);
  ASSERT_TRUE(node);
  const auto& p = switchParams[0];
  EXPECT_EQ(p.maxConnections, 20);
  EXPECT_TRUE(p.sendSignedPeerRecord);
  EXPECT_EQ(p.secureKeyPath, "key.pem");
  EXPECT_EQ(p.secureCertPath, "cert.pem");
  EXPECT_EQ(p.agentString.value(), "agent/1");
  EXPECT_EQ(node->sw->peerStore->capacity, 40);
  EXPECT_EQ(p.address, net().hostAddress);
}

// The colocation limit sizes what one address may hold of the incoming slots
// before metadata: never below the switch's own share, also when lifted.
TEST_F(BuilderTest, TheColocationLimitSizesTheIncomingShareOfAnAddress) {
  struct Row {
    int64_t colocation, share;
  };
  // The result is the larger of the limit and `MaxIncomingPerAddress`: 20 stays 20, while 5 and 1
  // are raised to the constant. 0 means no limit, yet gives the constant too.
  for (auto row : {Row{5, MaxIncomingPerAddress}, Row{1, MaxIncomingPerAddress}, Row{20, 20},
                   Row{0, MaxIncomingPerAddress}}) {
    SCOPED_TRACE(row.colocation);
    switchParams.clear();
    auto b = complete();
    b.withColocationLimit(row.colocation);
    auto node = built(b);
    ASSERT_TRUE(node);
    EXPECT_EQ(switchParams[0].maxIncomingPerAddress, row.share);
    // The first check reads what the builder asked for, this one what the real switch made of it.
    EXPECT_EQ(node->sw->connManager->maxIncomingPerAddress, row.share);
    // The peer manager's outbound target (10) and the host's room beside it.
    EXPECT_EQ(node->sw->connManager->outgoingReserve(), 12);
  }
}

// Over real sockets: with the colocation limit lifted, hosts under fresh keys
// from one address get no more than its share of the incoming connections,
// while a host from another address connects.
TEST_F(BuilderTest, WithColocationLiftedOneAddressStillHoldsOnlyItsShareOfTheConnections) {
  auto b = complete();
  b.withColocationLimit(0);
  auto node = built(b);
  ASSERT_TRUE(node);
  waitFor(node->sw->start());
  const MultiAddress target = node->sw->peerInfo->listenAddrs[0];
  // The counter may already hold refusals from earlier tests in this process, so the test compares
  // differences.
  const double refusedBefore =
      sampleOf("libp2p_incoming_slots_refused", "libp2p_incoming_slots_refused_total");
  constexpr int Keys = 12;
  std::vector<Future<Rc<HostilePeer>>> joining;
  for (int i = 0; i < Keys; ++i)
    joining.push_back(
        HostilePeer::join(target, "127.0.0.3", "colocated key " + std::to_string(i), false, false));
  // The keys past the address's share are refused by the node, after their
  // own side of the handshake may have ended.
  for (auto& j : joining) (void)waitFor(withTimeout(j, seconds(10)));
  // Of the 12 keys at most the share can stay, so at least the remainder must be counted: a share
  // of 5, say, would mean 7 refusals. The count may lag behind the handshakes, hence the polling.
  EXPECT_TRUE(eventually([&] {
    return sampleOf("libp2p_incoming_slots_refused", "libp2p_incoming_slots_refused_total") -
               refusedBefore >=
           Keys - MaxIncomingPerAddress;
  }));
  std::vector<Rc<HostilePeer>> joined;
  // Just the attempts that ended with a peer have a value to take; the refused ones are left out.
  for (auto& j : joining)
    if (j.completed()) joined.push_back(j.value());
  // A key from another address is let in meanwhile.
  auto honest = waitFor(HostilePeer::join(target, "127.0.0.4", "another address", false, false));
  joined.push_back(honest);
  for (auto& k : joined) waitFor(k->leave());
  waitFor(node->sw->stop());
}

TEST_F(BuilderTest, RaisingConstructorsAndARefusingPeerManagerEndTheBuild) {
  {
    auto b = complete();
    // An exception from a constructor does not leave `build`; it comes back as an error with a
    // prefix naming the step that failed.
    b.constructors.newSwitch = [](const RavoSwitchParams&) -> Rc<Switch> {
      throw ValueError("no transport");
    };
    EXPECT_EQ(b.build().error(), "failed to create switch: no transport");
  }
  {
    auto b = complete();
    b.constructors.newNode = [](std::vector<MultiAddress>, Record, Rc<Switch>, Rc<PeerManager>,
                                ProtocolRateLimitSettings,
                                HmacDrbgRef) -> Rc<RavoNode> { throw ValueError("no node today"); };
    auto real = b.constructors.newPeerManager;
    Rc<PeerManager> pm;
    // The node constructor fails after the peer manager exists, and the failed build returns no
    // node through which to reach it. Keeping the manager here lets the test close it and stop its
    // switch.
    b.constructors.newPeerManager = [&pm, real](Rc<Switch> sw, PeerManagerParams p) {
      auto r = real(sw, p);
      if (r.isOk()) pm = r.value();
      return r;
    };
    EXPECT_EQ(b.build().error(), "failed to build RavoNode instance: no node today");
    ASSERT_TRUE(pm);
    waitFor(pm->close());
    waitFor(pm->sw->stop());
  }
  {
    auto b = complete();
    // A capacity of 10 is below the default limit of 50 connections, so the peer manager refuses
    // and its text follows the builder's prefix.
    b.withPeerStorage(nullptr, some(int64_t(10)));
    EXPECT_EQ(b.build().error(),
              "failed to create peer manager: Max number of connections can't be greater than "
              "PeerManager capacity");
  }
}

}  // namespace
}  // namespace ravo::testing

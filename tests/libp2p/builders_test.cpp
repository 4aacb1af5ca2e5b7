/*
 * Builds switches through SwitchBuilder and checks what the finished object holds: identity,
 * listen addresses, mounted protocols, transports, services and connection limits. A test chains
 * settings onto the builder, calls build, and then reads the switch's parts directly or through a
 * dynamic_cast to the concrete class. Relay, AutoNAT v2 and rendezvous objects are made by the
 * test and handed over, so it can also check that build tied them to the switch. Refused settings
 * end in an exception or, for broken preconditions, in the death of the process.
 */
#include "libp2p/builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libp2p/dialer.h"
#include "libp2p/muxers/mplex/mplex.h"
#include "libp2p/protocols/connectivity/relay/rtransport.h"
#include "libp2p/switch_support.h"
#include "libp2p/transports/tcptransport.h"
#include "libp2p/transports/wstransport.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;

// Text forms in the order of the input, so that ElementsAre checks the order of the addresses as
// well as their values.
std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

class SwitchBuilderTest : public SwitchTest {
 protected:
  // The base of most tests here: it keeps the builder's own default address and adds a seeded RNG,
  // without which build aborts, as the death test at the end shows.
  SwitchBuilder plain() {
    SwitchBuilder b;
    b.withRng(testRng("builder")).withAddresses(b.addresses, false);
    return b;
  }
  // Reads the upgrader of the first transport, so the switch must have one: at(0) throws on an
  // empty list. An upgrader of another class gives a null result, which Defaults asserts against.
  static Rc<MuxedUpgrade> upgradeOf(const Rc<Switch>& sw) {
    return Rc<MuxedUpgrade>(dynamic_cast<MuxedUpgrade*>(sw->transports.at(0)->upgrader.get()));
  }
};

TEST_F(SwitchBuilderTest, Defaults) {
  SwitchBuilder b;
  EXPECT_EQ(toString(b.addresses.at(0)), "/ip4/127.0.0.1/tcp/0");
  EXPECT_TRUE(b.enableWildcardResolver);
  // No security protocol or muxer is asked for. The checks below expect Noise to be there all the
  // same, while the muxer list stays empty.
  auto sw = plain().withTcpTransport().build();
  EXPECT_EQ(sw->peerInfo->privateKey.scheme(), PKScheme::Ed25519);
  EXPECT_THAT(texts(sw->peerInfo->listenAddrs), ElementsAre("/ip4/127.0.0.1/tcp/0"));
  EXPECT_EQ(sw->peerInfo->agentVersion, "yem-libp2p/0.0.1");
  EXPECT_EQ(sw->peerInfo->protoVersion, "ipfs/0.1.0");
  EXPECT_THAT(sw->peerInfo->protocols, ElementsAre("/ipfs/id/1.0.0"));
  EXPECT_EQ(sw->ms->handlers.size(), 1u);
  EXPECT_TRUE(sw->services.empty());
  // One semaphore object serves both directions when no separate limits are given. With withMaxIn
  // and withMaxOut, as in the next test, the two have sizes of their own.
  EXPECT_EQ(sw->connManager->inSema, sw->connManager->outSema);
  EXPECT_EQ(sw->connManager->inSema->size, 50);
  EXPECT_EQ(sw->connManager->maxConnsPerPeer, 1);
  EXPECT_EQ(sw->peerStore->capacity, 1000);
  auto upgrade = upgradeOf(sw);
  ASSERT_TRUE(upgrade);
  // Fatal on purpose, since the next line indexes the list.
  ASSERT_EQ(upgrade->secureManagers.size(), 1u);
  EXPECT_EQ(upgrade->secureManagers[0]->codec(), "/noise");
  EXPECT_TRUE(upgrade->muxers.empty());
  EXPECT_EQ(upgrade->ms, sw->ms);
  EXPECT_EQ(sw->connManager->peerStore, sw->peerStore);
}

// Gives values that differ from those Defaults checks, such as 3 and 4 slots instead of a common
// 50, so a setting that got lost on the way would show.
TEST_F(SwitchBuilderTest, SettingsReachTheSwitch) {
  auto key = testKey("given");
  auto sw = plain()
                .withPrivateKey(key)
                .withNoise()
                .withNoise()
                .withYamux()
                .withMplex()
                .withTcpTransport()
                .withMaxIn(3)
                .withMaxOut(4)
                .withMaxConnsPerPeer(2)
                .withPeerStore(0)
                .withAgentVersion("agent/1")
                .withSignedPeerRecord(true)
                .build();
  EXPECT_EQ(sw->peerInfo->peerId, PeerId::init(key).value());
  EXPECT_EQ(sw->peerInfo->agentVersion, "agent/1");
  EXPECT_EQ(sw->connManager->inSema->size, 3);
  EXPECT_EQ(sw->connManager->outSema->size, 4);
  EXPECT_EQ(sw->connManager->maxConnsPerPeer, 2);
  EXPECT_EQ(sw->peerStore->capacity, 0);
  EXPECT_TRUE(sw->peerStore->identifyProtocol->sendSignedPeerRecord);
  auto upgrade = upgradeOf(sw);
  // Noise twice in the list, one Noise object.
  EXPECT_EQ(upgrade->secureManagers.size(), 1u);
  // The muxers keep the order of the calls on the builder, Yamux before Mplex, and ElementsAre
  // fails if they are swapped.
  std::vector<std::string> codecs;
  for (const auto& m : upgrade->muxers) codecs.push_back(m.codec);
  EXPECT_THAT(codecs, ElementsAre("/yamux/1.0.0", "/mplex/6.7.0"));
}

// Two RNGs from one seed feed two builders, one given a key and one not. If the given key skipped
// the draw, the two RNGs would stand at different places after build and the keys drawn last would
// differ.
TEST_F(SwitchBuilderTest, AGivenKeyStillDrawsOne) {
  auto a = testRng("same");
  auto b = testRng("same");
  SwitchBuilder withKey;
  withKey.withRng(a).withPrivateKey(testKey("given")).withAddresses(withKey.addresses, false);
  SwitchBuilder without;
  without.withRng(b).withAddresses(without.addresses, false);
  // The switches are thrown away; what counts is how far each build moved its RNG.
  withKey.build();
  without.build();
  EXPECT_EQ(getBytes(getPublicKey(PrivateKey::random(*a)).value()).value(),
            getBytes(getPublicKey(PrivateKey::random(*b)).value()).value());
}

TEST_F(SwitchBuilderTest, MuxerProvidersBuildMuxersWithTheSettings) {
  auto b = plain();
  b.withYamux(300000, seconds(7), seconds(8)).withMplex(seconds(1), seconds(2), 17);
  for (auto dir : {Direction::Out, Direction::In}) {
    SCOPED_TRACE(toString(dir));
    // The near end takes the direction under test; the far end only has to exist and be closed
    // afterwards.
    auto [a, far] = bridgedConnections(true, dir, Direction::In);
    auto yamux = b.muxers[0].newMuxer(a);
    auto* y = dynamic_cast<Yamux*>(yamux.get());
    ASSERT_NE(y, nullptr);
    // The dialling side numbers its streams from 1 and the accepting side from 2. Each goes up in
    // steps of two, so the ids of the two ends never meet.
    EXPECT_EQ(y->currentId, dir == Direction::Out ? 1u : 2u);
    EXPECT_EQ(y->windowSize, 300000);
    // Not passed to withYamux above, so this and the next check cover defaults that must survive
    // beside the given window and timeouts.
    EXPECT_EQ(y->maxSendQueueSize, 256000);
    EXPECT_EQ(y->maxChannCount, YamuxMaxChannels);
    EXPECT_EQ(y->inTimeout, seconds(7));
    EXPECT_EQ(y->outTimeout, seconds(8));
    waitFor(yamux->close());
    waitFor(far->close());
  }
  auto [a, far] = bridgedConnections();
  auto mplex = b.muxers[1].newMuxer(a);
  auto* m = dynamic_cast<Mplex*>(mplex.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->inChannTimeout, seconds(1));
  EXPECT_EQ(m->outChannTimeout, seconds(2));
  EXPECT_EQ(m->maxChannCount, 17);
  waitFor(mplex->close());
  waitFor(far->close());
}

// The provider stores what it receives in locals captured by reference, so they must outlive
// build. The key's bytes are copied out because the key itself comes as a reference.
TEST_F(SwitchBuilderTest, TransportProvidersGetTheUpgradeAndTheKey) {
  auto key = testKey("provider");
  Rc<Upgrade> seen;
  Bytes seenKey;
  auto sw = plain()
                .withPrivateKey(key)
                .withTransport(TransportProvider([&](Rc<Upgrade> u, const PrivateKey& k) {
                  seen = u;
                  seenKey = getRawBytes(k).value();
                  return Rc<Transport>(makeRc<TcpTransport>(EnumSet<ServerFlags>{}, u));
                }))
                .build();
  // Same object, not an equal one: the transport has to share the upgrade that the switch uses.
  EXPECT_EQ(seen, Rc<Upgrade>(upgradeOf(sw)));
  EXPECT_EQ(seenKey, getRawBytes(key).value());
  EXPECT_EQ(dynamic_cast<Dialer&>(*sw->dialer).transports.size(), 1u);
}

TEST_F(SwitchBuilderTest, ACircuitRelayIsSetUpAndMounted) {
  auto server = relay::Relay::make();
  // Built without a transport. A plain relay server adds none, unlike the client below.
  auto sw = plain().withCircuitRelay(server).build();
  EXPECT_EQ(server->sw, sw.get());
  EXPECT_THAT(sw->peerInfo->protocols, ::testing::Contains(std::string(relay::RelayV2HopCodec)));
  EXPECT_TRUE(sw->transports.empty());

  // A client comes with the relay transport, after the others.
  auto client = relay::RelayClient::make();
  auto withClient = plain().withTcpTransport().withCircuitRelay(client).build();
  ASSERT_EQ(withClient->transports.size(), 2u);
  auto* t = dynamic_cast<relay::RelayTransport*>(withClient->transports.back().get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->client, client);
  EXPECT_EQ(t->upgrader, withClient->transports.front()->upgrader);
  // Looks the handler up by the identity of its protocol object. The flag stays false both when
  // the client is not mounted and when it is mounted under other codecs.
  bool stopServed = false;
  for (const auto& h : withClient->ms->handlers)
    if (h->protocol == client) stopServed = h->protos == client->codecs;
  EXPECT_TRUE(stopServed);
  EXPECT_THAT(client->codecs, ::testing::Contains(std::string(relay::RelayV2StopCodec)));
  EXPECT_EQ(dynamic_cast<Dialer&>(*withClient->dialer).transports.size(), 2u);

  // EchoProtocol is a valid protocol but no relay, so build must throw; reaching the line after it
  // is the failure.
  try {
    plain().withCircuitRelay(makeRc<EchoProtocol>()).build();
    ADD_FAILURE() << "accepted";
  } catch (const LPError& e) {
    EXPECT_STREQ(e.what(), "the circuit relay object is not a relay");
  }
}

TEST_F(SwitchBuilderTest, AWebSocketTransportReachesTheSwitchWithItsSettings) {
  auto sw = plain()
                .withTcpTransport()
                .withWsTransport(nullptr, nullptr, {TLSFlags::NoVerifyHost}, {ServerFlags::ReuseAddr})
                .build();
  const auto& transports = dynamic_cast<Dialer&>(*sw->dialer).transports;
  ASSERT_EQ(transports.size(), 2u);
  auto ws = dynamic_cast<WsTransport*>(transports[1].get());
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->upgrader, Rc<Upgrade>(upgradeOf(sw)));
  EXPECT_TRUE(ws->tlsFlags.contains(TLSFlags::NoVerifyHost));
  EXPECT_TRUE(ws->flags.contains(ServerFlags::ReuseAddr));
  // Two null arguments were passed ahead of the flags, and the transport reports itself as not
  // secure even though a TLS flag is set.
  EXPECT_FALSE(ws->secure());
  EXPECT_TRUE(ws->factories.empty());
  EXPECT_FALSE(ws->rng);
  EXPECT_EQ(ws->handshakeTimeout, seconds(3));
}

TEST_F(SwitchBuilderTest, AutonatMountsTheServer) {
  // The control case: without the setting, identify is the one protocol mounted.
  auto without = plain().withTcpTransport().build();
  EXPECT_THAT(without->peerInfo->protocols, ElementsAre("/ipfs/id/1.0.0"));
  auto sw = plain().withTcpTransport().withAutonat().build();
  EXPECT_THAT(sw->peerInfo->protocols, ElementsAre("/ipfs/id/1.0.0", "/libp2p/autonat/1.0.0"));
  // The field alone does the same.
  auto b = plain().withTcpTransport();
  b.autonat = true;
  EXPECT_THAT(b.build()->peerInfo->protocols,
              ElementsAre("/ipfs/id/1.0.0", "/libp2p/autonat/1.0.0"));
}

// Only the v2 fields turn AutoNAT v2 on: the client and server are mounted
// ahead of v1, and the v2 service comes after the caller's services.
TEST_F(SwitchBuilderTest, AutonatV2FieldsMountTheClientServerAndService) {
  auto client = AutonatV2Client::create(testRng("v2 client"));
  auto b = plain().withTcpTransport().withAutonat();
  b.autonatV2ServerConfig = some(autonatv2::AutonatV2Config{});
  b.autonatV2Client = client;
  auto sw = b.build();
  EXPECT_THAT(sw->peerInfo->protocols,
              ElementsAre("/ipfs/id/1.0.0", "/libp2p/autonat/2/dial-back",
                          "/libp2p/autonat/2/dial-request", "/libp2p/autonat/1.0.0"));
  // The switch is converted to its Dial base before the comparison, as the client holds it under
  // that type.
  EXPECT_EQ(client->dialer, static_cast<Dial*>(sw.get()));
  ASSERT_EQ(sw->services.size(), 1u);
  auto* service = dynamic_cast<AutonatV2Service*>(sw->services[0].get());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->client, client);
  EXPECT_EQ(service->scheduleInterval, some(seconds(30)));
  EXPECT_EQ(service->maxQueueSize(), 3);
  // A start followed at once by a stop must leave no task of the service behind.
  waitFor(sw->start());
  waitFor(sw->stop());
  EXPECT_EQ(service->tasksRunning(), 0u);

  // A window of 0 is refused before anything is built.
  auto refused = plain().withTcpTransport();
  refused.autonatV2Client = client;
  refused.autonatV2ServiceConfig.maxQueueSize = 0;
  try {
    refused.build();
    ADD_FAILURE() << "built with a window of 0";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "maxQueueSize must be at least 1");
  }
}

TEST_F(SwitchBuilderTest, ARendezvousObjectIsSetUpMountedAndRunWithTheSwitch) {
  auto rdv = RendezVous::create(testRng("rdv"), minutes(1), hours(72));
  auto sw = plain().withTcpTransport().withRendezVous(rdv).build();
  EXPECT_EQ(rdv->sw, sw.get());
  EXPECT_THAT(sw->peerInfo->protocols, ElementsAre("/ipfs/id/1.0.0", "/rendezvous/1.0.0"));
  // Building sets the object up but does not start it; its running state then follows the start
  // and stop of the switch.
  EXPECT_FALSE(rdv->started);
  waitFor(sw->start());
  EXPECT_TRUE(rdv->started);
  waitFor(sw->stop());
  EXPECT_FALSE(rdv->started);
}

// The two muxer cases die at the second call, before any build. The last one supplies an RNG so
// that the connection count is what ends it.
TEST(SwitchBuilderDeathTest, BrokenPreconditions) {
  EXPECT_DEATH(SwitchBuilder().withAddresses({}, false).build(), "Cannot initialize RNG");
  EXPECT_DEATH(SwitchBuilder().withMplex().withMplex(), "Mplex build multiple times");
  EXPECT_DEATH(SwitchBuilder().withYamux().withYamux(), "Yamux build multiple times");
  EXPECT_DEATH(
      SwitchBuilder().withRng(testRng("x")).withAddresses({}, false).withMaxConnections(0).build(),
      "Invalid connection counts!");
}

}  // namespace
}  // namespace ravo::testing

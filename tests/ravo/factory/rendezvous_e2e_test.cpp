// Nodes of ours that find each other through a rendezvous point, end to end:
// whole applications made by `Ravo.new` from a configuration made here, each
// on its own 127.0.0.N with NAT "none", real protocols and the rendezvous
// service's two intervals shortened. A serves as the point; B and C know A's
// record, handed to their peer stores as discovery would, and nothing of each
// other. Both register under their shard's namespace at A, learn of the other
// from A's answer, and their peer managers connect them.
#include <gmock/gmock.h>

#include "dravent/port_support.h"
#include "libp2p/protocols/rendezvous/rendezvous_support.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/ravo_rendezvous/common.h"
#include "ravo/ravo_rendezvous/protocol.h"

namespace ravo::testing {
namespace {

class RendezvousE2eTest : public AppTest {
 protected:
  RendezvousE2eTest() { realNetwork = true; }

  // The real factories, with the service's intervals shortened.
  AppEnv realEnv() {
    auto e = appEnv();
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    e.node.factories.rendezvous = [](Rc<Switch> sw, Rc<PeerManager> pm, uint16_t clusterId,
                                     ShardGetter shards,
                                     CapabilitiesGetter capabilities) -> Made<RendezvousPort> {
      RavoRendezVousSettings settings;
      settings.registrationInterval = milliseconds(500);
      settings.requestInterval = seconds(3);
      auto made = RavoRendezVous::create(std::move(sw), std::move(pm), clusterId,
                                         std::move(shards), std::move(capabilities), settings);
      if (made.isErr()) return err(made.error());
      return ok(Rc<RendezvousPort>(made.value()));
    };
    return e;
  }

  // Relaying shard 0 of cluster 1 (the application subscribes to its shards
  // for a relay handler), with rendezvous.
  Rc<Ravo> node(const std::string& ip) {
    auto callbacks = makeRc<AppCallbacks>();
    callbacks->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
    auto c = conf(ip, [](RavoConfBuilder& b) {
      b.withRelay(true);
      b.withRendezvous(true);
      b.withClusterId(1);
      b.withNumShardsInCluster(1);
      b.withSubscribeShards({0});
    });
    // The records the nodes register carry their announced addresses, which
    // name the configured port.
    c->endpointConf.p2pTcpPort = freeTcpPort(ip);
    return startedApp(c, realEnv(), callbacks);
  }

  static bool connected(const Rc<Ravo>& a, const Rc<Ravo>& b) {
    return isConnected(*a->node->sw->peerStore, peerId(*b->node));
  }
};

TEST_F(RendezvousE2eTest, TwoNodesMeetThroughAPoint) {
  const double found = sampleOf("rendezvousPeerFoundTotal", "rendezvousPeerFoundTotal_total");
  auto a = node("127.0.0.2");
  ASSERT_TRUE(a);
  auto recordOfA = toRemotePeerInfo(a->node->enr);
  ASSERT_TRUE(recordOfA.isOk());
  // Each knows A's record from its start, as discovery would have told it.
  auto knowingA = [&](const std::string& ip) {
    auto app = node(ip);
    if (app) app->node->peerManager->addPeer(*recordOfA.value(), PeerOrigin::Discv5);
    return app;
  };
  auto b = knowingA("127.0.0.3");
  auto c = knowingA("127.0.0.4");
  ASSERT_TRUE(b && c);
  for (const auto& app : {a, b, c})
    EXPECT_TRUE(dynamic_cast<RavoRendezVous*>(app->node->ravoRendezvous.get()))
        << "the real service is mounted";
  EXPECT_TRUE(eventually([&] { return connected(b, c) && connected(c, b); }, seconds(60)))
      << "B and C connected through what A told them";
  const PeerId ids[] = {peerId(*b->node), peerId(*c->node)};
  EXPECT_GE(sampleOf("rendezvousPeerFoundTotal", "rendezvousPeerFoundTotal_total") - found, 2);

  // A holds both records, each signed by its peer. The test asks over B's
  // connection: A's peer manager keeps only peers that tell it their cluster.
  auto answer = discoverAt(b->node->sw, peerId(*a->node),
                           Discover{some(computeNamespace(1, 0)), none(), none()});
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().status, ResponseStatus::Ok);
  std::vector<PeerId> verified;
  for (const auto& r : answer.value().registrations)
    for (const PeerId& id : ids)
      if (RendezVous::checkPeerRecord(r.signedPeerRecord, id).isOk()) verified.push_back(id);
  EXPECT_THAT(verified, ::testing::UnorderedElementsAre(ids[0], ids[1]));
}

}  // namespace
}  // namespace ravo::testing

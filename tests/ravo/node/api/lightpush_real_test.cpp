// The node's lightpush mounts and publishing with the real services and
// clients in place of the fakes: a light node pushes through a service node
// over TCP, and a node without a client serves its own pushes.
#include <gtest/gtest.h>

#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_lightpush/factories.h"

namespace ravo::testing {
namespace {

RavoMessage message(std::string payload) {
  RavoMessage m;
  m.contentTopic = "/a/1/b/c";
  m.payload = toBytes(payload);
  m.timestamp = 5;
  return m;
}

std::string failure(const PushResult& r) {
  if (r.isOk()) return "ok " + std::to_string(r.value());
  return std::to_string(r.error().code) + " " + r.error().desc.get("");
}

class LightpushRealObjects : public NodeTest {
 protected:
  TestNode& realNode(const std::string& label, const std::string& ip) {
    auto& t = makeNode(label, ip);
    addLightPushFactories(t.node->factories, 150 * 1024);
    return t;
  }
  void TearDown() override {
    // A real service holds the peer manager, which holds the switch, which
    // keeps its mounted protocols after stop: let go of them once stopped.
    std::vector<Rc<Switch>> switches;
    for (auto& t : nodes) switches.push_back(t->sw);
    NodeTest::TearDown();
    for (auto& sw : switches) sw->ms->handlers.clear();
  }
};

TEST_F(LightpushRealObjects, RemoteAndSelfServedPushes) {
  auto& service = realNode("real service", "127.0.0.20");
  ASSERT_TRUE(waitFor(mountRelay(service.node, {}, 150 * 1024)).isOk());
  waitFor(start(service.node));
  waitFor(mountLightPush(service.node, {}));
  waitFor(mountLegacyLightPush(service.node, {}));
  auto& light = realNode("real light", "127.0.0.21");
  waitFor(start(light.node));
  ASSERT_TRUE(mountLightPushClient(*light.node).isOk());
  ASSERT_TRUE(mountLegacyLightPushClient(*light.node).isOk());
  auto peer = RemotePeerInfo::init(peerId(*service.node), service->sw->peerInfo->listenAddrs);
  const Opt<PubsubTopic> topic = ok(std::string("/ravo/2/rs/1/0"));
  // No relay peer on the topic: the relay publishes to nobody.
  EXPECT_EQ(failure(waitFor(lightpushPublish(light.node, topic, message("remote"), peer, false))),
            "505 No peers for topic, skipping publish");
  EXPECT_EQ(waitFor(legacyLightpushPublish(light.node, topic, message("legacy"), peer)).error(),
            "not_published_to_any_peer");
  // The service node has no client: it serves its own pushes.
  EXPECT_EQ(
      failure(waitFor(lightpushPublish(service.node, topic, message("self"), nullptr, false))),
      "505 No peers for topic, skipping publish");
  EXPECT_EQ(
      waitFor(legacyLightpushPublish(service.node, topic, message("self legacy"), peer)).error(),
      "not_published_to_any_peer");
}

// A node with both the service and the client of a version serves a push
// addressed to itself with its own service: its client cannot dial the node.
TEST_F(LightpushRealObjects, APushToTheNodeItselfIsServedByItsOwnService) {
  auto& node = realNode("service and client", "127.0.0.24");
  ASSERT_TRUE(waitFor(mountRelay(node.node, {}, 150 * 1024)).isOk());
  waitFor(start(node.node));
  waitFor(mountLightPush(node.node, {}));
  waitFor(mountLegacyLightPush(node.node, {}));
  ASSERT_TRUE(mountLightPushClient(*node.node).isOk());
  ASSERT_TRUE(mountLegacyLightPushClient(*node.node).isOk());
  auto self = RemotePeerInfo::init(peerId(*node.node));
  const Opt<PubsubTopic> topic = ok(std::string("/ravo/2/rs/1/0"));
  // The relay's answer, not a failed dial.
  EXPECT_EQ(failure(waitFor(lightpushPublish(node.node, topic, message("v3"), self, false))),
            "505 No peers for topic, skipping publish");
  EXPECT_EQ(waitFor(legacyLightpushPublish(node.node, topic, message("legacy"), self)).error(),
            "not_published_to_any_peer");
}

TEST_F(LightpushRealObjects, ServicesWithoutRelayRefuseEveryPush) {
  auto& service = realNode("bare service", "127.0.0.22");
  // Mounted before the node starts: unstarted until it does.
  waitFor(mountLightPush(service.node, {}));
  waitFor(mountLegacyLightPush(service.node, {}));
  EXPECT_FALSE(service->ravoLightPush->started);
  waitFor(start(service.node));
  EXPECT_TRUE(service->ravoLightPush->started);
  EXPECT_TRUE(service->ravoLegacyLightPush->started);
  // Relay mounted after the services: they keep the nil handler.
  ASSERT_TRUE(waitFor(mountRelay(service.node, {}, 150 * 1024)).isOk());
  auto& light = realNode("bare light", "127.0.0.23");
  waitFor(start(light.node));
  ASSERT_TRUE(mountLightPushClient(*light.node).isOk());
  const auto first = light->ravoLightpushClient;
  ASSERT_TRUE(mountLightPushClient(*light.node).isOk());
  EXPECT_EQ(light->ravoLightpushClient, first);
  ASSERT_TRUE(mountLegacyLightPushClient(*light.node).isOk());
  auto peer = RemotePeerInfo::init(peerId(*service.node), service->sw->peerInfo->listenAddrs);
  const Opt<PubsubTopic> topic = ok(std::string("/ravo/2/rs/1/0"));
  EXPECT_EQ(failure(waitFor(lightpushPublish(light.node, topic, message("a"), peer, false))),
            "500 no ravo relay found");
  EXPECT_EQ(waitFor(legacyLightpushPublish(light.node, topic, message("b"), peer)).error(),
            "no ravo relay found");
}

}  // namespace
}  // namespace ravo::testing

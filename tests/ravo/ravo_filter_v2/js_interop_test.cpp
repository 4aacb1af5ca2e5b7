// The interop suite's JavaScript light peer (js-libp2p and protobufjs as black
// boxes) as a filter subscriber of our node, which runs relay, metadata and
// the filter service: it answers our metadata check with our cluster, gets on
// its push protocol what another node of ours publishes, and nothing after
// its UNSUBSCRIBE_ALL; its pings are answered 200, then 404.
#include <gtest/gtest.h>

#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_filter_v2/client.h"
#include "js_filter_support.h"

namespace ravo::testing {
namespace {

// Joins two relay nodes and one JavaScript subscriber into a single path: what node c publishes
// crosses the relay mesh to node a, whose filter service pushes it to the subscriber. The
// fixture's helper prepares both relay nodes alike, and the test then drives the subscriber
// through subscribe, ping, two pushes and unsubscribe. The steps depend on their order, since each
// push is taken from the peer's output before the final check counts what is left there.
class JsFilterClient : public JsFilterTest {
 protected:
  TestNode& relayNode(const std::string& label, const std::string& ip, const std::string& shard) {
    auto& t = makeNode(label, ip);
    addFilterFactories(t->factories);
    EXPECT_TRUE(mountMetadata(*t.node, 1).isOk());
    EXPECT_TRUE(waitFor(mountRelay(t.node, {}, 150 * 1024)).isOk());
    // The handler discards what it gets; the subscription is there so that the node takes part in
    // the shard's mesh.
    EXPECT_TRUE(
        subscribe(*t.node, {SubscriptionKind::PubsubSub, shard}, [](PubsubTopic, RavoMessage) {
          return Future<void>::completedVoid();
        }).isOk());
    return t;
  }
};

TEST_F(JsFilterClient, ReceivesWhatRelayCarriesUntilItUnsubscribes) {
  const std::string content = "/app/1/chat/proto";
  const std::string shard = toPubsubTopic(getShard(Sharding{1, 8}, content).value());
  auto& a = relayNode("js filter a", "127.0.0.4", shard);
  auto& c = relayNode("js filter c", "127.0.0.5", shard);
  waitFor(mountFilter(a.node, seconds(300), 50, 1000, seconds(120), RateLimitSetting{}));
  waitFor(start(a.node));
  waitFor(start(c.node));
  // The cast gives null if the node holds another implementation, which the next line catches.
  // Keeping the reference in the fixture also lets TearDown clear its peer manager.
  service = Rc<RavoFilter>(dynamic_cast<RavoFilter*>(a->ravoFilter.get()));
  ASSERT_TRUE(service);
  waitFor(c->sw->connect(peerId(*a.node), a->sw->peerInfo->listenAddrs, false));
  // Being connected is not enough: a message published before c is in a's mesh for the shard could
  // miss a.
  ASSERT_TRUE(eventually([&] { return a->ravoRelay->getNumPeersInMesh(shard).value() == 1; }));

  JsLightPeer js;
  // Comes before the dial, because the node's metadata request can arrive as soon as the
  // connection is up.
  serveMetadataAndPushes(js);
  const std::string addr = jsDialAddress(a);
  js.command("dial", "\"addr\":" + addr);
  // Our node checked its cluster and keeps it.
  EXPECT_EQ(
      js.next("request", std::string(RavoMetadataCodec))["requests"][0]["clusterId"].integer(), 1);
  // Sends one filter request and flattens the answer to id, code and description, such as "s1 200
  // OK", so one comparison checks all three.
  auto ask = [&](const std::string& request) {
    auto answer = js.command(
        "request", "\"addr\":" + addr + "," + protocolMember(RavoFilterSubscribeCodec) + "," +
                       SubscribeTypes + ",\"request\":" + request + ",\"responses\":1");
    const Json& r = answer["responses"][0];
    return r["requestId"].str + " " + std::to_string(r["statusCode"].integer()) + " " +
           r["statusDesc"].str;
  };
  EXPECT_EQ(ask(R"({"requestId":"s1","filterSubscribeType":1,"pubsubTopic":)" + jsonText(shard) +
                R"(,"contentTopics":[)" + jsonText(content) + "]}"),
            "s1 200 OK");
  EXPECT_EQ(ask(R"({"requestId":"p1","filterSubscribeType":0})"), "p1 200 OK");
  const PeerId jsId = PeerId::init(std::string_view(js.peerId)).value();
  EXPECT_TRUE(a->sw->isConnected(jsId));

  RavoMessage first;
  first.contentTopic = content;
  first.payload = toBytes("first");
  first.meta = toBytes("meta");
  first.version = 1;
  first.timestamp = 1'700'000'000'000'000'000;
  first.ephemeral = true;
  // Differs from the first in its optional fields: no meta, not ephemeral, and a proof whose 0 and
  // 0xff bytes would show a text conversion on the way.
  RavoMessage second = first;
  second.payload = toBytes("second");
  second.meta.clear();
  second.ephemeral = false;
  second.proof = Bytes{0, 1, 2, 0xff};
  for (const auto& m : {first, second}) {
    ASSERT_TRUE(waitFor(publish(c.node, ok(shard), m)).isOk());
    const Json push = js.next("request", std::string(RavoFilterPushCodec))["requests"][0];
    EXPECT_EQ(push["pubsubTopic"].str, shard);
    EXPECT_EQ(fromJsMessage(push["ravoMessage"]), m);
  }

  EXPECT_EQ(ask(R"({"requestId":"u1","filterSubscribeType":3})"), "u1 200 OK");
  RavoMessage late = first;
  late.payload = toBytes("late");
  ASSERT_TRUE(waitFor(publish(c.node, ok(shard), late)).isOk());
  // An absent push gives no event to wait for, so a wrong one gets half a second to arrive.
  waitFor(sleepAsync(milliseconds(500)));
  EXPECT_EQ(js.count("request", std::string(RavoFilterPushCodec)), 0u);
  EXPECT_EQ(ask(R"({"requestId":"p2","filterSubscribeType":0})"),
            "p2 404 NOT_FOUND: peer has no subscriptions");
}

}  // namespace
}  // namespace ravo::testing

// The interop suite's js-libp2p light peer (a black box over npm packages)
// against our nodes on 127.0.0.N: it gets records from our
// peer-exchange service that @chainsafe/enr verifies, serves its metadata to
// our peer manager's check, which keeps it or drops it by its cluster, and
// asks our metadata service. Skipped when node or the packages are missing.
#include <gmock/gmock.h>

#include <set>
#include <string>
#include <vector>

#include "interop/js_light_peer.h"
#include "ravo/common/base64.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_peer_exchange/px_support.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

const std::string PxTypes =
    jsTypes("peer_exchange.proto", "ravo.PeerExchangeRpc", "ravo.PeerExchangeRpc");

class JsLightClient : public NodeTest {
 protected:
  void SetUp() override {
    if (!JsLightPeer::available({"@chainsafe/enr"}))
      RAVO_MISSING("node or the interop packages missing");
  }
  static std::string fullAddress(TestNode& t) {
    return toString(t->sw->peerInfo->listenAddrs.at(0)) + "/p2p/" + toString(peerId(*t.node));
  }
};

TEST_F(JsLightClient, GetsRecordsItVerifies) {
  auto& s = makeNode("px service", "127.0.0.2");
  std::set<std::string> cached;
  for (uint8_t seed = 1; seed <= 5; ++seed) {
    auto record = testRecord(seed, 1);
    cached.insert(base64::encode(record.raw));
    auto peer =
        RemotePeerInfo::init(testPeerId("found " + std::to_string(seed)), {}, std::move(record));
    s->peerManager->addPeer(*peer, PeerOrigin::Discv5);
  }
  waitFor(mountPeerExchange(s.node, ok(uint16_t{1}), {}));
  waitFor(start(s.node));
  auto* px = dynamic_cast<RavoPeerExchange*>(s->ravoPeerExchange.get());
  ASSERT_TRUE(eventually([&] { return px->enrCache.size() == 5; }));

  JsLightPeer js;
  const std::string addr = jsonText(fullAddress(s));
  js.command("dial", "\"addr\":" + addr);
  auto asked = js.command("request", "\"addr\":" + addr + ",\"protocol\":\"" +
                                         std::string(RavoPeerExchangeCodec) + "\"," + PxTypes +
                                         ",\"request\":{\"request\":{\"numPeers\":\"10\"},"
                                         "\"response\":{}},\"responses\":1");
  const Json& answer = asked["responses"][0]["response"];
  EXPECT_EQ(answer["statusCode"].integer(), 200);
  std::set<std::string> got;
  std::string records;
  for (const auto& info : answer["peerInfos"]) {
    got.insert(info["enr"].str);
    records += (records.empty() ? "" : ",") + jsonText(info["enr"].str);
  }
  EXPECT_EQ(got, cached);
  ASSERT_EQ(answer["peerInfos"].size(), 5u);
  // Each decodes, its signature verified, as the record of its own key.
  auto decoded = js.command("enr", "\"records\":[" + records + "]");
  std::set<std::string> keys;
  for (const auto& r : decoded["records"]) {
    keys.insert(r["peerId"].str);
    EXPECT_EQ(r["seq"].str, "1");
  }
  EXPECT_EQ(keys.size(), 5u);
}

TEST_F(JsLightClient, MetadataBothWays) {
  auto& n = makeNode("node", "127.0.0.3");
  ASSERT_TRUE(mountMetadata(*n.node, 1).isOk());
  // Our shards are the relay's subscriptions.
  ASSERT_TRUE(waitFor(mountRelay(n.node, {}, 1024)).isOk());
  for (const char* topic : {"/ravo/2/rs/1/0", "/ravo/2/rs/1/5"}) {
    ASSERT_TRUE(
        subscribe(*n.node, {SubscriptionKind::PubsubSub, topic}, [](PubsubTopic, RavoMessage) {
          return Future<void>::completedVoid();
        }).isOk());
  }
  waitFor(start(n.node));

  // Of our cluster: checked, kept, and told our cluster.
  const std::string addr = jsonText(fullAddress(n));
  const std::string metadata =
      "\"protocol\":\"" + std::string(RavoMetadataCodec) + "\"," + MetadataTypes;
  {
    LogCapture capture;
    JsLightPeer js;
    js.command("serve", metadata + ",\"responses\":[" + metadataObject(1, "0,5") + "]");
    js.command("dial", "\"addr\":" + addr);
    auto ours = js.command("request", "\"addr\":" + addr + "," + metadata +
                                          ",\"request\":" + metadataObject(1, "0,5") +
                                          ",\"responses\":1")["responses"][0];
    EXPECT_EQ(ours["clusterId"].integer(), 1);
    std::vector<long long> shards;
    for (const auto& v : ours["shards"]) shards.push_back(v.integer());
    EXPECT_EQ(shards, (std::vector<long long>{0, 5}));
    const PeerId id = PeerId::init(std::string_view(js.peerId)).value();
    // The node asked it, telling our cluster.
    auto served = js.next("request");
    EXPECT_EQ(served["protocol"].str, RavoMetadataCodec);
    EXPECT_EQ(served["requests"][0]["clusterId"].integer(), 1);
    waitFor(sleepAsync(milliseconds(300)));
    EXPECT_TRUE(n->sw->isConnected(id));
    EXPECT_TRUE(logRecords(capture, "disconnecting from peer").empty());
  }
  // Of another cluster: dropped, with the reason.
  {
    LogCapture capture;
    JsLightPeer js;
    js.command("serve", metadata + ",\"responses\":[" + metadataObject(2, "") + "]");
    js.command("dial", "\"addr\":" + addr);
    const PeerId id = PeerId::init(std::string_view(js.peerId)).value();
    ASSERT_TRUE(eventually([&] { return !n->sw->isConnected(id); }));
    auto dropped = logRecords(capture, "disconnecting from peer");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_THAT(dropped[0], HasSubstr("different clusterId reported: 1 vs 2"));
  }
}

}  // namespace
}  // namespace ravo::testing

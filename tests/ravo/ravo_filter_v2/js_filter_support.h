// Helpers of the filter tests whose subscriber is the interop suite's
// JavaScript light peer (js-libp2p and protobufjs as black boxes): the types
// and protocols it is told, what it serves before it subscribes, and a
// fixture that skips without the interop packages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "interop/js_light_peer.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "test_support.h"

namespace ravo::testing {

inline const std::string SubscribeTypes =
    jsTypes("filter.proto", "ravo.FilterSubscribeRequest", "ravo.FilterSubscribeResponse");
inline const std::string PushTypes =
    jsTypes("filter.proto", "ravo.MessagePush", "ravo.MessagePush");

inline std::string protocolMember(std::string_view codec) {
  return "\"protocol\":\"" + std::string(codec) + "\"";
}

// `t`'s first listen address with its peer id, as JSON text for the peer.
inline std::string jsDialAddress(TestNode& t) {
  return jsonText(toString(t->sw->peerInfo->listenAddrs.at(0)) + "/p2p/" +
                  toString(peerId(*t.node)));
}

// `js` answers our metadata check with cluster 1 and takes pushes, on as
// many streams of a connection as js-libp2p lets a protocol have by default,
// as a light client does.
inline void serveMetadataAndPushes(JsLightPeer& js) {
  js.command("serve", protocolMember(RavoMetadataCodec) + "," + MetadataTypes +
                          ",\"responses\":[" + metadataObject(1, "0") + "]");
  js.command("serve", protocolMember(RavoFilterPushCodec) + "," + PushTypes +
                          ",\"stream\":true,\"defaultLimits\":true");
}

// `js` answers metadata and takes pushes, dials the node at `addr` (as
// `jsDialAddress` gives it) and subscribes to `content` on `shard`.
inline void subscribeJs(JsLightPeer& js, const std::string& addr, const std::string& shard,
                        const std::string& content) {
  serveMetadataAndPushes(js);
  js.command("dial", "\"addr\":" + addr);
  auto answer = js.command(
      "request", "\"addr\":" + addr + "," + protocolMember(RavoFilterSubscribeCodec) + "," +
                     SubscribeTypes + R"(,"request":{"requestId":"s1","filterSubscribeType":1,)" +
                     R"("pubsubTopic":)" + jsonText(shard) + R"(,"contentTopics":[)" +
                     jsonText(content) + R"(]},"responses":1)");
  EXPECT_EQ(answer["responses"][0]["statusCode"].integer(), 200);
}

class JsFilterTest : public NodeTest {
 protected:
  Rc<RavoFilter> service;
  void SetUp() override {
    RAVO_REQUIRE(JsLightPeer::available(), "node or the interop packages missing");
  }
  // A stopped switch keeps its protocols and the peer manager its switch: the
  // real service closes that cycle until it lets go.
  void TearDown() override {
    NodeTest::TearDown();
    if (service) service->peerManager = nullptr;
  }
};

}  // namespace ravo::testing

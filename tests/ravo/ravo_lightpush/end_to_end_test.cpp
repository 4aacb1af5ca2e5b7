// A light node pushes through a service node in both versions, over TCP; a
// relay peer of the service receives each message exactly once, and nothing
// of a request the service refuses. The interop suite's JavaScript light peer
// (js-libp2p and protobufjs as black boxes) pushes through our services, and
// serves both versions to our clients.
#include <gtest/gtest.h>

#include <map>

#include "ravo/ravo_lightpush/callbacks.h"
#include "ravo/ravo_lightpush/client.h"
#include "ravo/ravo_lightpush/lightpush_fixture.h"
// After the fixture, whose relay helpers come first.
#include "interop/js_light_peer.h"
#include "ravo/ravo_lightpush/protocol.h"
#include "ravo/ravo_lightpush/rpc_codec.h"
#include "ravo/ravo_lightpush_legacy/callbacks.h"
#include "ravo/ravo_lightpush_legacy/client.h"
#include "ravo/ravo_lightpush_legacy/protocol.h"
#include "ravo/ravo_lightpush_legacy/rpc_codec.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

const std::string Topic = "/ravo/2/rs/1/3";

// A message whose encoding is one byte over `maxSize`.
RavoMessage oneByteOver(int64_t maxSize) {
  // The first encoding shows what the other fields and length prefixes add, and the payload is
  // then cut so the total lands on maxSize + 1. With maxSize 153600 and 40 bytes of overhead, the
  // size is 153640, the payload shrinks by 39 to 153561, and the message encodes to 153601. This
  // holds while the shorter payload's length prefix keeps its width, so the caller asserts the
  // final size.
  auto m = lpMessage("");
  m.payload = Bytes(static_cast<size_t>(maxSize), 1);
  const auto size = static_cast<int64_t>(encode(m).buffer.size());
  m.payload.resize(static_cast<size_t>(maxSize - (size - maxSize - 1)));
  return m;
}

// The node pointers and clients stay null until setup() has run, so a test that uses them calls it
// first. What the relay peer receives lands in received and messages, which the tests compare once
// waitReceived() returns.
class LightpushEndToEnd : public LightpushTest {
 protected:
  LightNode* service = nullptr;
  LightNode* relayPeer = nullptr;
  LightNode* light = nullptr;
  // Copies counted by payload text: a message relayed twice shows as a count of 2. Test payloads
  // must therefore differ from each other.
  std::map<std::string, int> received;
  // Whole messages in order of arrival, for tests that compare more than the payload.
  std::vector<RavoMessage> messages;
  Rc<RavoLightPushClient> client;
  Rc<RavoLegacyLightPushClient> legacyClient;

  // A service node with both services on the real relay, a relay peer of it
  // on `Topic`, and a light node with both clients; returns once a push
  // through the service reaches the relay peer.
  void setup() {
    service = &node("e2e service", "127.0.0.10", true);
    relayPeer = &node("e2e relay", "127.0.0.11", true);
    light = &node("e2e light", "127.0.0.12");
    // The count is taken before the message is moved into the list, since the move may leave the
    // payload empty.
    relayPeer->relay->subscribe(Topic, [this](PubsubTopic, RavoMessage m) {
      ++received[fromBytes(m.payload)];
      messages.push_back(std::move(m));
      return Future<void>::completedVoid();
    });
    // The empty second argument is the place of an RLN relay, so the service pushes on without
    // one.
    auto lp = RavoLightPush::create(service->pm, testRng("e2e lp"),
                                    getRelayPushHandler(service->relay, {}), none(), none(),
                                    DefaultMaxMessageSize);
    auto legacyLp = RavoLegacyLightPush::create(service->pm, testRng("e2e legacy"),
                                                getLegacyRelayPushHandler(service->relay, {}),
                                                none(), DefaultMaxMessageSize);
    waitFor(lp->start());
    service->sw->mount(lp);
    waitFor(legacyLp->start());
    service->sw->mount(legacyLp);
    waitFor(service->sw->connect(relayPeer->id(), relayPeer->sw->peerInfo->addrs, false));
    client = RavoLightPushClient::create(light->pm, testRng("e2e client"));
    legacyClient = RavoLegacyLightPushClient::create(light->pm, testRng("e2e legacy client"));
    // Until the service has heard of the relay peer's subscription, a push
    // reaches nobody and is refused.
    PushResult first = err(ErrorStatus{});
    // The result starts as an error so that the loop runs at least once. It tries up to 300 times
    // with 10 ms between tries and stops at the first success, so "first" is published once.
    for (int i = 0; i < 300 && first.isErr(); ++i) {
      first = waitFor(client->publish(ok(Topic), lpMessage("first"), service->info()));
      if (first.isErr()) waitFor(sleepAsync(milliseconds(10)));
    }
    ASSERT_TRUE(first.isOk()) << first.error().desc.get("");
    // The value is the number of relay peers reached, here just relayPeer.
    EXPECT_EQ(first.value(), 1u);
    // Each test that calls setup() starts with "first" already in received and must count it in
    // what it expects.
    waitReceived(1);
  }
  // Counts distinct payloads, not copies, since the start of the test and not since the last call.
  // After 300 waits of 10 ms it returns without failing, and the caller's comparison then reports
  // what is absent.
  void waitReceived(size_t distinct) {
    for (int i = 0; i < 300 && received.size() < distinct; ++i)
      waitFor(sleepAsync(milliseconds(10)));
    // Time for a second copy to show.
    waitFor(sleepAsync(milliseconds(50)));
  }
};

TEST_F(LightpushEndToEnd, ThreeNodesBothVersions) {
  setup();
  auto current = waitFor(client->publish(ok(Topic), lpMessage("current"), service->info()));
  ASSERT_TRUE(current.isOk()) << current.error().desc.get("");
  EXPECT_EQ(current.value(), 1u);
  auto legacy = waitFor(legacyClient->publish(Topic, lpMessage("legacy"), service->info()));
  ASSERT_TRUE(legacy.isOk()) << legacy.error();
  waitReceived(3);
  EXPECT_EQ(received, (std::map<std::string, int>{{"first", 1}, {"current", 1}, {"legacy", 1}}));
}

TEST_F(LightpushEndToEnd, RefusedRequestsPublishNothing) {
  setup();
  const std::string over =
      "Message size exceeded maximum of " + std::to_string(DefaultMaxMessageSize) + " bytes";
  auto big = oneByteOver(DefaultMaxMessageSize);
  ASSERT_EQ(static_cast<int64_t>(encode(big).buffer.size()), DefaultMaxMessageSize + 1);
  // A request written by hand and the reply flattened to text. The flag picks the protocol and the
  // decoder, as the two versions answer in different message types.
  struct Row {
    bool legacy;
    Bytes request;
    std::string reply;
  } rows[] = {
      {false, encode(LightpushRequest{"blank", ok(std::string(" \t")), lpMessage("blank")}).buffer,
       "blank 400 topic must not be empty"},
      {false, encode(LightpushRequest{"big", ok(Topic), big}).buffer, "big 420 " + over},
      {true, encode(PushRPC{"big", ok(PushRequest{Topic, big}), none()}).buffer, "big " + over},
  };
  for (const auto& row : rows) {
    const std::string proto(row.legacy ? RavoLegacyLightPushCodec : RavoLightPushCodec);
    auto conn = rawStream(*light, *service, proto);
    // Closing our side after the request leaves the other direction open for the reply, whose
    // length prefix is stripped before decoding.
    Bytes back = unframed(waitFor(playSteps(conn, {rawBytes(framed(row.request)), halfClose()})));
    std::string text;
    if (row.legacy) {
      auto rpc = decodePushRPC(back).value();
      // The legacy response has no status code, so its text is just the id and the info.
      text = rpc.requestId + " " + rpc.response.value().info.get("");
    } else {
      auto response = decodeLightpushResponse(back).value();
      text = response.requestId + " " + std::to_string(response.statusCode) + " " +
             response.statusDesc.get("");
    }
    EXPECT_EQ(text, row.reply);
  }
  // A push after them arrives alone.
  ASSERT_TRUE(waitFor(client->publish(ok(Topic), lpMessage("after"), service->info())).isOk());
  // Two distinct payloads are "first" and "after". A refused message that got through would add a
  // key of its own and break the exact comparison.
  waitReceived(2);
  EXPECT_EQ(received, (std::map<std::string, int>{{"first", 1}, {"after", 1}}));
}

const std::string LightpushTypes =
    jsTypes("lightpush.proto", "ravo.LightpushRequest", "ravo.LightpushResponse");
// One type serves both directions: a PushRPC holds either the request or the response.
const std::string PushRpcTypes = jsTypes("lightpush.proto", "ravo.PushRPC", "ravo.PushRPC");

// Yields a bare JSON member with no comma, which callers add as they join the parts of a command.
std::string protocolMember(std::string_view codec) {
  return "\"protocol\":\"" + std::string(codec) + "\"";
}

// Messages that set every field the wire has, in turn.
std::vector<RavoMessage> variedMessages(const std::string& tag) {
  // Between them the two messages cover a field both set and left out. The second also has a
  // negative timestamp and a proof with the bytes 0 and 0xff, which would not survive being
  // handled as UTF-8 text.
  auto a = lpMessage(tag + " a", 1'700'000'000'000'000'000);
  a.meta = toBytes("meta");
  a.version = 1;
  a.ephemeral = true;
  auto b = lpMessage(tag + " b", -3, "/test/1/other/proto");
  b.proof = Bytes{0, 1, 2, 0xff};
  return {a, b};
}

class JsLightpush : public LightpushEndToEnd {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(JsLightPeer::available(), "node or the interop packages missing");
    LightpushEndToEnd::SetUp();
  }
};

TEST_F(JsLightpush, AJsClientPushesThroughBothVersions) {
  setup();
  JsLightPeer js;
  // The peer id is appended so that the address names whom to reach as well as where, and the
  // whole is quoted for direct use in the command.
  const std::string addr =
      jsonText(toString(service->sw->peerInfo->addrs.at(0)) + "/p2p/" + toString(service->id()));
  const auto sent = variedMessages("js");
  auto current = js.command(
      "request", "\"addr\":" + addr + "," + protocolMember(RavoLightPushCodec) + "," +
                     LightpushTypes + ",\"request\":{\"requestId\":\"js-1\",\"pubsubTopic\":" +
                     jsonText(Topic) + ",\"message\":" + jsMessage(sent[0]) + "},\"responses\":1");
  // The reply is byte for byte the one our codec writes for success.
  EXPECT_EQ(current["responsesHex"][0].str,
            toHex(encode(LightpushResponse{"js-1", 200, none(), ok(uint32_t{1})}).buffer));
  // The bytes were compared above; this checks that the JavaScript side also decodes them to the
  // same count.
  EXPECT_EQ(current["responses"][0]["relayPeerCount"].integer(), 1);
  auto legacy = js.command(
      "request", "\"addr\":" + addr + "," + protocolMember(RavoLegacyLightPushCodec) + "," +
                     PushRpcTypes + ",\"request\":{\"requestId\":\"js-2\",\"request\":{" +
                     "\"pubsubTopic\":" + jsonText(Topic) + ",\"message\":" + jsMessage(sent[1]) +
                     "}},\"responses\":1");
  const Json& reply = legacy["responses"][0];
  EXPECT_EQ(reply["requestId"].str, "js-2");
  EXPECT_TRUE(reply["response"]["isSuccess"].b);
  EXPECT_EQ(reply["response"]["info"].str, "OK");
  // The reply shares its type with the request, so the unused half must be absent.
  EXPECT_FALSE(reply.has("request"));
  waitReceived(3);
  EXPECT_EQ(received, (std::map<std::string, int>{{"first", 1}, {"js a", 1}, {"js b", 1}}));
  ASSERT_EQ(messages.size(), 3u);
  // Index 0 is setup's "first". The two pushes ran one after the other, so they follow in that
  // order, and whole-message equality shows that no field was lost on the way.
  EXPECT_EQ(messages[1], sent[0]);
  EXPECT_EQ(messages[2], sent[1]);
}

// Does not call setup(): the JavaScript peer is the service here, and the local names hide the
// fixture's null members.
TEST_F(JsLightpush, OurClientsPushToAJsServiceOfEitherVersion) {
  auto& light = node("js light", "127.0.0.13");
  JsLightPeer js;
  auto target = parsePeerInfo(MultiAddress::init(js.addr).value());
  ASSERT_TRUE(target.isOk());
  // The reply is fixed in advance except for the request id, which the client makes up per push
  // and which is therefore copied from the request.
  js.command("serve", protocolMember(RavoLightPushCodec) + "," + LightpushTypes +
                          ",\"responses\":[{\"statusCode\":200,\"relayPeerCount\":7}]," +
                          "\"copy\":{\"requestId\":\"requestId\"}");
  js.command("serve", protocolMember(RavoLegacyLightPushCodec) + "," + PushRpcTypes +
                          ",\"responses\":[{\"response\":{\"isSuccess\":true,\"info\":\"x\"}}]," +
                          "\"copy\":{\"requestId\":\"requestId\"}");
  auto client = RavoLightPushClient::create(light.pm, testRng("js client"));
  auto legacyClient = RavoLegacyLightPushClient::create(light.pm, testRng("js legacy client"));
  const auto sent = variedMessages("ours");

  auto pushed = waitFor(client->publish(ok(Topic), sent[0], target.value()));
  ASSERT_TRUE(pushed.isOk()) << pushed.error().desc.get("");
  // No relay stands behind this service, so 7 can come only from the scripted reply: the client
  // returns the count it is told.
  EXPECT_EQ(pushed.value(), 7u);
  const Json request = js.next("request")["requests"][0];
  EXPECT_EQ(request["requestId"].str.size(), 20u);
  EXPECT_EQ(request["pubsubTopic"].str, Topic);
  EXPECT_EQ(fromJsMessage(request["message"]), sent[0]);

  auto legacy = waitFor(legacyClient->publish(Topic, sent[1], target.value()));
  ASSERT_TRUE(legacy.isOk()) << legacy.error();
  // The legacy client returns the message's hash over topic and content in 0x hex, not a peer
  // count and not the "x" of the reply's info.
  EXPECT_EQ(legacy.value(), to0xHex(computeMessageHash(Topic, sent[1])));
  const Json rpc = js.next("request")["requests"][0];
  EXPECT_EQ(rpc["requestId"].str.size(), 20u);
  EXPECT_FALSE(rpc.has("response"));
  EXPECT_EQ(rpc["request"]["pubsubTopic"].str, Topic);
  EXPECT_EQ(fromJsMessage(rpc["request"]["message"]), sent[1]);
}

}  // namespace
}  // namespace ravo::testing

// Lightpush mounting and publishing on recording fakes: the handler a service
// gets, the order of the publishing checks with their codes and texts, and who
// serves a publish (the client, the node's own service, the mix path).
#include <gmock/gmock.h>

#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

RavoMessage message(std::string topic) {
  RavoMessage m;
  m.contentTopic = std::move(topic);
  m.payload = {1, 2, 3};
  return m;
}

RequestSource client() {
  return RequestSource{testPeerId("x"), "/ip4/127.0.0.1"};
}

// Flattens a result into one text to compare: a success with value 3 is "ok 3", a failure is its
// code and description, such as "505 no suitable remote peers". A missing description leaves only
// the code and a space.
std::string failure(const PushResult& r) {
  if (r.isOk()) return "ok " + std::to_string(r.value());
  return std::to_string(r.error().code) + " " + r.error().desc.get("");
}

class LightpushApiTest : public NodeTest {};

TEST_F(LightpushApiTest, ServicesWithoutRelayAnswerWithTheNilHandler) {
  auto& t = makeNode("a");
  // Set before the mount, because the service is given the node's sharding at that point.
  ASSERT_TRUE(mountAutoSharding(*t.node, 1, 8).isOk());
  waitFor(mountLightPush(t.node, RateLimitSetting{0, seconds(0)}));
  waitFor(mountLegacyLightPush(t.node, {}));
  auto current = waitFor(t.fakes->lightpush->handler(client(), "/t", message("/a/1/b/c")));
  EXPECT_EQ(failure(current), "500 no ravo relay found");
  auto legacy = waitFor(t.fakes->legacyLightpush->handler(client(), "/t", message("/a/1/b/c")));
  EXPECT_EQ(legacy.error(), "no ravo relay found");
  // The current service gets the node's auto-sharding; a zero limit is still handed on.
  EXPECT_EQ(t.fakes->lightpush->sharding.value().shardCountGenZero, 8u);
  EXPECT_TRUE(t.fakes->lastLimit.isOk());
}

TEST_F(LightpushApiTest, HandlerChoiceFollowsWhatIsMountedAtMountTime) {
  auto& late = makeNode("late");
  // Mounted while there is no relay: the handler chosen here stays, and the relay mounted next
  // does not change its answer.
  waitFor(mountLightPush(late.node, {}));
  ASSERT_TRUE(waitFor(mountRelay(late.node, {}, 150 * 1024)).isOk());
  auto res = waitFor(late.fakes->lightpush->handler(client(), "/t", message("/a/1/b/c")));
  EXPECT_EQ(failure(res), "500 no ravo relay found");

  auto& t = makeNode("relay");
  ASSERT_TRUE(waitFor(mountRelay(t.node, {}, 150 * 1024)).isOk());
  waitFor(start(t.node));
  waitFor(mountLightPush(t.node, {}));
  waitFor(mountLegacyLightPush(t.node, {}));
  LogCapture capture;
  res = waitFor(t.fakes->lightpush->handler(client(), "/ravo/2/rs/1/0", message("/a/1/b/c")));
  EXPECT_EQ(failure(res), "505 No peers for topic, skipping publish");
  // No RLN relay is set yet, so the message goes to the relay without a proof and a log line says
  // so.
  EXPECT_THAT(logRecords(capture, "Publishing message without RLN proof"), ::testing::SizeIs(1));
  EXPECT_THAT(logRecords(capture, "Lightpush request has not been published to any peers"),
              ::testing::SizeIs(1));
  auto legacy =
      waitFor(t.fakes->legacyLightpush->handler(client(), "/ravo/2/rs/1/0", message("/a/1/b/d")));
  EXPECT_EQ(legacy.error(), "not_published_to_any_peer");

  t->ravoRlnRelay = t.fakes->newRln();
  auto withRln = checkAndGenerateRLNProof(t->ravoRlnRelay, message("/a/1/b/c"));
  ASSERT_TRUE(withRln.isOk()) << withRln.error();
  EXPECT_EQ(withRln.value().proof.size(), 335u) << "a RateLimitProof";
  t.fakes->script.rlnProofFails = "no membership";
  EXPECT_EQ(checkAndGenerateRLNProof(t->ravoRlnRelay, message("/a/1/b/c")).error(),
            "could not generate rln-v2 proof: no membership");
  auto proved = message("/a/1/b/c");
  // A message that already has a proof keeps it and no new one is made: the call succeeds although
  // the script now makes generation fail.
  proved.proof = {1};
  EXPECT_EQ(checkAndGenerateRLNProof(t->ravoRlnRelay, proved).value().proof, Bytes{1});
  // Mounted again so that the handler is made with the RLN relay in place; the failed proof now
  // ends the push before publishing, with 504 where it was 505.
  waitFor(mountLightPush(t.node, {}));
  res = waitFor(t.fakes->lightpush->handler(client(), "/ravo/2/rs/1/0", message("/a/1/b/c")));
  EXPECT_EQ(failure(res), "504 could not generate rln-v2 proof: no membership");
}

TEST_F(LightpushApiTest, PublishingChecksInOrder) {
  auto& none = makeNode("none");
  EXPECT_EQ(failure(waitFor(lightpushPublish(none.node, {}, message("/a/1/b/c"), nullptr, false))),
            "503 Ravo lightpush not available");

  // This local hides the function client() for the rest of the test.
  auto& client = makeNode("client");
  ASSERT_TRUE(mountLightPushClient(*client.node).isOk());
  struct Row {
    bool mixify;
    bool withPeer;
    bool autoSharding;
    Opt<std::string> topic;
    std::string contentTopic;
    std::string expected;
  };
  // The rows follow the order of the checks, and a row may break later ones too: the first asks
  // for mix and also lacks a topic, yet mix is what is reported; the second lacks both peer and
  // topic, and the peer comes first. "/1/a/1/b/c" parses but gets no shard. With a pubsub topic
  // given, as in the last row, even the content topic "?" goes through.
  const Row rows[] = {
      {true, true, false, {}, "/a/1/b/c", "503 Ravo lightpush with mix not available"},
      {false, false, false, {}, "/a/1/b/c", "505 no suitable remote peers"},
      {false,
       true,
       false,
       {},
       "/a/1/b/c",
       "420 Pubsub topic must be specified when static sharding is enabled"},
      {false, true, true, {}, "not a topic", "420 Invalid content-topic:"},
      {false, true, true, {}, "/1/a/1/b/c", "500 Autosharding error: "},
      {false, true, true, {}, "/a/1/b/c", "ok 3"},
      {false, true, false, ok(std::string("/any/topic")), "?", "ok 3"},
  };
  for (const auto& r : rows) {
    client->ravoAutoSharding = r.autoSharding ? Opt<Sharding>(ok(Sharding{1, 8})) : Opt<Sharding>();
    auto res = waitFor(lightpushPublish(client.node, r.topic, message(r.contentTopic),
                                        r.withPeer ? remotePeer("far") : nullptr, r.mixify));
    EXPECT_TRUE(failure(res).starts_with(r.expected)) << failure(res) << " / " << r.expected;
  }
  EXPECT_TRUE(client.fakes->journal.has("lightpushClient.publish /any/topic"));
}

TEST_F(LightpushApiTest, WhoServesAPublish) {
  auto& self = makeNode("self", "127.0.0.1", {"/ip4/1.2.3.4/tcp/1"});
  waitFor(mountLightPush(self.node, {}));
  auto res = waitFor(
      lightpushPublish(self.node, ok(std::string("/t")), message("/a/1/b/c"), nullptr, false));
  // The number tells who served: the fake service gives 7, while the fake client gave 3 in the
  // test above.
  EXPECT_EQ(failure(res), "ok 7");
  EXPECT_EQ(failure(waitFor(lightpushPublish(self.node, ok(std::string("/t")), message("/a/1/b/c"),
                                             nullptr, true))),
            "503 Ravo lightpush with mix not available");
  // With the client too and no peer given, the node's own service still serves it.
  ASSERT_TRUE(mountLightPushClient(*self.node).isOk());
  // A topic not used before, so the journal entry checked below can only come from this publish.
  res = waitFor(
      lightpushPublish(self.node, ok(std::string("/t2")), message("/a/1/b/c"), nullptr, false));
  EXPECT_EQ(failure(res), "ok 7");
  EXPECT_TRUE(self.fakes->journal.has("lightpush.self /t2"));

  ASSERT_TRUE(waitFor(mountMix(self.node, 1, {}, {})).isOk());
  res = waitFor(lightpushPublish(self.node, ok(std::string("/t")), message("/a/1/b/c"),
                                 remotePeer("far"), true));
  // The error text is the same as with no mix mounted; only the journal entry shows that the mix
  // was asked for a connection this time.
  EXPECT_EQ(failure(res), "503 Ravo lightpush with mix not available");
  EXPECT_TRUE(self.fakes->journal.has("mix.toConnection /jiv/ravo/lightpush/3.0.0"));
}

TEST_F(LightpushApiTest, LegacyPublishing) {
  auto& t = makeNode("a");
  EXPECT_EQ(
      waitFor(legacyLightpushPublish(t.node, {}, message("/a/1/b/c"), remotePeer("far"))).error(),
      "Ravo lightpush not available");
  waitFor(mountLegacyLightPush(t.node, {}));
  EXPECT_EQ(
      waitFor(legacyLightpushPublish(t.node, {}, message("/a/1/b/c"), remotePeer("far"))).error(),
      "Pubsub topic must be specified when static sharding is enabled");
  // With sharding in place the missing topic is worked out from the content topic, and the
  // expected shard below uses the same cluster 1 and 8 shards.
  ASSERT_TRUE(mountAutoSharding(*t.node, 1, 8).isOk());
  EXPECT_TRUE(
      waitFor(legacyLightpushPublish(t.node, {}, message("/a/1/b/c"), remotePeer("far"))).isOk());
  const auto shard = toPubsubTopic(getShard(Sharding{1, 8}, "/a/1/b/c").value());
  // A remote peer was given, but without a client the node's own service serves the push.
  EXPECT_TRUE(t.fakes->journal.has("legacyLightpush.self " + shard));
  ASSERT_TRUE(mountLegacyLightPushClient(*t.node).isOk());
  // An exception from the client comes back as the error text of the result and does not leave the
  // call.
  t.fakes->legacyLightpushClient->raises = "stream reset";
  EXPECT_EQ(waitFor(legacyLightpushPublish(t.node, ok(std::string("/t")), message("/a/1/b/c"),
                                           remotePeer("far")))
                .error(),
            "stream reset");
}

}  // namespace
}  // namespace ravo::testing

// The node's filter client operations on the real client, against the real
// service of another node and a scripted service: one request with a pubsub
// topic, one per shard without, the combined result, the error counter, the
// subscription events and the failures produced here.
#include <gmock/gmock.h>

#include "ravo/common/scripted_peer.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_filter_v2/client.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_filter_v2/rpc_codec.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// Each test starts with a light node `t` whose filter client is mounted and running, and with a
// reader on its subscription events that is registered before the test body, so it sees the test's
// own events.
class FilterApiTest : public NodeTest {
 protected:
  TestNode* t = nullptr;
  AsyncEventQueue<SubscriptionEvent>::Key reader = 0;
  void SetUp() override {
    t = &filterNode("light", "127.0.0.30");
    waitFor(mountFilterClient(t->node));
    waitFor(start(t->node));
    reader = t->node->topicSubscriptionQueue->registerReader();
  }
  TestNode& filterNode(const std::string& label, const std::string& ip) {
    auto& n = makeNode(label, ip);
    addFilterFactories(n->factories);
    return n;
  }
  // Takes the listen addresses as they are at the call, so the tests start a node before asking
  // for its info.
  static Rc<RemotePeerInfo> infoOf(TestNode& n) {
    return RemotePeerInfo::init(peerId(*n.node), n->sw->peerInfo->listenAddrs);
  }
  void TearDown() override {
    t->node->topicSubscriptionQueue->unregisterReader(reader);
    NodeTest::TearDown();
  }
  std::vector<SubscriptionEvent> events() {
    auto got = t->node->topicSubscriptionQueue->waitEvents(reader);
    pollFor(got);
    return got.value();
  }
  // Tests compare this with a value taken beforehand, so counts left by earlier tests do not
  // matter.
  double failures(const char* type) { return seriesValue("ravo_node_errors", {type}); }
};

// Two content topics on two different shards of cluster 1 with 8 shards.
std::pair<std::string, std::string> twoShardTopics() {
  Sharding s{1, 8};
  std::string first = "/app/1/a/proto";
  const auto firstShard = getShard(s, first).value();
  for (int v = 2; v < 100; ++v) {
    std::string other = "/app/" + std::to_string(v) + "/b/proto";
    if (getShard(s, other).value().shardId != firstShard.shardId) return {first, other};
  }
  return {};
}

TEST_F(FilterApiTest, OneRequestWithAPubsubTopic) {
  auto& s = filterNode("service", "127.0.0.31");
  waitFor(mountFilter(s.node, seconds(300), 10, 10, seconds(120), {}));
  waitFor(start(s.node));
  auto* service = dynamic_cast<RavoFilter*>(s->ravoFilter.get());
  ASSERT_TRUE(service);
  auto peer = infoOf(s);
  auto res =
      waitFor(filterSubscribe(t->node, ok(std::string("/ravo/2/rs/1/0")), {"/a/1/b/c"}, peer));
  EXPECT_TRUE(res.isOk());
  EXPECT_THAT(service->subscriptions.getPeerSubscriptions(peerId(*t->node)),
              ElementsAre(FilterCriterion{"/ravo/2/rs/1/0", "/a/1/b/c"}));
  const double before = failures("unsubscribe_filter_failure");
  // This topic ends in d where the subscribed one ends in c, so the service refuses it and the
  // counter rises by one. The refusal adds no event to the single one checked below.
  res = waitFor(filterUnsubscribe(t->node, ok(std::string("/ravo/2/rs/1/0")), {"/a/1/b/d"}, peer));
  EXPECT_EQ(toString(res.error()), "NOT_FOUND: NOT_FOUND: peer has no subscriptions");
  EXPECT_EQ(failures("unsubscribe_filter_failure"), before + 1);
  EXPECT_THAT(events(),
              ElementsAre(SubscriptionEvent{SubscriptionKind::PubsubSub, "/ravo/2/rs/1/0"}));
}

TEST_F(FilterApiTest, OneRequestPerShardAndTheLastFailureWins) {
  // Cluster 1 with 8 shards must agree with twoShardTopics and with the shards computed below, or
  // the expected topics would be wrong.
  ASSERT_TRUE(mountAutoSharding(*t->node, 1, 8).isOk());
  auto [a, b] = twoShardTopics();
  ASSERT_FALSE(b.empty());
  const auto shardA = toPubsubTopic(getShard(Sharding{1, 8}, a).value());
  const auto shardB = toPubsubTopic(getShard(Sharding{1, 8}, b).value());
  // Comparing the text gives shard order only because the ids 0 to 7 have one digit; with more
  // than ten shards "10" would sort before "2".
  auto ordered = shardA < shardB ? std::vector{shardA, shardB} : std::vector{shardB, shardA};
  // A service that refuses every request, naming its pubsub topic.
  auto& s = makeNode("scripted", "127.0.0.32");
  auto scripted = makeRc<ScriptedPeer>(std::string(RavoFilterSubscribeCodec));
  // Makes a responder for one status code. It echoes the id of the decoded request and puts the
  // pubsub topic in the description, which comes back as the error's cause and so names the shard
  // that failed.
  auto answer = [](uint32_t code) {
    return [code](const std::vector<Bytes>& frames) {
      auto r = decodeFilterSubscribeRequest(frames.at(0)).value();
      return ScriptedPeer::sending(
          {encode(FilterSubscribeResponse{r.requestId, code, r.pubsubTopic.value_or("")}).buffer});
    };
  };
  scripted->respond = answer(400);
  waitFor(scripted->start());
  s->sw->mount(scripted);
  waitFor(start(s.node));
  auto service = infoOf(s);
  const double before = failures("subscribe_filter_failure");
  LogCapture capture;
  auto res = waitFor(filterSubscribe(t->node, {}, {a, b}, service));
  ASSERT_TRUE(res.isErr());
  // Shards go out in shard order, so the second one's failure is the result.
  EXPECT_EQ(res.error().cause, ordered[1]);
  // Two failures are counted: a refusal on the first shard does not keep the second request from
  // going out.
  EXPECT_EQ(failures("subscribe_filter_failure"), before + 2);
  EXPECT_THAT(logRecords(capture, "failed filter subscription"), SizeIs(2));
  EXPECT_THAT(logRecords(capture, "subscribed to topic"), SizeIs(2));
  // Both shards have their event even though the service refused both requests.
  EXPECT_THAT(events(), ElementsAre(SubscriptionEvent{SubscriptionKind::PubsubSub, ordered[0]},
                                    SubscriptionEvent{SubscriptionKind::PubsubSub, ordered[1]}));
  std::vector<std::string> asked;
  // Each request has a stream of its own and carries the content topic of its shard; the order of
  // the streams is left open.
  for (const auto& stream : scripted->streams) {
    auto r = decodeFilterSubscribeRequest(stream->frames.at(0)).value();
    asked.push_back(r.pubsubTopic.value_or("") + " " + r.contentTopics.at(0));
  }
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre(shardA + " " + a, shardB + " " + b));

  // The service accepts from here on, so the last error comes from this node: one malformed topic
  // fails the whole call although `a` is valid, while an empty list succeeds.
  scripted->respond = answer(200);
  EXPECT_TRUE(waitFor(filterSubscribe(t->node, {}, {}, service)).isOk());
  auto bad = waitFor(filterSubscribe(t->node, {}, {a, "nope"}, service));
  EXPECT_EQ(bad.error(), badResponse("can't get shard"));
  EXPECT_THAT(logRecords(capture, "can't get shard"), SizeIs(1));
}

TEST_F(FilterApiTest, FailuresProducedHere) {
  const double before = failures("subscribe_filter_failure");
  // No pubsub topic is given and this test mounts no auto-sharding, so the call ends in a
  // default-constructed error, which still counts as a failure.
  auto res = waitFor(filterSubscribe(t->node, {}, {"/a/1/b/c"}, remotePeer("service")));
  EXPECT_EQ(res.error(), FilterSubscribeError{});
  EXPECT_EQ(failures("subscribe_filter_failure"), before + 1);

  // Without a filter client all three operations fail alike, and the unsubscribe calls log the
  // same text as the subscribe one, hence three records.
  auto& bare = makeNode("bare");
  LogCapture capture;
  for (auto r : {waitFor(filterSubscribe(bare.node, ok(std::string("/t")), {}, remotePeer("s"))),
                 waitFor(filterUnsubscribe(bare.node, ok(std::string("/t")), {}, remotePeer("s"))),
                 waitFor(filterUnsubscribeAll(bare.node, remotePeer("s")))})
    EXPECT_EQ(r.error(), serviceUnavailable("service unavailable"));
  EXPECT_THAT(logRecords(capture, "cannot register filter subscription to topic"), SizeIs(3));

  // The client's own node: no stream to dial.
  const double unsubBefore = failures("unsubscribe_filter_failure");
  res = waitFor(filterUnsubscribeAll(t->node, infoOf(*t)));
  EXPECT_EQ(toString(res.error()), "PEER_DIAL_FAILURE: " + toString(peerId(*t->node)));
  // Unsubscribing from everything counts under the same label as a single unsubscribe.
  EXPECT_EQ(failures("unsubscribe_filter_failure"), unsubBefore + 1);
}

}  // namespace
}  // namespace ravo::testing

// The node's filter client operations on a recording fake client: one request
// with a pubsub topic, one per shard without, the combined result, the error
// counter, the subscription events and the failures produced here.
#include <gmock/gmock.h>

#include "ravo/node/api/filter_api.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

class FilterApiTest : public NodeTest {
 protected:
  TestNode* t = nullptr;
  AsyncEventQueue<SubscriptionEvent>::Key reader = 0;
  void SetUp() override {
    t = &makeNode("light");
    waitFor(mountFilterClient(t->node));
    reader = t->node->topicSubscriptionQueue->registerReader();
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
  auto peer = remotePeer("service");
  auto res =
      waitFor(filterSubscribe(t->node, ok(std::string("/ravo/2/rs/1/0")), {"/a/1/b/c"}, peer));
  EXPECT_TRUE(res.isOk());
  EXPECT_TRUE(t->fakes->journal.has("filterClient.subscribe /ravo/2/rs/1/0 /a/1/b/c"));
  t->fakes->script.filterFailures["/ravo/2/rs/1/0"] = {
      FilterSubscribeErrorKind::NOT_FOUND, "gone", {}};
  const double before = failures("unsubscribe_filter_failure");
  res = waitFor(filterUnsubscribe(t->node, ok(std::string("/ravo/2/rs/1/0")), {"/a/1/b/c"}, peer));
  EXPECT_EQ(toString(res.error()), "NOT_FOUND: gone");
  EXPECT_EQ(failures("unsubscribe_filter_failure"), before + 1);
  EXPECT_THAT(events(),
              ElementsAre(SubscriptionEvent{SubscriptionKind::PubsubSub, "/ravo/2/rs/1/0"}));
}

TEST_F(FilterApiTest, OneRequestPerShardAndTheLastFailureWins) {
  ASSERT_TRUE(mountAutoSharding(*t->node, 1, 8).isOk());
  auto [a, b] = twoShardTopics();
  ASSERT_FALSE(b.empty());
  const auto shardA = toPubsubTopic(getShard(Sharding{1, 8}, a).value());
  const auto shardB = toPubsubTopic(getShard(Sharding{1, 8}, b).value());
  auto ordered = shardA < shardB ? std::vector{shardA, shardB} : std::vector{shardB, shardA};
  for (const auto& shard : ordered)
    t->fakes->script.filterFailures[shard] = {FilterSubscribeErrorKind::BAD_REQUEST, shard, {}};
  const double before = failures("subscribe_filter_failure");
  LogCapture capture;
  auto res = waitFor(filterSubscribe(t->node, {}, {a, b}, remotePeer("service")));
  ASSERT_TRUE(res.isErr());
  // Shards go out in shard order, so the second one's failure is the result.
  EXPECT_EQ(res.error().cause, ordered[1]);
  EXPECT_EQ(failures("subscribe_filter_failure"), before + 2);
  EXPECT_THAT(logRecords(capture, "failed filter subscription"), SizeIs(2));
  EXPECT_THAT(logRecords(capture, "subscribed to topic"), SizeIs(2));
  EXPECT_THAT(events(), ElementsAre(SubscriptionEvent{SubscriptionKind::PubsubSub, ordered[0]},
                                    SubscriptionEvent{SubscriptionKind::PubsubSub, ordered[1]}));
  EXPECT_TRUE(t->fakes->journal.has("filterClient.subscribe " + shardA + " " + a));
  EXPECT_TRUE(t->fakes->journal.has("filterClient.subscribe " + shardB + " " + b));

  t->fakes->script.filterFailures.clear();
  EXPECT_TRUE(waitFor(filterSubscribe(t->node, {}, {}, remotePeer("service"))).isOk());
  auto bad = waitFor(filterSubscribe(t->node, {}, {a, "nope"}, remotePeer("service")));
  EXPECT_EQ(bad.error(), badResponse("can't get shard"));
  EXPECT_THAT(logRecords(capture, "can't get shard"), SizeIs(1));
}

TEST_F(FilterApiTest, FailuresProducedHere) {
  const double before = failures("subscribe_filter_failure");
  auto res = waitFor(filterSubscribe(t->node, {}, {"/a/1/b/c"}, remotePeer("service")));
  EXPECT_EQ(res.error(), FilterSubscribeError{});
  EXPECT_EQ(failures("subscribe_filter_failure"), before + 1);

  auto& bare = makeNode("bare");
  LogCapture capture;
  for (auto r : {waitFor(filterSubscribe(bare.node, ok(std::string("/t")), {}, remotePeer("s"))),
                 waitFor(filterUnsubscribe(bare.node, ok(std::string("/t")), {}, remotePeer("s"))),
                 waitFor(filterUnsubscribeAll(bare.node, remotePeer("s")))})
    EXPECT_EQ(r.error(), serviceUnavailable("service unavailable"));
  EXPECT_THAT(logRecords(capture, "cannot register filter subscription to topic"), SizeIs(3));

  t->fakes->script.filterFailures["*"] = {FilterSubscribeErrorKind::PEER_DIAL_FAILURE, {}, "addr"};
  const double unsubBefore = failures("unsubscribe_filter_failure");
  res = waitFor(filterUnsubscribeAll(t->node, remotePeer("service")));
  EXPECT_EQ(toString(res.error()), "PEER_DIAL_FAILURE: addr");
  EXPECT_EQ(failures("unsubscribe_filter_failure"), unsubBefore + 1);
}

}  // namespace
}  // namespace ravo::testing

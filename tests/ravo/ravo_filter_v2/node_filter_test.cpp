// The real filter service and client in three nodes over TCP: A relays and
// serves filter, light node B subscribes at A through the node's filter
// calls, and C publishes on relay. B gets what C publishes, and nothing once
// it has unsubscribed; the node's mounts start and stop the real objects.
#include <gmock/gmock.h>

#include <iostream>

#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_filter_v2/client.h"
#include "ravo/ravo_filter_v2/protocol.h"

namespace ravo::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

class NodeFilterTest : public NodeTest {
 protected:
  // Outlive the nodes, which may still deliver while they stop.
  std::vector<std::string> pushed;
  Rc<RavoFilter> service;
  Rc<RavoFilterClient> client;
  // A stopped switch keeps its protocols and the peer manager its switch: the
  // real service and client close that cycle until they let go.
  void TearDown() override {
    NodeTest::TearDown();
    if (service) service->peerManager = nullptr;
    if (client) client->peerManager = nullptr;
  }
  TestNode& filterNode(const std::string& label, const std::string& ip) {
    auto& t = makeNode(label, ip);
    addFilterFactories(t->factories);
    return t;
  }
};

RavoRelayHandler ignore() {
  return [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
}

TEST_F(NodeFilterTest, ALightNodeGetsWhatRelayCarriesUntilItUnsubscribes) {
  const std::string content = "/app/1/chat/proto";
  const std::string shard = toPubsubTopic(getShard(Sharding{1, 8}, content).value());
  auto& a = filterNode("a", "127.0.0.1");
  auto& b = filterNode("b", "127.0.0.2");
  auto& c = filterNode("c", "127.0.0.3");
  for (auto* t : {&a, &c}) {
    ASSERT_TRUE(waitFor(mountRelay(t->node, {}, 150 * 1024)).isOk());
    ASSERT_TRUE(subscribe(*t->node, {SubscriptionKind::PubsubSub, shard}, ignore()).isOk());
  }
  waitFor(mountFilter(a.node, seconds(300), 50, 1000, seconds(120), RateLimitSetting{}));
  waitFor(mountFilterClient(b.node));
  for (auto* t : {&a, &b, &c}) waitFor(start(t->node));
  service = Rc<RavoFilter>(dynamic_cast<RavoFilter*>(a->ravoFilter.get()));
  client = Rc<RavoFilterClient>(dynamic_cast<RavoFilterClient*>(b->ravoFilterClient.get()));
  ASSERT_TRUE(service && client);
  // Started by the mount and again by the node's start: one maintenance loop.
  EXPECT_TRUE(service->started);
  EXPECT_EQ(service->runningTasks(), 1u);
  EXPECT_THAT(a->sw->peerInfo->protocols, Contains(std::string(RavoFilterSubscribeCodec)));
  EXPECT_THAT(b->sw->peerInfo->protocols, Contains(std::string(RavoFilterPushCodec)));
  client->registerPushHandler([this](PubsubTopic t, RavoMessage m) -> Future<void> {
    pushed.push_back(t + " " + std::string(m.payload.begin(), m.payload.end()));
    co_return;
  });

  waitFor(c->sw->connect(peerId(*a.node), a->sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(eventually([&] { return a->ravoRelay->getNumPeersInMesh(shard).value() == 1; }));
  auto atA = RemotePeerInfo::init(peerId(*a.node), a->sw->peerInfo->listenAddrs);
  ASSERT_TRUE(waitFor(filterSubscribe(b.node, ok(shard), {content}, atA)).isOk());

  RavoMessage m;
  m.contentTopic = content;
  m.payload = {'h', 'i'};
  m.timestamp = 1;
  ASSERT_TRUE(waitFor(publish(c.node, ok(shard), m)).isOk());
  ASSERT_TRUE(eventually([&] { return pushed.size() == 1; }));
  EXPECT_THAT(pushed, ElementsAre(shard + " hi"));

  ASSERT_TRUE(waitFor(filterUnsubscribe(b.node, ok(shard), {content}, atA)).isOk());
  m.payload = {'y', 'o'};
  ASSERT_TRUE(waitFor(publish(c.node, ok(shard), m)).isOk());
  waitFor(sleepAsync(milliseconds(300)));
  EXPECT_EQ(pushed.size(), 1u);
  // Its last criterion gone, B holds nothing at A any more.
  auto none = waitFor(filterUnsubscribeAll(b.node, atA));
  ASSERT_TRUE(none.isErr());
  EXPECT_EQ(none.error().kind, FilterSubscribeErrorKind::NOT_FOUND);

  // The node's stop stops the service and the client with the switch.
  waitFor(stop(a.node));
  waitFor(stop(b.node));
  EXPECT_EQ(service->runningTasks(), 0u);
  EXPECT_EQ(client->runningHandlers(), 0u);
}

// A peer on 127.0.0.3 relays messages nobody subscribed to at the filter
// service: first many on one content topic, then each on a topic of its own.
// The service keeps its record of them, but once per topic and at most its
// lines per window in all, not a line for every message.
TEST_F(NodeFilterTest, MessagesNoSubscriptionMatchesWriteABoundedLog) {
  const size_t sameTopic = 100;
  const size_t ownTopics = 2 * FilterUnmatchedLinesPerWindow;
  const std::string content = "/app/1/chat/proto";
  const std::string shard = toPubsubTopic(getShard(Sharding{1, 8}, content).value());
  auto& a = filterNode("a", "127.0.0.1");
  auto& c = filterNode("c", "127.0.0.3");
  size_t received = 0;
  ASSERT_TRUE(waitFor(mountRelay(a.node, {}, 150 * 1024)).isOk());
  ASSERT_TRUE(subscribe(*a.node, {SubscriptionKind::PubsubSub, shard},
                        [&received](PubsubTopic, RavoMessage) -> Future<void> {
                          ++received;
                          co_return;
                        })
                  .isOk());
  ASSERT_TRUE(waitFor(mountRelay(c.node, {}, 150 * 1024)).isOk());
  ASSERT_TRUE(subscribe(*c.node, {SubscriptionKind::PubsubSub, shard}, ignore()).isOk());
  waitFor(mountFilter(a.node, seconds(300), 50, 1000, seconds(120), RateLimitSetting{}));
  for (auto* t : {&a, &c}) waitFor(start(t->node));
  service = Rc<RavoFilter>(dynamic_cast<RavoFilter*>(a->ravoFilter.get()));
  waitFor(c->sw->connect(peerId(*a.node), a->sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(eventually([&] { return a->ravoRelay->getNumPeersInMesh(shard).value() == 1; }));
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  auto publishOn = [&](const std::string& topic, size_t i) {
    RavoMessage m;
    m.contentTopic = topic;
    m.payload = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    m.timestamp = getNowInNanosecondTime();
    ASSERT_TRUE(waitFor(publish(c.node, ok(shard), m)).isOk());
  };
  for (size_t i = 0; i < sameTopic; ++i) publishOn(content, i);
  ASSERT_TRUE(eventually([&] { return received == sameTopic; }, seconds(30))) << received;
  EXPECT_EQ(logRecords(capture, "no subscribed peers found").size(), 1u);
  for (size_t i = 0; i < ownTopics; ++i)
    publishOn("/app/1/topic-" + std::to_string(i) + "/proto", sameTopic + i);
  ASSERT_TRUE(eventually([&] { return received == sameTopic + ownTopics; }, seconds(30)))
      << received;
  const size_t lines = logRecords(capture, "no subscribed peers found").size();
  std::cout << "[ figures  ] " << sameTopic + ownTopics << " unmatched messages on "
            << 1 + ownTopics << " content topics: " << lines << " lines" << std::endl;
  EXPECT_EQ(lines, FilterUnmatchedLinesPerWindow);
}

}  // namespace
}  // namespace ravo::testing

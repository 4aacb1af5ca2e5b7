// The filter service between switches of ours over TCP on 127.0.0.1: the
// outcome of each kind of request with its metrics, the rate limit, the push
// path with its repeat suppression and its limit, and the maintenance.
#include "ravo/ravo_filter_v2/protocol.h"

#include <gtest/gtest.h>

#include "filter_support.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo {
namespace {

using namespace testing;

FilterSubscribeRequest req(std::string id, FilterSubscribeType type,
                           std::optional<std::string> topic = std::nullopt,
                           std::vector<std::string> cts = {}) {
  return FilterSubscribeRequest{std::move(id), type, std::move(topic), std::move(cts)};
}

constexpr auto SUB = FilterSubscribeType::SUBSCRIBE;
constexpr auto UNSUB = FilterSubscribeType::UNSUBSCRIBE;
constexpr auto ALL = FilterSubscribeType::UNSUBSCRIBE_ALL;
constexpr auto PING = FilterSubscribeType::SUBSCRIBER_PING;

std::vector<std::string> topics(int n, int distinct) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("/app/1/t" + std::to_string(i % distinct) + "/proto");
  return out;
}

class FilterServiceTest : public FilterTest {};

Future<void> neverRead() {
  co_await sleepAsync(seconds(30));
}

// One row per kind of answer, in the order a client meets them.
TEST_F(FilterServiceTest, OutcomeTable) {
  startService(100, 1000);
  auto a = node("a");
  auto b = node("b");
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  struct Row {
    const char* name;
    FilterNode* from;
    FilterSubscribeRequest request;
    uint32_t code;
    std::string desc;
  };
  const std::string noSubs = "NOT_FOUND: peer has no subscriptions";
  const std::string mustSpecify = "BAD_REQUEST: pubsubTopic and contentTopics must be specified";
  std::vector<Row> rows = {
      {"ping before subscribing", &a, req("1", PING), 404, noSubs},
      {"unsubscribe all before subscribing", &a, req("2", ALL), 404, noSubs},
      {"subscribe without topic", &a, req("3", SUB, std::nullopt, {"c"}), 400, mustSpecify},
      {"subscribe without content topics", &a, req("4", SUB, "/t"), 400, mustSpecify},
      {"unsubscribe without content topics", &a, req("5", UNSUB, "/t"), 400, mustSpecify},
      {"101 topics, 2 distinct", &a, req("6", SUB, "/t", topics(101, 2)), 400,
       "BAD_REQUEST: exceeds maximum content topics: 100"},
      {"100 topics pass", &a, req("7", SUB, "/t", topics(100, 100)), 200, "OK"},
      {"empty pubsub topic, duplicate content topic", &b, req("8", SUB, "", {"x", "x"}), 200, "OK"},
      {"ping", &a, req("9", PING), 200, "OK"},
      {"unsubscribe of a criterion nobody holds", &a, req("10", UNSUB, "/t", {"none"}), 404,
       noSubs},
      {"unsubscribe of a criterion others hold", &a, req("11", UNSUB, "", {"x"}), 200, "OK"},
      {"unsubscribe", &a, req("12", UNSUB, "/t", {"/app/1/t0/proto"}), 200, "OK"},
      {"empty request id", &a, req("", PING), 200, "OK"},
      {"unsubscribe all", &a, req("13", ALL), 200, "OK"},
      {"unsubscribe all again", &a, req("14", ALL), 404, noSubs},
  };
  double served = sample(serviceRequests(), {std::string(RavoFilterSubscribeCodec), "served"});
  double pings = sample(filterRequests(), {"SUBSCRIBER_PING"});
  double pingTimes = sample(filterRequestDuration(), {"SUBSCRIBER_PING"}, "_count");
  for (const auto& row : rows) {
    auto answer = request(*row.from, row.request);
    ASSERT_TRUE(answer) << row.name;
    EXPECT_EQ(answer->requestId, row.request.requestId) << row.name;
    EXPECT_EQ(answer->statusCode, row.code) << row.name;
    EXPECT_EQ(answer->statusDesc, row.desc) << row.name;
  }
  EXPECT_EQ(sample(serviceRequests(), {std::string(RavoFilterSubscribeCodec), "served"}),
            served + static_cast<double>(rows.size()));
  EXPECT_EQ(sample(filterRequests(), {"SUBSCRIBER_PING"}), pings + 3);
  EXPECT_EQ(sample(filterRequestDuration(), {"SUBSCRIBER_PING"}, "_count"), pingTimes + 3);
  EXPECT_EQ(service->subscriptions.findSubscribedPeers("", "x"), std::vector<PeerId>{b.id()});
  EXPECT_EQ(service->subscriptions.subscriptions().size(), 1u);
}

TEST_F(FilterServiceTest, TableLimitsAnswer503) {
  startService(1, 2);
  auto a = node("a");
  auto b = node("b");
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  EXPECT_EQ(request(a, req("1", SUB, "/t", {"c1", "c2", "c3"}))->statusDesc,
            "SERVICE_UNAVAILABLE: peer has reached maximum number of filter criteria");
  EXPECT_EQ(request(a, req("2", SUB, "/t", {"c1", "c2"}))->statusCode, 200u);
  auto full = request(b, req("3", SUB, "/t", {"c1"}));
  EXPECT_EQ(full->statusCode, 503u);
  EXPECT_EQ(full->statusDesc,
            "SERVICE_UNAVAILABLE: node has reached maximum number of subscriptions: 1");
}

TEST_F(FilterServiceTest, PingMovesTheExpiry) {
  startService(10, 10, std::nullopt, {seconds(2), seconds(60)}, seconds(300));
  auto a = node("a");
  waitFor(a.sw->start());
  ASSERT_EQ(request(a, req("1", SUB, "/t", {"c"}))->statusCode, 200u);
  mono.t += seconds(200);
  ASSERT_EQ(request(a, req("2", PING))->statusCode, 200u);
  mono.t += seconds(300);
  EXPECT_TRUE(service->subscriptions.isSubscribed(a.id()));
  mono.t += nanoseconds(1);
  EXPECT_EQ(request(a, req("3", PING))->statusCode, 404u);
}

TEST_F(FilterServiceTest, RateLimitRefusesUnreadWhileOthersAreServed) {
  startService(10, 10, RateLimitSetting{1, minutes(10)});
  auto a = node("a");
  auto b = node("b");
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  double rejected = sample(serviceRequests(), {std::string(RavoFilterSubscribeCodec), "rejected"});
  ASSERT_EQ(request(a, req("1", SUB, "/t", {"c"}))->statusCode, 200u);
  // Not even a request: the refusal comes before anything is read.
  auto refused = raw(a, toBytes("not a request at all"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (FilterSubscribeResponse{"N/A", 429, std::string(FilterRateLimitText)}));
  EXPECT_EQ(encode(*refused).buffer.size(), 57u);
  EXPECT_EQ(request(b, req("2", SUB, "/t", {"c"}))->statusCode, 200u);
  EXPECT_EQ(sample(serviceRequests(), {std::string(RavoFilterSubscribeCodec), "rejected"}),
            rejected + 1);
  EXPECT_DOUBLE_EQ(sample(serviceRequestsLimit(), {std::string(RavoFilterSubscribeCodec)}),
                   1.0 / 600.0);
}

// ---- push ----

TEST_F(FilterServiceTest, PushAndRepeatSuppression) {
  startService(100, 1000, std::nullopt, {seconds(2), seconds(60)}, hours(1));
  auto c1 = client("c1");
  auto c2 = client("c2");
  ASSERT_TRUE(subscribe(c1, "/ps", {"/app/1/t/proto"}).isOk());
  ASSERT_TRUE(subscribe(c2, "/ps", {"/app/1/t/proto"}).isOk());
  ASSERT_TRUE(subscribe(c2, "/other", {"/app/1/t/proto"}).isOk());
  auto m = filterMessage("hello");
  // No subscriber: not pushed, not cached.
  waitFor(service->handleMessage("/nobody", m));
  EXPECT_FALSE(service->messageCache.contains(to0xHex(computeMessageHash("/nobody", m))));

  waitFor(service->handleMessage("/ps", m));
  ASSERT_TRUE(eventually([&] { return c1.got->size() == 1 && c2.got->size() == 1; }));
  EXPECT_EQ((*c1.got)[0], (MessagePush{m, "/ps"}));
  // A repeat within the lifetime is suppressed and restarts the window.
  mono.t += seconds(100);
  waitFor(service->handleMessage("/ps", m));
  mono.t += seconds(120);
  waitFor(service->handleMessage("/ps", m));
  mono.t += seconds(120) + nanoseconds(1);
  // Another pubsub topic is another message.
  waitFor(service->handleMessage("/other", m));
  ASSERT_TRUE(eventually([&] { return c2.got->size() == 2; }));
  waitFor(service->handleMessage("/ps", m));
  ASSERT_TRUE(eventually([&] { return c1.got->size() == 2; }));
  steps(20);
  EXPECT_EQ(c1.got->size(), 2u);
  EXPECT_EQ(c2.got->size(), 3u);
  // Both pushes to c1 went over one stream.
  EXPECT_EQ(c1.n.pm->getNumStreams(RavoFilterPushCodec).first, 1);
}

TEST_F(FilterServiceTest, AnUndialableSubscriberStaysSubscribed) {
  LogCapture capture;
  startService();
  auto c1 = client("c1");
  auto c2 = client("c2");
  auto c3 = client("c3");
  for (auto* c : {&c1, &c2, &c3}) ASSERT_TRUE(subscribe(*c, "/ps", {"/app/1/t/proto"}).isOk());
  waitFor(c3.n.sw->stop());
  ASSERT_TRUE(eventually([&] { return !svc.sw->connManager->contains(c3.n.id()); }));
  waitFor(service->handleMessage("/ps", filterMessage("m")));
  ASSERT_TRUE(eventually([&] { return c1.got->size() == 1 && c2.got->size() == 1; }));
  EXPECT_EQ(records(capture, "pushed message succesfully to all subscribers").size(), 1u);
  EXPECT_EQ(records(capture, "pushToPeer failed").size(), 1u);
  EXPECT_TRUE(service->subscriptions.isSubscribed(c3.n.id()));
}

// A subscriber that never reads: its window fills, each fan-out ends at the
// limit, the others are served, nothing piles up, and the cut stream is reset.
TEST_F(FilterServiceTest, ASubscriberThatStopsReadingIsCutAtTheLimit) {
  startService(100, 1000, std::nullopt, {milliseconds(300), seconds(60)});
  auto good = client("good");
  auto stalled = node("stalled");
  // The stalled peer takes push streams and never reads them.
  auto sink = makeRc<LPProtocol>();
  auto held = std::make_shared<std::vector<Rc<Connection>>>();
  sink->setHandler([held](Rc<Connection> conn, std::string) -> Future<void> {
    held->push_back(conn);
    return neverRead();
  });
  sink->setCodec(std::string(RavoFilterPushCodec));
  stalled.sw->mount(sink);
  waitFor(stalled.sw->start());
  ASSERT_TRUE(subscribe(good, "/ps", {"/app/1/t/proto"}).isOk());
  ASSERT_EQ(request(stalled, req("1", SUB, "/ps", {"/app/1/t/proto"}))->statusCode, 200u);
  double timeouts = filterError("push_timeout_failure");
  for (int i = 0; i < 4; ++i) {
    waitFor(service->handleMessage(
        "/ps", filterMessage("big" + std::to_string(i), "/app/1/t/proto", 600'000)));
    EXPECT_EQ(service->pushesInFlight(), 0u);
  }
  ASSERT_TRUE(eventually([&] { return good.got->size() == 4; }));
  EXPECT_GE(filterError("push_timeout_failure"), timeouts + 1);
  EXPECT_EQ(service->subscriptions.peersSubscribed().size(), 2u);
}

// ---- maintenance ----

TEST_F(FilterServiceTest, MaintenanceDropsPeersWithoutThePushProtocol) {
  startService(100, 1000, RateLimitSetting{100, minutes(1)}, {seconds(2), milliseconds(200)});
  EXPECT_EQ(sample(filterSubscriptions(), {}), 0);
  auto listening = client("listening");
  auto bare = node("bare");
  waitFor(bare.sw->start());
  ASSERT_TRUE(subscribe(listening, "/ps", {"c"}).isOk());
  ASSERT_EQ(request(bare, req("1", SUB, "/ps", {"c"}))->statusCode, 200u);
  EXPECT_EQ(service->peerRequestRateLimiter.size(), 2u);
  ASSERT_TRUE(eventually([&] { return service->subscriptions.peersSubscribed().size() == 1; }));
  EXPECT_TRUE(service->subscriptions.isSubscribed(listening.n.id()));
  EXPECT_EQ(service->peerRequestRateLimiter.size(), 1u);
  ASSERT_TRUE(eventually([&] { return sample(filterSubscriptions(), {}) == 1; }));
  // A disconnected subscriber the store still lists stays until its time-out.
  waitFor(listening.n.sw->stop());
  waitFor(sleepAsync(milliseconds(500)));
  EXPECT_TRUE(service->subscriptions.isSubscribed(listening.n.id()));
  mono.t += seconds(301);
  ASSERT_TRUE(eventually([&] { return service->subscriptions.peersSubscribed().empty(); }));
  waitFor(service->stop());
  EXPECT_EQ(service->runningTasks(), 0u);
}

}  // namespace
}  // namespace ravo

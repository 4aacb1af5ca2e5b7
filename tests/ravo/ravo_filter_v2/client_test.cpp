// The filter client against our service: dial failures, a cancelled
// exchange, and observers told only of what the service accepted.
#include "ravo/ravo_filter_v2/client.h"

#include <gtest/gtest.h>

#include "filter_support.h"

namespace ravo {
namespace {

using namespace testing;

struct RecordingObserver : SubscriptionObserver {
  std::vector<std::string>* log;
  std::string name;
  void onSubscribe(const std::string& t, const std::vector<std::string>& c) override {
    log->push_back(name + " sub " + t + " " + std::to_string(c.size()));
  }
  void onUnsubscribe(const std::string& t, const std::vector<std::string>& c) override {
    log->push_back(name + " unsub " + t + " " + std::to_string(c.size()));
  }
};

class FilterClientTest : public FilterTest {};

TEST_F(FilterClientTest, DialFailures) {
  auto c = client("c");
  // The node itself: no stream is opened.
  auto self = waitFor(c.client->ping(c.n.info()));
  ASSERT_TRUE(self.isErr());
  EXPECT_EQ(toString(self.error()), "PEER_DIAL_FAILURE: " + toString(c.n.id()));
  // A cancelled exchange is a result, never a failure.
  auto nowhere = RemotePeerInfo::init(testPeerId("nowhere"),
                                      {MultiAddress::init("/ip4/127.0.0.1/tcp/1").value()});
  auto f = c.client->subscribe(nowhere, "/t", {"a"});
  cancelSoon(baseOf(f));
  waitFor(settled(f));
  ASSERT_TRUE(f.completed());
  EXPECT_TRUE(toString(f.value().error()).starts_with("BAD_RESPONSE: failed to dialPeer: "));
}

TEST_F(FilterClientTest, ObserversAndOurService) {
  startService();
  auto c = client("c");
  std::vector<std::string> log;
  auto o1 = makeRc<RecordingObserver>();
  o1->log = &log;
  o1->name = "first";
  auto o2 = makeRc<RecordingObserver>();
  o2->log = &log;
  o2->name = "second";
  c.client->addSubscrObserver(o1);
  c.client->addSubscrObserver(o2);
  EXPECT_EQ(toString(waitFor(c.client->ping(svc.info())).error()),
            "NOT_FOUND: NOT_FOUND: peer has no subscriptions");
  EXPECT_TRUE(waitFor(c.client->subscribe(svc.info(), "/t", {"a", "b"})).isOk());
  EXPECT_TRUE(waitFor(c.client->ping(svc.info())).isOk());
  EXPECT_EQ(toString(waitFor(c.client->subscribe(svc.info(), "/t", {})).error()),
            "BAD_REQUEST: BAD_REQUEST: pubsubTopic and contentTopics must be specified");
  EXPECT_TRUE(waitFor(c.client->unsubscribe(svc.info(), "/t", {"a"})).isOk());
  EXPECT_TRUE(waitFor(c.client->unsubscribeAll(svc.info())).isOk());
  EXPECT_EQ(log, (std::vector<std::string>{"first sub /t 2", "second sub /t 2", "first unsub /t 1",
                                           "second unsub /t 1"}));
  EXPECT_FALSE(c.client->admitsPushesFrom(svc.id()));
}

}  // namespace
}  // namespace ravo

#include "library/ravo_thread_requests/requests/protocols/relay_request.h"

#include <gtest/gtest.h>

#include "library/ravo_thread_requests/requests/request_support.h"
#include "ravo/node/api/relay_api.h"

namespace ravo::library::testing {
namespace {

constexpr std::string_view kTopic = "/ravo/2/rs/0/0";

// The node's own subscriber of the topic; a silent one never returns.
Future<void> subscriber(const bool* silent) {
  if (*silent) co_await silence();
}

// A lone node with relay, subscribed to the topic: the relay hands its own
// publications to the topic's subscribers and waits for them, so a silent
// subscriber holds a publish as a stuck peer would.
class RelayRequestTest : public RequestTest {
 protected:
  bool silentSubscriber = false;

  void SetUp() override {
    RequestTest::SetUp();
    TestNode& t = slotNode();
    ASSERT_TRUE(waitFor(mountRelay(t.node, {}, 150 * 1024)).isOk());
    const bool* silent = &silentSubscriber;
    auto subscribed = subscribe(*t.node, {SubscriptionKind::PubsubSub, std::string(kTopic)},
                                [silent](PubsubTopic, RavoMessage) { return subscriber(silent); });
    ASSERT_TRUE(subscribed.isOk()) << subscribed.error();
  }
  RequestResult publish(Duration limit, int64_t timestamp) {
    RelayRequest req;
    req.operation = RelayOp::PUBLISH;
    req.pubsubTopic = std::string(kTopic);
    req.message.contentTopic = "/a/1/b/c";
    req.message.payload = {1};
    req.message.timestamp = timestamp;
    req.timeout = limit;
    return waitFor(process(req, slot));
  }
};

TEST_F(RelayRequestTest, TheLimitBoundsAPublish) {
  struct Case {
    std::string name;
    bool silent;
    Duration limit;
    std::string error;
  } cases[] = {
      {"held past the limit", true, milliseconds(50), "publish timed out"},
      {"done within the limit", false, milliseconds(2000), "NoPeersToPublish"},
      {"no limit", false, ZeroDuration, "NoPeersToPublish"},
  };
  int64_t timestamp = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    silentSubscriber = c.silent;
    // Each row publishes a message of its own: the relay drops one it saw.
    const Moment started = now();
    auto res = publish(c.limit, timestamp++);
    ASSERT_TRUE(res.isErr());
    EXPECT_EQ(res.error(), c.error);
    EXPECT_LT(now() - started, seconds(1));
  }
}

}  // namespace
}  // namespace ravo::library::testing

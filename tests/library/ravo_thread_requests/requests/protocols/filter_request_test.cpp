/*
 * Drives filter subscribe, unsubscribe and unsubscribe-all requests against a scripted client and
 * checks which peer was asked, with which topics, and which error text comes back. The fixture
 * puts the script into the node as its filter client; run builds a request and waits for its
 * answer, and the script's journal then shows what the client was asked. The tests add peers to
 * the node's peer manager themselves, since a request fails when no filter peer is known.
 */
#include "library/ravo_thread_requests/requests/protocols/filter_request.h"

#include <gtest/gtest.h>

#include "library/ravo_thread_requests/requests/request_support.h"
#include "ravo/ravo_filter_v2/common.h"

namespace ravo::library::testing {
namespace {

// Records each operation with the peer it went to. A silent one answers only
// when cancelled, with a failure of its own, as the real client does when its
// dial is cancelled.
class FilterClientScript : public RavoFilterClientPort {
 public:
  std::vector<std::string> lines;
  bool silent = false;
  FilterSubscribeResult answer = ok();

  Future<FilterSubscribeResult> subscribe(Rc<RemotePeerInfo> peer, PubsubTopic topic,
                                          std::vector<ContentTopic> topics) override {
    return record("subscribe", peer, topic, topics);
  }
  Future<FilterSubscribeResult> unsubscribe(Rc<RemotePeerInfo> peer, PubsubTopic topic,
                                            std::vector<ContentTopic> topics) override {
    return record("unsubscribe", peer, topic, topics);
  }
  Future<FilterSubscribeResult> unsubscribeAll(Rc<RemotePeerInfo> peer) override {
    // This call takes no topic; the star fills the topic's place in the line.
    return record("unsubscribeAll", peer, "*", {});
  }
  Future<FilterSubscribeResult> ping(Rc<RemotePeerInfo> peer) override {
    return record("ping", peer, "", {});
  }
  void registerPushHandler(FilterPushHandler handler) override {
    pushHandlers.push_back(std::move(handler));
  }
  void addSubscrObserver(Rc<SubscriptionObserver>) override {}
  std::vector<FilterPushHandler> pushHandlers;

 private:
  // Writes the line before any waiting, so a call that is later cancelled is still in the journal.
  // The brackets make a leading space or an empty topic visible: the topics "/a/1/b/c" and "
  // /a/1/d/c" end the line with "[/a/1/b/c] [ /a/1/d/c]".
  Future<FilterSubscribeResult> record(std::string op, Rc<RemotePeerInfo> peer, PubsubTopic topic,
                                       std::vector<ContentTopic> topics) {
    std::string line = op + " at " + toString(*peer).substr(0, 8) + " " + topic;
    for (const auto& t : topics) line += " [" + t + "]";
    lines.push_back(line);
    if (silent) {
      // The cancellation is absorbed here and an ordinary error follows. The timeout rows in
      // Failures expect the request's own timeout text, so this late error must not win over it.
      co_await silenceGivingWay();
      co_return err(FilterSubscribeError{FilterSubscribeErrorKind::BAD_RESPONSE,
                                         "failed to dialPeer: Future operation cancelled!", ""});
    }
    co_return answer;
  }
};

class FilterRequestTest : public RequestTest {
 protected:
  RavoContext* ctx = nullptr;
  TestNode* node = nullptr;
  // Shared with the node, so a test can still change the answer and read the journal after the
  // node has taken it.
  Rc<FilterClientScript> client = makeRc<FilterClientScript>();
  Rc<RemotePeerInfo> first = remotePeer("first", {std::string(RavoFilterSubscribeCodec)});
  Rc<RemotePeerInfo> second = remotePeer("second", {std::string(RavoFilterSubscribeCodec)});

  void SetUp() override {
    RequestTest::SetUp();
    // A fresh context for each test: the push handler is registered once per context, so a shared
    // one would make the count depend on the tests run before.
    ctx = RavoContext::create().value();
    node = &slotNode();
    (*node)->ravoFilterClient = client;
  }
  // The context goes first, while the slot still holds its node; the base class then empties the
  // slot.
  void TearDown() override {
    EXPECT_TRUE(RavoContext::destroy(ctx).isOk());
    RequestTest::TearDown();
  }
  RequestResult run(FilterOp op, std::string topics = "/a/1/b/c",
                    Duration limit = FilterRequestLimit) {
    FilterRequest req;
    req.operation = op;
    // Unsubscribe-all names no topics, so both fields keep their defaults.
    if (op != FilterOp::UNSUBSCRIBE_ALL) {
      req.pubsubTopic = "/ravo/2/rs/0/0";
      req.contentTopics = std::move(topics);
    }
    req.limit = limit;
    return waitFor(process(req, slot, *ctx));
  }
  // Must cut the peer's text just as record does, to eight characters, or no expected line would
  // match.
  std::string at(const Rc<RemotePeerInfo>& p) { return " at " + toString(*p).substr(0, 8) + " "; }
};

// The space after the comma stays part of the second topic, and an empty text still makes one
// topic, the empty one, rather than none.
TEST_F(FilterRequestTest, TopicsAreSplitAtEveryCommaAndKeptAsGiven) {
  (*node)->peerManager->addPeer(*first);
  ASSERT_TRUE(run(FilterOp::SUBSCRIBE, "/a/1/b/c, /a/1/d/c").isOk());
  ASSERT_TRUE(run(FilterOp::SUBSCRIBE, "").isOk());
  EXPECT_EQ(client->lines, (std::vector<std::string>{
                               "subscribe" + at(first) + "/ravo/2/rs/0/0 [/a/1/b/c] [ /a/1/d/c]",
                               "subscribe" + at(first) + "/ravo/2/rs/0/0 []"}));
}

// Through the port, whatever client the node holds: one handler per context,
// on its first subscribe.
TEST_F(FilterRequestTest, TheFirstSubscribeRegistersThePushHandler) {
  (*node)->peerManager->addPeer(*first);
  // An unsubscribe alone must not register a handler; the two subscribes after it, for different
  // topics, add just one.
  ASSERT_TRUE(run(FilterOp::UNSUBSCRIBE).isOk());
  EXPECT_TRUE(client->pushHandlers.empty());
  ASSERT_TRUE(run(FilterOp::SUBSCRIBE).isOk());
  ASSERT_TRUE(run(FilterOp::SUBSCRIBE, "/a/1/x/c").isOk());
  EXPECT_EQ(client->pushHandlers.size(), 1u);
}

// A subscription is remembered with the peer that took it. The first unsubscribe therefore goes to
// the first peer, although the second is the service peer by then, and uses up that record. The
// next unsubscribe finds none and goes to the second peer, as do the new subscribe and the
// unsubscribe-all.
TEST_F(FilterRequestTest, UnsubscribesGoWhereTheSubscriptionWasMade) {
  (*node)->peerManager->addPeer(*first);
  ASSERT_TRUE(run(FilterOp::SUBSCRIBE).isOk());
  // From now on the peer manager would pick the other peer.
  (*node)->peerManager->addServicePeer(second, std::string(RavoFilterSubscribeCodec));
  ASSERT_TRUE(run(FilterOp::UNSUBSCRIBE).isOk());
  ASSERT_TRUE(run(FilterOp::UNSUBSCRIBE).isOk());  // nothing left: the selected peer
  ASSERT_TRUE(run(FilterOp::SUBSCRIBE, "/a/1/x/c").isOk());
  ASSERT_TRUE(run(FilterOp::UNSUBSCRIBE_ALL).isOk());
  EXPECT_EQ(client->lines, (std::vector<std::string>{
                               "subscribe" + at(first) + "/ravo/2/rs/0/0 [/a/1/b/c]",
                               "unsubscribe" + at(first) + "/ravo/2/rs/0/0 [/a/1/b/c]",
                               "unsubscribe" + at(second) + "/ravo/2/rs/0/0 [/a/1/b/c]",
                               "subscribe" + at(second) + "/ravo/2/rs/0/0 [/a/1/x/c]",
                               "unsubscribeAll" + at(second) + "*",
                           }));
}

// The row order matters: the first three rows need a node that knows no peer, and a peer added by
// a later row stays for the rest.
TEST_F(FilterRequestTest, Failures) {
  struct Case {
    FilterOp op;
    bool peer;
    bool silent;
    std::string error;
  } cases[] = {
      {FilterOp::SUBSCRIBE, false, false,
       "could not find peer with RavoFilterSubscribeCodec when subscribing"},
      {FilterOp::UNSUBSCRIBE, false, false,
       "could not find peer with RavoFilterSubscribeCodec when unsubscribing"},
      {FilterOp::UNSUBSCRIBE_ALL, false, false,
       "could not find peer with RavoFilterSubscribeCodec when unsubscribing all"},
      {FilterOp::SUBSCRIBE, true, true, "filter subscription timed out"},
      {FilterOp::UNSUBSCRIBE, true, true, "filter un-subscription timed out"},
      {FilterOp::UNSUBSCRIBE_ALL, true, true, "filter un-subscription all timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.peer) (*node)->peerManager->addPeer(*first);
    client->silent = c.silent;
    // In the silent rows the script does not answer by itself, so the 50 ms limit is what ends the
    // call.
    auto res = run(c.op, "/a/1/b/c", milliseconds(50));
    ASSERT_TRUE(res.isErr());
    EXPECT_EQ(res.error(), c.error);
  }
  client->silent = false;
  // With a peer known and the client answering again, its refusal reaches the caller as kind and
  // text, joined by a colon.
  client->answer = err(
      FilterSubscribeError{FilterSubscribeErrorKind::NOT_FOUND, "peer has no subscriptions", ""});
  EXPECT_EQ(run(FilterOp::UNSUBSCRIBE).error(), "NOT_FOUND: peer has no subscriptions");
}

// No peer is added here, yet the error names the client: the check for a client comes before the
// search for a peer.
TEST_F(FilterRequestTest, WithoutClientOrNode) {
  (*node)->ravoFilterClient = nullptr;
  for (auto op : {FilterOp::SUBSCRIBE, FilterOp::UNSUBSCRIBE, FilterOp::UNSUBSCRIBE_ALL})
    EXPECT_EQ(run(op).error(), "FilterRequest ravo.node.ravoFilterClient is nil");
  // With the slot emptied there is no node to take a client from, so this error has to come before
  // the one about the client.
  slot.ravo = nullptr;
  EXPECT_EQ(run(FilterOp::SUBSCRIBE).error(), "node is not initialized");
}

}  // namespace
}  // namespace ravo::library::testing

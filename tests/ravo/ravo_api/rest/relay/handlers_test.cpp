// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include "ravo/ravo_api/rest/relay/handlers.h"

#include <gtest/gtest.h>

#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_api/rest/server.h"
#include "ravo/ravo_core/topics/sharding.h"

namespace ravo::testing {
namespace {

// Shards 0 and 1 of cluster 1, the same topics that TheFamilyFollowsTheConfiguredTopics expects
// from the shard numbers {0, 1}.
const std::string shard0 = "/ravo/2/rs/1/0";
const std::string shard1 = "/ravo/2/rs/1/1";

// A node with a real relay and no peers, its REST server serving the relay
// routes over the relay cache.
class RelayRestTest : public NodeTest {
 protected:
  // The relay is mounted before the node starts, and the routes are installed before the server
  // does, so the first request already finds them.
  void SetUp() override {
    NodeTest::SetUp();
    // Kept as a pointer while some tests make further nodes, so makeNode must leave earlier nodes
    // where they are.
    t = &makeNode("a");
    ASSERT_TRUE(waitFor(mountRelay(t->node, {}, 1024)).isOk());
    waitFor(start(t->node));
    cache = makeRc<MessageCache>(50);
    // Port 0 lets the system pick a free port, which url() later reads from the server.
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
    ASSERT_TRUE(made.isOk());
    server = made.value();
    // The handlers and the tests share this cache, so a test can look at it or change it behind
    // the routes.
    installRelayApiHandlers(*server->router, t->node, cache);
    ravo::start(server);
  }
  // The server stops before the base class takes down the node its handlers use. It can be null
  // here, because a failed ASSERT in SetUp still leads to TearDown.
  void TearDown() override {
    if (server) waitFor(ravo::stop(server));
    server = nullptr;
    NodeTest::TearDown();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(localAddress(*server).port) + path;
  }
  static std::vector<std::string> sendArgs(const std::string& method, const std::string& body,
                                           const std::string& type = "application/json") {
    std::vector<std::string> args = {"-X", method};
    // An empty body sends neither data nor Content-Type, so the route sees a request without a
    // body. --data-raw keeps curl from treating a leading @ as a file name.
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-raw", body});
    return args;
  }
  CurlAnswer send(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& type = "application/json") {
    return curl(url(path), sendArgs(method, body, type));
  }
  // The node's own delivery of what it publishes on a followed topic.
  RavoMessage received(const std::string& topic) {
    // The wait polls with false, which leaves the messages in the cache; the read after it passes
    // true and empties the topic.
    EXPECT_TRUE(eventually([&] {
      auto r = cache->getMessages(topic, false);
      return r.isOk() && !r.value().empty();
    }));
    return cache->getMessages(topic, true).value().front();
  }

  // Not owned; it points at a node made by the base fixture.
  TestNode* t = nullptr;
  Rc<MessageCache> cache;
  RavoRestServerRef server;
};

TEST_F(RelayRestTest, Subscriptions) {
  // An empty list is valid and changes nothing.
  auto a = send("POST", "/relay/v1/subscriptions", "[]");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "OK");

  // The list is checked as a whole before anything is done: shard0 comes first and is valid, yet
  // neither the cache nor the relay follows it afterwards. The answer names only the invalid
  // topic.
  a = send("POST", "/relay/v1/subscriptions", "[\"" + shard0 + "\",\"bad\"]");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Invalid pubsub topic(s): @[\"bad\"]");
  EXPECT_FALSE(cache->isPubsubSubscribed(shard0));
  EXPECT_TRUE(t->node->ravoRelay->subscribedTopics().empty());

  // Listed twice: handed on twice, the second changing nothing.
  a = send("POST", "/relay/v1/subscriptions", "[\"" + shard0 + "\",\"" + shard0 + "\"]");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(cache->isPubsubSubscribed(shard0));
  EXPECT_EQ(t->node->ravoRelay->subscribedTopics(), std::vector<PubsubTopic>{shard0});

  // Followed by the cache already: no node call, so the node stays off it.
  cache->pubsubSubscribe(shard1);
  a = send("POST", "/relay/v1/subscriptions", "[\"" + shard1 + "\"]");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(t->node->ravoRelay->subscribedTopics(), std::vector<PubsubTopic>{shard0});

  // A missing body gives a 400 without text, whereas a body that cannot be read gives the decoding
  // message.
  EXPECT_EQ(send("POST", "/relay/v1/subscriptions", "").status, 400);
  EXPECT_EQ(send("POST", "/relay/v1/subscriptions", "").body, "");
  a = send("POST", "/relay/v1/subscriptions", "[1]");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Invalid content body, could not decode. Unable to deserialize data: ");

  // Leaving a valid topic that was never followed is answered OK.
  a = send("DELETE", "/relay/v1/subscriptions", "[\"/ravo/2/rs/1/7\"]");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "OK");
  a = send("DELETE", "/relay/v1/subscriptions", "[\"" + shard0 + "\"]");
  EXPECT_EQ(a.status, 200);
  // Leaving removes the topic from the cache and from the relay.
  EXPECT_FALSE(cache->isPubsubSubscribed(shard0));
  EXPECT_TRUE(t->node->ravoRelay->subscribedTopics().empty());
  a = send("DELETE", "/relay/v1/subscriptions", "[\"x\"]");
  EXPECT_EQ(a.body, "Invalid pubsub topic(s): @[\"x\"]");

  a = send("OPTIONS", "/relay/v1/subscriptions", "");
  EXPECT_EQ(a.status, 200);
  // The last path segment is not a valid pubsub topic, and OPTIONS does not check it.
  EXPECT_EQ(send("OPTIONS", "/relay/v1/messages/anything", "").status, 200);
}

// The node's refusals, from a node without relay: the text follows the colon
// directly, and the cache keeps following the refused topic.
TEST_F(RelayRestTest, TheNodesRefusalIsAnswered) {
  // Gets no mountRelay call, which makes the node refuse each subscribe and unsubscribe.
  auto& bare = makeNode("bare", "127.0.0.4");
  auto made = newRestHttpServer(parseIpAddress("127.0.0.4"), 0, none(), RestServerLimits::init());
  ASSERT_TRUE(made.isOk());
  RavoRestServerRef other = made.value();
  // A cache of its own, so what the refused calls leave behind is not mixed with the fixture's
  // state.
  auto otherCache = makeRc<MessageCache>(50);
  installRelayApiHandlers(*other->router, bare.node, otherCache);
  ravo::start(other);
  // url() is tied to the fixture's server, so this one needs its own base address.
  const std::string base = "http://127.0.0.4:" + std::to_string(localAddress(*other).port);
  // Two topics show that the work stops at the first refusal.
  const std::string topics = "[\"" + shard0 + "\",\"" + shard1 + "\"]";
  auto a = curl(base + "/relay/v1/subscriptions", sendArgs("POST", topics));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Subscribe failed:Invalid API call to `subscribe`. RavoRelay not mounted.");
  EXPECT_TRUE(otherCache->isPubsubSubscribed(shard0));
  EXPECT_FALSE(otherCache->isPubsubSubscribed(shard1)) << "the topics after the refused one wait";
  a = curl(base + "/relay/v1/subscriptions", sendArgs("DELETE", topics));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "Unsubscribe failed:Invalid API call to `unsubscribe`. RavoRelay not mounted.");
  // The topic has left the cache even though the node refused, just as the refused subscribe left
  // it in: the cache is changed before the node is asked.
  EXPECT_FALSE(otherCache->isPubsubSubscribed(shard0));
  // TearDown stops only the fixture's server, so this one is stopped here.
  waitFor(ravo::stop(other));
}

TEST_F(RelayRestTest, PollsAndPublishes) {
  // A topic contains slashes and has to be encoded to fit one path segment. A topic the cache does
  // not follow gives 404.
  auto a = curl(url("/relay/v1/messages/" + enc(shard0)));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");

  const std::string body = R"({"payload":"aGk=","contentTopic":"/app/1/chat/proto","timestamp":7})";
  // Not followed by the relay: refused before the body is read.
  for (const std::string& b : {body, std::string(), std::string("{")}) {
    a = send("POST", "/relay/v1/messages/" + enc(shard0), b);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Failed to publish: Node not subscribed to topic: " + shard0);
  }

  ASSERT_EQ(send("POST", "/relay/v1/subscriptions", "[\"" + shard0 + "\"]").status, 200);
  const std::string topicPath = "/relay/v1/messages/" + enc(shard0);
  a = send("POST", topicPath, "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "");
  // Member names are case-sensitive, so "Payload" is an unknown member next to the valid
  // "payload".
  a = send("POST", topicPath, R"({"payload":"aGk=","contentTopic":"/t","Payload":"x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Invalid content body, could not decode. Unable to deserialize data: ");
  // 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit number can hold.
  a = send("POST", topicPath, R"({"payload":"aGk=","contentTopic":"/t","version":4294967296})");
  EXPECT_EQ(a.body, "Invalid content body, could not decode. Unable to deserialize data: ");
  a = send("POST", topicPath, R"({"payload":"aGk="})");
  EXPECT_EQ(a.body, "Invalid content body, could not decode. Unable to deserialize data: ");
  // The JSON itself reads well; the payload fails only when it is decoded, hence a text of its
  // own.
  a = send("POST", topicPath, R"({"payload":"%%","contentTopic":"/t"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Incorrect base64 string");

  // No peer: the node's own delivery files it, but it reached no one.
  a = send("POST", topicPath, body);
  // Reaching no peer is a 500, while the requests refused above are 400.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Failed to publish: NoPeersToPublish");
  const RavoMessage got = received(shard0);
  EXPECT_EQ(fromBytes(got.payload), "hi");
  EXPECT_EQ(got.timestamp, 7);

  // received() emptied the topic, so the message is filed again for the HTTP poll below.
  cache->addMessage(shard0, got);
  a = curl(url(topicPath));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  // The members the client left out are written with their defaults, and the payload is base64
  // again.
  EXPECT_EQ(a.body, R"([{"payload":"aGk=","contentTopic":"/app/1/chat/proto","version":0,)"
                    R"("timestamp":7,"ephemeral":false,"proof":""}])");
  // The answer has to come back from the Python helper byte for byte; the newline is added on both
  // sides of the comparison.
  EXPECT_EQ(throughPython(a.body + "\n"), a.body + "\n");
  a = curl(url(topicPath));
  EXPECT_EQ(a.status, 200);
  // The first poll collected the message. The topic is still followed, so the answer is an empty
  // list and not a 404.
  EXPECT_EQ(a.body, "[]");
}

TEST_F(RelayRestTest, ValidationAndRlnProof) {
  ASSERT_EQ(send("POST", "/relay/v1/subscriptions", "[\"" + shard0 + "\"]").status, 200);
  const std::string topicPath = "/relay/v1/messages/" + enc(shard0);
  int calls = 0;
  bool refuse = true;
  // The text given with the validator becomes the end of the answer when it rejects. The flag is
  // captured by reference, so the test can switch from rejecting to accepting without a second
  // validator.
  t->node->ravoRelay->addValidator(
      [&](PubsubTopic, RavoMessage) -> Future<ValidationResult> {
        ++calls;
        co_return refuse ? ValidationResult::Reject : ValidationResult::Accept;
      },
      "refused by the test");
  auto a = send("POST", topicPath, R"({"payload":"aGk=","contentTopic":"/t","proof":"AQI="})");
  // A rejection by validation is a 400, unlike the 500 for having no peers.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Failed to publish: refused by the test");
  // Only a lower bound, so the test does not depend on how often a publish runs the validator.
  EXPECT_GE(calls, 1);

  refuse = false;
  // From here on publishing attaches a proof. The client's "AQI=" is only two bytes, so the 335
  // bytes found below cannot be the ones it sent.
  t->node->ravoRlnRelay = t->fakes->newRln();
  a = send("POST", topicPath, R"({"payload":"aGk=","contentTopic":"/t","proof":"AQI="})");
  EXPECT_EQ(a.body, "Failed to publish: NoPeersToPublish");
  EXPECT_EQ(received(shard0).proof.size(), 335u) << "the relay's RateLimitProof in its place";

  // Makes the fake fail to produce a proof; its text has to arrive at the end of the answer, and
  // the status is 500.
  t->fakes->script.rlnProofFails = "no key";
  a = send("POST", topicPath, R"({"payload":"aGk=","contentTopic":"/t","timestamp":9})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "Failed to publish: error appending RLN proof to message: could not generate rln-v2 "
            "proof: no key");
  t->node->ravoRlnRelay = nullptr;
}

TEST_F(RelayRestTest, ContentTopicsUnderStaticSharding) {
  // SetUp mounts no autosharding, so a content topic cannot be mapped to a shard. Publishing
  // reports this as 400 and subscribing as 500.
  auto a = send("POST", "/relay/v1/auto/messages",
                R"({"payload":"aGk=","contentTopic":"/app/1/c/proto"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Failed to publish. Autosharding is disabled");
  a = send("POST", "/relay/v1/auto/subscriptions", R"(["/app/1/c/proto"])");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.body.starts_with("Subscribe failed:")) << a.body;
  // The refused topic stays followed by the cache.
  EXPECT_TRUE(cache->isContentSubscribed("/app/1/c/proto"));
}

TEST_F(RelayRestTest, ContentTopics) {
  // Has to come before getShard below, which reads the sharding that this call stores in the node.
  ASSERT_TRUE(mountAutoSharding(*t->node, 1, 8).isOk());
  const std::string c1 = "/app/1/chat/proto";
  auto shard = getShard(t->node->ravoAutoSharding.value(), c1);
  ASSERT_TRUE(shard.isOk());
  const std::string topic = toPubsubTopic(shard.value());
  // Another content topic of the same shard.
  std::string c2;
  // Tries other0, other1 and so on until one maps to the pubsub topic of c1. The shared shard is
  // what the unsubscribing at the end depends on.
  for (int i = 0; c2.empty(); ++i) {
    const std::string c = "/app/1/other" + std::to_string(i) + "/proto";
    if (toPubsubTopic(getShard(t->node->ravoAutoSharding.value(), c).value()) == topic) c2 = c;
  }

  // A content topic that is not followed gives 404 with the topic as the body, where the pubsub
  // route answers with an empty one.
  auto a = curl(url("/relay/v1/auto/messages/" + enc(c1)));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, c1);
  a = send("POST", "/relay/v1/auto/subscriptions", "[]");
  EXPECT_EQ(a.body, "OK");
  a = send("POST", "/relay/v1/auto/subscriptions",
           "[\"" + c1 + "\",\"" + c1 + "\",\"" + c2 + "\"]");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "OK");
  EXPECT_TRUE(cache->isContentSubscribed(c1));
  // Three list entries, two of them different, end in one relay subscription because they share a
  // shard.
  EXPECT_EQ(t->node->ravoRelay->subscribedTopics(), std::vector<PubsubTopic>{topic});
  // This route has a text for a missing body; its pubsub counterpart answers with none.
  EXPECT_EQ(send("POST", "/relay/v1/auto/subscriptions", "").body, "Missing content body");

  // Published on the shard of its content topic, with no subscription check.
  const std::string msg = R"({"payload":"aGk=","contentTopic":")" + c1 + R"(","timestamp":5})";
  a = send("POST", "/relay/v1/auto/messages", msg);
  // The same lack of peers is a 400 here with a full stop after "publish", but a 500 with a colon
  // on the pubsub route. Clients can see both differences.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Failed to publish. NoPeersToPublish");
  a = curl(url("/relay/v1/auto/messages/" + enc(c1)));
  EXPECT_EQ(a.status, 200);
  // The node delivered its own message to the cache although the publish was answered with a
  // failure.
  EXPECT_EQ(a.body, R"([{"payload":"aGk=","contentTopic":")" + c1 +
                        R"(","version":0,"timestamp":5,"ephemeral":false,"proof":""}])");
  EXPECT_EQ(curl(url("/relay/v1/auto/messages/" + enc(c1))).body, "[]");

  a = send("POST", "/relay/v1/auto/messages", R"({"payload":"aGk=","contentTopic":"no-slash"})");
  EXPECT_EQ(a.status, 400);
  // The end of the text is taken from getShard itself, so its wording may change without breaking
  // this test.
  EXPECT_EQ(a.body, "Failed to publish. Autosharding error: " +
                        getShard(t->node->ravoAutoSharding.value(), "no-slash").error());
  EXPECT_EQ(send("POST", "/relay/v1/auto/messages", "").body, "");
  // Only an absent content topic is the route's own empty 400; every other
  // refusal of the reader is the decoding's, and the payload comes first.
  const std::string undecodable = "Invalid content body, could not decode. Unable to deserialize data: ";
  // In the third body both payload and contentTopic are absent. The payload is looked for first,
  // so the answer is the decoding text and not the empty one.
  for (const auto& [body, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"({"payload":"aGk="})", ""},
           {R"({"payload":"aGk=","contentTopic":" "})", undecodable},
           {R"({"timestamp":5})", undecodable},
           {R"({"payload":"aGk=","Payload":"aGk="})", undecodable},
           {R"({"payload":"aGk=","payload":"aGk="})", undecodable},
       }) {
    a = send("POST", "/relay/v1/auto/messages", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, answer) << body;
  }
  // Invalid base64 gives an empty 400 here, where the pubsub route names the problem.
  a = send("POST", "/relay/v1/auto/messages", R"({"payload":"%%","contentTopic":")" + c1 + "\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "");
  // 2000 base64 characters decode to 1500 bytes, more than the 1024 that SetUp passes to
  // mountRelay.
  a = send("POST", "/relay/v1/auto/messages",
           R"({"payload":")" + std::string(2000, 'A') + R"(","contentTopic":")" + c1 + "\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.body.starts_with("Failed to publish: ")) << a.body;
  // Rules out the lack of peers as the cause, so the message was refused before that point.
  EXPECT_NE(a.body, "Failed to publish: NoPeersToPublish");

  // Leaving one content topic leaves its shard, and with it the other.
  a = send("DELETE", "/relay/v1/auto/subscriptions", "[\"" + c1 + "\"]");
  EXPECT_EQ(a.body, "OK");
  EXPECT_FALSE(cache->isContentSubscribed(c1));
  // The cache still follows c2 although the relay no longer receives its shard.
  EXPECT_TRUE(cache->isContentSubscribed(c2));
  EXPECT_TRUE(t->node->ravoRelay->subscribedTopics().empty());
  for (std::string path :
       {"/relay/v1/auto/subscriptions", "/relay/v1/auto/messages", "/relay/v1/auto/messages/x"})
    EXPECT_EQ(send("OPTIONS", path, "").status, 200) << path;
}

TEST_F(RelayRestTest, TheFamilyFollowsTheConfiguredTopics) {
  ASSERT_TRUE(mountAutoSharding(*t->node, 1, 8).isOk());
  const std::string c1 = "/app/1/chat/proto";
  const std::string shardOfC1 =
      toPubsubTopic(getShard(t->node->ravoAutoSharding.value(), c1).value());
  // A second server beside the fixture's on the same address; port 0 keeps the two from clashing.
  auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
  ASSERT_TRUE(made.isOk());
  RavoRestServerRef family = made.value();
  // Opened before the install, because that is when the sharding error is logged.
  LogCapture capture;
  // Hides the fixture's member of the same name. It starts out null and is handed to
  // installRelayFamily.
  Rc<MessageCache> cache;
  // "no-slash" cannot be mapped to a shard. It costs one log record, and c1 after it is still
  // followed.
  installRelayFamily(*family->router, t->node, nullptr,
                     RelayFamilyArgs{50, 1, {0, 1}, {"no-slash", c1}}, cache);
  ravo::start(family);
  auto familyUrl = [&](const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(localAddress(*family).port) + path;
  };
  EXPECT_EQ(logRecords(capture, "Autosharding error in REST").size(), 1u);
  auto topics = t->node->ravoRelay->subscribedTopics();
  std::sort(topics.begin(), topics.end());
  // c1 may map to shard0 or shard1, so the expected list is sorted and stripped of duplicates
  // before it is compared.
  std::vector<PubsubTopic> want = {shard0, shard1, shardOfC1};
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(topics, want);
  // The node's subscriptions feed the family's cache.
  RavoMessage m;
  m.payload = {'h', 'i'};
  m.contentTopic = c1;
  m.timestamp = 3;
  // The publish fails for lack of peers, yet the node's own subscription still files the message.
  EXPECT_EQ(waitFor(publish(t->node, some(shard1), m)).error(), "NoPeersToPublish");
  // Each poll empties the topic, so the wait ends on the very poll that collects the message.
  ASSERT_TRUE(eventually(
      [&] { return curl(familyUrl("/relay/v1/messages/" + enc(shard1))).body != "[]"; }));
  EXPECT_EQ(curl(familyUrl("/relay/v1/messages/" + enc(shard0))).body, "[]");
  // The message carried c1 as its content topic, but the poll of shard1 has already collected it.
  EXPECT_EQ(curl(familyUrl("/relay/v1/auto/messages/" + enc(c1))).body, "[]");
  // An empty list and not a 404: the cache follows this topic although it has no shard.
  EXPECT_EQ(curl(familyUrl("/relay/v1/auto/messages/no-slash")).body, "[]");
  waitFor(ravo::stop(family));
}

// Node "a"'s own handler of the shard never finishes with a message saying
// "hang", so publishing one waits for it. Both publish routes give up after
// 5 s and send nothing, the handler is asked to stop, and requests made
// meanwhile are answered.
TEST_F(RelayRestTest, APublishThatHangsIsGivenUpAfterFiveSeconds) {
  ASSERT_TRUE(mountAutoSharding(*t->node, 1, 8).isOk());
  const std::string content = "/app/1/chat/proto";
  // Uses the same numbers as the mounting above, so the routes arrive at the same shard.
  const std::string shard = toPubsubTopic(getShard(Sharding{1, 8}, content).value());
  // Keeps the unfinished futures so that their cancelling can be checked at the end.
  std::vector<Future<void>> held;
  ASSERT_TRUE(subscribe(*t->node, {SubscriptionKind::PubsubSub, shard},
                        [&held](PubsubTopic, RavoMessage m) {
                          // Any other payload completes at once, which lets the final "next"
                          // through the same handler.
                          if (fromBytes(m.payload) != "hang") return Future<void>::completedVoid();
                          // The future handed back and the one kept here share their state, so a
                          // cancel requested by the publisher shows in held.
                          held.push_back(Future<void>::init("held handler"));
                          return held.back();
                        })
                  .isOk());
  auto& b = makeNode("b", "127.0.0.2");
  ASSERT_TRUE(waitFor(mountRelay(b.node, {}, 1024)).isOk());
  std::vector<std::string> gotB;
  ASSERT_TRUE(
      subscribe(*b.node, {SubscriptionKind::PubsubSub, shard}, [&gotB](PubsubTopic, RavoMessage m) {
        gotB.push_back(fromBytes(m.payload));
        return Future<void>::completedVoid();
      }).isOk());
  waitFor(start(b.node));
  waitFor(b->sw->connect(peerId(*t->node), (*t)->sw->peerInfo->listenAddrs, false));
  // Without a peer in the mesh the later "next" would be answered NoPeersToPublish instead of OK.
  ASSERT_TRUE(eventually([&] { return (*t)->ravoRelay->getNumPeersInMesh(shard).value() == 1; },
                         seconds(30)));

  LogCapture capture;
  // Taken before either request starts, so the time measured below cannot come out shorter than
  // the wait itself.
  const Moment started = now();
  // Left open after "timestamp": so that each request adds its own number; the two messages differ
  // only in that.
  const std::string hang =
      R"({"payload":"aGFuZw==","contentTopic":")" + content + R"(","timestamp":)";
  // Runs curl as a child without waiting for it, so both publishes can hang while the test goes
  // on.
  OutputChild byTopic(
      curlArgv(url("/relay/v1/messages/" + enc(shard)), sendArgs("POST", hang + "1}")));
  OutputChild byContent(curlArgv(url("/relay/v1/auto/messages"), sendArgs("POST", hang + "2}")));
  // Two held futures mean that both publishes have reached the handler and are now waiting on it.
  ASSERT_TRUE(eventually([&] { return held.size() == 2; }, seconds(20)));
  // Must not be the busy shard, so the requests below work on a topic of their own.
  const std::string other = shard == shard0 ? shard1 : shard0;
  EXPECT_EQ(send("POST", "/relay/v1/subscriptions", "[\"" + other + "\"]").body, "OK");
  EXPECT_EQ(curl(url("/relay/v1/messages/" + enc(other))).body, "[]");
  // Shows that the two answers above came while both publishes were still waiting.
  EXPECT_FALSE(byTopic.done());
  EXPECT_FALSE(byContent.done());

  ASSERT_TRUE(byTopic.await());
  ASSERT_TRUE(byContent.await());
  // A lower bound only: the requests may not give up early, and a slow machine does not fail the
  // test.
  EXPECT_GE(now() - started, RelayPublishTimeout);
  for (OutputChild* child : {&byTopic, &byContent}) {
    const CurlAnswer a = curlAnswer(child->output());
    EXPECT_EQ(a.status, 500);
    // Both routes give the same text and status here, unlike for a lack of peers.
    EXPECT_EQ(a.body, "Failed to publish: timedout");
  }
  EXPECT_EQ(logRecords(capture, "Failed to publish message to topic").size(), 2u);
  // Giving up also cancels the handler's future, so nothing goes on waiting for it.
  for (const auto& h : held) EXPECT_TRUE(h.cancelled());
  // Neither went out: the next message is the first the other node gets.
  EXPECT_EQ(send("POST", "/relay/v1/messages/" + enc(shard),
                 R"({"payload":"bmV4dA==","contentTopic":")" + content + "\"}")
                .body,
            "OK");
  ASSERT_TRUE(eventually([&] { return !gotB.empty(); }, seconds(20)));
  // An exact comparison: a "hang" sent late or early would show up as a second entry.
  EXPECT_EQ(gotB, std::vector<std::string>{"next"});
}

// Node "a" serves REST; node "b" on another address follows the same shard
// with a handler of its own.
TEST_F(RelayRestTest, TwoNodesEndToEnd) {
  ASSERT_TRUE(mountAutoSharding(*t->node, 1, 8).isOk());
  auto& b = makeNode("b", "127.0.0.2");
  ASSERT_TRUE(waitFor(mountRelay(b.node, {}, 1024)).isOk());
  ASSERT_TRUE(mountAutoSharding(*b.node, 1, 8).isOk());
  const std::string content = "/app/1/chat/proto";
  // Computed without a node, from the numbers both nodes are mounted with, so a and b agree on the
  // shard.
  const std::string shard = toPubsubTopic(getShard(Sharding{1, 8}, content).value());
  std::vector<RavoMessage> gotB;
  ASSERT_TRUE(
      subscribe(*b.node, {SubscriptionKind::PubsubSub, shard}, [&gotB](PubsubTopic, RavoMessage m) {
        gotB.push_back(std::move(m));
        return Future<void>::completedVoid();
      }).isOk());
  waitFor(start(b.node));
  // Followed both as a pubsub topic and through its content topic, so one delivery can be polled
  // from either route.
  ASSERT_EQ(send("POST", "/relay/v1/subscriptions", "[\"" + shard + "\"]").body, "OK");
  ASSERT_EQ(send("POST", "/relay/v1/auto/subscriptions", "[\"" + content + "\"]").body, "OK");
  waitFor(b->sw->connect(peerId(*t->node), (*t)->sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(eventually(
      [&] {
        // Messages go both ways below, so each node has to see the other in its mesh first.
        return (*t)->ravoRelay->getNumPeersInMesh(shard).value() == 1 &&
               b->ravoRelay->getNumPeersInMesh(shard).value() == 1;
      },
      seconds(30)));

  RavoMessage m;
  m.payload = {'f', 'r', 'o', 'm', ' ', 'b'};
  m.contentTopic = content;
  m.timestamp = 123456789;
  ASSERT_TRUE(waitFor(publish(b.node, some(shard), m)).isOk());
  // Polling empties the cache, so the text that ends the wait has to be kept for the comparison.
  std::string polled;
  ASSERT_TRUE(eventually([&] {
    polled = curl(url("/relay/v1/messages/" + enc(shard))).body;
    return polled != "[]";
  }));
  EXPECT_EQ(polled, R"([{"payload":"ZnJvbSBi","contentTopic":")" + content +
                        R"(","version":0,"timestamp":123456789,"ephemeral":false,"proof":""}])");
  // The same message was filed under its content topic, and collected with it.
  EXPECT_EQ(curl(url("/relay/v1/auto/messages/" + enc(content))).body, "[]");

  auto a = send("POST", "/relay/v1/messages/" + enc(shard),
                R"({"payload":"ZnJvbSBh","contentTopic":")" + content + R"(","timestamp":42})");
  // With a peer in the mesh the publish succeeds; the tests with a lone node get NoPeersToPublish
  // for the same request.
  EXPECT_EQ(a.body, "OK");
  a = send("POST", "/relay/v1/auto/messages",
           R"({"payload":"YXV0bw==","contentTopic":")" + content + R"(","timestamp":43})");
  EXPECT_EQ(a.body, "OK");
  // Three and not two, because b's handler also gets the message that b published itself. That one
  // is gotB[0], so the messages from a start at index 1.
  ASSERT_TRUE(eventually([&] { return gotB.size() == 3; }, seconds(20)));
  EXPECT_EQ(fromBytes(gotB[1].payload), "from a");
  EXPECT_EQ(gotB[1].timestamp, 42);
  EXPECT_EQ(fromBytes(gotB[2].payload), "auto");
}

}  // namespace
}  // namespace ravo::testing

// Both lightpush routes by curl over loopback, on a node of recording fakes
// whose clients a test scripts: the choice of who serves a push, the decoding
// answers, discovery, the time limit and the peer codes. The real services
// serve the routes end to end in the three-node test of the REST families.
// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include "ravo/ravo_api/rest/lightpush/handlers.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_api/rest/legacy_lightpush/handlers.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_api/rest/server.h"

namespace ravo::testing {
namespace {

// Starts a server with serve() and compares what push() brings back from v3, which puts its texts
// in a JSON `statusDesc`, and from v1, which answers in plain text. Who served a push shows in two
// places: the scripted clients note topic and peer in `asked`, and the node's own services write
// to the fakes' journal. serve() must run before push(), which takes the port from the server, and
// it fixes the discovery handler; clients can be set on the node before or after it.
const std::string Topic = "/ravo/2/rs/1/0";
// Pasted unquoted into larger bodies as a nested object. The payload is "hi" in base64.
const std::string Message = R"({"payload":"aGk=","contentTopic":"/app/1/chat/proto"})";

// Answers every push with `answer`, or never (until cancelled) with `hangs`;
// records the topic and the peer of each.
class ScriptedPushClient : public RavoLightPushClientPort {
 public:
  // Three relay peers, unlike the seven that the node's own service reports, so `relayPeerCount`
  // alone tells who served a v3 push.
  PushResult answer = lightpushSuccessResult(3);
  bool hangs = false;
  std::vector<std::string> asked;
  Future<PushResult> publish(Opt<PubsubTopic> topic, RavoMessage,
                             Rc<RemotePeerInfo> peer) override {
    // Noted before the wait, so a push that hangs is counted too. A push without a topic is noted
    // with an empty one.
    asked.push_back(topic.get("") + " " + toString(peer->peerId));
    // An hour is far beyond the route's time limit; the push is expected to end by cancellation in
    // this wait and never reach the answer.
    if (hangs) co_await sleepAsync(seconds(3600));
    co_return answer;
  }
  // This and publishToAny answer without a note, so a route that went through them would leave
  // `asked` empty and fail the tests that compare it.
  Future<PushResult> publishWithConn(PubsubTopic, RavoMessage, Rc<Connection>, PeerId) override {
    co_return answer;
  }
  Future<PushResult> publishToAny(PubsubTopic, RavoMessage) override { co_return answer; }
  void addPublishObserver(Rc<PublishObserver>) override {}
};

class ScriptedLegacyPushClient : public RavoLegacyLightPushClientPort {
 public:
  // Success is an empty string here; the "OK" that v1 sends is the route's own text.
  LegacyPushResult answer = ok(std::string());
  bool hangs = false;
  std::vector<std::string> asked;
  Future<LegacyPushResult> publish(PubsubTopic topic, RavoMessage,
                                   Rc<RemotePeerInfo> peer) override {
    asked.push_back(topic + " " + toString(peer->peerId));
    if (hangs) co_await sleepAsync(seconds(3600));
    co_return answer;
  }
};

class LightpushRestTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    t = &makeNode("rest", "127.0.0.2");
    serviceId = toString(peerIdOf("service"));
  }
  void TearDown() override {
    // The server goes before the node that its routes hold. It is null when the test never called
    // serve() or has already stopped it.
    if (server) waitFor(ravo::stop(server));
    server = nullptr;
    NodeTest::TearDown();
  }
  // Both routes with `discovery`.
  void serve(std::optional<DiscoveryHandler> discovery = {}) {
    // Port 0 lets the system pick a free port, which push() then asks the server for.
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
    // In a helper this ASSERT leaves only serve(), not the test, so `server` stays as it was.
    ASSERT_TRUE(made.isOk());
    server = made.value();
    // Both versions share one router and one server, told apart by the v1 or v3 in the path.
    rest::legacy_lightpush::installLightPushRequestHandler(*server->router, t->node, discovery);
    rest::installLightPushRequestHandler(*server->router, t->node, discovery);
    ravo::start(server);
  }
  CurlAnswer push(const std::string& version, const std::string& body,
                  const std::string& type = "application/json") {
    // The method is given explicitly because curl would send a GET when there is no data.
    std::vector<std::string> args = {"-X", "POST"};
    // An empty body sends neither data nor a Content-Type given by the test. --data-raw keeps curl
    // from taking a leading @ as a file name.
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-raw", body});
    return curl("http://127.0.0.1:" + std::to_string(localAddress(*server).port) + "/lightpush/" +
                    version + "/message",
                args);
  }
  static std::string withTopic(const std::string& topic) {
    // The topic is inserted as it is, so it must not contain characters that JSON has to escape.
    return R"({"pubsubTopic":")" + topic + R"(","message":)" + Message + "}";
  }
  // The node and the test share the client, so `answer` and `hangs` can still be changed once the
  // server runs.
  Rc<ScriptedPushClient> client() {
    auto c = makeRc<ScriptedPushClient>();
    t->node->ravoLightpushClient = c;
    return c;
  }
  Rc<ScriptedLegacyPushClient> legacyClient() {
    auto c = makeRc<ScriptedLegacyPushClient>();
    t->node->ravoLegacyLightpushClient = c;
    return c;
  }
  std::string selfId() { return toString(peerId(*t->node)); }

  TestNode* t = nullptr;
  RavoRestServerRef server;
  std::string serviceId;
};

TEST_F(LightpushRestTest, TheNodeServesItsOwnPushWhenItKnowsNoOtherServicePeer) {
  waitFor(mountLightPush(t->node, {}));
  waitFor(mountLegacyLightPush(t->node, {}));
  // With sharding set up, a push without a pubsub topic can get one from its content topic, which
  // the first v3 push below relies on.
  ASSERT_TRUE(mountAutoSharding(*t->node, 1, 8).isOk());
  serve();
  // Service without client.
  auto a = push("v3", R"({"message":)" + Message + "}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.body, R"({"relayPeerCount":7})");
  EXPECT_EQ(throughPython(a.body + "\n"), a.body + "\n");
  a = push("v1", withTopic(Topic));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "OK");
  EXPECT_TRUE(t->fakes->journal.has("legacyLightpush.self " + Topic));

  // Service and client, no service peer known: still the node's own service,
  // which the client could not reach.
  auto c = client();
  auto lc = legacyClient();
  // Forgets the pushes above, so the comparison below covers exactly the next two and their order.
  t->fakes->journal.lines.clear();
  EXPECT_EQ(push("v3", withTopic(Topic)).body, R"({"relayPeerCount":7})");
  EXPECT_EQ(push("v1", withTopic(Topic)).body, "OK");
  EXPECT_EQ(t->fakes->journal.lines,
            (std::vector<std::string>{"lightpush.self " + Topic, "legacyLightpush.self " + Topic}));
  EXPECT_TRUE(c->asked.empty());
  EXPECT_TRUE(lc->asked.empty());

  // A service peer known to the peer manager is asked instead.
  t->node->peerManager->addServicePeer(remotePeer("service"), std::string(RavoLightPushCodec));
  t->node->peerManager->addServicePeer(remotePeer("service"),
                                       std::string(RavoLegacyLightPushCodec));
  EXPECT_EQ(push("v3", withTopic(Topic)).body, R"({"relayPeerCount":3})");
  EXPECT_EQ(push("v1", withTopic(Topic)).body, "OK");
  // One entry only: the pushes before the peer was known did not go through the client.
  EXPECT_EQ(c->asked, std::vector<std::string>{Topic + " " + serviceId});
  EXPECT_EQ(lc->asked, std::vector<std::string>{Topic + " " + serviceId});
}

TEST_F(LightpushRestTest, AnEmptyTopicIsNoTopic) {
  waitFor(mountLightPush(t->node, {}));
  waitFor(mountLegacyLightPush(t->node, {}));
  serve();
  // Static sharding: a push without a topic has none to go to.
  auto a = push("v3", withTopic(""));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            R"({"statusDesc":"Pubsub topic must be specified when static sharding is enabled"})");
  // v1 gives another status for the same refusal, 503 instead of 500, and puts its own words in
  // front of the text.
  a = push("v1", withTopic(""));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body,
            "Failed to request a message push: Pubsub topic must be specified when static sharding "
            "is enabled");
}

TEST_F(LightpushRestTest, RequestsThatCannotBeRead) {
  client();
  legacyClient();
  serve();
  // In a raw string the backslashes are literal: they are the JSON escapes as they stand in the v3
  // body. That body quotes a rendering of the whole refused answer, while v1 sends just the
  // message inside it.
  const std::string undecodable =
      R"(Invalid push request! (status: 400 Bad Request, headers: , kind: Error, errobj: (status: 400 Bad Request, message: \"Invalid content body, could not decode. Unable to deserialize data: \", contentType: \"text/plain\")))";
  struct Row {
    std::string body, type;
    std::string v3Desc;  // inside {"statusDesc":...}
    std::string v1Body;
  };
  // The first row's empty body makes push() send no content at all. In the last row the JSON
  // itself is readable and only the payload's base64 is not, so v3 gives a short text without the
  // rendered answer.
  const Row rows[] = {
      {"", "",
       R"(Invalid push request! (status: 400 Bad Request, headers: , kind: Error, errobj: (status: 400 Bad Request, message: \"Missing content body\", contentType: \"text/plain\")))",
       "Missing content body"},
      {withTopic(Topic), "application/xml",
       R"(Invalid push request! (status: 400 Bad Request, headers: , kind: Error, errobj: (status: 400 Bad Request, message: \"Wrong Content-Type, expected application/json or text/plain\", contentType: \"text/plain\")))",
       "Wrong Content-Type, expected application/json or text/plain"},
      {R"({"pubsubTopic":5,"message":)" + Message + "}", "application/json", undecodable,
       "Invalid content body, could not decode. Unable to deserialize data: "},
      {R"({"message":{"payload":"%%","contentTopic":"/t"}})", "application/json",
       "Invalid message! Incorrect base64 string", "Invalid message: Incorrect base64 string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body + " " + row.type);
    auto a = push("v3", row.body, row.type);
    EXPECT_EQ(a.status, 400);
    // `v3Desc` is already escaped and can be put between the quotes unchanged.
    EXPECT_EQ(a.body, R"({"statusDesc":")" + row.v3Desc + R"("})");
    EXPECT_EQ(throughPython(a.body + "\n"), a.body + "\n");
    a = push("v1", row.body, row.type);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header("content-type"), "text/plain");
    EXPECT_EQ(a.body, row.v1Body);
  }
  // Read, and then refused for want of a service peer: other media types, a
  // trailing comma and text after the object.
  const std::string noPeer = R"({"statusDesc":"No suitable service peer & no discovery method"})";
  // Getting as far as the missing peer proves that the body was read, because a body that cannot
  // be read is answered with 400 before that. The media type is matched without regard to case,
  // and a wildcard is accepted.
  for (const std::string type : {"text/plain", "APPLICATION/JSON", "*/*"})
    EXPECT_EQ(push("v3", withTopic(Topic), type).body, noPeer) << type;
  EXPECT_EQ(push("v3", R"({"message":{"payload":"aGk=","contentTopic":"/t",},} and more)").body,
            noPeer);
  EXPECT_EQ(push("v1", R"({"message":{"payload":"aGk=","contentTopic":"/t",},} and more)").body,
            "No suitable service peer & no discovery method");
}

TEST_F(LightpushRestTest, NoPeerAndDiscovery) {
  struct Row {
    std::string name;
    std::optional<DiscoveryHandler> discovery;
    int v3Status;
    std::string v3Body;
    int v1Status;
    std::string v1Body;
  };
  // Both versions agree on the status in each row: nothing to find is a 503, a discovery that
  // fails is a 500 with the reason attached, and a peer found is used for the push.
  const Row rows[] = {
      {"no discovery",
       {},
       503,
       R"({"statusDesc":"No suitable service peer & no discovery method"})",
       503,
       "No suitable service peer & no discovery method"},
      {"none found", discoveryFinding(ok(std::optional<RemotePeerInfoRef>())), 503,
       R"({"statusDesc":"No suitable service peer & none discovered"})", 503,
       "No suitable service peer & none discovered"},
      {"timed out", discoveryFinding(err(std::string("discovery process timed out!"))), 500,
       R"({"statusDesc":"No value in peerOp: discovery process timed out!"})", 500,
       "No value in peerOp: discovery process timed out!"},
      {"found", discoveryFinding(ok(std::optional<RemotePeerInfoRef>(remotePeer("service")))), 200,
       R"({"relayPeerCount":3})", 200, "OK"},
  };
  auto c = client();
  auto lc = legacyClient();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The discovery handler is fixed when the routes are installed, so each row needs a server of
    // its own.
    serve(row.discovery);
    auto a = push("v3", withTopic(Topic));
    EXPECT_EQ(a.status, row.v3Status);
    EXPECT_EQ(a.body, row.v3Body);
    a = push("v1", withTopic(Topic));
    EXPECT_EQ(a.status, row.v1Status);
    EXPECT_EQ(a.body, row.v1Body);
    waitFor(ravo::stop(server));
    // Keeps TearDown from stopping the same server a second time after the last row.
    server = nullptr;
  }
  // Only the last row had a peer to offer, so one push in all reached each client.
  EXPECT_EQ(c->asked, std::vector<std::string>{Topic + " " + serviceId});
  EXPECT_EQ(lc->asked, std::vector<std::string>{Topic + " " + serviceId});
}

TEST_F(LightpushRestTest, ThePeersAnswer) {
  auto c = client();
  auto lc = legacyClient();
  // Discovery supplies the peer here, so every push reaches the scripted client.
  serve(discoveryFinding(ok(std::optional<RemotePeerInfoRef>(remotePeer("service")))));
  struct Row {
    PushResult result;
    int status;
    std::string body;
  };
  // 400, 429 and 505 are passed on as the HTTP status, while 420 and 599 turn into 500. The peer's
  // text is kept in each case, and a result without one gives an empty object.
  const Row rows[] = {
      {lighpushErrorResult(420, "refused"), 500, R"({"statusDesc":"refused"})"},
      {lighpushErrorResult(429, "slow down"), 429, R"({"statusDesc":"slow down"})"},
      {lighpushErrorResult(505, "no relay peers"), 505, R"({"statusDesc":"no relay peers"})"},
      {lighpushErrorResult(599, "odd"), 500, R"({"statusDesc":"odd"})"},
      {err(ErrorStatus{400, none()}), 400, "{}"},
  };
  for (const auto& row : rows) {
    // The client reads `answer` when it returns, so changing it between pushes is enough and the
    // server can stay.
    c->answer = row.result;
    auto a = push("v3", withTopic(Topic));
    EXPECT_EQ(a.status, row.status) << row.body;
    EXPECT_EQ(a.body, row.body);
  }
  struct LegacyRow {
    std::string error;
    int status;
    std::string body;
  };
  // Only the exact text "TOO_MANY_REQUESTS" gives a 429. With words before or after it, the error
  // is an ordinary 503 with the text attached.
  const LegacyRow legacyRows[] = {
      {"TOO_MANY_REQUESTS", 429, "Request rate limmit reached"},
      {"TOO_MANY_REQUESTS now", 503, "Failed to request a message push: TOO_MANY_REQUESTS now"},
      {"a TOO_MANY_REQUESTS", 503, "Failed to request a message push: a TOO_MANY_REQUESTS"},
      {"not_published_to_any_peer", 503,
       "Failed to request a message push: not_published_to_any_peer"},
  };
  for (const auto& row : legacyRows) {
    lc->answer = err(row.error);
    auto a = push("v1", withTopic(Topic));
    EXPECT_EQ(a.status, row.status) << row.error;
    EXPECT_EQ(a.body, row.body);
  }
}

TEST_F(LightpushRestTest, AHangingPushIsAnsweredAfterFiveSeconds) {
  auto c = client();
  auto lc = legacyClient();
  c->hangs = lc->hangs = true;
  serve(discoveryFinding(ok(std::optional<RemotePeerInfoRef>(remotePeer("service")))));
  // Has to exist before the pushes, since it is to hold the records they cause.
  LogCapture capture;
  auto a = push("v3", withTopic(Topic));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"statusDesc":"Push request timed out"})");
  a = push("v1", withTopic(Topic));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Push request timed out");
  // One record from each version, both with the same text.
  EXPECT_EQ(logRecords(capture, "Failed to request a message push due to timeout!").size(), 2u);
  // A push that timed out is not tried again: each client was asked once.
  EXPECT_EQ(c->asked.size(), 1u);
  EXPECT_EQ(lc->asked.size(), 1u);
}

}  // namespace
}  // namespace ravo::testing

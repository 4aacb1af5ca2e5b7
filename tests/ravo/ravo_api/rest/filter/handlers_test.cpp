// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include "ravo/ravo_api/rest/filter/handlers.h"

#include <gtest/gtest.h>

#include "ravo/ravo_api/rest/builder.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_filter_v2/client.h"

namespace ravo::testing {
namespace {

// The shard most requests use. Tests that need another outcome name sibling shards such as
// /ravo/2/rs/1/1, because the fake client looks up its scripted results by pubsub topic.
const std::string topic = "/ravo/2/rs/1/0";

// Builds the body by plain concatenation with exactly one content filter. Nothing is escaped, so
// the arguments must hold no quotes or backslashes. Unsubscribe requests take the same shape.
std::string subscribeBody(const std::string& id, const std::string& pubsub,
                          const std::string& content) {
  return R"({"requestId":")" + id + R"(","pubsubTopic":")" + pubsub +
         R"(","contentFilters":[")" + content + R"("]})";
}

// Tests compare whole bodies, so key order and the lack of spaces matter here. desc goes in as it
// stands and must already be escaped for JSON.
std::string answer(const std::string& id, const std::string& desc) {
  return R"({"requestId":")" + id + R"(","statusDesc":")" + desc + R"("})";
}

// The decoding failure's description, for the decoder's 400 text.
std::string decodeFailure(const std::string& text) {
  // In a raw string the \" pairs keep their backslashes. That is the escaping answer() needs,
  // since this text ends up inside a JSON string value.
  return R"(BAD_REQUEST: Failed to decode request: (status: 400 Bad Request, headers: , kind: )"
         R"(Error, errobj: (status: 400 Bad Request, message: \")" +
         text + R"(\", contentType: \"text/plain\")))";
}

// Leaves meta and proof at their defaults; a test that wants them sets them on the result.
RavoMessage message(const std::string& content, const std::string& payload, int64_t ts) {
  RavoMessage m;
  m.contentTopic = content;
  m.payload = Bytes(payload.begin(), payload.end());
  m.timestamp = ts;
  return m;
}

// A node whose filter client is the recording fake, serving the filter routes
// over its own cache.
class FilterRestTest : public NodeTest {
 protected:
  // Mounts the client before the node starts and makes one cache per test. No server exists yet,
  // so a test decides which discovery its routes get.
  void SetUp() override {
    NodeTest::SetUp();
    t = &makeNode("rest");
    waitFor(mountFilterClient(t->node));
    waitFor(start(t->node));
    cache = makeRc<MessageCache>(FilterCacheCapacity);
  }
  // Servers go first: their routes were given the node and the cache, so they must stop and be
  // released before the base class takes the nodes down.
  void TearDown() override {
    for (auto& s : servers) waitFor(ravo::stop(s));
    servers.clear();
    NodeTest::TearDown();
  }
  // A server of the filter routes; the first one registers the push handler.
  RavoRestServerRef serve(std::optional<DiscoveryHandler> discovery,
                          Duration limit = milliseconds(300)) {
    // Port 0 lets the system pick a free port, which send() reads back through localAddress. The
    // check below is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
    EXPECT_TRUE(made.isOk());
    // Every server made here shares the node and the cache, so a subscription made through one can
    // be polled through another. The short default limit keeps the tests of hanging calls quick.
    installFilterRestApiHandlers(*made.value()->router, t->node, cache, std::move(discovery),
                                 limit);
    ravo::start(made.value());
    servers.push_back(made.value());
    return made.value();
  }
  // An empty body sends neither data nor a Content-Type header, which is how the tests reach the
  // "Missing content body" answer. The type argument counts only when there is a body.
  static CurlAnswer send(const RavoRestServerRef& s, const std::string& method,
                         const std::string& path, const std::string& body,
                         const std::string& type = "application/json") {
    std::vector<std::string> args = {"-X", method};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-raw", body});
    auto a = curl("http://127.0.0.1:" + std::to_string(localAddress(*s).port) + path, args);
    // A JSON answer must come back from python byte for byte, so a difference in spacing, escaping
    // or number format fails even where a test looks at the status alone. Plain text answers skip
    // this.
    if (a.header("content-type") == "application/json") {
      EXPECT_EQ(throughPython(a.body + "\n"), a.body + "\n") << a.body;
    }
    return a;
  }
  // Fills the filter service slot, after which requests no longer need discovery. Nothing here
  // empties it again, so cases about a missing peer have to run before this call.
  void pinServicePeer() {
    t->node->peerManager->addServicePeer(remotePeer("service"),
                                         std::string(RavoFilterSubscribeCodec));
  }
  // Delivers a message as the service would, through the handler registered first. It waits for
  // the handler, so a followed topic has its message stored on return. The ASSERT leaves this
  // helper only; the calling test goes on.
  void push(const std::string& pubsub, RavoMessage m) {
    ASSERT_FALSE(t->fakes->filterClient->pushHandlers.empty());
    waitFor(t->fakes->filterClient->pushHandlers[0](pubsub, std::move(m)));
  }
  // Adds up the bools of the prefix test. A prefix without arguments, such as
  // "filterClient.subscribe", counts calls for all topics; zero shows that requests were turned
  // away before the client was asked.
  size_t journalCount(const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : t->fakes->journal.lines) n += line.starts_with(prefix);
    return n;
  }
  // Outcomes for the fake client, keyed by pubsub topic, by "*" for unsubscribing from all and by
  // "ping" for pings. filterFailures gives an error to answer with, filterHangs makes the call run
  // into the time limit. Entries stay until replaced or cleared, and a hang wins over a failure
  // under the same key.
  Script& script() { return t->fakes->script; }

  TestNode* t = nullptr;
  // Shared by the servers from serve(). Tests that install the whole family declare a local of the
  // same name, which hides this one.
  Rc<MessageCache> cache;
  // Holds each started server so that TearDown stops it even when an ASSERT ends the test early.
  std::vector<RavoRestServerRef> servers;
};

// The result is captured by value and copied into a completed future on each call, so one handler
// can answer any number of requests.
DiscoveryHandler discoveryAnswering(DiscoveryResult result) {
  return [result]() { return Future<DiscoveryResult>::completedWith(result); };
}

// Runs from the earliest refusal to the latest: body decoding, finding a peer, the peer's answer,
// then the time limit. The order matters, as a pinned peer would hide the discovery outcomes.
TEST_F(FilterRestTest, SubscribeByPostAndPut) {
  auto noDiscovery = serve(std::nullopt);
  auto timesOut = serve(discoveryAnswering(err(std::string("discovery process timed out!"))));
  auto findsNone = serve(discoveryAnswering(ok(std::optional<RemotePeerInfoRef>())));
  const std::string body = subscribeBody("r1", topic, "/app/1/a/proto");
  for (const std::string method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    // While the body cannot be decoded its request id is not known either, so these answers carry
    // "unknown", even for the third body, which does hold "r1".
    auto a = send(noDiscovery, method, "/filter/v2/subscriptions", "");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, answer("unknown", decodeFailure("Missing content body")));
    a = send(noDiscovery, method, "/filter/v2/subscriptions", body, "text/plain");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body,
              answer("unknown", decodeFailure("Wrong Content-Type, expected application/json")));
    // The empty filter list is what fails here. Leaving out pubsubTopic is allowed, as the last
    // row of the table below shows.
    a = send(noDiscovery, method, "/filter/v2/subscriptions",
             R"({"requestId":"r1","contentFilters":[]})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, answer("unknown", decodeFailure("Invalid content body, could not decode. "
                                                      "Unable to deserialize data: ")));

    a = send(noDiscovery, method, "/filter/v2/subscriptions", body);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body,
              answer("r1", "SERVICE_UNAVAILABLE: No suitable service peer & no discovery method"));
    // A discovery that fails gives 500 with its bare error text, while one that succeeds without a
    // peer gives 503 in the usual JSON form.
    a = send(timesOut, method, "/filter/v2/subscriptions", body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.header("content-type"), "text/plain");
    EXPECT_EQ(a.body, "discovery process timed out!");
    a = send(findsNone, method, "/filter/v2/subscriptions", body);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body,
              answer("r1", "SERVICE_UNAVAILABLE: No suitable service peer & none discovered"));
  }
  // Six requests per method, twelve in all, ended before the client was called, and none of them
  // made the cache follow the topic. Once a peer has answered, even with an error, the topic is
  // followed.
  EXPECT_EQ(journalCount("filterClient.subscribe"), 0u);
  EXPECT_FALSE(cache->isContentSubscribed("/app/1/a/proto"));

  // A discovered peer is asked.
  auto finds = serve(discoveryAnswering(ok(std::optional<RemotePeerInfoRef>(remotePeer("found")))));
  EXPECT_EQ(send(finds, "POST", "/filter/v2/subscriptions", body).body, answer("r1", "OK"));
  EXPECT_TRUE(t->fakes->journal.has("filterClient.subscribe " + topic + " /app/1/a/proto"));

  pinServicePeer();
  struct Row {
    std::string pubsub;
    std::string type;
    int status;
    std::string desc;
  };
  // Each kind of error has its own status: 429, 504 and 404 in this order. The description of the
  // rate limit comes from the second field, that of the dial failure from the third, the address.
  script().filterFailures["/ravo/2/rs/1/1"] = {FilterSubscribeErrorKind::TOO_MANY_REQUESTS,
                                               "rate limited", ""};
  script().filterFailures["/ravo/2/rs/1/2"] = {FilterSubscribeErrorKind::PEER_DIAL_FAILURE, "",
                                               "/ip4/127.0.0.9/tcp/1"};
  script().filterFailures["/ravo/2/rs/1/3"] = notFound("no such subscription");
  // The first two rows also show that the media type is matched without regard to case and that a
  // charset parameter is accepted.
  const std::vector<Row> rows = {
      {topic, "application/JSON", 200, "OK"},
      {topic, "application/json; charset=utf-8", 200, "OK"},
      {"/ravo/2/rs/1/1", "application/json", 429, "rate limited"},
      {"/ravo/2/rs/1/2", "application/json", 504, "/ip4/127.0.0.9/tcp/1"},
      {"/ravo/2/rs/1/3", "application/json", 404, "no such subscription"},
      // No pubsub topic and no automatic sharding: an error of no kind.
      {"", "application/json", 500, "UNKNOWN"},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const std::string method : {"POST", "PUT"}) {
      // A fresh content topic per request, c0 to c11 over six rows and two methods. With a
      // repeated one, the cache check below could pass because of an earlier request.
      const std::string content = "/app/1/c" + std::to_string(n++) + "/proto";
      // An empty pubsub column means the key is left out of the body, not sent as an empty string.
      const std::string b = row.pubsub.empty()
                                ? R"({"requestId":"r","contentFilters":[")" + content + "\"]}"
                                : subscribeBody("r", row.pubsub, content);
      auto a = send(noDiscovery, method, "/filter/v2/subscriptions", b, row.type);
      EXPECT_EQ(a.status, row.status) << method << " " << row.pubsub;
      EXPECT_EQ(a.body, answer("r", row.desc)) << method << " " << row.pubsub;
      // Followed whatever the result.
      EXPECT_TRUE(cache->isContentSubscribed(content)) << method << " " << row.pubsub;
    }
  }

  // The exception to following whatever the result: when the time limit passes there is no answer
  // at all, and the topic stays out of the cache.
  script().filterHangs.insert("/ravo/2/rs/1/9");
  auto a = send(noDiscovery, "POST", "/filter/v2/subscriptions",
                subscribeBody("h", "/ravo/2/rs/1/9", "/app/1/hung/proto"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, answer("h", "SERVICE_UNAVAILABLE: Subscription request timed out"));
  EXPECT_FALSE(cache->isContentSubscribed("/app/1/hung/proto"));
}

TEST_F(FilterRestTest, Unsubscribe) {
  auto noDiscovery = serve(std::nullopt);
  // The lambda is a coroutine and captures nothing. Captures would live in the lambda object and
  // not in the coroutine's frame, so they could be gone when it resumes.
  auto fails = serve([]() -> Future<DiscoveryResult> { co_return err(std::string("no lookup")); });
  const std::string body = subscribeBody("u", topic, "/app/1/x/proto");
  for (const std::string path : {"/filter/v2/subscriptions", "/filter/v2/subscriptions/all"}) {
    SCOPED_TRACE(path);
    // The two routes decode different bodies: the plain one needs contentFilters, the all route
    // takes the request id alone.
    const std::string valid = path.ends_with("all") ? R"({"requestId":"u"})" : body;
    auto a = send(noDiscovery, "DELETE", path, "");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, answer("unknown", decodeFailure("Missing content body")));
    // Refused by both routes. On the all route the extra key must be the reason, since the same
    // body without it is valid there.
    a = send(noDiscovery, "DELETE", path, R"({"requestId":"u","other":1})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, answer("unknown", decodeFailure("Invalid content body, could not decode. "
                                                      "Unable to deserialize data: ")));
    a = send(noDiscovery, "DELETE", path, valid);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body,
              answer("u", "SERVICE_UNAVAILABLE: No suitable service peer & no discovery method"));
    a = send(fails, "DELETE", path, valid);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "no lookup");
  }
  // The all route knows only the request id.
  EXPECT_EQ(send(noDiscovery, "DELETE", "/filter/v2/subscriptions/all",
                 R"({"requestId":"u","contentFilters":["/a"]})")
                .status,
            400);
  EXPECT_EQ(journalCount("filterClient.unsubscribe"), 0u);

  pinServicePeer();
  // x is for the refused request, y for the time-outs, and z is left alone until the all route
  // clears everything.
  for (const char* c : {"/app/1/x/proto", "/app/1/y/proto", "/app/1/z/proto"})
    cache->contentSubscribe(c);
  // The service's refusal is answered, and the topic is left all the same.
  script().filterFailures[topic] = notFound("peer has no subscriptions");
  auto a = send(noDiscovery, "DELETE", "/filter/v2/subscriptions", body);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, answer("u", "peer has no subscriptions"));
  EXPECT_FALSE(cache->isContentSubscribed("/app/1/x/proto"));

  // Time-outs leave the cache as it was.
  script().filterHangs = {"/ravo/2/rs/1/5", "*"};
  a = send(noDiscovery, "DELETE", "/filter/v2/subscriptions",
           subscribeBody("u", "/ravo/2/rs/1/5", "/app/1/y/proto"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, answer("u",
                           "SERVICE_UNAVAILABLE: Failed to unsubscribe from contentFilters due to "
                           "timeout!"));
  EXPECT_TRUE(cache->isContentSubscribed("/app/1/y/proto"));
  a = send(noDiscovery, "DELETE", "/filter/v2/subscriptions/all", R"({"requestId":"all"})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, answer("all",
                           "SERVICE_UNAVAILABLE: Failed to unsubscribe from all contentFilters due "
                           "to timeout!"));
  EXPECT_TRUE(cache->isContentSubscribed("/app/1/y/proto"));

  // An error answer of the all route still empties the cache.
  script().filterHangs.clear();
  script().filterFailures["*"] = serviceUnavailable("busy");
  // y is still followed after the time-outs, so this message is stored. Without it the final size
  // check would hold for a cache that never had anything to drop.
  push(topic, message("/app/1/y/proto", "kept", 1));
  a = send(noDiscovery, "DELETE", "/filter/v2/subscriptions/all", R"({"requestId":"all"})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, answer("all", "busy"));
  for (const char* c : {"/app/1/y/proto", "/app/1/z/proto"}) {
    // enc() turns the slashes of the content topic into escapes, so that the whole topic stays one
    // path segment.
    a = send(noDiscovery, "GET", "/filter/v2/messages/" + enc(c), "");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Not subscribed to topic: " + std::string(c));
  }
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(FilterRestTest, PingAndPoll) {
  auto s = serve(std::nullopt);
  // A ping has no body; its request id is the last path segment, decoded, so a%2Fb is answered as
  // "a/b".
  auto a = send(s, "GET", "/filter/v2/subscriptions/a%2Fb", "");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body,
            answer("a/b", "SERVICE_UNAVAILABLE: No suitable service peer & no discovery method"));
  EXPECT_EQ(journalCount("filterClient.ping"), 0u);
  pinServicePeer();
  a = send(s, "GET", "/filter/v2/subscriptions/p1", "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, answer("p1", "OK"));
  script().filterFailures["ping"] = notFound("peer has no subscriptions");
  a = send(s, "GET", "/filter/v2/subscriptions/p2", "");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, answer("p2", "peer has no subscriptions"));
  // The failure scripted for p2 is still in place, but the hang comes first and p3 times out.
  script().filterHangs.insert("ping");
  a = send(s, "GET", "/filter/v2/subscriptions/p3", "");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, answer("p3", "SERVICE_UNAVAILABLE: Ping timed out"));

  const std::string chat = "/app/1/chat/proto";
  a = send(s, "GET", "/filter/v2/messages/" + enc(chat), "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Not subscribed to topic: " + chat);
  ASSERT_EQ(send(s, "POST", "/filter/v2/subscriptions", subscribeBody("r", topic, chat)).status,
            200);
  RavoMessage m = message(chat, "hi", 7);
  // meta appears in the polled JSON as base64, "m" giving "bQ==". proof is set to show that it is
  // left out of the answer.
  m.meta = {'m'};
  m.proof = {1, 2};
  push(topic, m);
  a = send(s, "GET", "/filter/v2/messages/" + enc(chat), "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"([{"payload":"aGk=","contentTopic":")" + chat +
                        R"(","version":0,"timestamp":7,"meta":"bQ==","ephemeral":false}])");
  // Polling collects the messages but keeps the subscription, so a second poll gives an empty list
  // and not the 400 of an unknown topic.
  EXPECT_EQ(send(s, "GET", "/filter/v2/messages/" + enc(chat), "").body, "[]");

  // Sixty pushes without a poll: the last fifty stay.
  for (int i = 0; i < 60; ++i) push(topic, message(chat, "m" + std::to_string(i), 100 - i));
  // Timestamps fall from 100 to 41 while the index rises, so this tells arrival order from time
  // order. Of 60 messages the first ten, m0 to m9, are dropped, which leaves m10 at the front and
  // m59 at the back.
  auto polled = cache->getAutoMessages(chat, false).value();
  ASSERT_EQ(polled.size(), 50u);
  EXPECT_EQ(fromBytes(polled.front().payload), "m10");
  EXPECT_EQ(fromBytes(polled.back().payload), "m59");

  // Its pubsub topic is followed now that messages of it are stored, so a new
  // content topic on it can be polled until it is collected.
  const std::string other = "/app/1/other/proto";
  push(topic, message(other, "new", 1));
  a = send(s, "GET", "/filter/v2/messages/" + enc(other), "");
  // This message has no meta, and the key is then missing from the JSON altogether.
  EXPECT_EQ(a.body, R"([{"payload":"bmV3","contentTopic":")" + other +
                        R"(","version":0,"timestamp":1,"ephemeral":false}])");
  // Unlike chat, this topic was never subscribed to by name. Once its messages are collected it
  // counts as unknown again, where chat would answer "[]".
  EXPECT_EQ(send(s, "GET", "/filter/v2/messages/" + enc(other), "").body,
            "Not subscribed to topic: " + other);
}

// The family as REST start-up installs it: the real 5 s limit, and no
// discovery without discv5.
TEST_F(FilterRestTest, TheFamily) {
  // Does not use serve(), which would install the routes with the short limit. The server is
  // therefore added to servers by hand for TearDown to stop.
  auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
  ASSERT_TRUE(made.isOk());
  auto s = made.value();
  servers.push_back(s);
  Rc<MessageCache> cache;
  installFilterFamily(*s->router, t->node, nullptr, cache);
  ravo::start(s);
  // The fixture registers no handler itself, so the single one comes from the family's installer.
  EXPECT_EQ(t->fakes->filterClient->pushHandlers.size(), 1u);
  auto a = send(s, "GET", "/filter/v2/subscriptions/x", "");
  EXPECT_EQ(a.body,
            answer("x", "SERVICE_UNAVAILABLE: No suitable service peer & no discovery method"));
  pinServicePeer();
  script().filterHangs.insert(topic);
  // Capture and log level must be in place before the request, or its records would be missed.
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  const auto before = now();
  a = send(s, "POST", "/filter/v2/subscriptions", subscribeBody("h", topic, "/app/1/a/proto"));
  // A lower bound only: the call hangs, so the limit must be what ended it, and a slow machine may
  // take longer.
  EXPECT_GE(now() - before, FilterOperationTimeout);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, answer("h", "SERVICE_UNAVAILABLE: Subscription request timed out"));
  // Matched against the logged text as it is spelled, so the log call and this string have to
  // change together.
  EXPECT_EQ(logRecords(capture, "Failed to subscribe to contentFilters do to timeout!").size(), 1u);
  // The request's record carries its body, which python reads back.
  auto posted = logRecords(capture, "post");
  ASSERT_EQ(posted.size(), 1u);
  // Python's output ends in a newline, so one is added when the record lacks it; otherwise equal
  // JSON would compare as different.
  const std::string line = posted[0].ends_with("\n") ? posted[0] : posted[0] + "\n";
  EXPECT_EQ(throughPython(line), line);
  // The body is logged as a nested object. Logged as a string, its quotes would be escaped and
  // this search would fail.
  EXPECT_NE(posted[0].find(R"("contentBody":{"contentType":{)"), std::string::npos) << posted[0];
  EXPECT_NE(posted[0].find(R"("ROUTE_FILTER_SUBSCRIPTIONS":"/filter/v2/subscriptions")"),
            std::string::npos)
      << posted[0];
}

// Stage two of REST start-up with this build's installers: the filter routes
// exist exactly on a node with a filter client.
TEST_F(FilterRestTest, StartUpInstallsTheFamilyWithAFilterClient) {
  auto& bare = makeNode("bare", "127.0.0.4");
  for (TestNode* n : {t, &bare}) {
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
    ASSERT_TRUE(made.isOk());
    servers.push_back(made.value());
    // Here the server is already listening when its routes are added, the reverse of serve(), so
    // the router has to accept routes after the start.
    ravo::start(made.value());
    auto handle = makeRc<RestServerHandle>(made.value());
    Rc<RestCachesPort> caches;
    ASSERT_TRUE(startRestServerProtocolSupport(
                    restEndpointFamilies(), handle, caches, n->node, nullptr,
                    RestServerConf{{}, parseIpAddress("127.0.0.1"), 0, false, 50}, false, false, 1,
                    {}, {})
                    .isOk());
    auto a = send(made.value(), "GET", "/filter/v2/messages/x", "");
    // Both answers are errors, and the body tells them apart: the 400 text comes from the messages
    // handler, while the empty 404 means that no such route exists.
    if (n == t) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, "Not subscribed to topic: x");
      EXPECT_EQ(t->fakes->filterClient->pushHandlers.size(), 1u);
    } else {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, "");
    }
  }
}

// Node "a" relays and serves filter; node "b" is its filter client and
// serves REST.
TEST_F(FilterRestTest, EndToEnd) {
  auto& a = makeNode("a", "127.0.0.2");
  // The factories go in before the mounts, so that a and b use the real filter protocol and not
  // the recording fake.
  addFilterFactories(a->factories);
  ASSERT_TRUE(waitFor(mountRelay(a.node, {}, 1024)).isOk());
  waitFor(mountFilter(a.node, seconds(300), 10, 10, seconds(120), {}));
  // The handler drops what it gets, because the test watches for the message at b. The
  // subscription is there so that a takes part in the shard.
  ASSERT_TRUE(subscribe(*a.node, {SubscriptionKind::PubsubSub, topic}, [](PubsubTopic, RavoMessage) {
                return Future<void>::completedVoid();
              }).isOk());
  waitFor(start(a.node));
  auto& b = makeNode("b", "127.0.0.3");
  addFilterFactories(b->factories);
  waitFor(mountFilterClient(b.node));
  waitFor(start(b.node));
  // a has started by now, so its listen addresses can be handed over. This slot is how b finds its
  // service, as it gets no discovery.
  b->peerManager->addServicePeer(RemotePeerInfo::init(peerId(*a.node), a->sw->peerInfo->listenAddrs),
                                 std::string(RavoFilterSubscribeCodec));
  auto made = newRestHttpServer(parseIpAddress("127.0.0.3"), 0, none(), RestServerLimits::init());
  ASSERT_TRUE(made.isOk());
  auto s = made.value();
  servers.push_back(s);
  Rc<MessageCache> cache;
  installFilterFamily(*s->router, b.node, nullptr, cache);
  ravo::start(s);
  auto rest = [&](const std::string& method, const std::string& path, const std::string& body) {
    std::vector<std::string> args = {"-X", method};
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-raw", body});
    return curl("http://127.0.0.3:" + std::to_string(localAddress(*s).port) + path, args);
  };

  const std::string chat = "/app/1/chat/proto";
  auto r = rest("POST", "/filter/v2/subscriptions", subscribeBody("1", topic, chat));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, answer("1", "OK"));
  // No relay peer, but the node's own delivery feeds its filter service.
  EXPECT_EQ(waitFor(publish(a.node, some(topic), message(chat, "pushed", 99))).error(),
            "NoPeersToPublish");
  std::string polled;
  // Each poll collects what it returns, so the body that ends the loop has to be kept; asking
  // again would give "[]". An error text would end the loop too and then fail the comparison
  // below.
  ASSERT_TRUE(eventually([&] {
    polled = rest("GET", "/filter/v2/messages/" + enc(chat), "").body;
    return polled != "[]";
  }));
  EXPECT_EQ(polled, R"([{"payload":"cHVzaGVk","contentTopic":")" + chat +
                        R"(","version":0,"timestamp":99,"ephemeral":false}])");
  // The service answers a ping by whether it knows a subscription of the caller, so this 200 shows
  // that the POST reached a and not just b's cache.
  r = rest("GET", "/filter/v2/subscriptions/42", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answer("42", "OK"));
  r = rest("DELETE", "/filter/v2/subscriptions", subscribeBody("2", topic, chat));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answer("2", "OK"));
  r = rest("GET", "/filter/v2/messages/" + enc(chat), "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Not subscribed to topic: " + chat);
  // Unsubscribed at the service too: its ping now fails.
  r = rest("GET", "/filter/v2/subscriptions/43", "");
  // chat was b's one subscription at a, so removing it leaves a with none for b, and the ping that
  // gave 200 before now gives 404.
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace ravo::testing

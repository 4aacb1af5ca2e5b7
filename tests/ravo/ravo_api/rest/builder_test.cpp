// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include "ravo/ravo_api/rest/builder.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_core/topics/sharding.h"
#include "ravo/ravo_filter_v2/client.h"
#include "ravo_version.h"

namespace ravo::testing {
namespace {

// Installers that record their calls and add one route each, so that a
// request shows whether the family was installed.
struct RecordedFamilies {
  // One line for each installer call, in the order of the calls, so a single comparison checks
  // which families were installed, in what order and with what arguments. Nothing clears it: a
  // second start of the same app appends to it.
  std::vector<std::string> calls;

  // Adds GET /<family>/installed, for example /store/installed, which answers 200 with "yes". A
  // family whose installer did not run leaves that path at 404.
  static void mark(RestRouter& router, const std::string& family) {
    addRoute(router, HttpMethod::MethodGet, "/" + family + "/installed", {}, {},
             [](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
               return Future<RestApiResponse>::completedWith(
                   RestApiResponse::response(std::string("yes"), HttpCode::Http200, "text/plain"));
             });
  }
  // The installers keep a pointer to this recorder, so it must outlive any start of an app that
  // uses them; the tests declare it before they create the app.
  RestEndpointFamilies families() {
    RestEndpointFamilies f;
    f.relay = [this](RestRouter& r, Rc<RavoNode>, Rc<Discv5Port> d, RelayFamilyArgs a,
                     Rc<MessageCache>&) {
      // With a capacity of 50, cluster 0, the single shard 0 and no content topics the line reads
      // "relay cache 50 cluster 0 shards 0 topics"; " discv5" follows when the node has a discv5
      // port.
      std::string line = "relay cache " + std::to_string(a.cacheCapacity) + " cluster " +
                         std::to_string(a.clusterId) + " shards";
      for (auto s : a.shards) line += " " + std::to_string(s);
      line += " topics";
      for (const auto& t : a.contentTopics) line += " " + t;
      calls.push_back(line + (d ? " discv5" : ""));
      mark(r, "relay");
    };
    f.filter = [this](RestRouter& r, Rc<RavoNode>, Rc<Discv5Port> d, Rc<MessageCache>&) {
      calls.push_back(std::string("filter") + (d ? " discv5" : ""));
      mark(r, "filter");
    };
    f.store = [this](RestRouter& r, Rc<RavoNode>, Rc<Discv5Port> d) {
      calls.push_back(std::string("store") + (d ? " discv5" : ""));
      mark(r, "store");
    };
    f.lightpush = [this](RestRouter& r, Rc<RavoNode>, Rc<Discv5Port> d) {
      calls.push_back(std::string("lightpush") + (d ? " discv5" : ""));
      mark(r, "lightpush");
    };
    return f;
  }
};

// Runs the real REST start-up on the nodes of the app fixture. Creating an app brings up the
// server with its health route; starting the app adds the other routes, among them those of the
// protocol families.
class RestStartUpTest : public AppTest {
 protected:
  // Port 0 leaves the choice of the port to the system, so the real one must be asked of the
  // server, as restUrl() does. The 50 is the cache capacity that reaches the relay installer.
  RavoConfRef restConf(const std::string& ip, bool admin = false,
                       const std::function<void(RavoConfBuilder&)>& shape = {}) {
    auto c = conf(ip, shape);
    c->restServerConf = some(RestServerConf{{}, parseIpAddress(ip), 0, admin, 50});
    return c;
  }
  // The fixture's services with the real REST start-up, stage two with
  // `families`.
  AppEnv restEnv(RestEndpointFamilies families) {
    // Only the two REST services are exchanged; the other services stay those of the fixture.
    AppEnv env = appEnv();
    env.services.startRestServerEssentials = startRestServerEssentials;
    // The service slot has no parameter for the families, so the lambda carries its own copy of
    // them, which lives on after restEnv() returns, and hands them in as the first argument.
    // `caches` goes through by reference, so that what the start-up stores there reaches the
    // caller.
    env.services.startRestServerProtocolSupport =
        [families](Rc<RestServerPort> server, Rc<RestCachesPort>& caches, Rc<RavoNode> node,
                   Rc<Discv5Port> discv5, RestServerConf conf, bool relay, bool lightPush,
                   uint16_t clusterId, std::vector<uint16_t> shards,
                   std::vector<std::string> topics) {
          return startRestServerProtocolSupport(families, server, caches, node, discv5, conf, relay,
                                                lightPush, clusterId, shards, topics);
        };
    return env;
  }
  // Looks up the server and its address on each call, because the port is known only once it
  // listens and a restarted app may have another server. The cast holds only for an app made with
  // the real start-up, as restEnv() sets it.
  static std::string restUrl(const Rc<Ravo>& app, const std::string& path) {
    auto* handle = dynamic_cast<RestServerHandle*>(app->restServer.get());
    EXPECT_TRUE(handle);
    const TransportAddress a = localAddress(*handle->server);
    return "http://" + toString(a) + path;
  }
};

TEST_F(RestStartUpTest, StageOneServesHealthBeforeTheNodeStarts) {
  RecordedFamilies recorded;
  LogCapture capture;
  // The app is created but not started, so what is answered up to startRavo() comes from stage one
  // alone.
  auto made = create(restConf("127.0.0.61"), restEnv(recorded.families()));
  ASSERT_TRUE(made.isOk()) << made.error();
  Rc<Ravo> app = made.value();
  CurlAnswer health = curl(restUrl(app, "/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"nodeHealth\":\"INITIALIZING\",\"protocolsHealth\":[]}");
  // The admin and debug routes are not there yet, and an unknown path gets 404 with an empty body.
  CurlAnswer peers = curl(restUrl(app, "/admin/v1/peers"));
  EXPECT_EQ(peers.status, 404);
  EXPECT_EQ(peers.body, "");
  EXPECT_EQ(curl(restUrl(app, "/debug/v1/info")).status, 404);
  // The line is logged with the configured port, hence the :0 in the URL although the server
  // already listens on a real one.
  bool url = false;
  for (const auto& line : capture.json())
    url = url || (line.find("Starting REST HTTP server") != std::string::npos &&
                  line.find("\"url\":\"http://127.0.0.61:0/\"") != std::string::npos);
  EXPECT_TRUE(url);

  // A routed POST without Content-Type is refused before any handler runs.
  CurlAnswer typeless = curl(restUrl(app, "/health"), {"-X", "POST", "-H", "Content-Type:", "--data-binary", "x"});
  // A header given to curl as a bare "Content-Type:" is removed, so the body went out without the
  // type curl would add by itself.
  EXPECT_EQ(typeless.status, 404) << "no POST route yet";
  // Starting the node runs stage two, which is where the installers are called.
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  // The fixture's nodes have a filter client and the legacy lightpush client.
  EXPECT_EQ(recorded.calls, (std::vector<std::string>{"filter", "store", "lightpush"}));
  // Shows that the router given to the installers is the one the running server answers from.
  EXPECT_EQ(curl(restUrl(app, "/store/installed")).status, 200);
}

TEST_F(RestStartUpTest, DebugInfoAndVersion) {
  RecordedFamilies recorded;
  Rc<Ravo> app = startedApp(restConf("127.0.0.62"), restEnv(recorded.families()));
  ASSERT_TRUE(app);
  // /debug/v1/info and /info must give the same body, so the checks below are made on one of them.
  CurlAnswer info = curl(restUrl(app, "/debug/v1/info"));
  CurlAnswer alias = curl(restUrl(app, "/info"));
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.header("Content-Type"), "application/json");
  EXPECT_EQ(info.body, alias.body);
  EXPECT_EQ(throughPython(info.body + "\n"), info.body + "\n");
  const std::string id = toString(peerId(*app->node));
  // The key is left out altogether here, not written with an empty value.
  EXPECT_EQ(info.body.find("mixPubKey"), std::string::npos);
  EXPECT_NE(info.body.find("\"enrUri\":\"enr:"), std::string::npos) << info.body;
  // The expected addresses are taken from the node itself, as its ports are not fixed; each must
  // carry the peer id and be found in the body.
  for (const auto& address : ravo::info(*app->node).listenAddresses) {
    EXPECT_TRUE(address.ends_with("/p2p/" + id)) << address;
    EXPECT_NE(info.body.find(address), std::string::npos);
  }
  CurlAnswer version = curl(restUrl(app, "/version"));
  EXPECT_EQ(version.status, 200);
  // The body is the bare version text without JSON quotes, which is why its type is text/plain.
  EXPECT_EQ(version.body, std::string(ravoGitVersion));
  EXPECT_EQ(version.body, curl(restUrl(app, "/debug/v1/version")).body);
  EXPECT_EQ(version.header("Content-Type"), "text/plain");
}

TEST_F(RestStartUpTest, FamiliesAreInstalledInOrderUnderTheirConditions) {
  // The two client flags say whether the node keeps the factory for that client. The fixture
  // supplies both, so false means that the factory is emptied before the start.
  struct Case {
    const char* name;
    bool admin;
    bool relay;
    bool lightPush;
    bool filterClient;
    bool legacyLightpushClient;
    bool discv5;
    std::vector<std::string> calls;
  };
  // The rows cover these rules: relay follows its own switch, filter needs a filter client, store
  // is always there, and lightpush needs either the legacy client or its service together with
  // relay. The service without relay gives only "store". The order is fixed as relay, filter,
  // store, lightpush.
  const std::vector<Case> cases = {
      {"store only", false, false, false, false, false, false, {"store"}},
      {"admin and relay", true, true, false, false, false, false,
       {"relay cache 50 cluster 0 shards 0 topics", "store"}},
      {"lightpush with its service beside relay", false, true, true, false, false, false,
       {"relay cache 50 cluster 0 shards 0 topics", "store", "lightpush"}},
      {"lightpush without relay", false, false, true, false, false, false, {"store"}},
      {"the legacy lightpush client", false, false, false, false, true, false,
       {"store", "lightpush"}},
      {"a filter client", false, false, false, true, false, false, {"filter", "store"}},
      {"with discv5", false, true, false, true, true, true,
       {"relay cache 50 cluster 0 shards 0 topics discv5", "filter discv5", "store discv5",
        "lightpush discv5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedFamilies recorded;
    LogCapture capture;
    auto shape = [&](RavoConfBuilder& b) {
      b.withRelay(c.relay);
      b.withLightPush(c.lightPush);
    };
    // The discv5 configuration is not made by restConf(), so the REST part is set on the next line
    // for both kinds; for the other kind this repeats the same values.
    auto conf = c.discv5 ? discv5NodeConf("127.0.0.63", {}, shape) : restConf("127.0.0.63", c.admin, shape);
    conf->restServerConf = some(RestServerConf{{}, parseIpAddress("127.0.0.63"), 0, c.admin, 50});
    AppEnv env = restEnv(recorded.families());
    // An empty factory leaves the node without that client, and the condition of the family then
    // fails.
    if (!c.filterClient) env.node.factories.filterClient = {};
    if (!c.legacyLightpushClient) env.node.factories.legacyLightpushClient = {};
    auto app = startedApp(conf, std::move(env));
    ASSERT_TRUE(app);
    EXPECT_EQ(recorded.calls, c.calls);
    // The admin routes hang on their flag alone, while the version route is served in each case.
    EXPECT_EQ(curl(restUrl(app, "/admin/v1/peers")).status, c.admin ? 200 : 404);
    EXPECT_EQ(curl(restUrl(app, "/debug/v1/version")).status, 200);
    // Overwritten by each matching line, so it ends as the last message that begins with REST;
    // that one must be the report that the services are installed.
    std::string last;
    for (const auto& line : capture.json())
      if (line.find("\"msg\":\"REST") != std::string::npos) last = line;
    EXPECT_NE(last.find("REST services are installed"), std::string::npos) << last;
    // All cases use the same address, so the app is stopped, closed and let go before the next one
    // is created.
    waitFor(stop(app));
    waitFor(close(app));
    apps.clear();
  }
}

// This build's installers: the store and lightpush routes answer, with store
// discovery only where the node runs discv5, and only the filter family is
// named as missing.
TEST_F(RestStartUpTest, TheBuildsFamiliesServeTheirRoutes) {
  for (bool discv5 : {false, true}) {
    SCOPED_TRACE(discv5 ? "with discv5" : "without discv5");
    LogCapture capture;
    auto conf = discv5 ? discv5NodeConf("127.0.0.69") : restConf("127.0.0.69");
    conf->restServerConf = some(RestServerConf{{}, parseIpAddress("127.0.0.69"), 0, false, 50});
    Rc<Ravo> app = startedApp(conf, restEnv(restEndpointFamilies()));
    ASSERT_TRUE(app);
    // Emptied after the start, so that only the look-ups caused by the requests below are counted.
    calls.lines.clear();
    // Both cases answer 412 and differ only in the text: with discv5 a search was made and found
    // nobody, without it there was nothing to search with.
    const std::string noPeer = discv5 ? "No suitable service peer & none discovered"
                                      : "No suitable service peer & no discovery method";
    for (const std::string path : {"/store/v3/messages", "/store/v1/messages"}) {
      CurlAnswer a = curl(restUrl(app, path));
      EXPECT_EQ(a.status, 412) << path;
      EXPECT_EQ(a.body, noPeer) << path;
    }
    // Two store requests cause one search each, hence 2, and none without discv5.
    EXPECT_EQ(callsOf({"discv5.findRandomPeers"}).size(), discv5 ? 2u : 0u);
    // The fixture's node has the legacy lightpush client.
    CurlAnswer a = curl(restUrl(app, "/lightpush/v1/message"), {"-X", "POST"});
    // A missing body is refused by the handler itself, so 400 also proves that the route exists;
    // without the route it would be 404.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Missing content body");
    EXPECT_EQ(curl(restUrl(app, "/lightpush/v3/message"), {"-X", "POST"}).status, 400);
    // Every family is built, so nothing is reported missing.
    for (const auto& line : capture.json())
      EXPECT_EQ(line.find("REST endpoints not available in this build"), std::string::npos) << line;
    waitFor(stop(app));
    waitFor(close(app));
    apps.clear();
  }
}

// This build's installers under the configuration: the relay family and its
// cache follow the configured shards and content topics, and each family is
// there exactly when its condition holds. Without discv5 no family has a
// discovery handler.
TEST_F(RestStartUpTest, TheRealInstallersFollowTheConfiguration) {
  const std::string shard0 = "/ravo/2/rs/1/0", shard1 = "/ravo/2/rs/1/1";
  const std::string content = "/app/1/chat/proto";
  // The client flags work as in the table of the previous conditions test: false empties the
  // factory. The three route flags say which families must answer, and store has no flag because
  // it is expected in every row.
  struct Row {
    const char* name;
    std::function<void(RavoConfBuilder&)> shape;
    bool filterClient, legacyLightpushClient;
    bool relayRoutes, filterRoutes, lightpushRoutes;
    std::vector<std::string> followed;  // polled as "[]" through the relay routes
    // Set when a content topic is configured and no shard: the topic must be polled through the
    // auto route, and the shard worked out for it must be subscribed.
    bool contentFollowed = false;
  };
  // In the row "relay off" the filter and lightpush routes come from the two clients, which are
  // kept only there. In the last row the lightpush service is on, but without relay and without
  // the legacy client its routes stay away.
  const Row rows[] = {
      {"relay on shards 0 and 1 of cluster 1",
       [](RavoConfBuilder& b) {
         b.withRelay(true);
         b.withClusterId(1);
         b.withNumShardsInCluster(8);
         b.withSubscribeShards({0, 1});
       },
       false, false, true, false, false, {shard0, shard1}},
      {"relay off", [](RavoConfBuilder& b) { b.withRelay(false); }, true, true, false, true, true,
       {}},
      // One that sharding cannot place fails the node's set-up before REST
      // starts; the relay family's own test has it.
      {"a content topic of the configuration",
       [&](RavoConfBuilder& b) {
         b.withRelay(true);
         b.withClusterId(1);
         b.withNumShardsInCluster(8);
         b.withContentTopics({content});
       },
       false, false, true, false, false, {}, true},
      {"the lightpush service beside relay",
       [](RavoConfBuilder& b) {
         b.withRelay(true);
         b.withLightPush(true);
       },
       false, false, true, false, true, {}},
      {"the lightpush service without relay",
       [](RavoConfBuilder& b) {
         b.withRelay(false);
         b.withLightPush(true);
       },
       false, false, false, false, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    auto conf = restConf("127.0.0.70", false, row.shape);
    AppEnv env = restEnv(restEndpointFamilies());
    if (!row.filterClient) env.node.factories.filterClient = {};
    if (!row.legacyLightpushClient) env.node.factories.legacyLightpushClient = {};
    Rc<Ravo> app = startedApp(conf, std::move(env));
    ASSERT_TRUE(app);
    // --data-raw sends the body just as it stands, while curl's plain --data would read a leading
    // @ as a file name.
    auto post = [&](const std::string& path, const std::string& body) {
      return curl(restUrl(app, path),
                  {"-X", "POST", "-H", "Content-Type: application/json", "--data-raw", body});
    };

    // An empty list subscribes to nothing, so the request only tells whether the relay routes are
    // there.
    CurlAnswer relay = post("/relay/v1/subscriptions", "[]");
    EXPECT_EQ(relay.status, row.relayRoutes ? 200 : 404);
    // Polled before anything is published, so a followed topic must show an empty array; the relay
    // itself must be subscribed as well, or nothing would ever reach the cache.
    for (const auto& topic : row.followed) {
      EXPECT_EQ(curl(restUrl(app, "/relay/v1/messages/" + enc(topic))).body, "[]") << topic;
      EXPECT_TRUE(app->node->ravoRelay->isSubscribed(topic)) << topic;
    }
    if (!row.followed.empty()) {
      // The node's subscription feeds the family's cache.
      RavoMessage m;
      // This content topic and payload go to the last followed shard; for the first row that is
      // shard 1.
      m.payload = {'h', 'i'};
      m.contentTopic = content;
      m.timestamp = 5;
      (void)waitFor(publish(app->node, some(row.followed.back()), m));
      // The result of publish() is dropped, as this lone node has no peer to send to. What counts
      // is the node's delivery to itself, which must have filled the cache.
      EXPECT_NE(curl(restUrl(app, "/relay/v1/messages/" + enc(row.followed.back()))).body, "[]");
    }
    EXPECT_TRUE(logRecords(capture, "Autosharding error in REST").empty());
    if (row.contentFollowed) {
      // The shard is worked out with the node's own sharding, so no shard number is written into
      // the test.
      auto shard = getShard(app->node->ravoAutoSharding.value(), content);
      ASSERT_TRUE(shard.isOk());
      EXPECT_TRUE(app->node->ravoRelay->isSubscribed(toPubsubTopic(shard.value())));
      EXPECT_EQ(curl(restUrl(app, "/relay/v1/auto/messages/" + enc(content))).body, "[]");
    }

    CurlAnswer filter = post("/filter/v2/subscriptions",
                             R"({"requestId":"1","pubsubTopic":")" + shard0 +
                                 R"(","contentFilters":[")" + content + R"("]})");
    // 503 comes from the filter handler, which ran and found no service peer; 404 means that there
    // is no such route. The body is well formed, so nothing but the missing peer can stop it.
    EXPECT_EQ(filter.status, row.filterRoutes ? 503 : 404) << filter.body;
    if (row.filterRoutes) {
      EXPECT_NE(filter.body.find("SERVICE_UNAVAILABLE: No suitable service peer & no discovery "
                                 "method"),
                std::string::npos)
          << filter.body;
    }
    // Sent without a body on purpose: 400 if the handler is there, 404 if not, and no message is
    // pushed either way.
    CurlAnswer lightpush = curl(restUrl(app, "/lightpush/v3/message"), {"-X", "POST"});
    EXPECT_EQ(lightpush.status, row.lightpushRoutes ? 400 : 404) << lightpush.body;
    CurlAnswer store = curl(restUrl(app, "/store/v3/messages"));
    // Checked without a condition, because the store family is installed in all rows.
    EXPECT_EQ(store.status, 412);
    EXPECT_EQ(store.body, "No suitable service peer & no discovery method");
    for (const auto& line : capture.json())
      EXPECT_EQ(line.find("REST endpoints not available in this build"), std::string::npos) << line;
    waitFor(stop(app));
    waitFor(close(app));
    apps.clear();
  }
}

// Bad input on a node of the real installers, with relay on shard 0, the
// lightpush service, a filter client and the store route: each request gets
// exactly its answer, nothing is published, subscribed or followed for it, and
// the node goes on serving.
TEST_F(RestStartUpTest, BadInputGetsItsAnswerAndChangesNothing) {
  const std::string shard0 = "/ravo/2/rs/1/0", content = "/app/1/chat/proto";
  auto conf = restConf("127.0.0.71", false, [](RavoConfBuilder& b) {
    b.withRelay(true);
    b.withClusterId(1);
    b.withNumShardsInCluster(8);
    b.withSubscribeShards({0});
    b.withLightPush(true);
  });
  Rc<Ravo> app = startedApp(conf, restEnv(restEndpointFamilies()));
  ASSERT_TRUE(app);
  // The list at the start is the reference: it is compared again after each request, so a request
  // that subscribed to anything would show.
  const std::vector<PubsubTopic> subscribed = app->node->ravoRelay->subscribedTopics();
  ASSERT_EQ(subscribed, std::vector<PubsubTopic>{shard0});

  // Ends in a space because these answers give no detail after the colon.
  const std::string undecodable =
      "Invalid content body, could not decode. Unable to deserialize data: ";
  // The error text sits inside a JSON string, so its inner quotes are written as \". The last
  // piece needs the x delimiter: it contains )" itself, which would end a plain raw string too
  // early. The request id is "unknown" because the request could not be decoded.
  auto decodeFailure = [](const std::string& text) {
    return R"({"requestId":"unknown","statusDesc":"BAD_REQUEST: Failed to decode request: )"
           R"((status: 400 Bad Request, headers: , kind: Error, errobj: (status: 400 Bad )"
           R"(Request, message: \")" + text + R"x(\", contentType: \"text/plain\"))"})x";
  };
  // The payload "aGk=" is "hi" in base64.
  const std::string message = R"({"payload":"aGk=","contentTopic":")" + content + "\"}";
  // Shard 5 lies within the 8 shards of the cluster, but the node relays only shard 0.
  const std::string unfollowed = "/ravo/2/rs/1/5";
  // `type` is sent as the Content-Type. An empty body means a request with neither body nor type.
  struct Row {
    std::string method, path, body, type;
    int status;
    std::string answer;
  };
  // The first two rows differ only in the body, sound and broken, and get the same answer: the
  // subscription is checked before the body is decoded. 4294967296 is 2^32, one more than 32
  // unsigned bits can hold. In the subscription row only "bad" is named, yet the valid topic
  // beside it must not be subscribed either. Where the message comes from a shared function, the
  // expected text is taken from a call to it.
  const Row rows[] = {
      {"POST", "/relay/v1/messages/" + enc(unfollowed), message, "application/json", 400,
       "Failed to publish: Node not subscribed to topic: " + unfollowed},
      {"POST", "/relay/v1/messages/" + enc(unfollowed), "{", "application/json", 400,
       "Failed to publish: Node not subscribed to topic: " + unfollowed},
      {"POST", "/relay/v1/messages/" + enc(shard0),
       R"({"payload":"aGk=","contentTopic":"/t","version":4294967296})", "application/json", 400,
       undecodable},
      {"POST", "/relay/v1/messages/" + enc(shard0), R"({"payload":"%%","contentTopic":"/t"})",
       "application/json", 400, "Incorrect base64 string"},
      {"POST", "/relay/v1/auto/messages", R"({"payload":"aGk=","contentTopic":"no-slash"})",
       "application/json", 400,
       "Failed to publish. Autosharding error: " + getShard(Sharding{1, 8}, "no-slash").error()},
      {"POST", "/relay/v1/subscriptions", R"(["/ravo/2/rs/0/0","bad"])", "application/json", 400,
       R"(Invalid pubsub topic(s): @["bad"])"},
      {"POST", "/filter/v2/subscriptions",
       R"({"requestId":"r1","pubsubTopic":")" + shard0 + R"(","contentFilters":[]})",
       "application/json", 400, decodeFailure(undecodable)},
      {"POST", "/filter/v2/subscriptions",
       R"({"requestId":"r1","pubsubTopic":")" + shard0 + R"(","contentFilters":[")" + content +
           R"("]})",
       "text/plain", 400, decodeFailure("Wrong Content-Type, expected application/json")},
      {"POST", "/lightpush/v3/message", R"({"pubsubTopic":5,"message":)" + message + "}",
       "application/json", 400,
       R"({"statusDesc":"Invalid push request! (status: 400 Bad Request, headers: , kind: )"
       R"(Error, errobj: (status: 400 Bad Request, message: \")" +
           undecodable + R"x(\", contentType: \"text/plain\"))"})x"},
      {"GET", "/store/v3/messages?cursor=0x", "", "", 400,
       "ravo message hash parsing error: invalid hash length: 0"},
      {"GET", "/store/v3/messages?includeData=2", "", "", 400,
       "include data parsing error: cannot interpret as a bool: 2"},
      {"GET", "/store/v3/messages?peerAddr=abc", "", "", 400,
       parseUrlPeerAddr(std::string_view("abc")).error()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path + " " + row.body);
    std::vector<std::string> args = {"-X", row.method};
    // curl would send an empty body and a type if these arguments were always given, so the GET
    // rows get neither.
    if (!row.body.empty())
      args.insert(args.end(), {"-H", "Content-Type: " + row.type, "--data-raw", row.body});
    CurlAnswer a = curl(restUrl(app, row.path), args);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.answer);
    // The node's own delivery of anything it published would be polled here.
    a = curl(restUrl(app, "/relay/v1/messages/" + enc(shard0)));
    // Run after every row: the poll must still be empty, the relay's topics unchanged, and the
    // content topic still unknown to the filter cache. A side effect is thus caught at the row
    // that caused it.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]");
    EXPECT_EQ(app->node->ravoRelay->subscribedTopics(), subscribed);
    EXPECT_EQ(curl(restUrl(app, "/filter/v2/messages/" + enc(content))).body,
              "Not subscribed to topic: " + content);
  }
  // Still serving: a well-formed message is published and polled back.
  EXPECT_EQ(curl(restUrl(app, "/relay/v1/messages/" + enc(shard0)),
                 {"-X", "POST", "-H", "Content-Type: application/json", "--data-raw", message})
                .body,
            "Failed to publish: NoPeersToPublish");
  // The publish is answered with NoPeersToPublish, yet the node still delivers the message to
  // itself, so the poll stops being empty. The wait allows for the delivery coming after the
  // answer.
  EXPECT_TRUE(eventually(
      [&] { return curl(restUrl(app, "/relay/v1/messages/" + enc(shard0))).body != "[]"; }));
  waitFor(stop(app));
  waitFor(close(app));
  apps.clear();
}

TEST_F(RestStartUpTest, AnEmptyFamilyRecordIsNamedAndItsPathsGet404) {
  LogCapture capture;
  auto conf = restConf("127.0.0.64", true, [](RavoConfBuilder& b) { b.withRelay(true); });
  // None of the four installers is set. The start succeeds all the same, and a single log line
  // names the four families in their order of installation.
  Rc<Ravo> app = startedApp(conf, restEnv(RestEndpointFamilies{}));
  ASSERT_TRUE(app);
  bool warned = false;
  for (const auto& line : capture.json())
    warned = warned || (line.find("REST endpoints not available in this build") != std::string::npos &&
                        line.find("\"missing\":[\"relay\",\"filter\",\"store\",\"lightpush\"]") != std::string::npos);
  EXPECT_TRUE(warned);
  // Without their installers these paths are simply unknown to the router.
  for (const std::string path : {"/relay/v1/subscriptions", "/store/v3/messages"})
    EXPECT_EQ(curl(restUrl(app, path)).status, 404) << path;
  EXPECT_EQ(curl(restUrl(app, "/admin/v1/peers")).status, 200) << "admin is always built";
  EXPECT_EQ(curl(restUrl(app, "/info")).status, 200);
}

TEST_F(RestStartUpTest, APortInUseFailsCreation) {
  const std::string ip = "127.0.0.65";
  // Listens on a port of the system's choice, which is then written into the configuration, so the
  // clash is certain and no port number is fixed in the test.
  auto taken = newRestHttpServer(parseIpAddress(ip), 0, none());
  ASSERT_TRUE(taken.isOk());
  auto c = restConf(ip);
  c->restServerConf.value().port = localAddress(*taken.value()).port;
  LogCapture capture;
  // The failure comes from create() already, since stage one opens the port there.
  auto made = create(c, restEnv({}));
  ASSERT_TRUE(made.isErr());
  // rfind() with position 0 looks only at the start of the text, so this asks for the prefix. Of
  // what follows, just the words "in use" are checked.
  EXPECT_EQ(made.error().rfind("Failed to start essential REST server in Ravo.new: ", 0), 0U);
  EXPECT_NE(made.error().find("in use"), std::string::npos) << made.error();
  bool logged = false;
  for (const auto& line : capture.json())
    logged = logged || line.find("Starting essential REST server failed") != std::string::npos;
  EXPECT_TRUE(logged);
  waitFor(stop(taken.value()));
}

TEST_F(RestStartUpTest, AStartAfterStopServesAgain) {
  const std::string ip = "127.0.0.66";
  RecordedFamilies recorded;
  auto c = restConf(ip);
  // A fixed port is needed here: with port 0 the second start could listen elsewhere, and the URL
  // kept below would no longer fit.
  c->restServerConf.value().port = freeTcpPort(ip);
  Rc<Ravo> app = startedApp(c, restEnv(recorded.families()));
  ASSERT_TRUE(app);
  const std::string health = restUrl(app, "/health");
  EXPECT_EQ(curl(health).status, 200);
  waitFor(stop(app));
  // -1 means that no connection could be made, so stopping the app has really closed the port.
  EXPECT_EQ(connectedSocket(ip, c->restServerConf.value().port), -1) << "still listening";
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  EXPECT_EQ(curl(health).status, 200);
  EXPECT_EQ(curl(restUrl(app, "/store/installed")).status, 200);
  // The same three calls twice: each start installs the families anew, which is why
  // /store/installed is served again.
  EXPECT_EQ(recorded.calls, (std::vector<std::string>{"filter", "store", "lightpush", "filter",
                                                       "store", "lightpush"}));

  waitFor(stop(app));
  // Now something else takes the port while the app is stopped. The app exists already, so the
  // clash shows in startRavo() and carries the prefix of the second stage, not that of creation.
  auto taken = newRestHttpServer(parseIpAddress(ip), c->restServerConf.value().port, none());
  ASSERT_TRUE(taken.isOk());
  auto again = waitFor(startRavo(app));
  ASSERT_TRUE(again.isErr());
  EXPECT_EQ(again.error().rfind("Starting protocols support REST server failed: ", 0), 0U)
      << again.error();
  EXPECT_NE(again.error().find("in use"), std::string::npos) << again.error();
  waitFor(stop(taken.value()));
}

// A node started again after a stop gets a new REST server, whose routes
// must read the caches that the node's relay and filter client still feed:
// one relay cache and one filter push handler per node, however many servers
// it has had. Node A relays shard 0 and serves filter; node B relays shard 1
// and serves REST, with A as its filter node.
TEST_F(RestStartUpTest, ARestartedNodeServesTheCachesItsProtocolsFeed) {
  realNetwork = true;
  // The REST services stay those of restEnv(), but the node gets the real factories in place of
  // the fixture's, so that relay and filter messages travel between the two nodes.
  auto env = [&] {
    AppEnv e = restEnv(restEndpointFamilies());
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    return e;
  };
  auto cluster = [](uint16_t shard) {
    // The shard is captured by value, because the returned function is called after cluster() has
    // ended.
    return [shard](RavoConfBuilder& b) {
      b.withRelay(true);
      b.withClusterId(1);
      b.withNumShardsInCluster(8);
      b.withSubscribeShards({shard});
    };
  };
  const std::string shard0 = "/ravo/2/rs/1/0", shard1 = "/ravo/2/rs/1/1";
  const std::string chat = "/app/1/chat/proto";

  auto callbacks = makeRc<AppCallbacks>();
  callbacks->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
  auto ca = conf("127.0.0.72", cluster(0));
  ca->filterServiceConf = some(FilterServiceConf{10, 300, 10});
  Rc<Ravo> a = startedApp(ca, env(), callbacks);
  ASSERT_TRUE(a);
  auto cb = restConf("127.0.0.73", false, cluster(1));
  // Built from the address that A announces, so A has to be started before B is configured.
  cb->remoteFilterNode =
      some(toString(a->node->announcedAddresses.at(0)) + "/p2p/" + toString(peerId(*a->node)));
  Rc<Ravo> b = startedApp(cb, env());
  ASSERT_TRUE(b);
  // The test needs the concrete client to see its push handlers and how many of them are still
  // running.
  auto* client = dynamic_cast<RavoFilterClient*>(b->node->ravoFilterClient.get());
  ASSERT_TRUE(client);
  auto post = [&](const std::string& path, const std::string& body) {
    return curl(restUrl(b, path),
                {"-X", "POST", "-H", "Content-Type: application/json", "--data-raw", body});
  };
  // The subscription is for shard 0, which B does not relay. A message on that shard can therefore
  // reach B's cache only as a filter push from A.
  ASSERT_EQ(post("/filter/v2/subscriptions", R"({"requestId":"1","pubsubTopic":")" + shard0 +
                                                 R"(","contentFilters":[")" + chat + R"("]})")
                .status,
            200);

  waitFor(stop(b));
  // The stop must have waited for the push handlers, so none is running when the caches are used
  // by the next server.
  EXPECT_EQ(client->runningHandlers(), 0u);
  ASSERT_TRUE(waitFor(startRavo(b)).isOk());
  // A second start must not add another handler: with two, each push would be stored twice.
  EXPECT_EQ(client->pushHandlers.size(), 1u);

  // Everything polled of `path` until `payload` (in base64) has come, and
  // then once more.
  auto pollUntil = [&](const std::string& path, const std::string& payload) {
    // The answers are collected, because a poll takes the messages out of the cache. If it did
    // not, the last poll would bring the message a second time and the count of 1 below would be
    // 2. That extra poll is there to catch a duplicate that comes late.
    std::string polled;
    eventually(
        [&] {
          polled += curl(restUrl(b, path)).body;
          return polled.find(payload) != std::string::npos;
        },
        seconds(30));
    polled += curl(restUrl(b, path)).body;
    return polled;
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  // The relay delivers the node's own message to the cache's topic handler.
  post("/relay/v1/messages/" + enc(shard1),
       R"({"payload":"YWZ0ZXI=","contentTopic":")" + chat + "\"}");
  // "YWZ0ZXI=" is "after" in base64. It must come exactly once: 0 would mean that the new routes
  // read a cache that nobody feeds, 2 that the topic is handled twice.
  EXPECT_EQ(count(pollUntil("/relay/v1/messages/" + enc(shard1), "YWZ0ZXI="), "YWZ0ZXI="), 1u);

  // A still holds the subscription made before the stop, and pushes over the
  // connection B makes again.
  ASSERT_TRUE(eventually([&] { return isConnected(*a->node->sw->peerStore, peerId(*b->node)); },
                         seconds(30)));
  RavoMessage m;
  // Base64 of "pushed" is "cHVzaGVk", the text looked for in the filter poll.
  m.payload = toBytes("pushed");
  m.contentTopic = chat;
  m.timestamp = getNowInNanosecondTime();
  (void)waitFor(publish(a->node, some(shard0), m));
  // Once again: the push made after the restart goes through the one handler into the cache that
  // the new server reads.
  EXPECT_EQ(count(pollUntil("/filter/v2/messages/" + enc(chat), "cHVzaGVk"), "cHVzaGVk"), 1u);
  EXPECT_EQ(client->pushHandlers.size(), 1u);

  waitFor(stop(b));
  // The second stop has to leave no handler running either, as the first did.
  EXPECT_EQ(client->runningHandlers(), 0u);
}

// A shifted port above 65535 wrapped (65535 + 1 listened on a free port of
// the system's choice); the configuration is refused before anything listens.
TEST_F(RestStartUpTest, APortShiftedAboveTheRangeIsRefused) {
  auto c = restConf("127.0.0.67");
  // The port itself is valid, and only the shift of 1 takes it past the end, to 65536; the message
  // names all three numbers.
  c->restServerConf.value().port = 65535;
  c->portsShift = 1;
  // Refused by create(), so the app does not have to be started for it to show.
  auto made = create(c, restEnv({}));
  ASSERT_TRUE(made.isErr());
  EXPECT_EQ(made.error(),
            "restPort 65535 plus portsShift 1 is 65536, above the highest port 65535");
  // Within the range the shift is simply added: 8645 + 2.
  EXPECT_EQ(restPort(8645, 2), 8647);
}

TEST_F(RestStartUpTest, TheRealMonitorsReport) {
  AppEnv env = restEnv({});
  // Puts the real health monitor in place of the fixture's, so the answer describes the node as it
  // runs. The families are left empty, because /health is served without them.
  env.services.newHealthMonitor = defaultAppEnv().services.newHealthMonitor;
  Rc<Ravo> app = startedApp(restConf("127.0.0.68", false, [](RavoConfBuilder& b) { b.withRelay(true); }),
                            std::move(env));
  ASSERT_TRUE(app);
  CurlAnswer a = curl(restUrl(app, "/health"));
  EXPECT_EQ(a.status, 200);
  // The body must survive the trip through Python unchanged, which the searches in the text below
  // would not show.
  EXPECT_EQ(throughPython(a.body + "\n"), a.body + "\n");
  EXPECT_EQ(a.body.rfind("{\"nodeHealth\":\"READY\",\"protocolsHealth\":[", 0), 0U) << a.body;
  EXPECT_NE(a.body.find("{\"Rln Relay\":"), std::string::npos) << a.body;
  size_t records = 0;
  // Counts one for the opening "[{" and one for each "},{" after it, so 15 records mean one
  // opening and 14 separators.
  for (size_t at = a.body.find("[{"); at != std::string::npos; at = a.body.find("},{", at + 1)) ++records;
  EXPECT_EQ(records, 15U) << a.body;
}

}  // namespace
}  // namespace ravo::testing

// The admin family over a REST server of ours on 127.0.0.1, with curl as the
// client: listings of a peer store filled by `addPeer` and by real
// connections, the relay and mesh views, statistics, connect, filter
// subscribers and the log level, and the bad-input answers.
#include "python_json.h"

#include "ravo/ravo_api/rest/admin/handlers.h"

#include <gmock/gmock.h>

#include <thread>

#include "foundation/quillspire/levels.h"
#include "foundation/quillspire/log.h"
#include "js_peer.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

RAVO_LOG_TOPICS("ravo node");

using ::testing::HasSubstr;

constexpr const char* Relay = "/jiv/ravo/relay/2.0.0";
constexpr const char* LightpushV3 = "/jiv/ravo/lightpush/3.0.0";
constexpr const char* LightpushV2 = "/jiv/ravo/lightpush/2.0.0-beta1";

class AdminRestTest : public NodeTest {
 protected:
  // Servers are stopped first, while the node their handlers use is still whole.
  void TearDown() override {
    for (auto& s : servers_) waitFor(stop(s));
    servers_.clear();
    NodeTest::TearDown();
  }
  // A REST server on 127.0.0.1 with the admin family of `node`.
  RavoRestServerRef adminServer(Rc<RavoNode> node) {
    // Port 0 lets the system choose a free port; `url` reads the real one back from the running
    // server.
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
    EXPECT_TRUE(made.isOk());
    // Handlers go in before the server starts, so a request cannot meet a router without them.
    installAdminApiHandlers(*made.value()->router, node);
    start(made.value());
    servers_.push_back(made.value());
    return made.value();
  }
  static std::string url(const RavoRestServerRef& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(localAddress(*s).port) + path;
  }
  static CurlAnswer post(const RavoRestServerRef& s, const std::string& path,
                         const std::string& body, const std::string& type = "application/json") {
    // The explicit header replaces the form type that curl sends by default with a body, and
    // `--data-binary` leaves the body as it is.
    return curl(url(s, path), {"-X", "POST", "-H", "Content-Type: " + type, "--data-binary", body});
  }

 private:
  std::vector<RavoRestServerRef> servers_;
};

// Puts a peer straight into the store, with its connectedness set by hand and no connection behind
// it. The label serves twice: the peer id comes from it, and as the agent it names the peer in
// listings.
Rc<RemotePeerInfo> stored(PeerStore& store, const std::string& label,
                          std::vector<std::string> protos, Connectedness c,
                          std::optional<Record> enr = std::nullopt, bool withAddress = true) {
  std::vector<MultiAddress> addrs;
  if (withAddress) addrs.push_back(addr("/ip4/127.0.0.9/tcp/9"));
  auto p = remotePeer(label, std::move(protos), std::move(enr), std::move(addrs));
  p->connectedness = c;
  p->agent = label;
  addPeer(store, *p, PeerOrigin::Static);
  return p;
}

// The agents of a JSON list of peers, read by python, sorted.
std::string agents(const std::string& body) {
  // Malformed JSON or a peer without an agent field makes python fail, and with it the
  // expectation. Sorting makes the result independent of the store's order.
  OutputChild child({"python3", "-c",
                     "import json,sys; print(' '.join(sorted(p['agent'] for p in "
                     "json.loads(sys.argv[1]))))",
                     body});
  EXPECT_TRUE(child.await()) << body;
  std::string out = child.output();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(AdminRestTest, ListingsOfThePeerStore) {
  auto& t = makeNode("a");
  auto server = adminServer(t.node);
  // An empty store answers with 200 and an empty array, also for a shard that no peer is on.
  for (const std::string path : {"/admin/v1/peers", "/admin/v1/peers/service",
                                 "/admin/v1/peers/connected", "/admin/v1/peers/connected/on/7"}) {
    CurlAnswer empty = curl(url(server, path));
    EXPECT_EQ(empty.status, 200) << path;
    EXPECT_EQ(empty.body, "[]") << path;
    EXPECT_EQ(empty.header("Content-Type"), "application/json");
  }
  PeerStore& store = t->peerManager->peerStore();
  stored(store, "on7", {Relay}, Connectedness::Connected, nodeRecord(1, {7}));
  stored(store, "on7v", {}, Connectedness::Connected, nodeRecord(1, {3, 7}));
  stored(store, "lonely", {Relay}, Connectedness::Connected, std::nullopt, false);
  stored(store, "reachable", {Relay}, Connectedness::CanConnect, nodeRecord(1, {7}));
  stored(store, "gone", {}, Connectedness::NotConnected);
  // Shards in the bit-vector form, and a record that is no valid node record.
  std::vector<FieldPair> rsv = {bytesField(
      "rsv", toBitVector(RelayShards::init(1, std::vector<uint16_t>{7}).value()).value())};
  stored(store, "on7rsv", {}, Connectedness::Connected,
         Record::init(1, testEthKey(2), std::nullopt, std::nullopt, std::nullopt, rsv).value());
  Record broken = nodeRecord(1, {7});
  // Without its "id" pair the record is invalid although its shard 7 is still in it, so the peer
  // must be missing from the shard listing yet present in the others that fit.
  std::erase_if(broken.pairs, [](const FieldPair& f) { return f.key == "id"; });
  stored(store, "broken", {}, Connectedness::Connected, broken);
  // Known by its key alone.
  const PeerId keyOnly = peerIdOf("keyonly");
  store.book<KeyBook>().set(keyOnly, publicKeyOf("keyonly"));

  // Has to exist before the request, which is what writes the record looked for below.
  LogCapture capture;
  CurlAnswer all = curl(url(server, "/admin/v1/peers"));
  // The leading blank is the peer known by its key alone: its agent is empty, sorts first, and is
  // joined to "broken" by a space.
  EXPECT_EQ(agents(all.body), " broken gone lonely on7 on7rsv on7v reachable");
  EXPECT_FALSE(logRecords(capture, "invalid ENR record").empty());
  EXPECT_THAT(all.body, Not(HasSubstr("score")));
  EXPECT_EQ(agents(curl(url(server, "/admin/v1/peers/connected")).body),
            "broken lonely on7 on7rsv on7v");
  // Leading zeros are accepted, 0007 being 7. "reachable" is on the shard but not connected,
  // "lonely" has no record, and the record of "broken" is refused.
  EXPECT_EQ(agents(curl(url(server, "/admin/v1/peers/connected/on/0007")).body), "on7 on7rsv on7v");
  // Lists peers that have a protocol, connected or not, so those stored with an empty protocol
  // list are left out.
  EXPECT_EQ(agents(curl(url(server, "/admin/v1/peers/service")).body), "lonely on7 reachable");

  CurlAnswer one = curl(url(server, "/admin/v1/peer/" + toString(peerIdOf("on7v"))));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "{\"multiaddr\":\"/ip4/127.0.0.9/tcp/9/p2p/" + toString(peerIdOf("on7v")) +
                          "\",\"protocols\":[],\"shards\":[3,7],\"connected\":\"Connected\","
                          "\"agent\":\"on7v\",\"origin\":\"Static\"}");
  // The peer with only a key is in the full listing, yet asking for it by id gives the same 404 as
  // a peer that was never stored.
  for (const PeerId& unknown : {keyOnly, peerIdOf("stranger")}) {
    CurlAnswer missing = curl(url(server, "/admin/v1/peer/" + toString(unknown)));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Peer with ID " + toString(unknown) + " not found");
  }
}

TEST_F(AdminRestTest, BadInputGetsItsExactAnswer) {
  auto& t = makeNode("a");
  auto server = adminServer(t.node);
  // `answer` is compared as the beginning of the body, so a row can leave out detail that follows,
  // such as the decoder's own text.
  struct Row {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // 65536 is the first number past the 16-bit range, and "+1" fails because a sign is no digit. A
  // multiaddress without a peer id is refused, while an empty list is a success with nothing to
  // connect. The missing relay gives 503, the missing filter 400.
  const std::vector<Row> rows = {
      {"GET", "/admin/v1/peer/abc", "", 400, "Invalid argument:peerid: incorrect PeerId string"},
      {"GET", "/admin/v1/peers/connected/on/+1", "", 400,
       "Invalid shardId: Non-decimal character encountered"},
      {"GET", "/admin/v1/peers/connected/on/abc", "", 400,
       "Invalid shardId: Non-decimal character encountered"},
      {"GET", "/admin/v1/peers/connected/on/65536", "", 400, "Invalid shardId: Integer overflow"},
      {"POST", "/admin/v1/log-level/warning", "", 400,
       "Invalid log-level: warning. Please specify one of TRACE, DEBUG, INFO, NOTICE, WARN, ERROR "
       "or FATAL"},
      {"POST", "/admin/v1/peers", "[1,2]", 400,
       "Failed to decode request: (status: 400 Bad Request"},
      {"POST", "/admin/v1/peers", "{\"a\":\"b\"}", 400,
       "Failed to decode request: (status: 400 Bad Request"},
      {"POST", "/admin/v1/peers", "[\"/ip4/127.0.0.1/tcp/1\"]", 400,
       "Couldn't parse remote peer info: "},
      {"POST", "/admin/v1/peers", "[]", 200, "OK"},
      {"GET", "/admin/v1/peers/relay", "", 503, "Error: Relay Protocol is not mounted to the node"},
      {"GET", "/admin/v1/peers/mesh", "", 503, "Error: Relay Protocol is not mounted to the node"},
      // A bad shard id first, then the metadata protocol before the relay.
      {"GET", "/admin/v1/peers/relay/on/x", "", 400,
       "Invalid shardId: Non-decimal character encountered"},
      {"GET", "/admin/v1/peers/mesh/on/1", "", 503,
       "Error: Metadata Protocol is not mounted to the node"},
      {"GET", "/admin/v1/filter/subscriptions", "", 400,
       "Error: Filter Protocol is not mounted to the node"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    CurlAnswer a = r.method == "GET" ? curl(url(server, r.path)) : post(server, r.path, r.body);
    EXPECT_EQ(a.status, r.status);
    EXPECT_TRUE(a.body.starts_with(r.answer)) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "text/plain");
  }
  // An empty value, which no path can carry.
  EXPECT_EQ(adminConnectedOnShardAnswer(*t.node, "").errobj.message,
            "Invalid shardId: Missing decimal value");
  // The decoder's answer in its text form.
  EXPECT_THAT(post(server, "/admin/v1/peers", "[1,2]").body,
              HasSubstr("Invalid content body, could not decode. Unable to deserialize data: "));
  // The relay text once the metadata protocol is there.
  ASSERT_TRUE(mountMetadata(*t.node, 1).isOk());
  // Shard 1 is well formed and metadata is now mounted, so the check for the relay, third in
  // order, is the one that answers.
  EXPECT_EQ(curl(url(server, "/admin/v1/peers/relay/on/1")).body,
            "Error: Relay Protocol is not mounted to the node");
  // Nothing changed: the server goes on serving.
  EXPECT_EQ(curl(url(server, "/admin/v1/peers")).body, "[]");
}

TEST_F(AdminRestTest, RelayViewsAndStatistics) {
  auto& a = makeNode("a", "127.0.0.1");
  auto& b = makeNode("b", "127.0.0.2");
  auto server = adminServer(a.node);
  // Without a relay the statistics still answer, with zeros in place of the 503 that the relay
  // listings give, and with the protocols listed at zero.
  const std::string emptyStats =
      "{\"Sum\":{\"Total peers\":0},\"By Connectedness\":{\"Connected\":0,\"NotConnected\":0,"
      "\"CannotConnect\":0,\"CanConnect\":0},\"Relay peers\":{\"Total relay peers\":0},"
      "\"Mesh peers\":{\"Total mesh peers\":0},\"By Protocols\":{\"/jiv/ravo/relay/2.0.0\":0,"
      "\"/jiv/ravo/filter-subscribe/2.0.0-beta1\":0,\"/jiv/ravo/filter-push/2.0.0-beta1\":0,"
      "\"/jiv/ravo/store-query/3.0.0\":0,\"/jiv/ravo/store/2.0.0-beta4\":0,"
      "\"/jiv/ravo/lightpush/3.0.0\":0,\"/jiv/ravo/lightpush/2.0.0-beta1\":0,"
      "\"/jiv/ravo/peer-exchange/2.0.0-alpha1\":0,\"/jiv/ravo/reconciliation/1.0.0\":0}}";
  EXPECT_EQ(curl(url(server, "/admin/v1/peers/stats")).body, emptyStats) << "no relay";

  auto none = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
  for (auto* n : {&a, &b}) {
    ASSERT_TRUE(mountMetadata(*n->node, 1).isOk());
    ASSERT_TRUE(waitFor(mountRelay(n->node, {}, 150 * 1024)).isOk());
  }
  for (const std::string topic : {"/ravo/2/rs/1/0", "/ravo/2/rs/1/1"}) {
    ASSERT_TRUE(subscribe(*a.node, {SubscriptionKind::PubsubSub, topic}, none).isOk());
    ASSERT_TRUE(subscribe(*b.node, {SubscriptionKind::PubsubSub, topic}, none).isOk());
  }
  // Shards come from the node's own subscriptions, so they are listed before any peer is there.
  EXPECT_EQ(curl(url(server, "/admin/v1/peers/relay")).body,
            "[{\"shard\":0,\"peers\":[]},{\"shard\":1,\"peers\":[]}]");
  waitFor(start(a.node));
  waitFor(start(b.node));
  waitFor(b->sw->connect(peerId(*a.node), a->sw->peerInfo->listenAddrs, false));
  // A mesh forms some time after the connection. Without waiting for both topics the listings
  // below could run before b has joined them.
  ASSERT_TRUE(eventually(
      [&] {
        return a->ravoRelay->getNumPeersInMesh("/ravo/2/rs/1/0").value() == 1 &&
               a->ravoRelay->getNumPeersInMesh("/ravo/2/rs/1/1").value() == 1;
      },
      seconds(30)));
  // A stored peer of both lightpush versions and of another relay version.
  stored(a->peerManager->peerStore(), "pushes", {LightpushV3, LightpushV2, "/jiv/ravo/relay/9.0.0"},
         Connectedness::CanConnect);

  for (const std::string path : {"/admin/v1/peers/relay", "/admin/v1/peers/mesh"}) {
    CurlAnswer listed = curl(url(server, path));
    EXPECT_EQ(listed.status, 200);
    // The text must survive being read and written by python unchanged, which shows that it is
    // well-formed JSON.
    EXPECT_EQ(throughPython(listed.body + "\n"), listed.body + "\n");
    EXPECT_THAT(listed.body, HasSubstr("{\"shard\":1,\"peers\":[{\"multiaddr\":\""));
    EXPECT_THAT(listed.body, HasSubstr(toString(peerId(*b.node)) + "\""));
    EXPECT_THAT(listed.body, HasSubstr("\"score\":"));
  }
  for (const std::string path : {"/admin/v1/peers/relay/on/1", "/admin/v1/peers/mesh/on/1"}) {
    CurlAnswer one = curl(url(server, path));
    EXPECT_TRUE(one.body.starts_with("{\"shard\":1,\"peers\":[{")) << one.body;
  }
  // A shard of the cluster that the node is not on.
  EXPECT_EQ(curl(url(server, "/admin/v1/peers/mesh/on/4")).body, "{\"shard\":4,\"peers\":[]}");

  CurlAnswer stats = curl(url(server, "/admin/v1/peers/stats"));
  EXPECT_EQ(stats.status, 200);
  // Two peers are stored, b connected and "pushes" only reachable. The relay and mesh totals add
  // up the shards and do not count distinct peers: b is on shard 0 and on shard 1, so 1 + 1 makes
  // 2.
  EXPECT_THAT(stats.body, HasSubstr("{\"Sum\":{\"Total peers\":2},\"By Connectedness\":{"
                                    "\"Connected\":1,\"NotConnected\":0,\"CannotConnect\":0,"
                                    "\"CanConnect\":1},\"Relay peers\":{\"0\":1,\"1\":1,"
                                    "\"Total relay peers\":2},\"Mesh peers\":{\"0\":1,\"1\":1,"
                                    "\"Total mesh peers\":2},\"By Protocols\":{"));
  // A peer counts once under each listed protocol it has, so "pushes" raises both lightpush
  // numbers; its other relay version does not add to the 2.0.0 count.
  EXPECT_THAT(stats.body, HasSubstr("\"/jiv/ravo/lightpush/3.0.0\":1,"
                                    "\"/jiv/ravo/lightpush/2.0.0-beta1\":1,"));
  // Only b serves this relay version.
  EXPECT_THAT(stats.body, HasSubstr("\"By Protocols\":{\"/jiv/ravo/relay/2.0.0\":1,"));
}

TEST_F(AdminRestTest, ConnectStopsAtTheFirstFailure) {
  auto& a = makeNode("a", "127.0.0.1");
  auto& b = makeNode("b", "127.0.0.3");
  waitFor(start(a.node));
  waitFor(start(b.node));
  auto server = adminServer(a.node);
  // The id at the end is needed: an address without it cannot be parsed as a peer.
  const std::string bAddress =
      toString(b->sw->peerInfo->listenAddrs.front()) + "/p2p/" + toString(peerId(*b.node));
  // A closed port, and a listener that must never see a connection.
  const uint16_t closed = freeTcpPort("127.0.0.2");
  const std::string closedAddress =
      "/ip4/127.0.0.2/tcp/" + std::to_string(closed) + "/p2p/" + toString(peerIdOf("closed"));
  // Third in the list, behind the address that fails, so a connection here would mean that the
  // request went on after the failure.
  auto& watcher = makeNode("c", "127.0.0.4");
  waitFor(start(watcher.node));
  const std::string watched = toString(watcher->sw->peerInfo->listenAddrs.front()) + "/p2p/" +
                              toString(peerId(*watcher.node));
  CurlAnswer a3 =
      post(server, "/admin/v1/peers",
           "[\"" + bAddress + "\",\"" + closedAddress + "\",\"" + watched + "\"]", "text/plain");
  EXPECT_EQ(a3.status, 400);
  // The index counts from 0: b is 0 and the closed port is 1.
  EXPECT_EQ(a3.body, "Failed to connect to peer at index: 1 - " + closedAddress);
  // A failure later in the list does not undo connections already made.
  EXPECT_TRUE(isConnected(a->peerManager->peerStore(), peerId(*b.node)));
  // Gives a late connection attempt a chance to show itself before its absence is checked.
  steps(20);
  EXPECT_FALSE(isConnected(watcher->peerManager->peerStore(), peerId(*a.node)));
  EXPECT_EQ(watcher->sw->connManager->connCount(peerId(*a.node)), 0);

  CurlAnswer connected = curl(url(server, "/admin/v1/peers/connected"));
  EXPECT_THAT(connected.body, HasSubstr(toString(peerId(*b.node))));
  EXPECT_THAT(curl(url(server, "/admin/v1/peers/stats")).body, HasSubstr("\"Connected\":1,"));
}

TEST_F(AdminRestTest, ConnectsOurNodeAndTheJavaScriptPeer) {
  if (!jsPackagesAvailable(testdataPath("../interop"), {"libp2p"}))
    RAVO_MISSING("node or the interop packages missing");
  NodeChild js(testdataPath("../interop/js_peer.mjs"), {"--listen", "/ip4/127.0.0.6/tcp/0"});
  std::string jsAddress, pending;
  ASSERT_TRUE(eventually(
      [&] {
        // Output can arrive in pieces, so it is gathered in `pending` and the address is taken
        // only when its newline is there; a half-written address is not used.
        js.readAvailable(pending);
        auto eol = pending.find('\n');
        if (eol != std::string::npos) jsAddress = pending.substr(0, eol);
        return !jsAddress.empty();
      },
      seconds(60)))
      << "the JavaScript peer printed no address";
  auto& a = makeNode("a", "127.0.0.1");
  auto& b = makeNode("b", "127.0.0.5");
  waitFor(start(a.node));
  waitFor(start(b.node));
  auto server = adminServer(a.node);
  const std::string bAddress =
      toString(b->sw->peerInfo->listenAddrs.front()) + "/p2p/" + toString(peerId(*b.node));
  CurlAnswer answer =
      post(server, "/admin/v1/peers", "[\"" + bAddress + "\",\"" + jsAddress + "\"]");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "OK");
  // The id is what follows the last slash, so ".../p2p/X" gives "X".
  const std::string jsId = jsAddress.substr(jsAddress.rfind('/') + 1);
  CurlAnswer connected = curl(url(server, "/admin/v1/peers/connected"));
  EXPECT_THAT(connected.body, HasSubstr("/p2p/" + toString(peerId(*b.node)) + "\""));
  EXPECT_THAT(connected.body, HasSubstr("/p2p/" + jsId + "\""));
  EXPECT_THAT(curl(url(server, "/admin/v1/peers/stats")).body, HasSubstr("\"Connected\":2,"));
}

TEST_F(AdminRestTest, FilterSubscribersOverHttp) {
  auto& t = makeNode("a");
  auto server = adminServer(t.node);
  // Built and placed on the node directly, without mounting, since the listing needs just the
  // subscription table.
  auto filter = RavoFilter::create(t->peerManager, seconds(300), 10, 10, seconds(60), std::nullopt);
  t->ravoFilter = filter;
  // A filter without subscribers gives an empty list, where a node without a filter answers 400.
  EXPECT_EQ(curl(url(server, "/admin/v1/filter/subscriptions")).body, "[]");
  ASSERT_TRUE(filter->subscriptions.addSubscription(peerIdOf("s"), {{"/ravo/2/rs/1/0", "/a/1/b/c"}})
                  .isOk());
  EXPECT_EQ(curl(url(server, "/admin/v1/filter/subscriptions")).body,
            "[{\"peerId\":\"" + toString(peerIdOf("s")) +
                "\",\"filterCriteria\":[{\"pubsubTopic\":\"/ravo/2/rs/1/0\",\"contentTopic\":"
                "\"/a/1/b/c\"}]}]");
  // Taken off the node before it is stopped, so that the node no longer leads to a stopped filter;
  // the local reference keeps it alive for `stop`.
  t->ravoFilter = nullptr;
  waitFor(filter->stop());
}

// The level is one setting for the whole process, so the tests that change it put the old value
// back.
LogLevel logLevel() {
  return runtimeConfig[0].logLevel.load();
}

// An error keeps its text in `errobj`, other answers hold it as bytes in `content`.
std::string bodyOf(const RestApiResponse& a) {
  if (a.kind == RestApiResponseKind::Error) return a.errobj.message;
  return std::string(a.content.data.begin(), a.content.data.end());
}

TEST(LogLevelTest, EachFormOfTheName) {
  const LogLevel before = logLevel();
  const std::string unknown =
      ". Please specify one of TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL";
  const std::string lower =
      "Log level NONE is lower than the lowest log level - TRACE - the binary is compiled with.";
  const std::string empty = "Invalid log-level, it can’t be empty";
  struct Row {
    std::string value, answer;
  };
  // Case does not matter, nor does an underscore after the first character: "D_ebug" is DEBUG,
  // "_debug" is not. NONE is a known name but below TRACE, so it has a refusal of its own. Blank
  // input counts as empty.
  for (const Row& r : std::vector<Row>{{"debug", "OK"},
                                       {"DEBUG", "OK"},
                                       {"DeBuG", "OK"},
                                       {"D_ebug", "OK"},
                                       {"_debug", "Invalid log-level: _debug" + unknown},
                                       {"dbg", "Invalid log-level: dbg" + unknown},
                                       {"warning", "Invalid log-level: warning" + unknown},
                                       {"none", lower},
                                       {"NONE", lower},
                                       {"   ", empty},
                                       {" \t\r\n", empty},
                                       {"", empty}}) {
    // Starting each row from FATAL makes both outcomes visible: an accepted name moves the level
    // to DEBUG, a refused one leaves FATAL.
    setLogLevel(LogLevel::FATAL);
    EXPECT_EQ(bodyOf(logLevelAnswer(r.value)), r.answer) << r.value;
    EXPECT_EQ(logLevel(), r.answer == "OK" ? LogLevel::DEBUG : LogLevel::FATAL) << r.value;
  }
  setLogLevel(LogLevel::WARN);
  EXPECT_EQ(bodyOf(logLevelAnswer("info")), "OK");
  EXPECT_EQ(logLevel(), LogLevel::INFO);
  setLogLevel(before);
}

TEST_F(AdminRestTest, LogLevelSetOverHttpFiltersOtherThreads) {
  auto& t = makeNode("a");
  auto server = adminServer(t.node);
  const LogLevel before = logLevel();
  LogCapture capture;
  EXPECT_EQ(post(server, "/admin/v1/log-level/error", "").body, "OK");
  // At level ERROR this warning is dropped. Joining before the next request makes sure the attempt
  // was made under this level.
  std::thread([] { RAVO_WARN("written on another thread"); }).join();
  EXPECT_EQ(post(server, "/admin/v1/log-level/Warn", "").body, "OK");
  std::thread([] { RAVO_WARN("written on another thread"); }).join();
  // Both threads write the same text, so one record means that just the second got through, after
  // the level was lowered to WARN.
  EXPECT_EQ(logRecords(capture, "written on another thread").size(), 1u);
  setLogLevel(before);
}

}  // namespace
}  // namespace ravo::testing

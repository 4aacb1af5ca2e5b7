// The REST store v3 route: its parameters as one table on a node of
// recording fakes (whose store service records the request it is handed),
// the choice of who answers, and, by curl over loopback, the real store on a
// SQLite archive answering itself and a second node: member order and absence
// read by jq, paging by the cursor, and the peer failures.
// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include "ravo/ravo_api/rest/store/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "dravent/port_support.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_api/rest/server.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Every byte of the hash gets the same value, so hashOf(0xaa) is what a text of 64 'a' digits has
// to parse to. The rows below write their hashes as such runs of one digit.
RavoMessageHash hashOf(uint8_t b) {
  RavoMessageHash h;
  h.data.fill(b);
  return h;
}

// An error answer keeps its text in errobj.message, while other kinds keep theirs in content.
// Reading both through one call lets a row compare either kind, and lets a wrong status print the
// reason.
std::string body(const RestApiResponse& r) {
  if (r.kind == RestApiResponseKind::Error) return r.errobj.message;
  return std::string(r.content.data.begin(), r.content.data.end());
}

// jq's compact output for `filter` over `json`, "" when jq fails.
std::string jq(const std::string& filter, const std::string& json) {
  // The filter goes between single quotes in the shell command, so it must hold none itself. With
  // -r a string result comes without its JSON quotes, so a cursor read from one page can go
  // straight into the next request.
  std::string out = throughCommand("jq -c -r '" + filter + "'", json);
  // One closing newline is dropped. Empty output stays empty, which the paging loop takes as "no
  // cursor".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A node of fakes with the store service: the route's requests reach the
// service's self-request, which records them.
class StoreRouteTest : public NodeTest {
 protected:
  TestNode* t = nullptr;
  void SetUp() override {
    NodeTest::SetUp();
    t = &makeNode("rest", "127.0.0.2");
  }
  // Kept apart from SetUp because WhoIsAsked needs a node without the service, where the route has
  // to find a peer. A failed ASSERT ends this helper alone and the calling test runs on.
  void withService() {
    ASSERT_TRUE(mountArchive(*t->node, fakeDriver(), nullptr).isOk());
    waitFor(mountStore(t->node, {}));
  }
  // Calls the handler directly, with no server in between. The pairs are a list, so a row can give
  // one key twice, and discovery is absent unless a test passes it.
  RestApiResponse get(HttpTable::Pairs pairs, std::optional<DiscoveryHandler> discovery = {}) {
    return waitFor(
        rest::restStoreV3MessagesGetHandler(t->node, std::move(discovery), HttpTable::init(pairs)));
  }
  // The live list, not a copy: it grows with each request the node answers itself, so its size
  // before and after a call tells whether the service was reached.
  const std::vector<StoreQueryRequest>& asked() { return t->fakes->store->selfRequests; }
};

// Each row is one request, checked either by its refusal text or by the StoreQueryRequest that
// reached the service. Rows with two bad values fix which one is reported: includeData comes
// before peerAddr, and a time before the page size, whatever their order in the request.
TEST_F(StoreRouteTest, Parameters) {
  withService();
  const std::string a(64, 'a');
  const std::string b = "0x" + std::string(64, 'b');
  // 2^64 - 1, which is what -1 becomes as an unsigned 64-bit number. The "page size -1" row
  // expects it to be handed on as it is, not refused.
  const uint64_t wrapped = std::numeric_limits<uint64_t>::max();
  struct Row {
    std::string name;
    HttpTable::Pairs params;
    std::string error;  // empty: answered by the node, `check` on its request
    // May be left empty, as for "empty peerAddr", where it is enough that the node itself
    // answered.
    std::function<void(const StoreQueryRequest&)> check;
  };
  const Row rows[] = {
      {"none",
       {},
       "",
       [](const StoreQueryRequest& r) {
         EXPECT_EQ(r.requestId, "");
         EXPECT_FALSE(r.includeData);
         // Absence shows as isOk() being false, which keeps a parameter that was not given apart
         // from one given as 0: "page size 0" below does carry a value.
         EXPECT_FALSE(r.pubsubTopic.isOk());
         EXPECT_TRUE(r.contentTopics.empty());
         EXPECT_FALSE(r.startTime.isOk() || r.endTime.isOk() || r.paginationCursor.isOk());
         EXPECT_TRUE(r.messageHashes.empty());
         // Forward is the default. In the "ascending" rows an empty value means the same and
         // "true" asks for it, while "false", "TRUE" and "1" all come out as backward, so the
         // comparison is exact and does not take the spellings includeData takes.
         EXPECT_EQ(r.paginationForward, PagingDirection::FORWARD);
         EXPECT_FALSE(r.paginationLimit.isOk());
       }},
      {"empty peerAddr", {{"peerAddr", ""}}, "", {}},
      {"Yes", {{"includeData", "Yes"}}, "", [](auto& r) { EXPECT_TRUE(r.includeData); }},
      {"ON", {{"includeData", "ON"}}, "", [](auto& r) { EXPECT_TRUE(r.includeData); }},
      {"t_r_u_e", {{"includeData", "t_r_u_e"}}, "", [](auto& r) { EXPECT_TRUE(r.includeData); }},
      {"off", {{"includeData", "off"}}, "", [](auto& r) { EXPECT_FALSE(r.includeData); }},
      {"2",
       {{"includeData", "2"}},
       "include data parsing error: cannot interpret as a bool: 2",
       {}},
      {"include data before peerAddr",
       {{"includeData", "2"}, {"peerAddr", "abc"}},
       "include data parsing error: cannot interpret as a bool: 2",
       {}},
      {"time before page size",
       {{"pageSize", "abc"}, {"startTime", "abc"}},
       "time parsing error: invalid integer: abc",
       {}},
      {"1_000",
       {{"startTime", "1_000"}, {"endTime", "+2000"}},
       "",
       [](auto& r) {
         // Single underscores between digits and a leading plus are part of the accepted integer
         // form, so 1_000 is 1000. The doubled underscore in "bad end time" is not.
         EXPECT_EQ(r.startTime.value(), 1000);
         EXPECT_EQ(r.endTime.value(), 2000);
       }},
      {"times of 0 and below",
       {{"startTime", "0"}, {"endTime", "-5"}},
       "",
       [](auto& r) { EXPECT_FALSE(r.startTime.isOk() || r.endTime.isOk()); }},
      {"bad end time", {{"endTime", "1__0"}}, "time parsing error: invalid integer: 1__0", {}},
      {"huge time",
       {{"endTime", "9223372036854775808"}},
       "time parsing error: Parsed integer outside of valid range",
       {}},
      {"page size 0",
       {{"pageSize", "0"}},
       "",
       [](auto& r) { EXPECT_EQ(r.paginationLimit.value(), 0u); }},
      {"page size -1",
       {{"pageSize", "-1"}},
       "",
       [=](auto& r) { EXPECT_EQ(r.paginationLimit.value(), wrapped); }},
      {"page size abc", {{"pageSize", "abc"}}, "page size parsing error: invalid integer: abc", {}},
      {"two page sizes",
       {{"pageSize", "1"}, {"pageSize", "2"}},
       "page size parsing error: invalid integer: 1,2",
       {}},
      {"ascending false",
       {{"ascending", "false"}},
       "",
       [](auto& r) { EXPECT_EQ(r.paginationForward, PagingDirection::BACKWARD); }},
      {"ascending TRUE",
       {{"ascending", "TRUE"}},
       "",
       [](auto& r) { EXPECT_EQ(r.paginationForward, PagingDirection::BACKWARD); }},
      {"ascending 1",
       {{"ascending", "1"}},
       "",
       [](auto& r) { EXPECT_EQ(r.paginationForward, PagingDirection::BACKWARD); }},
      {"ascending true",
       {{"ascending", "true"}},
       "",
       [](auto& r) { EXPECT_EQ(r.paginationForward, PagingDirection::FORWARD); }},
      {"ascending empty",
       {{"ascending", ""}},
       "",
       [](auto& r) { EXPECT_EQ(r.paginationForward, PagingDirection::FORWARD); }},
      {"topics decoded again",
       {{"pubsubTopic", "%2Fravo%2F2%2Frs%2F1%2F0"}, {"contentTopics", "a+b,,c"}},
       "",
       [](auto& r) {
         // The value still holds %2F when it reaches the handler, which decodes it to slashes. The
         // same decoding turns the plus of "a+b" into a space, and the empty item between the two
         // commas is kept as a topic.
         EXPECT_EQ(r.pubsubTopic.value(), "/ravo/2/rs/1/0");
         EXPECT_THAT(r.contentTopics, ElementsAre("a b", "", "c"));
       }},
      {"topics repeated",
       {{"contentTopics", "a"}, {"contentTopics", "b,"}},
       "",
       [](auto& r) { EXPECT_THAT(r.contentTopics, ElementsAre("a", "b", "")); }},
      {"hashes repeated",
       {{"hashes", a + ",," + b}, {"hashes", a + ","}},
       "",
       [](auto& r) {
         // Repeated keys are joined by a comma, giving the items a, empty, b, a, empty. Empty
         // items are dropped here, unlike in the topics, and the second a is kept, so three hashes
         // remain.
         EXPECT_THAT(r.messageHashes, ElementsAre(hashOf(0xaa), hashOf(0xbb), hashOf(0xaa)));
       }},
      {"a bad hash",
       {{"hashes", a + ",0x1"}},
       "Exception converting hex string to bytes: hex string must have even length",
       {}},
      {"cursor",
       {{"cursor", b}},
       "",
       [](auto& r) { EXPECT_EQ(r.paginationCursor.value(), hashOf(0xbb)); }},
      {"cursor 0x",
       {{"cursor", "0x"}},
       "ravo message hash parsing error: invalid hash length: 0",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows run on one node and its recorded requests pile up, so a row is judged by how much
    // the list grew and not by its size.
    const size_t before = asked().size();
    auto r = get(row.params);
    if (!row.error.empty()) {
      // A refusal has to happen in the route: status 400, the exact text, and no request passed to
      // the service.
      EXPECT_EQ(r.status, HttpCode::Http400);
      EXPECT_EQ(body(r), row.error);
      EXPECT_EQ(asked().size(), before);
      continue;
    }
    EXPECT_EQ(r.status, HttpCode::Http200) << body(r);
    // An ASSERT, because back() below must be this row's request and not one left by an earlier
    // row. Exactly one more also rules out asking twice.
    ASSERT_EQ(asked().size(), before + 1);
    // Calling an empty std::function throws, hence the test for rows that have no check.
    if (row.check) row.check(asked().back());
  }
  // The node's own answer has no time limit and no 429 check.
  t->fakes->script.archiveAnswer =
      err(ArchiveError{ArchiveErrorKind::INVALID_QUERY, "too many content topics"});
  // The scripted archive error has to come out as a 500 with the handler's own prefix. A peer
  // client's failure is treated otherwise: WhoIsAsked expects a 200 page that carries the code.
  auto r = get({});
  EXPECT_EQ(r.status, HttpCode::Http500);
  EXPECT_THAT(body(r), StartsWith("error in handleSelfStoreRequest: "));
}

// No store service is mounted, so each request needs a peer: the one in peerAddr, a service peer
// already known, or one found by discovery. The steps build on each other and cannot be reordered:
// "no client" must run before the client is mounted, and the known peer must come last, since it
// is taken ahead of discovery.
TEST_F(StoreRouteTest, WhoIsAsked) {
  // Well formed, with a peer id at its end, so it gets past the parser. Nothing listens on port 1,
  // as the answers come from the script.
  const std::string peer = "/ip4/127.0.0.1/tcp/1/p2p/" + toString(peerIdOf("p"));
  struct Row {
    std::string name;
    HttpTable::Pairs params;
    // Empty stands for a node without any discovery method. Its 412 text differs from that of a
    // discovery that ran and found nobody.
    std::optional<DiscoveryHandler> discovery;
    HttpCode status;
    std::string body;
  };
  const Row rows[] = {
      {"no discovery", {}, {}, HttpCode::Http412, "No suitable service peer & no discovery method"},
      {"none discovered",
       {},
       discoveryFinding(ok(std::optional<RemotePeerInfoRef>())),
       HttpCode::Http412,
       "No suitable service peer & none discovered"},
      {"discovery failed",
       {},
       discoveryFinding(err(std::string("discovery process timed out!"))),
       HttpCode::Http500,
       "discovery process timed out!"},
      {"no client",
       {{"peerAddr", peer}},
       {},
       HttpCode::Http500,
       "Error occurred in queryFut.read() [ravo store v3 client is nil]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = get(row.params, row.discovery);
    EXPECT_EQ(r.status, row.status) << body(r);
    EXPECT_EQ(body(r), row.body);
  }
  // Only the two ends of the message are compared. The text between the brackets is the parser's
  // own reason, which this test leaves open.
  auto r = get({{"peerAddr", "abc"}});
  EXPECT_EQ(r.status, HttpCode::Http400);
  EXPECT_THAT(body(r), StartsWith("Failed parsing remote peer info ["));
  EXPECT_EQ(body(r).back(), ']');

  // A client's failure is a page carrying its code, but a peer's 429.
  ASSERT_TRUE(mountStoreClient(*t->node).isOk());
  t->fakes->script.storeAnswer = err(StoreError::init(504, "/ip4/127.0.0.1/tcp/1"));
  // No address is given and no service peer is known yet, so the client can be asked only if the
  // discovered peer is handed on to it.
  r = get({}, discoveryFinding(ok(std::optional<RemotePeerInfoRef>(remotePeer("p")))));
  EXPECT_EQ(r.status, HttpCode::Http200);
  EXPECT_EQ(
      body(r),
      R"({"requestId":"","statusCode":504,"statusDesc":"PEER_DIAL_FAILURE: /ip4/127.0.0.1/tcp/1","messages":[]})");
  t->fakes->script.storeAnswer = err(StoreError::init(429, ""));
  // The 429 becomes the HTTP status itself with a plain text body, where the 504 above stayed
  // inside a 200 page.
  r = get({{"peerAddr", peer}});
  EXPECT_EQ(r.status, HttpCode::Http429);
  EXPECT_EQ(body(r), "Request rate limit reached");
  // A service peer the peer manager knows is asked before discovery.
  t->fakes->script.storeAnswer = ok(StoreQueryResponse{"", 200, "OK", {}, none()});
  // Registered under the store codec, so that it counts as a peer for this protocol. Done any
  // earlier, it would answer the discovery step above without discovery being needed.
  t->node->peerManager->addServicePeer(remotePeer("p"), std::string(RavoStoreCodec));
  // This discovery would fail, and the "discovery failed" row shows that as a 500. A 200 therefore
  // proves that the known peer was taken first.
  r = get({}, discoveryFinding(err(std::string("not to be asked"))));
  EXPECT_EQ(r.status, HttpCode::Http200) << body(r);
}

// The real store service on a SQLite archive at A, whose REST server answers
// itself; B, with the real client, asks A through its own REST server.
class StoreRestTest : public NodeTest {
 protected:
  // The backend has to be set before a test calls storeNode, which asks archiveDriver for its
  // driver.
  void SetUp() override {
    NodeTest::SetUp();
    archiveBackend = ArchiveBackend::Sqlite;
  }
  // The order matters. The REST servers stop first, while the nodes given to their handlers are
  // still there. The switches are saved before the base class takes the nodes down, and their
  // handlers are cleared last, which cuts the ring from switch to handler to service to peer
  // manager and back, so that all of them can be freed.
  void TearDown() override {
    for (auto& s : servers) waitFor(ravo::stop(s));
    servers.clear();
    std::vector<Rc<Switch>> switches;
    for (auto& n : nodes) switches.push_back(n->sw);
    NodeTest::TearDown();
    // The real service holds the peer manager, which holds the switch.
    for (auto& sw : switches) sw->ms->handlers.clear();
  }
  // The real factory must be in place before mountStore, or the service mounted would be the
  // fixture's fake. The archive comes before the store that reads it, and the node starts once
  // both are mounted.
  TestNode& storeNode(const std::string& ip, RateLimitSetting limit = {}) {
    auto& n = makeNode("store " + ip, ip);
    n.node->factories.store = storeFactory();
    EXPECT_TRUE(mountArchive(*n.node, archiveDriver("store"), nullptr).isOk());
    waitFor(mountStore(n.node, limit));
    waitFor(start(n.node));
    return n;
  }
  // Mounts a client but neither archive nor store, so this node cannot answer by itself and its
  // route has to go to the peer named in peerAddr.
  TestNode& askingNode(const std::string& ip) {
    auto& n = makeNode("asker " + ip, ip);
    n.node->factories.storeClient = storeClientFactory(150 * 1024);
    EXPECT_TRUE(mountStoreClient(*n.node).isOk());
    waitFor(start(n.node));
    return n;
  }
  // Asks for port 0, so the system picks a free one and the URL can be built only from the bound
  // address after the start. The handlers go into the router before the server starts, so no
  // request meets an empty one. Each call makes a further server, which TearDown stops.
  std::string restOf(TestNode& n, const std::string& ip) {
    auto made = newRestHttpServer(parseIpAddress(ip), 0, none(), RestServerLimits::init());
    EXPECT_TRUE(made.isOk());
    servers.push_back(made.value());
    rest::installStoreApiHandlers(*made.value()->router, n.node, {});
    ravo::start(made.value());
    return "http://" + ip + ":" + std::to_string(localAddress(*made.value()).port) +
           "/store/v3/messages";
  }
  // The listen address followed by /p2p/ and the peer id, the form peerAddr takes. The node must
  // have at least one listen address, since front() is read unchecked.
  static std::string addressOf(TestNode& n) {
    return toString(n->sw->peerInfo->listenAddrs.front()) + "/p2p/" + toString(peerId(*n.node));
  }
  // With -G curl moves the data into the query string of a GET, where it would otherwise send a
  // POST. In "name=value" curl encodes what follows the first '=', so the slashes of an address or
  // topic arrive intact.
  static CurlAnswer ask(const std::string& url, std::vector<std::string> params) {
    std::vector<std::string> args = {"-G"};
    for (auto& p : params) args.insert(args.end(), {"--data-urlencode", p});
    return curl(url, args);
  }
  // Takes the relay path, which checks the timestamp and drops a message outside its window
  // without telling the caller. That is why the tests stamp their messages near the present.
  void archive(TestNode& n, const RavoMessage& m) {
    waitFor(n->ravoArchive->handleMessage("/ravo/2/rs/1/0", m));
  }

  std::vector<RavoRestServerRef> servers;
};

TEST_F(StoreRestTest, MembersInOrderAndAbsentWhenEmpty) {
  auto& a = storeNode("127.0.0.2");
  const auto now = getNowInNanosecondTime();
  RavoMessage full;
  full.payload = toBytes("hi");
  full.contentTopic = "/app/1/chat/proto";
  full.meta = {1};
  full.proof = {2};
  full.timestamp = now;
  RavoMessage bare;
  bare.contentTopic = "/app/1/chat/proto";
  // One nanosecond later than the full message, which fixes the order: the full one is messages[0]
  // in the checks below.
  bare.timestamp = now + 1;
  archive(a, full);
  archive(a, bare);
  auto r = ask(restOf(a, "127.0.0.2"), {"includeData=true"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(throughPython(r.body + "\n"), r.body + "\n");
  // keys_unsorted keeps the order of the text, while jq's keys would sort it and hide a change of
  // order. There is no paginationCursor, because both messages fit on one page.
  EXPECT_EQ(jq("keys_unsorted", r.body), R"(["requestId","statusCode","statusDesc","messages"])");
  EXPECT_EQ(jq("[.requestId,.statusCode,.statusDesc]", r.body), R"(["",200,"OK"])");
  EXPECT_EQ(jq("[.messages[]|keys_unsorted]", r.body),
            R"([["messageHash","message","pubsubTopic"],["messageHash","message","pubsubTopic"]])");
  EXPECT_EQ(jq("[.messages[].message|keys_unsorted]", r.body),
            R"([["payload","contentTopic","meta","version","timestamp","ephemeral"],)"
            R"(["payload","contentTopic","version","timestamp","ephemeral"]])")
      << "the archive keeps no proof";
  // "aGk=" is "hi" in base64. The empty payload of the second message is written as an empty
  // string, whereas its empty meta is left out.
  EXPECT_EQ(jq("[.messages[].message.payload]", r.body), R"(["aGk=",""])");
  EXPECT_EQ(jq(".messages[0].messageHash", r.body),
            to0xHex(computeMessageHash("/ravo/2/rs/1/0", full).data));
  // Hashes only without "includeData".
  r = ask(restOf(a, "127.0.0.2"), {});
  EXPECT_EQ(jq("[.messages[]|keys_unsorted]", r.body), R"([["messageHash"],["messageHash"]])");
}

TEST_F(StoreRestTest, PagesThroughAPeerByTheCursor) {
  auto& a = storeNode("127.0.0.2");
  auto& b = askingNode("127.0.0.3");
  const auto now = getNowInNanosecondTime();
  for (int i = 0; i < 50; ++i) {
    RavoMessage m;
    m.contentTopic = "/app/1/chat/proto";
    m.payload = {static_cast<uint8_t>(i)};
    // Each message gets its own timestamp, rising by one nanosecond, so the order of the pages
    // does not hang on ties.
    m.timestamp = now + i;
    archive(a, m);
  }
  const std::string url = restOf(b, "127.0.0.3");
  std::vector<size_t> pages;
  std::string cursor;
  // The first request carries no cursor and each later one sends back the cursor of the page
  // before. Fifty messages by 20 make pages of 20, 20 and 10, the last without a cursor. The cap
  // of five pages ends the loop should the cursors never run out.
  do {
    std::vector<std::string> params = {"peerAddr=" + addressOf(a), "pageSize=20"};
    if (!cursor.empty()) params.push_back("cursor=" + cursor);
    auto r = ask(url, params);
    ASSERT_EQ(r.status, 200) << r.body;
    // The HTTP status alone does not show success, since a peer's failure can also come as a 200
    // with its code in the page.
    ASSERT_EQ(jq(".statusCode", r.body), "200") << r.body;
    EXPECT_NE(jq(".requestId", r.body), "") << "the client names its request";
    pages.push_back(std::stoul(jq(".messages|length", r.body)));
    // "// empty" makes jq print nothing when the member is missing. Without it jq would print
    // null, and the loop would send that word as a cursor.
    cursor = jq(".paginationCursor // empty", r.body);
  } while (!cursor.empty() && pages.size() < 5);
  EXPECT_EQ(pages, (std::vector<size_t>{20, 20, 10}));
}

// A's budget is one request in 600 seconds, long enough that it does not refill while the test
// runs. The order of the requests therefore decides which of them is refused.
TEST_F(StoreRestTest, PeerFailures) {
  auto& a = storeNode("127.0.0.2", RateLimitSetting{1, seconds(600)});
  auto& b = askingNode("127.0.0.3");
  const std::string url = restOf(b, "127.0.0.3");
  // Refused before any dial, so within A's budget.
  auto r = ask(url, {"peerAddr=" + addressOf(a), "cursor=" + std::string(64, '0')});
  // Sixty-four zeros are a well-formed hash, so the route's own parsing lets them through. The
  // refusal comes from behind it, as a page with code 400 inside an HTTP 200.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(jq("[.statusCode,.statusDesc,.messages]", r.body),
            R"([400,"BAD_REQUEST: invalid cursor",[]])");
  // Spends the single request A allows, so that the same query must be refused next.
  EXPECT_EQ(ask(url, {"peerAddr=" + addressOf(a)}).status, 200);
  r = ask(url, {"peerAddr=" + addressOf(a)});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Request rate limit reached");

  // Nobody listens.
  const std::string nobody = toString(peerIdOf("nobody"));
  // The port was free a moment ago, and no node of this test uses the address, so the dial fails
  // at once. The page then has an empty request id, unlike an answered one.
  r = ask(url, {"peerAddr=/ip4/127.0.0.4/tcp/" + std::to_string(freeTcpPort("127.0.0.4")) +
                "/p2p/" + nobody});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(jq("[.requestId,.statusCode,.statusDesc,.messages]", r.body),
            R"(["",504,"PEER_DIAL_FAILURE: )" + nobody + R"(",[]])");

  // A listener that never says a word.
  const int silent = listeningSocket("127.0.0.5", 0);
  ASSERT_GE(silent, 0);
  // The system chose the port, so it has to be read back from the socket. It is stored in network
  // byte order, hence the ntohs below.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  r = ask(url,
          {"peerAddr=/ip4/127.0.0.5/tcp/" + std::to_string(ntohs(sa.sin_port)) + "/p2p/" + nobody});
  // The kernel completes the connection although nobody calls accept, so this is not a dial
  // failure. The wait ends by the route's time limit, which gives a plain 500 and no page.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "No history response received (timeout)");
  ::close(silent);
}

}  // namespace
}  // namespace ravo::testing

// The REST store v1 route: the parameter parsers as tables, the JSON form of a
// page, and the route's choice of who answers, on a node of recording fakes.
#include "ravo/ravo_api/rest/legacy_store/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "foundation/base64.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_support.h"
#include "ravo/ravo_api/rest/legacy_store/types.h"
#include "ravo/ravo_api/rest/rest_support.h"
#include "ravo/ravo_api/rest/serdes.h"

namespace ravo::legacy_store {
namespace {

using ravo::testing::discoveryFinding;
using ravo::testing::NodeTest;

// Feeds query parameters to the parsers alone and then to the route's handler, so a diagnostic
// such as the one for a bad page size is met twice: as a plain error and as the body of a 400.
// text() makes a null pointer an absent parameter, which the code keeps apart from an empty one.
// The route tests call the handler without an HTTP server. They mount the archive and the store
// only where the node is to answer itself; without them a request has to find a peer.
Opt<std::string> text(const char* t) {
  return t ? some(std::string(t)) : Opt<std::string>();
}

TEST(RestLegacyStoreParsers, Times) {
  struct Row {
    const char* in;
    Opt<node::Timestamp> out;
    std::string error;
  };
  // Zero and negative numbers read as no time at all, without an error, just like an absent
  // parameter. Underscores and a leading plus are accepted. The last row has twenty nines, about
  // 10^20, which is more than 64 bits can hold.
  const Row rows[] = {
      {nullptr, {}, ""},
      {"1_000", some(node::Timestamp(1000)), ""},
      {"+7", some(node::Timestamp(7)), ""},
      {"0", {}, ""},
      {"-5", {}, ""},
      {"12a", {}, "Problem parsing time [invalid integer: 12a]"},
      {"99999999999999999999", {}, "Problem parsing time [Parsed integer outside of valid range]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in ? row.in : "absent");
    auto r = parseTime(text(row.in));
    if (!row.error.empty()) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), row.error);
    } else {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(r.value(), row.out);
    }
  }
}

TEST(RestLegacyStoreParsers, DigestsReadAlikeHoweverTheirPlusArrived) {
  MessageDigest digest{};
  // The first byte 0xf8 is 11111000 in binary; its upper six bits, 111110, are 62, the index of
  // '+' in the base64 alphabet. The cast lets the values wrap to 0 after 0xff.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = uint8_t(0xf8 + i);  // "+" in base64
  const std::string data = base64::encode(digest);
  // Without a plus the three spellings below would be the same text and the loop would prove
  // nothing.
  ASSERT_NE(data.find('+'), std::string::npos);
  // Writes the encoded digest again with `plus` in place of each '+'.
  auto with = [&](const std::string& plus) {
    std::string t;
    for (char c : data) t += c == '+' ? plus : std::string(1, c);
    return t;
  };
  // As the HTTP layer hands them on: %252B as "%2B", %2B as "+", a raw "+" as
  // a blank.
  for (std::string plus : {"%2B", "+", " "}) {
    SCOPED_TRACE(plus);
    auto r = parseMsgDigest(some(with(plus)));
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value().value(), digest);
  }
  // Four bytes fill the front; the rest stays zero.
  MessageDigest four{};
  // "AQIDBA==" is the base64 of the bytes 1, 2, 3, 4.
  four[0] = 1, four[1] = 2, four[2] = 3, four[3] = 4;
  EXPECT_EQ(parseMsgDigest(some(std::string("AQIDBA=="))).value().value(), four);
  EXPECT_EQ(parseMsgDigest(some(std::string("%%"))).error(), "Incorrect base64 string");
  // An absent digest is a success that holds none: the outer result is ok and the inner option is
  // empty.
  EXPECT_FALSE(parseMsgDigest({}).value().isOk());
}

TEST(RestLegacyStoreParsers, TheQueryAndItsDefaults) {
  // As the cases below show, the arguments are the pubsub topic, the content topics, two times and
  // a digest for the cursor, the start and end time, the page size and the direction.
  auto q = createHistoryQuery({}, {}, {}, {}, {}, {}, {}, {}, {});
  ASSERT_TRUE(q.isOk());
  EXPECT_EQ(q.value(), (HistoryQuery{{}, {}, {}, {}, {}, 20, PagingDirection::FORWARD, ""}));

  // The escapes are decoded before the list is split: "a,,b%2Cc" becomes "a,,b,c" and so four
  // topics, one of them empty. A page size of -1 comes out as the largest 64-bit number.
  q = createHistoryQuery(text("%2Fravo%2F2"), text("a,,b%2Cc"), {}, {}, {}, text("5"), text("0"),
                         text("-1"), text("True"));
  ASSERT_TRUE(q.isOk()) << q.error();
  EXPECT_EQ(q.value().pubsubTopic, some(std::string("/ravo/2")));
  EXPECT_THAT(q.value().contentTopics, ::testing::ElementsAre("a", "", "b", "c"));
  EXPECT_EQ(q.value().startTime, some(node::Timestamp(5)));
  EXPECT_FALSE(q.value().endTime.isOk());
  EXPECT_EQ(q.value().pageSize, std::numeric_limits<uint64_t>::max());
  // "True" in the last place gives BACKWARD, while leaving the parameter out gives FORWARD, as in
  // the defaults above.
  EXPECT_EQ(q.value().direction, PagingDirection::BACKWARD);
  // A trailing comma adds an empty topic at the end; it is not dropped.
  EXPECT_THAT(createHistoryQuery({}, text("a,"), {}, {}, {}, {}, {}, {}, {}).value().contentTopics,
              ::testing::ElementsAre("a", ""));

  // A cursor needs all four parts; errors come in the order of the steps.
  const auto digest = text("AQIDBA==");
  EXPECT_TRUE(createHistoryQuery(text("/t"), {}, text("1"), text("2"), digest, {}, {}, {}, {})
                  .value()
                  .cursor.isOk());
  // An incomplete cursor is no error: the query is still made, only without a cursor. Here the
  // pubsub topic is missing, below it the second time.
  EXPECT_FALSE(
      createHistoryQuery({}, {}, text("1"), text("2"), digest, {}, {}, {}, {}).value().cursor.isOk());
  EXPECT_FALSE(createHistoryQuery(text("/t"), {}, text("1"), {}, digest, {}, {}, {}, {})
                   .value()
                   .cursor.isOk());
  // Each query here has two bad parameters, and the one reported shows what is read first: the
  // cursor's times, then the digest, then the page size, and only after it the start time.
  // Reordering the steps changes the error a caller sees.
  EXPECT_EQ(createHistoryQuery({}, {}, {}, text("x"), text("%%"), {}, {}, {}, {}).error(),
            "Problem parsing time [invalid integer: x]");
  EXPECT_EQ(createHistoryQuery({}, {}, {}, {}, text("%%"), text("y"), {}, {}, {}).error(),
            "Incorrect base64 string");
  EXPECT_EQ(createHistoryQuery({}, {}, {}, {}, {}, text("y"), {}, text("10,20"), {}).error(),
            "Problem parsing page size [invalid integer: 10,20]");
}

TEST(RestLegacyStoreTypes, ThePagesJsonForm) {
  RavoMessage plain;
  plain.payload = {1, 2};
  plain.contentTopic = "/app/1/c/proto";
  plain.timestamp = 9;
  // Copied before `meta` and `version` are set, so the two messages differ in just these. `meta`
  // is left out when empty and otherwise comes last, after `ephemeral`.
  RavoMessage withMeta = plain;
  withMeta.meta = {3};
  withMeta.version = 1;
  HistoryCursor cursor{"/t", 9, 10, {}};
  auto json = encodeIntoJsonBytes(
      toStoreResponseRest(HistoryResponse{{plain, withMeta}, some(cursor)}));
  ASSERT_TRUE(json.isOk());
  EXPECT_EQ(std::string(json.value().begin(), json.value().end()),
            R"({"messages":[{"payload":"AQI=","contentTopic":"/app/1/c/proto","version":0,)"
            R"("timestamp":9,"ephemeral":false},{"payload":"AQI=","contentTopic":"/app/1/c/proto",)"
            R"("version":1,"timestamp":9,"ephemeral":false,"meta":"Aw=="}],"cursor":{"pubsubTopic":)"
            R"("/t","senderTime":9,"storeTime":10,"digest":{"data":")" +
                base64::encode(MessageDigest{}) + R"("}}})");
  // Without a cursor its member is missing altogether, not null, while the empty message list is
  // still written.
  json = encodeIntoJsonBytes(toStoreResponseRest(HistoryResponse{}));
  EXPECT_EQ(std::string(json.value().begin(), json.value().end()), R"({"messages":[]})");
}

class RestLegacyStoreRoute : public NodeTest {
 protected:
  // Refers to the node that makeNode returned by reference; the test does not own it through this
  // pointer.
  ravo::testing::TestNode* t = nullptr;
  void SetUp() override {
    NodeTest::SetUp();
    t = &makeNode("rest", "127.0.0.2");
  }
  RestApiResponse get(HttpTable params, std::optional<DiscoveryHandler> discovery = {}) {
    return waitFor(restStoreV1MessagesGetHandler(t->node, std::move(discovery), std::move(params)));
  }
  static HttpTable params(HttpTable::Pairs pairs) { return HttpTable::init(pairs); }
  // An answer of kind Error carries its text in `errobj` and not in `content`, so the kind has to
  // be checked first.
  static std::string body(const RestApiResponse& r) {
    if (r.kind == RestApiResponseKind::Error) return r.errobj.message;
    return std::string(r.content.data.begin(), r.content.data.end());
  }
};

TEST_F(RestLegacyStoreRoute, WithoutPeerAddrTheNodeAnswersItself) {
  ASSERT_TRUE(mountLegacyArchive(*t->node, ravo::testing::fakeDriver()).isOk());
  waitFor(mountLegacyStore(t->node, {}));
  // The odd spelling shows that parameter names are matched without regard to case: the 7 arrives
  // as the page size in the recorded query.
  auto r = get(params({{"PAGESIZE", "7"}}));
  EXPECT_EQ(r.status, HttpCode::Http200) << body(r);
  EXPECT_EQ(body(r), R"({"messages":[]})");
  // A reference to the fake's own list, so the size checked at the end of the test includes the
  // later requests.
  const auto& asked = t->fakes->legacyStore->selfQueries;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (HistoryQuery{{}, {}, {}, {}, {}, 7, PagingDirection::FORWARD, ""}));
  // A query the node refuses answers 500 with the self-request's text.
  t->fakes->script.legacyArchiveAnswer =
      err(ArchiveError{ArchiveErrorKind::INVALID_QUERY, "too many content topics"});
  r = get(params({}));
  EXPECT_EQ(r.status, HttpCode::Http500);
  EXPECT_THAT(body(r), ::testing::StartsWith("error in handleSelfStoreRequest: "));
  // An empty peerAddr is no self-request, and no peer is to be had.
  r = get(params({{"peerAddr", ""}}));
  EXPECT_EQ(r.status, HttpCode::Http412);
  EXPECT_EQ(body(r), "No suitable service peer & no discovery method");
  // The first request and the refused one make two; the request with the empty `peerAddr` added
  // none.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(RestLegacyStoreRoute, ThePeerIsNamedSelectedOrDiscovered) {
  struct Row {
    std::string name;
    HttpTable::Pairs params;
    std::optional<DiscoveryHandler> discovery;
    HttpCode status;
    std::string body;
  };
  // A complete address with a peer id, so that the "no client" row gets past the parsing and fails
  // only at the client.
  const std::string peer = "/ip4/127.0.0.1/tcp/1/p2p/" + toString(ravo::testing::peerIdOf("p"));
  // A repeated parameter arrives as one text joined by a comma, which is how "10,20" comes to be a
  // page size. That row has neither a peer nor discovery and still gives 400, not 412, so the
  // query is read before a peer is looked for.
  const Row rows[] = {
      {"no discovery", {}, {}, HttpCode::Http412, "No suitable service peer & no discovery method"},
      {"none discovered", {}, discoveryFinding(ok(std::optional<RemotePeerInfoRef>())), HttpCode::Http412,
       "No suitable service peer & none discovered"},
      {"discovery failed", {}, discoveryFinding(err(std::string("discovery process timed out!"))),
       HttpCode::Http500, "discovery process timed out!"},
      {"unreadable peer", {{"peerAddr", "/ip4/1.2.3.4"}}, {}, HttpCode::Http400, ""},
      {"bad page size", {{"pageSize", "10"}, {"pageSize", "20"}}, {}, HttpCode::Http400,
       "Problem parsing page size [invalid integer: 10,20]"},
      {"no client", {{"peerAddr", peer}}, {}, HttpCode::Http500,
       "Error occurred in queryFut.read() [ravo legacy store client is nil]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = get(params(row.params), row.discovery);
    EXPECT_EQ(r.status, row.status) << body(r);
    // An empty `body` means that only the status is checked in the loop; the text for the
    // unreadable peer is matched by its beginning after it.
    if (!row.body.empty()) {
      EXPECT_EQ(body(r), row.body);
    }
  }
  EXPECT_THAT(body(get(params({{"peerAddr", "/ip4/1.2.3.4"}}))),
              ::testing::StartsWith("Failed parsing remote peer info ["));
}

}  // namespace
}  // namespace ravo::legacy_store

/*
 * Checks the legacy store's records without a node or a connection: the conversions between API
 * and wire forms, the cursor check, and the forms that errors and queries take in text and in
 * logs. Most cases build an API value, pass it through toRPC, and compare the wire fields and what
 * toAPI makes of them, so a field lost in either direction shows as an inequality. One page also
 * goes through the byte codec. The log test captures what both sinks write and relies on the order
 * of its two log calls.
 */
#include "ravo/ravo_store_legacy/common.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log.h"
#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"

namespace ravo::testing {
namespace {

using namespace ravo::legacy_store;

// A cursor with every field that checkHistCursor looks at filled in; tests blank one field of a
// copy to provoke a given error. The two times differ (5 sent, 7 stored) so that swapping them in
// a conversion would be noticed.
HistoryCursor cursor() {
  HistoryCursor c{"/t", 5, 7, {}};
  c.digest[0] = 1;
  return c;
}

TEST(LegacyStoreRecords, QueryPagingIsAbsentOnlyWithoutCursorSizeAndDirection) {
  HistoryQuery bare;
  bare.contentTopics = {"a", "b"};
  bare.pubsubTopic = some<PubsubTopic>("/t");
  bare.startTime = some<node::Timestamp>(-2);
  bare.requestId = "not on the wire";
  auto rpc = toRPC(bare);
  EXPECT_TRUE(rpc.pagingInfo.isErr());
  EXPECT_EQ(rpc.contentFilters, (std::vector<HistoryContentFilterRPC>{{"a"}, {"b"}}));
  EXPECT_EQ(rpc.startTime, bare.startTime);
  auto back = toAPI(rpc);
  // The wire query has no field for the id, which travels in the enclosing HistoryRPC, so it must
  // be cleared before the round trip can compare equal.
  bare.requestId.clear();
  EXPECT_EQ(back, bare);

  struct Case {
    uint64_t pageSize;
    PagingDirection direction;
    bool withCursor;
  };
  // Each row moves one of the three away from its default (size 0, BACKWARD, no cursor), and that
  // alone must bring the paging field into being.
  for (auto c : {Case{0, PagingDirection::FORWARD, false}, Case{3, PagingDirection::BACKWARD, false},
                 Case{0, PagingDirection::BACKWARD, true}}) {
    HistoryQuery q;
    q.pageSize = c.pageSize;
    q.direction = c.direction;
    if (c.withCursor) q.cursor = some(cursor());
    auto paged = toRPC(q);
    ASSERT_TRUE(paged.pagingInfo.isOk());
    // Once there is a paging field, size and direction are both written even at their defaults:
    // the first row's size 0 travels as some(0), not as absent.
    EXPECT_EQ(paged.pagingInfo.value().pageSize, some(c.pageSize));
    EXPECT_EQ(paged.pagingInfo.value().direction, some(c.direction));
    EXPECT_EQ(paged.pagingInfo.value().cursor.isOk(), c.withCursor);
    EXPECT_EQ(toAPI(paged), q);
  }
  // The store time travels as the receiver time.
  EXPECT_EQ(toRPC(cursor()).receiverTime, 7);
  EXPECT_EQ(toRPC(cursor()).senderTime, 5);
  // A paging field holding only a cursor reads as size 0, BACKWARD.
  HistoryQueryRPC onlyCursor;
  // The members are page size, cursor and direction, in that order; both optional neighbours of
  // the cursor stay unset.
  onlyCursor.pagingInfo = some(PagingInfoRPC{{}, some(toRPC(cursor())), {}});
  auto read = toAPI(onlyCursor);
  EXPECT_EQ(read.pageSize, 0u);
  EXPECT_EQ(read.direction, PagingDirection::BACKWARD);
  EXPECT_EQ(read.cursor, some(cursor()));
}

TEST(LegacyStoreRecords, ErrorsTravelAsThreeWireCodes) {
  // Only two kinds keep a code of their own. The rest fall together into INVALID_CURSOR, so their
  // cause or address is lost on the wire, and a BAD_RESPONSE comes back as BAD_REQUEST with the
  // fixed cause "invalid cursor".
  const std::pair<HistoryError, HistoryResponseErrorRPC> toWire[] = {
      {{ErrorCode::TOO_MANY_REQUESTS, {}, {}}, HistoryResponseErrorRPC::TOO_MANY_REQUESTS},
      {{ErrorCode::SERVICE_UNAVAILABLE, {}, {}}, HistoryResponseErrorRPC::SERVICE_UNAVAILABLE},
      {{ErrorCode::BAD_REQUEST, "x", {}}, HistoryResponseErrorRPC::INVALID_CURSOR},
      {{ErrorCode::BAD_RESPONSE, "x", {}}, HistoryResponseErrorRPC::INVALID_CURSOR},
      {{ErrorCode::PEER_DIAL_FAILURE, {}, "a"}, HistoryResponseErrorRPC::INVALID_CURSOR},
      {{ErrorCode::UNKNOWN, {}, {}}, HistoryResponseErrorRPC::INVALID_CURSOR},
  };
  for (const auto& [error, wire] : toWire) EXPECT_EQ(toRPC(error), wire) << toString(error);
  EXPECT_EQ(toAPI(HistoryResponseErrorRPC::INVALID_CURSOR),
            (HistoryError{ErrorCode::BAD_REQUEST, "invalid cursor", {}}));
  // NONE converted by itself has no matching kind and reads as UNKNOWN, while a whole response
  // carrying NONE reads as a page.
  EXPECT_EQ(toAPI(HistoryResponseErrorRPC::NONE).kind, ErrorCode::UNKNOWN);
  EXPECT_EQ(toAPI(HistoryResponseErrorRPC::TOO_MANY_REQUESTS).kind, ErrorCode::TOO_MANY_REQUESTS);

  // An error reply drops its messages, both ways.
  HistoryResponseRPC withMessages;
  // The messages are there to be ignored: the error code alone decides whether a response reads as
  // a page or an error.
  withMessages.messages.resize(2);
  withMessages.error = HistoryResponseErrorRPC::SERVICE_UNAVAILABLE;
  EXPECT_EQ(toAPI(withMessages).error().kind, ErrorCode::SERVICE_UNAVAILABLE);
  auto reply = toRPC(HistoryResult(err(HistoryError{ErrorCode::BAD_REQUEST, "why", {}})));
  EXPECT_TRUE(reply.messages.empty());
  EXPECT_TRUE(reply.pagingInfo.isErr());
  EXPECT_EQ(reply.error, HistoryResponseErrorRPC::INVALID_CURSOR);
}

// Paging in a reply exists only to hold the cursor. Without one the field is left out, and with
// one its size and direction stay unset, unlike in a query.
TEST(LegacyStoreRecords, APageCarriesOnlyItsCursor) {
  HistoryResponse page;
  page.messages.resize(1);
  auto noCursor = toRPC(HistoryResult(ok(page)));
  EXPECT_TRUE(noCursor.pagingInfo.isErr());
  EXPECT_EQ(toAPI(noCursor).value(), page);
  page.cursor = some(cursor());
  auto withCursor = toRPC(HistoryResult(ok(page)));
  ASSERT_TRUE(withCursor.pagingInfo.isOk());
  EXPECT_EQ(withCursor.pagingInfo.value(), (PagingInfoRPC{{}, some(toRPC(cursor())), {}}));
  EXPECT_EQ(withCursor.error, HistoryResponseErrorRPC::NONE);
  // This one also passes through encode and decode, so the page must survive as bytes and not just
  // as a record.
  EXPECT_EQ(toAPI(decodeHistoryResponseRPC(encode(withCursor).buffer).value()).value(), page);
}

// The first failing check names the error. The empty cursor breaks all four rules yet reports the
// topic; with "/t" filled in, the same zeroes report the sender time. Zero is what counts as a
// missing time, so -5 passes.
TEST(LegacyStoreRecords, CursorChecksInOrderAndErrorTexts) {
  struct Case {
    HistoryCursor c;
    std::string expected;
  };
  HistoryCursor emptyAll{};
  HistoryCursor negative = cursor();
  negative.senderTime = -5;
  HistoryCursor noStore = cursor();
  noStore.storeTime = 0;
  HistoryCursor noDigest = cursor();
  noDigest.digest = {};
  const Case cases[] = {
      {emptyAll, "BAD_REQUEST: empty pubsubTopic"},
      {HistoryCursor{"/t", 0, 0, {}}, "BAD_REQUEST: invalid senderTime"},
      {noStore, "BAD_REQUEST: invalid storeTime"},
      {noDigest, "BAD_REQUEST: empty digest"},
      {negative, "ok"},
  };
  for (const auto& c : cases) {
    auto r = checkHistCursor(c.c);
    EXPECT_EQ(r.isOk() ? "ok" : toString(r.error()), c.expected);
  }
  // The text after the colon is the address for a dial failure and the cause for BAD_REQUEST and
  // BAD_RESPONSE. These keep the colon even when the cause is empty; other kinds print their name
  // alone.
  EXPECT_EQ(toString(HistoryError{ErrorCode::PEER_DIAL_FAILURE, {}, "x"}), "PEER_DIAL_FAILURE: x");
  EXPECT_EQ(toString(HistoryError{ErrorCode::BAD_REQUEST, "", {}}), "BAD_REQUEST: ");
  EXPECT_EQ(toString(HistoryError{ErrorCode::BAD_RESPONSE, "r", {}}), "BAD_RESPONSE: r");
  EXPECT_EQ(toString(HistoryError{}), "UNKNOWN");
  EXPECT_EQ(toString(HistoryError{ErrorCode::TOO_MANY_REQUESTS, {}, {}}), "TOO_MANY_REQUESTS");
}

// The text forms and both sinks' forms of what the service logs.
TEST(LegacyStoreRecords, LogFormsOfQueriesAndErrors) {
  HistoryQuery empty;
  HistoryQuery full;
  full.pubsubTopic = some(std::string("/t\"x"));
  full.contentTopics = {"/a", "/b"};
  HistoryCursor c{"/p", 1, 2, {}};
  // Setting both ends of the digest shows that all 32 bytes are printed, as unsigned decimals: 1,
  // then the 30 zeroes built below, then 255. The quote in the topic above shows the escaping.
  c.digest[0] = 1;
  c.digest[31] = 255;
  full.cursor = some(c);
  full.startTime = some(node::Timestamp{-5});
  full.endTime = some(node::Timestamp{7});
  full.pageSize = 20;
  full.direction = PagingDirection::FORWARD;
  full.requestId = "r";
  std::string zeros;
  for (int i = 0; i < 30; ++i) zeros += ", 0";
  EXPECT_EQ(textForm(empty),
            "(pubsubTopic: none(string), contentTopics: @[], cursor: none(HistoryCursor), "
            "startTime: none(CompiledIntTypes), endTime: none(CompiledIntTypes), pageSize: 0, "
            "direction: BACKWARD, requestId: \"\")");
  EXPECT_EQ(textForm(full),
            "(pubsubTopic: some(\"/t\\\"x\"), contentTopics: @[\"/a\", \"/b\"], cursor: "
            "some((pubsubTopic: \"/p\", senderTime: 1, storeTime: 2, digest: (data: [1" +
                zeros +
                ", 255]))), startTime: some(-5), endTime: some(7), pageSize: 20, direction: "
                "FORWARD, requestId: \"r\")");

  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  RAVO_INFO("received history query", (query, empty));
  RAVO_ERROR("history query failed",
             (error, LoggedHistoryError{HistoryError{ErrorCode::BAD_REQUEST, "invalid cursor", {}}}),
             (dial, LoggedHistoryError{HistoryError{ErrorCode::PEER_DIAL_FAILURE, {}, "x"}}),
             (busy, LoggedHistoryError{HistoryError{ErrorCode::TOO_MANY_REQUESTS, {}, {}}}));
  auto text = capture.text();
  auto json = capture.json();
  // The checks below index the records by the order of the two log calls, so a missing one must
  // stop the test here.
  ASSERT_EQ(text.size(), 2u);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_NE(text[0].find(" query=\"(pubsubTopic: none(string), contentTopics: @[], "), std::string::npos)
      << text[0];
  // JSON writes an absent option as a zeroed value with "has" false, so even the missing cursor
  // shows a full digest: one zero plus 31 more.
  std::string zeroDigest = "0";
  for (int i = 0; i < 31; ++i) zeroDigest += ",0";
  EXPECT_NE(json[0].find(
                "\"query\":{\"pubsubTopic\":{\"val\":\"\",\"has\":false},\"contentTopics\":[],"
                "\"cursor\":{\"val\":{\"pubsubTopic\":\"\",\"senderTime\":0,\"storeTime\":0,"
                "\"digest\":{\"data\":[" +
                zeroDigest +
                "]}},\"has\":false},\"startTime\":{\"val\":0,\"has\":false},\"endTime\":{"
                "\"val\":0,\"has\":false},\"pageSize\":0,\"direction\":\"BACKWARD\","
                "\"requestId\":\"\"}"),
            std::string::npos)
      << json[0];
  // In the text sink the forms containing spaces are quoted, while the bare kind name is not.
  EXPECT_NE(text[1].find(" error=\"BAD_REQUEST: invalid cursor\" dial=\"PEER_DIAL_FAILURE: x\" "
                         "busy=TOO_MANY_REQUESTS"),
            std::string::npos)
      << text[1];
  // In JSON an error is an object holding its kind and only the member that kind uses: a cause, an
  // address, or neither.
  EXPECT_NE(json[1].find("\"error\":{\"kind\":\"BAD_REQUEST\",\"cause\":\"invalid cursor\"},"
                         "\"dial\":{\"kind\":\"PEER_DIAL_FAILURE\",\"address\":\"x\"},"
                         "\"busy\":{\"kind\":\"TOO_MANY_REQUESTS\"}"),
            std::string::npos)
      << json[1];
}

}  // namespace
}  // namespace ravo::testing

// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include "ravo/ravo_api/rest/filter/types.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_api/rest/serdes.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"
#include "ravo/ravo_filter_v2/common.h"
#include "vantor/route.h"

namespace ravo::rest {
namespace {

// Checks the JSON side of the REST filter types in both directions. Request bodies go through
// read(), which turns a JsonReaderError into a string of the exception's name and its message, so
// a table row can match either part; an exception of another type passes through and fails the
// test. Answers are encoded to bytes and compared with their exact text. The last test renders
// logged values as text and as JSON members and sends the JSON through python.
template <class T>
Result<T, std::string> read(const std::string& json) {
  try {
    return ravo::ok(decodeJson<T>(json));
  } catch (const JsonReaderError& e) {
    return ravo::err(std::string(e.name()) + " " + e.formatMsg("body"));
  }
}

// Subscribe and unsubscribe share one table: each body is read as both types and must give the
// same outcome, so a rule that changes for one of them alone fails here.
TEST(FilterRequests, ReaderTable) {
  struct Case {
    std::string json;
    std::string error;  // a part of the diagnostic; empty: read
  };
  // The order of the checks shows in the rows that break two rules: {} lacks both fields and
  // {"contentFilters":[]} also has an empty list, yet both report `requestId`. An empty
  // `requestId` is accepted, a missing one is not; `pubsubTopic` may be absent but not null.
  const std::vector<Case> cases = {
      {R"({"requestId":"1","contentFilters":["/ravo/2/default-content/proto"]})", ""},
      {R"({"contentFilters":["/a"],"pubsubTopic":"/p","requestId":""})", ""},
      {R"({"requestId":"1","contentFilters":[]})", "Field `contentFilters` is empty"},
      {R"({"requestId":"1"})", "Field `contentFilters` is missing"},
      {R"({})", "Field `requestId` is missing"},
      {R"({"contentFilters":[]})", "Field `requestId` is missing"},
      {R"({"requestId":"1","requestId":"1","contentFilters":["/a"]})",
       "Multiple `requestId` fields found"},
      {R"({"requestId":"1","contentFilters":["/a"],"extra":"x"})", "UnexpectedField"},
      {R"({"requestId":"1","contentFilters":["/a"],"extra":5})", "UnexpectedField"},
      {R"({"requestId":1,"contentFilters":["/a"]})", "string expected"},
      {R"({"requestId":"1","contentFilters":["/a",2]})", "string expected"},
      {R"({"requestId":"1","contentFilters":"/a"})", "ValueError"},
      {R"({"requestId":"1","pubsubTopic":null,"contentFilters":["/a"]})", "string expected"},
      {R"({"requestId":"1","contentFilters":["/a"],})", "ValueError"},
      {R"([{"requestId":"1"}])", "'{' expected"},
  };
  for (const auto& c : cases) {
    auto sub = read<FilterSubscribeRequest>(c.json);
    auto unsub = read<FilterUnsubscribeRequest>(c.json);
    // Rows that should read have to leave the loop body here: find("") matches at position 0 of
    // any diagnostic, so an empty `error` would prove nothing in the checks below.
    if (c.error.empty()) {
      EXPECT_TRUE(sub.isOk()) << c.json << ": " << (sub.isErr() ? sub.error() : "");
      EXPECT_TRUE(unsub.isOk()) << c.json;
      continue;
    }
    // ASSERT rather than EXPECT, because error() on the next line needs a failed result. It ends
    // the whole test, so the rows after a failing one are not tried.
    ASSERT_TRUE(sub.isErr()) << c.json;
    EXPECT_NE(sub.error().find(c.error), std::string::npos) << c.json << ": " << sub.error();
    ASSERT_TRUE(unsub.isErr()) << c.json;
    EXPECT_NE(unsub.error().find(c.error), std::string::npos) << c.json << ": " << unsub.error();
  }
}

TEST(FilterRequests, ReadValues) {
  auto sub = read<FilterSubscribeRequest>(
      R"({"requestId":"abc","contentFilters":["/ravo/2/default-content/proto"]})");
  ASSERT_TRUE(sub.isOk());
  EXPECT_EQ(sub.value(),
            (FilterSubscribeRequest{"abc", std::nullopt, {"/ravo/2/default-content/proto"}}));
  // An empty pubsub topic is none; order and duplicates of the filters stay.
  auto unsub = read<FilterUnsubscribeRequest>(
      R"({"contentFilters":["/b","/a","/b"],"pubsubTopic":"","requestId":""})");
  ASSERT_TRUE(unsub.isOk());
  EXPECT_EQ(unsub.value(), (FilterUnsubscribeRequest{"", std::nullopt, {"/b", "/a", "/b"}}));
  // The counterpart of the empty topic above: a topic with text is kept as it came.
  unsub = read<FilterUnsubscribeRequest>(
      R"({"requestId":"x","pubsubTopic":"/ravo/2/rs/1/0","contentFilters":["/a"]})");
  EXPECT_EQ(unsub.value().pubsubTopic, "/ravo/2/rs/1/0");

  EXPECT_EQ(read<FilterUnsubscribeAllRequest>(R"({"requestId":"7"})").value().requestId, "7");
  // Unsubscribe-all takes the request id and nothing else. Refused are a missing id, a field that
  // the other requests would accept, a repeated id and a bare string in place of an object.
  for (const char* bad : {R"({})", R"({"requestId":"7","contentFilters":["/a"]})",
                          R"({"requestId":"7","requestId":"8"})", R"("7")"})
    EXPECT_TRUE(read<FilterUnsubscribeAllRequest>(bad).isErr()) << bad;
}

TEST(FilterAnswers, Writers) {
  EXPECT_EQ(fromBytes(encodeIntoJsonBytes(FilterSubscriptionResponse{"abc", "OK"}).value()),
            R"({"requestId":"abc","statusDesc":"OK"})");
  // `meta` is still empty here and its member is left out of the JSON, while the empty content
  // topic is written as "". `proof` is set only to show that it does not reach the answer. The
  // payload "hi" becomes "aGk=" in base64.
  RavoMessage m;
  m.payload = {'h', 'i'};
  m.proof = {1};
  m.timestamp = 9;
  EXPECT_EQ(fromBytes(encodeIntoJsonBytes(toFilterRavoMessage(m)).value()),
            R"({"payload":"aGk=","contentTopic":"","version":0,"timestamp":9,"ephemeral":false})");
  // With one byte of `meta` the member appears, as "bQ==" for 'm', between `timestamp` and
  // `ephemeral`. The cleared payload stays in the answer as an empty string.
  m.meta = {'m'};
  m.contentTopic = "/c";
  m.payload.clear();
  EXPECT_EQ(
      fromBytes(
          encodeIntoJsonBytes(std::vector<FilterRavoMessage>{toFilterRavoMessage(m)}).value()),
      R"([{"payload":"","contentTopic":"/c","version":0,"timestamp":9,"meta":"bQ==",)"
      R"("ephemeral":false}])");
  // No messages must still give a JSON array, not null or an empty body.
  EXPECT_EQ(fromBytes(encodeIntoJsonBytes(std::vector<FilterRavoMessage>{}).value()), "[]");
}

// The values the filter endpoints and the node's filter operations log, in
// both sinks; python reads every JSON member back.
TEST(FilterLogProperties, Renderings) {
  using ravo::testing::renderProperty;
  using ravo::testing::throughPython;
  // The two data bytes are '{' and '}', which both sinks show as the numbers 123 and 125, not as
  // text.
  ContentBody body{parseContentType("application/json; charset=utf-8"), {'{', '}'}};
  // Taken from the parsed content type, so the expected JSON does not depend on which number the
  // parser leaves there.
  const std::string state = std::to_string(body.contentType.state);
  struct Row {
    ravo::testing::RenderedProperty got;
    std::string text;
    std::string json;
  };
  // A none has a text form but no JSON member, hence the empty `json` in the first row. Optional
  // parts are dropped in the same way: "/0/app/1/chat/proto" logs a generation of 0,
  // "/app/2/x/json" logs none, and an error without a cause logs its kind alone.
  const std::vector<Row> rows = {
      {renderProperty(Opt<ContentBody>(none())), "key=none(ContentBody)", ""},
      {renderProperty(some(body)),
       R"(key=some((contentType: application/json; charset="utf-8", data: @[123, 125])))",
       R"("key":{"contentType":{"state":)" + state +
           R"(,"status":"Success","mediaType":{"media":"application","subtype":"json"},)"
           R"("params":[{"name":"charset","value":"utf-8"}]},"data":[123,125]})"},
      {renderProperty(RelayShard{1, 7}), "key=/ravo/2/rs/1/7",
       R"("key":{"clusterId":1,"shardId":7})"},
      {renderProperty(NsContentTopic::parse(std::vector<std::string>{"/0/app/1/chat/proto",
                                                                     "/app/2/x/json"})
                          .value()),
       R"(key="[/0/app/1/chat/proto, /app/2/x/json]")",
       R"("key":[{"generation":0,"application":"app","version":"1","name":"chat",)"
       R"("encoding":"proto"},{"application":"app","version":"2","name":"x","encoding":"json"}])"},
      {renderProperty(std::vector<NsContentTopic>{}), "key=[]", R"("key":[])"},
      {renderProperty(FilterSubscribeError{FilterSubscribeErrorKind::TOO_MANY_REQUESTS, "slow", ""}),
       "key=TOO_MANY_REQUESTS: slow", R"("key":{"kind":"TOO_MANY_REQUESTS","cause":"slow"})"},
      {renderProperty(peerDialFailure("/ip4/1.2.3.4/tcp/5")),
       "key=PEER_DIAL_FAILURE: /ip4/1.2.3.4/tcp/5",
       R"("key":{"kind":"PEER_DIAL_FAILURE","address":"/ip4/1.2.3.4/tcp/5"})"},
      {renderProperty(FilterSubscribeError{}), "key=UNKNOWN", R"("key":{"kind":"UNKNOWN"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.got.text, row.text);
    EXPECT_EQ(row.got.json, row.json) << row.text;
    // The bare member needs braces to be a JSON document; the row without a member becomes "{}".
    // Comparing whole lines means python must give back the same order and spacing, not just equal
    // values.
    const std::string line = "{" + row.got.json + "}\n";
    EXPECT_EQ(throughPython(line), line) << row.text;
  }
}

}  // namespace
}  // namespace ravo::rest

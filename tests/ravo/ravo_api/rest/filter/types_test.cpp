#include "ravo/ravo_api/rest/filter/types.h"

#include <gtest/gtest.h>

#include "ravo/ravo_api/rest/serdes.h"

namespace ravo::rest {
namespace {

template <class T>
Result<T, std::string> read(const std::string& json) {
  try {
    return ravo::ok(decodeJson<T>(json));
  } catch (const JsonReaderError& e) {
    return ravo::err(std::string(e.name()) + " " + e.formatMsg("body"));
  }
}

TEST(FilterRequests, ReaderTable) {
  struct Case {
    std::string json;
    std::string error;  // a part of the diagnostic; empty: read
  };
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
    if (c.error.empty()) {
      EXPECT_TRUE(sub.isOk()) << c.json << ": " << (sub.isErr() ? sub.error() : "");
      EXPECT_TRUE(unsub.isOk()) << c.json;
      continue;
    }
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
  unsub = read<FilterUnsubscribeRequest>(
      R"({"requestId":"x","pubsubTopic":"/ravo/2/rs/1/0","contentFilters":["/a"]})");
  EXPECT_EQ(unsub.value().pubsubTopic, "/ravo/2/rs/1/0");

  EXPECT_EQ(read<FilterUnsubscribeAllRequest>(R"({"requestId":"7"})").value().requestId, "7");
  for (const char* bad : {R"({})", R"({"requestId":"7","contentFilters":["/a"]})",
                          R"({"requestId":"7","requestId":"8"})", R"("7")"})
    EXPECT_TRUE(read<FilterUnsubscribeAllRequest>(bad).isErr()) << bad;
}

TEST(FilterAnswers, Writers) {
  EXPECT_EQ(fromBytes(encodeIntoJsonBytes(FilterSubscriptionResponse{"abc", "OK"}).value()),
            R"({"requestId":"abc","statusDesc":"OK"})");
  RavoMessage m;
  m.payload = {'h', 'i'};
  m.proof = {1};
  m.timestamp = 9;
  EXPECT_EQ(fromBytes(encodeIntoJsonBytes(toFilterRavoMessage(m)).value()),
            R"({"payload":"aGk=","contentTopic":"","version":0,"timestamp":9,"ephemeral":false})");
  m.meta = {'m'};
  m.contentTopic = "/c";
  m.payload.clear();
  EXPECT_EQ(
      fromBytes(
          encodeIntoJsonBytes(std::vector<FilterRavoMessage>{toFilterRavoMessage(m)}).value()),
      R"([{"payload":"","contentTopic":"/c","version":0,"timestamp":9,"meta":"bQ==",)"
      R"("ephemeral":false}])");
  EXPECT_EQ(fromBytes(encodeIntoJsonBytes(std::vector<FilterRavoMessage>{}).value()), "[]");
}

}  // namespace
}  // namespace ravo::rest

// Before the headers that declare write() and close() of their own.
#include "python_json.h"

#include "ravo/ravo_api/rest/rest_serdes.h"

#include <gtest/gtest.h>

#include "dravent/transports/common.h"
#include "ravo/ravo_api/rest/responses.h"

namespace ravo {
namespace {

Opt<ContentBody> bodyOf(const std::string& type, const std::string& data) {
  auto parsed = getContentType(type);
  EXPECT_TRUE(parsed.isOk()) << type;
  return some(ContentBody{parsed.value(), std::vector<uint8_t>(data.begin(), data.end())});
}

TEST(DecodeRequestBody, Table) {
  struct Case {
    Opt<ContentBody> body;
    std::string error;  // empty: decoded
  };
  const std::string undecodable =
      "Invalid content body, could not decode. Unable to deserialize data: ";
  const std::vector<Case> cases = {
      {none(), "Missing content body"},
      {bodyOf("application/json", "[\"a\",\"b\"]"), ""},
      {bodyOf("APPLICATION/JSON", "[\"a\",\"b\"]"), ""},
      {bodyOf("application/json; charset=utf-8", "[\"a\",\"b\"]"), ""},
      {bodyOf("text/plain", "[\"a\",\"b\"]"), ""},
      {bodyOf("*/*", "[\"a\",\"b\"]"), ""},
      {bodyOf("application/x-www-form-urlencoded", "[\"a\",\"b\"]"),
       "Wrong Content-Type, expected application/json or text/plain"},
      {bodyOf("application/json", "[\"a\",\"b\"] trailing"), ""},
      {bodyOf("application/json", "[]"), ""},
      {bodyOf("application/json", "[1,2]"), undecodable},
      {bodyOf("application/json", "{\"a\":"), undecodable},
      {bodyOf("application/json", "{}"), undecodable},
      {bodyOf("application/json", ""), undecodable},
  };
  for (const auto& c : cases) {
    auto decoded = decodeRequestBody<std::vector<std::string>>(c.body);
    const std::string label = c.body.isOk() ? fromBytes(c.body.value().data) : "<none>";
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.isOk()) << label;
      if (label.starts_with("[\"")) {
        EXPECT_EQ(decoded.value(), (std::vector<std::string>{"a", "b"}));
      }
      continue;
    }
    ASSERT_TRUE(decoded.isErr()) << label;
    EXPECT_EQ(decoded.error().kind, RestApiResponseKind::Error);
    EXPECT_EQ(decoded.error().status, HttpCode::Http400);
    EXPECT_EQ(decoded.error().errobj.message, c.error) << label;
    EXPECT_EQ(decoded.error().errobj.contentType, "text/plain");
  }
}

TEST(DecodeString, SixteenBits) {
  struct Case {
    const char* text;
    int value;  // -1: the error
    const char* error;
  };
  const std::vector<Case> cases = {
      {"65535", 65535, ""}, {"65536", -1, "Integer overflow"},
      {"", -1, "Missing decimal value"}, {"+1", -1, "Non-decimal character encountered"},
      {"1a", -1, "Non-decimal character encountered"}, {"007", 7, ""},
      {" 1", -1, "Non-decimal character encountered"}, {"0x1", -1, "Non-decimal character encountered"},
  };
  for (const auto& c : cases) {
    auto decoded = Base10::decode(c.text);
    if (c.value >= 0) {
      ASSERT_TRUE(decoded.isOk()) << c.text;
      EXPECT_EQ(decoded.value(), c.value);
    } else {
      ASSERT_TRUE(decoded.isErr()) << c.text;
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::vector<uint16_t> shards;
  double score = 0;
};
RAVO_FIELDS(Sample, name, note, shards, score)

TEST(Answers, BuildersAndJson) {
  EXPECT_EQ(fromBytes(rest::ok().content.data), "OK");
  EXPECT_EQ(rest::ok().content.contentType, "text/plain");
  RestApiResponse empty = rest::internalServerError();
  EXPECT_EQ(empty.status, HttpCode::Http500);
  EXPECT_TRUE(empty.errobj.message.empty());
  EXPECT_EQ(rest::preconditionFailed("p").status, HttpCode::Http412);
  EXPECT_EQ(rest::tooManyRequests("t").status, HttpCode::Http429);
  EXPECT_EQ(rest::serviceUnavailable("s").status, HttpCode::Http503);
  EXPECT_EQ(rest::notFound("n").errobj.message, "n");

  auto list = rest::jsonResponse(std::vector<std::string>{}, HttpCode::Http200);
  ASSERT_TRUE(list.isOk());
  EXPECT_EQ(fromBytes(list.value().content.data), "[]");
  EXPECT_EQ(list.value().content.contentType, "application/json");

  const std::vector<Sample> samples = {{"a\"\x01", std::nullopt, {}, 0.0},
                                       {"b", "n", {1, 2}, -1.5},
                                       {"c", std::nullopt, {}, 1e20}};
  auto json = rest::jsonResponse(samples, HttpCode::Http200);
  ASSERT_TRUE(json.isOk());
  const std::string text = fromBytes(json.value().content.data);
  EXPECT_EQ(text,
            "[{\"name\":\"a\\\"\\u0001\",\"shards\":[],\"score\":0.0},"
            "{\"name\":\"b\",\"note\":\"n\",\"shards\":[1,2],\"score\":-1.5},"
            "{\"name\":\"c\",\"shards\":[],\"score\":1e+20}]");
  EXPECT_FALSE(testing::throughPython(text + "\n").empty());
}

}  // namespace
}  // namespace ravo

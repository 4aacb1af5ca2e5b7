// The lightpush push request's reader and the v3 answer built from a push
// result, as tables.
#include "ravo/ravo_api/rest/lightpush/types.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "httputils/httputils.h"
#include "ravo/ravo_api/rest/responses.h"

namespace ravo::rest {
namespace {

// An empty text still gives a present body with no bytes, which is a different input from none(),
// where the request has no body at all.
Opt<ContentBody> body(const std::string& text, const std::string& type = "application/json") {
  return some(ContentBody{parseContentType(type), std::vector<uint8_t>(text.begin(), text.end())});
}

// Error answers keep their text in errobj and content answers in content.data, so the kind decides
// which one to read.
std::string text(const RestApiResponse& r) {
  if (r.kind == RestApiResponseKind::Error) return r.errobj.message;
  return std::string(r.content.data.begin(), r.content.data.end());
}

// Ends after the colon and a space. The tests compare the whole text, so any detail added to the
// answer would fail them.
constexpr const char* Undecodable =
    "Invalid content body, could not decode. Unable to deserialize data: ";

TEST(RestPushRequest, ReaderTable) {
  const std::string msg = R"({"payload":"aGk=","contentTopic":"/a/1/b/proto"})";
  struct Row {
    std::string json;
    std::optional<std::string> topic;  // when read
    bool reads;
  };
  // Members may come in either order and pubsubTopic may be absent, but null, a number or an
  // object in its place is refused. So are a repeated message, an unknown member, an array around
  // the object and a message without contentTopic.
  const Row rows[] = {
      {R"({"message":)" + msg + "}", {}, true},
      {R"({"pubsubTopic":"/ravo/2/rs/1/0","message":)" + msg + "}", "/ravo/2/rs/1/0", true},
      {R"({"message":)" + msg + R"(,"pubsubTopic":""})", {}, true},
      // A comma before the brace, the nested message's too; what follows the
      // object is not read.
      {R"({"message":{"payload":"aGk=","contentTopic":"/t",},})", {}, true},
      {R"({"message":)" + msg + "} trailing {", {}, true},
      {R"({"pubsubTopic":null,"message":)" + msg + "}", {}, false},
      {R"({"pubsubTopic":5,"message":)" + msg + "}", {}, false},
      {R"({"pubsubTopic":{},"message":)" + msg + "}", {}, false},
      {R"({"pubsubTopic":"/t"})", {}, false},
      {R"({"message":)" + msg + R"(,"message":)" + msg + "}", {}, false},
      {R"({"message":)" + msg + R"(,"extra":1})", {}, false},
      {R"({"message":{"payload":"aGk="}})", {}, false},
      {R"([{"message":)" + msg + "}]", {}, false},
      {"", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto r = decodePushRequest(body(row.json));
    // Has to stop the test on a mismatch, because the branches below call value() or error() on
    // the strength of row.reads.
    ASSERT_EQ(r.isOk(), row.reads) << (r.isErr() ? text(r.error()) : "");
    if (row.reads) {
      EXPECT_EQ(r.value().pubsubTopic, row.topic);
      // Reading leaves the payload as base64 text and does not decode it.
      EXPECT_EQ(r.value().message.payload, "aGk=");
    } else {
      EXPECT_EQ(r.error().status, HttpCode::Http400);
      EXPECT_EQ(text(r.error()), Undecodable);
    }
  }
}

TEST(RestPushRequest, AnUnknownMemberIsLoggedByNameFirst) {
  // Must exist before the decoding, or the record would be missed.
  testing::LogCapture capture;
  // The misspelt member is unknown and also leaves message absent, so two refusals are possible;
  // the log has to name the unknown member.
  EXPECT_TRUE(decodePushRequest(body(R"({"mesage":{}})")).isErr());
  bool logged = false;
  for (const auto& line : capture.json())
    logged = logged ||
             line.find(R"("fieldName":"mesage","typeName":"PushRequest")") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(RestPushRequest, BodyAndMediaType) {
  const std::string json = R"({"message":{"payload":"aGk=","contentTopic":"/t"}})";
  // Type names match without regard to case, a wildcard is accepted and a charset parameter does
  // not matter.
  for (const char* type :
       {"text/plain", "APPLICATION/JSON", "*/*", "application/json; charset=utf-8"})
    EXPECT_TRUE(decodePushRequest(body(json, type)).isOk()) << type;
  auto r = decodePushRequest(body(json, "application/xml"));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(text(r.error()), "Wrong Content-Type, expected application/json or text/plain");
  r = decodePushRequest(none());
  ASSERT_TRUE(r.isErr());
  // Compares the full rendering, so status, kind and content type are pinned along with the
  // message.
  EXPECT_EQ(toString(r.error()),
            "(status: 400 Bad Request, headers: , kind: Error, errobj: (status: 400 Bad Request, "
            "message: \"Missing content body\", contentType: \"text/plain\"))");
}

TEST(RestPushResponse, ResultToAnswer) {
  struct Row {
    PushResult result;
    HttpCode status;
    std::string json;
  };
  // Codes 429, 503, 504 and 505 pass through as the HTTP status, while 420, 599 and 402 become
  // 500. A result without a description gives an empty object, not a null member, and a success
  // with 0 peers is still a 200.
  const Row rows[] = {
      {lightpushSuccessResult(0), HttpCode::Http200, R"({"relayPeerCount":0})"},
      {lightpushSuccessResult(4), HttpCode::Http200, R"({"relayPeerCount":4})"},
      {lighpushErrorResult(420, "refused"), HttpCode::Http500, R"({"statusDesc":"refused"})"},
      {lighpushErrorResult(429, "slow down"), HttpCode::Http429, R"({"statusDesc":"slow down"})"},
      {lighpushErrorResult(505, "no peers"), HttpCode::Http505, R"({"statusDesc":"no peers"})"},
      {lighpushErrorResult(504, "no proof"), HttpCode::Http504, R"({"statusDesc":"no proof"})"},
      {lighpushErrorResult(599, "odd"), HttpCode::Http500, R"({"statusDesc":"odd"})"},
      {lighpushErrorResult(402, "odd"), HttpCode::Http500, R"({"statusDesc":"odd"})"},
      {err(ErrorStatus{503, none()}), HttpCode::Http503, "{}"},
  };
  for (const auto& row : rows) {
    auto r = makeRestResponse(row.result);
    EXPECT_EQ(r.status, row.status) << row.json;
    // Holds for the failed results too: their description travels as JSON content.
    EXPECT_EQ(r.content.contentType, "application/json");
    EXPECT_EQ(text(r), row.json);
  }
}

}  // namespace
}  // namespace ravo::rest

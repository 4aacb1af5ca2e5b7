// protoc and protobufjs, fed the records' schema of the interop suite, are the
// oracles of the codecs: what protoc encodes from a text record is byte for
// byte what ours encodes, and ours decodes its bytes back to the same record;
// protobufjs reads every field of what we write, and we read what it writes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/quillspire/log_test_support.h"
#include "interop/protobufjs_oracle.h"
#include "ravo/common/databases/temp_dir.h"
#include "ravo/ravo_lightpush/rpc_codec.h"
#include "ravo/ravo_lightpush_legacy/rpc_codec.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

// Every field written, as our message encoder writes them.
constexpr const char* kMsgText =
    "payload: \"hi\" content_topic: \"/a/1/b/proto\" version: 1 timestamp: -5 meta: \"\" "
    "proof: \"\" ephemeral: false";

RavoMessage msg() {
  RavoMessage m;
  m.payload = toBytes("hi");
  m.contentTopic = "/a/1/b/proto";
  m.version = 1;
  m.timestamp = -5;
  return m;
}

class LightpushOracle : public ::testing::Test {
 protected:
  TempDir dir;
  Bytes protocEncode(const std::string& type, const std::string& text) {
    std::ofstream(dir.file("in.txt")) << text;
    const std::string records = testdataPath("../interop/records");
    auto r =
        runCommand("protoc --proto_path=" + records + " --encode=ravo." + type + " " + records +
                   "/lightpush.proto < " + dir.file("in.txt") + " > " + dir.file("out.bin"));
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(dir.file("out.bin"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LightpushOracle, CurrentVersion) {
  struct Row {
    LightpushRequest request;
    std::string text;
  } requests[] = {
      {{"ab", none(), msg()}, std::string("request_id: \"ab\" message { ") + kMsgText + " }"},
      {{"", ok(std::string()), msg()},
       std::string("request_id: \"\" pubsub_topic: \"\" message { ") + kMsgText + " }"},
  };
  for (const auto& row : requests) {
    Bytes oracle = protocEncode("LightpushRequest", row.text);
    EXPECT_EQ(toHex(encode(row.request).buffer), toHex(oracle)) << row.text;
    auto back = decodeLightpushRequest(oracle);
    ASSERT_TRUE(back.isOk()) << row.text;
    EXPECT_EQ(back.value().pubSubTopic, row.request.pubSubTopic);
    EXPECT_EQ(back.value().message, row.request.message);
  }
  struct ResponseRow {
    LightpushResponse response;
    std::string text;
  } responses[] = {
      {{"ab", 200, none(), ok(uint32_t{0})},
       "request_id: \"ab\" status_code: 200 relay_peer_count: 0"},
      {{"N/A", 429, ok(std::string("Request rejected due to too many requests")), none()},
       "request_id: \"N/A\" status_code: 429 status_desc: \"Request rejected due to too many "
       "requests\""},
  };
  for (const auto& row : responses) {
    Bytes oracle = protocEncode("LightpushResponse", row.text);
    EXPECT_EQ(toHex(encode(row.response).buffer), toHex(oracle)) << row.text;
    auto back = decodeLightpushResponse(oracle);
    ASSERT_TRUE(back.isOk()) << row.text;
    EXPECT_EQ(toHex(encode(back.value()).buffer), toHex(oracle));
  }
}

TEST_F(LightpushOracle, LegacyVersion) {
  struct Row {
    PushRPC rpc;
    std::string text;
  } rows[] = {
      {{"", none(), none()}, "request_id: \"\""},
      {{"r1", ok(PushRequest{"/t", msg()}), none()},
       std::string("request_id: \"r1\" request { pubsub_topic: \"/t\" message { ") + kMsgText +
           " } }"},
      {{"N/A", none(), ok(PushResponse{false, ok(std::string("TOO_MANY_REQUESTS"))})},
       "request_id: \"N/A\" response { is_success: false info: \"TOO_MANY_REQUESTS\" }"},
      {{"x", none(), ok(PushResponse{true, none()})},
       "request_id: \"x\" response { is_success: true }"},
  };
  for (const auto& row : rows) {
    Bytes oracle = protocEncode("PushRPC", row.text);
    EXPECT_EQ(toHex(encode(row.rpc).buffer), toHex(oracle)) << row.text;
    auto back = decodePushRPC(oracle);
    ASSERT_TRUE(back.isOk()) << row.text;
    EXPECT_EQ(toHex(encode(back.value()).buffer), toHex(oracle)) << row.text;
  }
}

// Our message `msg()` in protobufjs's object form: every field present.
constexpr const char* kMsgJs =
    R"({"payload":"aGk=","contentTopic":"/a/1/b/proto","version":1,"timestamp":"-5",)"
    R"("meta":"","proof":"","ephemeral":false})";

class LightpushProtobufjs : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(jsPeerAvailable({"protobufjs"}), "node or protobufjs missing");
  }
  static std::vector<std::string> decoded(const std::string& type,
                                          const std::vector<Bytes>& records) {
    return protobufjsDecode("lightpush.proto", "ravo." + type, records);
  }
  static std::vector<Bytes> encoded(const std::string& type,
                                    const std::vector<std::string>& objects) {
    return protobufjsEncode("lightpush.proto", "ravo." + type, objects);
  }
};

TEST_F(LightpushProtobufjs, ReadsWhatWeWrite) {
  using V = std::vector<std::string>;
  EXPECT_EQ(
      decoded("LightpushRequest", {encode(LightpushRequest{"ab", none(), msg()}).buffer,
                                   encode(LightpushRequest{"", ok(std::string()), msg()}).buffer}),
      (V{std::string(R"({"requestId":"ab","message":)") + kMsgJs + "}",
         std::string(R"({"requestId":"","pubsubTopic":"","message":)") + kMsgJs + "}"}));
  EXPECT_EQ(
      decoded("LightpushResponse",
              {encode(LightpushResponse{"ab", 200, none(), ok(uint32_t{0})}).buffer,
               encode(LightpushResponse{
                          "N/A", 429, ok(std::string("Request rejected due to too many requests")),
                          none()})
                   .buffer}),
      (V{R"({"requestId":"ab","statusCode":200,"relayPeerCount":0})",
         R"({"requestId":"N/A","statusCode":429,"statusDesc":"Request rejected due to too many requests"})"}));
  EXPECT_EQ(decoded("PushRPC",
                    {encode(PushRPC{"r1", ok(PushRequest{"/t", msg()}), none()}).buffer,
                     encode(PushRPC{"N/A", none(),
                                    ok(PushResponse{false, ok(std::string("TOO_MANY_REQUESTS"))})})
                         .buffer,
                     encode(PushRPC{}).buffer}),
            (V{std::string(R"({"requestId":"r1","request":{"pubsubTopic":"/t","message":)") +
                   kMsgJs + "}}",
               R"({"requestId":"N/A","response":{"isSuccess":false,"info":"TOO_MANY_REQUESTS"}})",
               R"({"requestId":""})"}));
}

TEST_F(LightpushProtobufjs, WeReadWhatItWrites) {
  // Only the required message fields: the others take their defaults.
  auto requests = encoded(
      "LightpushRequest",
      {R"({"requestId":"q","pubsubTopic":"/t","message":{"payload":"aGk=","contentTopic":"/c"}})",
       std::string(R"({"requestId":"","message":)") + kMsgJs + "}"});
  ASSERT_EQ(requests.size(), 2u);
  auto bare = decodeLightpushRequest(requests[0]);
  ASSERT_TRUE(bare.isOk());
  EXPECT_EQ(bare.value().requestId, "q");
  EXPECT_EQ(bare.value().pubSubTopic.get(""), "/t");
  RavoMessage small;
  small.payload = toBytes("hi");
  small.contentTopic = "/c";
  EXPECT_EQ(bare.value().message, small);
  auto full = decodeLightpushRequest(requests[1]);
  ASSERT_TRUE(full.isOk());
  EXPECT_FALSE(full.value().pubSubTopic.isOk());
  EXPECT_EQ(full.value().message, msg());

  auto responses = encoded("LightpushResponse",
                           {R"({"requestId":"q","statusCode":200,"relayPeerCount":4294967295})",
                            R"({"requestId":"q","statusCode":503,"statusDesc":"busy"})"});
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(toPushResult(decodeLightpushResponse(responses[0]).value()).value(), 4294967295u);
  auto busy = decodeLightpushResponse(responses[1]).value();
  EXPECT_EQ(busy.statusCode, 503u);
  EXPECT_EQ(busy.statusDesc.get(""), "busy");
  EXPECT_FALSE(busy.relayPeerCount.isOk());

  auto rpcs = encoded(
      "PushRPC",
      {std::string(R"({"requestId":"r","request":{"pubsubTopic":"/t","message":)") + kMsgJs + "}}",
       R"({"requestId":"r","response":{"isSuccess":true,"info":"0xab"}})"});
  ASSERT_EQ(rpcs.size(), 2u);
  auto push = decodePushRPC(rpcs[0]).value();
  ASSERT_TRUE(push.request.isOk());
  EXPECT_EQ(push.request.value().pubSubTopic, "/t");
  EXPECT_EQ(push.request.value().message, msg());
  EXPECT_FALSE(push.response.isOk());
  auto answer = decodePushRPC(rpcs[1]).value();
  ASSERT_TRUE(answer.response.isOk());
  EXPECT_TRUE(answer.response.value().isSuccess);
  EXPECT_EQ(answer.response.value().info.get(""), "0xab");
}

}  // namespace
}  // namespace ravo::testing

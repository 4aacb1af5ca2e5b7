// protoc, fed the records' schema of the interop suite, is the oracle of the
// codecs: what it encodes from a text record is byte for byte what ours
// encodes, and ours decodes its bytes back to the same record.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/quillspire/log_test_support.h"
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

}  // namespace
}  // namespace ravo::testing

#include "ravo/ravo_lightpush_legacy/rpc_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "ravo/ravo_lightpush/rpc_codec.h"

namespace ravo {
namespace {

constexpr std::string_view kMsg = "0a001200180050005a00aa0100f80100";

TEST(LegacyLightpushCodec, Vectors) {
  EXPECT_EQ(toHex(encode(PushRPC{}).buffer), "0a00");
  PushRPC limited{"N/A", none(), ok(PushResponse{false, ok(std::string("TOO_MANY_REQUESTS"))})};
  EXPECT_EQ(toHex(encode(limited).buffer),
            "0a034e2f411a15080012115"
            "44f4f5f4d414e595f5245515545535453");
  EXPECT_EQ(toHex(encode(PushResponse{true, ok(std::string("OK"))}).buffer), "080112024f4b");
  PushRPC request{"ab", ok(PushRequest{"/t", RavoMessage{}}), none()};
  const std::string hex = "0a02616212160a022f741210" + std::string(kMsg);
  EXPECT_EQ(toHex(encode(request).buffer), hex);
  auto back = decodePushRPC(hexToSeqByte(hex));
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value().requestId, "ab");
  ASSERT_TRUE(back.value().request.isOk());
  EXPECT_EQ(back.value().request.value().pubSubTopic, "/t");
  EXPECT_TRUE(back.value().response.isErr());
}

TEST(LegacyLightpushCodec, Decoding) {
  // A lone empty field 1: an empty id and neither request nor response.
  auto lone = decodePushRPC(hexToSeqByte("0a00"));
  ASSERT_TRUE(lone.isOk());
  EXPECT_EQ(lone.value().requestId, "");
  EXPECT_TRUE(lone.value().request.isErr());
  EXPECT_TRUE(lone.value().response.isErr());
  // isSuccess 2 reads as true.
  auto two = decodePushResponse(hexToSeqByte("0802"));
  ASSERT_TRUE(two.isOk());
  EXPECT_TRUE(two.value().isSuccess);
  EXPECT_TRUE(two.value().info.isErr());

  struct Row {
    std::string hex;
    std::string text;
  } rows[] = {
      {"", "(kind: MissingRequiredField, field: \"request_id\")"},
      // A request without its message, beside a valid response.
      {"0a0012020a001a020801", "(kind: MissingRequiredField, field: \"message\")"},
      {"0a00120012", "(kind: DecodeFailure, error: VarintDecode)"},
      {"0a001a00", "(kind: MissingRequiredField, field: \"is_success\")"},
  };
  for (const auto& row : rows) {
    auto e = decodePushRPC(hexToSeqByte(row.hex));
    ASSERT_TRUE(e.isErr()) << row.hex;
    EXPECT_EQ(objectText(e.error()), row.text) << row.hex;
  }
  auto noTopic = decodePushRequest(Bytes{});
  EXPECT_EQ(objectText(noTopic.error()), "(kind: MissingRequiredField, field: \"pubsub_topic\")");
}

}  // namespace
}  // namespace ravo

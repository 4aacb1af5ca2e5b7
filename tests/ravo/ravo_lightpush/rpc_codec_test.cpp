#include "ravo/ravo_lightpush/rpc_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "ravo/ravo_relay/protocol.h"

namespace ravo {
namespace {

// The default message's encoding.
constexpr std::string_view kMsg = "0a001200180050005a00aa0100f80100";

std::string hexOf(const ProtoBuffer& pb) {
  return toHex(pb.buffer);
}

TEST(LightpushCodec, RequestVectors) {
  struct Row {
    Opt<PubsubTopic> topic;
    std::string hex;
  } rows[] = {
      {none(), "0a0161aa0110" + std::string(kMsg)},
      // A present empty topic is written with length 0.
      {ok(std::string()), "0a0161a20100aa0110" + std::string(kMsg)},
      {ok(std::string("/t")), "0a0161a201022f74aa0110" + std::string(kMsg)},
  };
  for (const auto& row : rows) {
    LightpushRequest rpc{"a", row.topic, RavoMessage{}};
    EXPECT_EQ(hexOf(encode(rpc)), row.hex);
    auto back = decodeLightpushRequest(hexToSeqByte(row.hex));
    ASSERT_TRUE(back.isOk()) << row.hex;
    EXPECT_EQ(back.value().requestId, "a");
    EXPECT_EQ(back.value().pubSubTopic, row.topic);
  }
}

TEST(LightpushCodec, ResponseVectors) {
  // A service success: fields 1, 10 and 12, also for a count of 0.
  LightpushResponse success{"ab", 200, none(), ok(uint32_t{0})};
  EXPECT_EQ(hexOf(encode(success)), "0a02616250c8016000");
  // The rate-limit reply: fields 1, 10 and 11, 51 bytes.
  LightpushResponse limited{"N/A", 429,
                            ok(std::string("Request rejected due to too many requests")), none()};
  Bytes bytes = encode(limited).buffer;
  EXPECT_EQ(bytes.size(), 51u);
  EXPECT_EQ(toHex(Bytes(bytes.begin(), bytes.begin() + 10)), "0a034e2f4150ad035a29");
  auto back = decodeLightpushResponse(bytes);
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value().statusDesc, limited.statusDesc);
  EXPECT_TRUE(back.value().relayPeerCount.isErr());
}

TEST(LightpushCodec, DecodeFailuresInFieldOrder) {
  struct Row {
    std::string hex;
    bool request;
    std::string text;
  } rows[] = {
      {"", true, "(kind: MissingRequiredField, field: \"request_id\")"},
      // Field 1 is read first, also when field 21 is missing too.
      {"a20100", true, "(kind: MissingRequiredField, field: \"request_id\")"},
      {"0a0161", true, "(kind: MissingRequiredField, field: \"message\")"},
      // The message's own error comes back unchanged.
      {"0a0161aa010412001a00", true, "(kind: MissingRequiredField, field: \"payload\")"},
      {"0a01", true, "(kind: DecodeFailure, error: MessageIncomplete)"},
      {"", false, "(kind: MissingRequiredField, field: \"request_id\")"},
      {"0a00", false, "(kind: MissingRequiredField, field: \"status_code\")"},
  };
  for (const auto& row : rows) {
    Bytes bytes = hexToSeqByte(row.hex);
    auto e = row.request ? decodeLightpushRequest(bytes).error()
                         : decodeLightpushResponse(bytes).error();
    EXPECT_EQ(objectText(e), row.text) << row.hex;
  }
}

TEST(LightpushCodec, ResponseToResult) {
  struct Row {
    std::string hex;
    PushResult result;
  } rows[] = {
      {"0a0050c801", ok(uint32_t{0})},  // 200 without a count gives 0
      {"0a0050c8016003", ok(uint32_t{3})},
      {"0a0050f703", err(ErrorStatus{503, none()})},  // no description stays absent
      {"0a00500150c8016002", ok(uint32_t{2})},        // field 10 twice: the later counts
      {"0a0050f9035a0178", err(ErrorStatus{505, ok(std::string("x"))})},
  };
  for (const auto& row : rows) {
    auto decoded = decodeLightpushResponse(hexToSeqByte(row.hex));
    ASSERT_TRUE(decoded.isOk()) << row.hex;
    EXPECT_EQ(toPushResult(decoded.value()), row.result) << row.hex;
  }
}

TEST(LightpushResults, ConstructorsAndPublishOutcomes) {
  // A present empty description stays present.
  EXPECT_EQ(lighpushErrorResult(505, ""), PushResult(err(ErrorStatus{505, ok(std::string())})));
  EXPECT_EQ(lightpushResultInternalError("x").error().code, 500u);
  EXPECT_EQ(lightpushResultBadRequest("x").error().code, 400u);
  EXPECT_EQ(lightpushResultServiceUnavailable("x").error().code, 503u);
  EXPECT_EQ(lightpushSuccessResult(4), PushResult(ok(uint32_t{4})));
  struct Row {
    PublishOutcome outcome;
    uint32_t code;
    std::string desc;
  } rows[] = {
      {PublishOutcome::NoTopicSpecified, 420, "Empty topic, skipping publish"},
      {PublishOutcome::DuplicateMessage, 420, "Dropping already-seen message"},
      {PublishOutcome::NoPeersToPublish, 505, "No peers for topic, skipping publish"},
      {PublishOutcome::CannotGenerateMessageId, 500,
       "Error generating message id, skipping publish"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(mapPubishingErrorToPushResult(row.outcome), lighpushErrorResult(row.code, row.desc));
}

}  // namespace
}  // namespace ravo

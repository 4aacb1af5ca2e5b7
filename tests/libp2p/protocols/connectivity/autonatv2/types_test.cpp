// The AutoNAT v2 records byte for byte, and the decoders against malformed,
// ambiguous and odd input.
#include "libp2p/protocols/connectivity/autonatv2/types.h"

#include <gtest/gtest.h>

#include "libp2p/peer_support.h"

namespace ravo {
namespace {

using namespace autonatv2;
using testing::ma;

std::string hexOf(const ProtoBuffer& pb) {
  return toHex(pb.buffer);
}

constexpr std::string_view kAddr = "0401020304060fa1";  // /ip4/1.2.3.4/tcp/4001

TEST(AutonatV2Message, WorkedExamples) {
  DialRequest req{{ma("/ip4/1.2.3.4/tcp/4001")}, 1};
  EXPECT_EQ(hexOf(encode(req)), "0a08" + std::string(kAddr) + "1001");
  EXPECT_EQ(hexOf(encode(AutonatV2Msg{req})), "0a0c0a08" + std::string(kAddr) + "1001");

  DialResponse resp{ResponseStatus::Ok, some(AddrIdx{0}), some(DialStatus::Ok)};
  EXPECT_EQ(hexOf(encode(resp)), "08c801100018c801");
  EXPECT_EQ(hexOf(encode(AutonatV2Msg{resp})), "120808c801100018c801");

  DialDataRequest data{0, 30000};
  EXPECT_EQ(hexOf(encode(data)), "080010b0ea01");
  EXPECT_EQ(hexOf(encode(AutonatV2Msg{data})), "1a06080010b0ea01");

  DialDataResponse filler{Bytes(1024, 0)};
  ProtoBuffer inner = encode(filler);
  ASSERT_EQ(inner.buffer.size(), 1027u);
  EXPECT_EQ(toHex(ByteView(inner.buffer).subspan(0, 3)), "0a8008");
  ProtoBuffer msg = encode(AutonatV2Msg{filler});
  ASSERT_EQ(msg.buffer.size(), 1030u);
  EXPECT_EQ(toHex(ByteView(msg.buffer).subspan(0, 3)), "228308");
  // With its frame prefix 86 08, 1,032 bytes on the stream.
  EXPECT_EQ(msg.buffer.size() + 2, 1032u);
  EXPECT_EQ(hexOf(encode(DialDataResponse{})), "0a00");

  EXPECT_EQ(hexOf(encode(DialBack{1})), "0801");
  EXPECT_EQ(hexOf(encode(DialBack{0})), "0800");
  EXPECT_EQ(hexOf(encode(DialBack{UINT64_MAX})), "08ffffffffffffffffff01");
  EXPECT_EQ(encode(DialBack{UINT64_MAX}).buffer.size(), 11u);
  EXPECT_EQ(hexOf(encode(DialBackResponse{})), "0800");
  EXPECT_EQ(hexOf(encode(DialRequest{{}, 0})), "1000");
  EXPECT_EQ(hexOf(encode(DialResponse{})), "0800");
}

TEST(AutonatV2Message, RoundTrips) {
  auto req = decodeAutonatV2Msg(encode(AutonatV2Msg{DialRequest{
                                        {ma("/ip4/1.2.3.4/tcp/1"), ma("/ip6/::1/tcp/2")}, 77}})
                                    .buffer);
  ASSERT_TRUE(req.isOk());
  ASSERT_EQ(req.value().msgType(), MsgType::DialRequest);
  const auto& r = std::get<DialRequest>(req.value().payload);
  EXPECT_EQ(r.addrs.size(), 2u);
  EXPECT_EQ(r.nonce, 77u);

  auto bare = decodeAutonatV2Msg(encode(AutonatV2Msg{DialResponse{}}).buffer);
  ASSERT_TRUE(bare.isOk());
  const auto& resp = std::get<DialResponse>(bare.value().payload);
  EXPECT_EQ(resp.status, ResponseStatus::EInternalError);
  EXPECT_TRUE(resp.addrIdx.isErr());
  EXPECT_TRUE(resp.dialStatus.isErr());

  auto data = decodeAutonatV2Msg(encode(AutonatV2Msg{DialDataRequest{3, 5000}}).buffer);
  ASSERT_TRUE(data.isOk());
  EXPECT_EQ(std::get<DialDataRequest>(data.value().payload).numBytes, 5000u);

  auto filler = decodeAutonatV2Msg(encode(AutonatV2Msg{DialDataResponse{}}).buffer);
  ASSERT_TRUE(filler.isOk());
  EXPECT_EQ(filler.value().msgType(), MsgType::DialDataResponse);

  EXPECT_EQ(decodeDialBack(encode(DialBack{UINT64_MAX}).buffer).value().nonce, UINT64_MAX);
  EXPECT_TRUE(decodeDialBackResponse(hexToSeqByte("0800")).isOk());
}

struct Row {
  std::string name;
  std::string hex;
  bool decodes;
};

TEST(AutonatV2Message, DecodeTable) {
  const std::string a(kAddr);
  const std::vector<Row> rows = {
      {"empty buffer", "", false},
      {"only fields above 4", "2a00" "3000", false},
      {"nonce as fixed64", "0a13" "0a08" + a + "110100000000000000", false},
      {"request without addresses", "0a021001", false},
      {"request without nonce", "0a0a0a08" + a, false},
      {"empty request", "0a00", false},
      {"field 2 and field 1: the request", "1202" "0800" "0a0c0a08" + a + "1001", true},
      {"invalid field 1 and a valid field 2", "0a00" "1202" "0800", false},
      {"response without status", "1202" "1000", false},
      {"addrIdx wider than 32 bits", "1209" "08c801" "108080808010", false},
      {"data request without numBytes", "1a02" "0800", false},
      {"data response without data", "2200", false},
      {"truncated payload", "0a05", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(decodeAutonatV2Msg(hexToSeqByte(row.hex)).isOk(), row.decodes) << row.name;
}

// The filler count reads in place what the decoder copies: both must agree on
// every frame, well formed or not.
TEST(AutonatV2Message, DialDataLengthAgreesWithTheDecoder) {
  const std::string a(kAddr);
  std::vector<std::string> frames = {
      "", "2200", "2202" "0a00", "2203" "0a01ff",
      "2205" "0a01ff" "0a00",           // the last data field wins
      "2205" "0a01ff" "1801",           // a field the message does not know
      "2202" "0801",                    // data as a number: skipped, so missing
      "2205" "0a04ff",                  // data past the payload
      "2203" "0a01ff" "2200",           // the last payload wins, and has no data
      "0a0c0a08" + a + "1001" "2203" "0a01ff",  // a request first
      "1202" "0800" "2203" "0a01ff",    // a response first
      "0a00" "2203" "0a01ff",           // a bad request first
      "2203" "0a01ff" "0a00",           // a request after the data
      "228300" "0a01ff",                // a padded length
      "2a00", "2203" "0a01",
  };
  frames.push_back(toHex(encode(AutonatV2Msg{DialDataResponse{Bytes(1024, 7)}}).buffer));
  for (const auto& hex : frames) {
    const Bytes frame = hexToSeqByte(hex);
    auto msg = decodeAutonatV2Msg(frame);
    Opt<uint64_t> expected;
    if (msg.isOk() && msg.value().msgType() == MsgType::DialDataResponse)
      expected = some(static_cast<uint64_t>(std::get<DialDataResponse>(msg.value().payload).data.size()));
    EXPECT_EQ(dialDataLength(frame), expected) << hex;
  }
}

TEST(AutonatV2Message, DecodedValues) {
  const std::string a(kAddr);
  // One bad address among three: the others keep their order, and an index
  // counts in the shorter list.
  auto three = decodeAutonatV2Msg(hexToSeqByte(
      "0a1b" "0a08" + a + "0a03040102" + "0a08" + "0401020305060fa1" + "1005"));
  ASSERT_TRUE(three.isOk());
  EXPECT_EQ(std::get<DialRequest>(three.value().payload).addrs,
            (std::vector<MultiAddress>{ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip4/1.2.3.5/tcp/4001")}));

  // Status 456 keeps its low 8 bits: Ok.
  auto big = decodeAutonatV2Msg(hexToSeqByte("1203" "08c803"));
  ASSERT_TRUE(big.isOk());
  EXPECT_EQ(std::get<DialResponse>(big.value().payload).status, ResponseStatus::Ok);
  // 7 names no status and stays 7.
  auto seven = decodeAutonatV2Msg(hexToSeqByte("1202" "0807"));
  EXPECT_EQ(static_cast<int>(std::get<DialResponse>(seven.value().payload).status), 7);
  // The last occurrence wins.
  auto twice = decodeAutonatV2Msg(hexToSeqByte("1205" "0800" "08c801"));
  EXPECT_EQ(std::get<DialResponse>(twice.value().payload).status, ResponseStatus::Ok);

  EXPECT_TRUE(decodeDialBack({}).isErr());
  EXPECT_TRUE(decodeDialBackResponse({}).isErr());
  EXPECT_TRUE(decodeDialBack(hexToSeqByte("09" "0100000000000000")).isErr());
}

}  // namespace
}  // namespace ravo

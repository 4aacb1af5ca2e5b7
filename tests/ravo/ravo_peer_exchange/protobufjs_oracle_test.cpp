// protobufjs, run as a black box (tests/interop/records) on the schemas
// written from the two protocols' field tables, agrees with both codecs both
// ways: it reads what we write, and we read what it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js_peer.h"
#include "ravo/ravo_metadata/rpc_codec.h"
#include "ravo/ravo_peer_exchange/rpc_codec.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::askJsPeer;
using testing::Json;
using testing::jsonText;

// Cross-checks both codecs against protobufjs, which runs in a separate script and is asked
// through JSON requests. In one direction our encoded bytes go out as hex and the JSON text that
// protobufjs reads from them is compared; in the other it encodes an object and our decoder reads
// the hex it returns. Requests are sent in batches and answers are matched to them by position, so
// the tests check the number of answers before indexing.
constexpr const char* PeerExchangeType =
    R"("proto":"peer_exchange.proto","type":"ravo.PeerExchangeRpc")";
// Like the constant above, a piece of a JSON object without its braces; decodeAs() and encodeAs()
// paste it between "op" and the payload.
constexpr const char* MetadataType = R"("proto":"metadata.proto","type":"ravo.RavoMetadata")";

class ProtobufjsOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::jsPeerAvailable({"protobufjs"}), "node or protobufjs missing");
  }
  // For the bytes 08001a00 and MetadataType this gives
  // {"op":"pbDecodeAs","proto":"metadata.proto","type":"ravo.RavoMetadata","hex":"08001a00"}. The
  // quotes around the hex come from jsonText().
  static std::string decodeAs(const char* type, const Bytes& bytes) {
    return std::string(R"({"op":"pbDecodeAs",)") + type + R"(,"hex":)" + jsonText(toHex(bytes)) +
           "}";
  }
  // obj is pasted in as it stands, without quoting, so it must already be a valid JSON object.
  static std::string encodeAs(const char* type, const std::string& obj) {
    return std::string(R"({"op":"pbEncodeAs",)") + type + R"(,"obj":)" + obj + "}";
  }
  // The answers' one member `key`, in order; a failed request fails the test.
  static std::vector<std::string> answers(const std::vector<std::string>& requests,
                                          const std::string& key) {
    Json got = askJsPeer("records_peer.mjs", requests);
    std::vector<std::string> out;
    for (const auto& a : got) {
      // ASSERT_TRUE can't be used in a function that returns a value. After a failed check the
      // loop still adds an entry, which keeps the answers aligned with the requests.
      EXPECT_FALSE(a.has("error")) << a["error"].str;
      out.push_back(a[key].str);
    }
    return out;
  }
};

TEST_F(ProtobufjsOracle, AgreesOnPeerExchangeMessages) {
  struct Case {
    PeerExchangeRpc rpc;
    const char* json;
  };
  // The JSON is compared as text, so member order counts. 64-bit numbers appear as decimal
  // strings, since a JavaScript number can't hold UINT64_MAX exactly, and records as base64: {1,
  // 2, 3} is "AQID". A description of none() leaves statusDesc out, while an empty record stays as
  // "".
  const Case cases[] = {
      {makeRequest(5), R"({"request":{"numPeers":"5"},"response":{"statusCode":0}})"},
      {makeRequest(UINT64_MAX),
       R"({"request":{"numPeers":"18446744073709551615"},"response":{"statusCode":0}})"},
      {makeErrorResponse(PeerExchangeResponseStatusCode::TOO_MANY_REQUESTS, none()),
       R"({"request":{"numPeers":"0"},"response":{"statusCode":429}})"},
      {makeErrorResponse(PeerExchangeResponseStatusCode::BAD_REQUEST, some(std::string("abc"))),
       R"({"request":{"numPeers":"0"},"response":{"statusCode":400,"statusDesc":"abc"}})"},
      {makeResponse({{Bytes{1, 2, 3}}, {Bytes{}}}),
       R"({"request":{"numPeers":"0"},"response":{"peerInfos":[{"enr":"AQID"},{"enr":""}],)"
       R"("statusCode":200}})"},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(decodeAs(PeerExchangeType, encode(c.rpc)));
  auto got = answers(requests, "json");
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].json) << i;

  // What protobufjs writes, we read: also an envelope without the response
  // member, an entry without its record and a response without a status.
  auto hex =
      answers({encodeAs(PeerExchangeType,
                        R"({"request":{"numPeers":"18446744073709551615"},"response":{"peerInfos":)"
                        R"([{"enr":"AQID"},{}],"statusDesc":"x"}})"),
               encodeAs(PeerExchangeType, R"({"request":{"numPeers":"7"}})")},
              "hex");
  ASSERT_EQ(hex.size(), 2u);
  auto full = decodeRpc(hexToSeqByte(hex[0]));
  ASSERT_TRUE(full.isOk()) << recordText(full.error());
  EXPECT_EQ(full.value().request.numPeers, UINT64_MAX);
  // The entry {} has no enr, yet it must stay in the list as an empty record rather than be
  // dropped.
  ASSERT_EQ(full.value().response.peerInfos.size(), 2u);
  EXPECT_EQ(full.value().response.peerInfos[0].enr, (Bytes{1, 2, 3}));
  EXPECT_TRUE(full.value().response.peerInfos[1].enr.empty());
  // No statusCode was written, and that reads as SUCCESS with the description kept.
  EXPECT_EQ(toString(full.value().response.status),
            "(status_code: SUCCESS, status_desc: some(\"x\"))");
  // A missing response member reads as an empty response, unlike a missing request, which the
  // decoder reports as MissingRequiredField.
  auto bare = decodeRpc(hexToSeqByte(hex[1]));
  ASSERT_TRUE(bare.isOk()) << recordText(bare.error());
  EXPECT_EQ(bare.value().request.numPeers, 7u);
  EXPECT_TRUE(bare.value().response.peerInfos.empty());
}

TEST_F(ProtobufjsOracle, AgreesOnMetadata) {
  auto got = answers({decodeAs(MetadataType, encode(RavoMetadataResponse{1, {0, 5}})),
                      decodeAs(MetadataType, encode(RavoMetadataResponse{0, {}})),
                      decodeAs(MetadataType, encode(RavoMetadataResponse{std::nullopt, {3}}))},
                     "json");
  // Both shard fields show up because encode() fills both. For {0, {}} the empty packed run leaves
  // no member behind, but cluster 0 does appear, as it was written explicitly.
  EXPECT_EQ(
      got, (std::vector<std::string>{R"({"clusterId":1,"shardsPlain":[0,5],"shards":[0,5]})",
                                     R"({"clusterId":0})", R"({"shardsPlain":[3],"shards":[3]})"}));

  struct Case {
    const char* obj;
    std::optional<uint32_t> cluster;
    std::vector<uint32_t> shards;
  };
  // 300 takes two varint bytes, so the packed run for [7,300] is three bytes long for two shards.
  // [4,2] must come back unsorted, and in the third row the packed [3,4] replaces the plain [8]
  // instead of joining it.
  const Case cases[] = {
      {R"({"clusterId":9,"shards":[7,300]})", 9, {7, 300}},
      {R"({"shardsPlain":[4,2]})", std::nullopt, {4, 2}},
      {R"({"clusterId":1,"shardsPlain":[8],"shards":[3,4]})", 1, {3, 4}},
      {R"({})", std::nullopt, {}},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(encodeAs(MetadataType, c.obj));
  auto hex = answers(requests, "hex");
  ASSERT_EQ(hex.size(), std::size(cases));
  for (size_t i = 0; i < hex.size(); ++i) {
    SCOPED_TRACE(cases[i].obj);
    auto record = decodeMetadata(hexToSeqByte(hex[i]));
    ASSERT_TRUE(record.isOk()) << toString(record.error());
    EXPECT_EQ(record.value().clusterId, cases[i].cluster);
    EXPECT_EQ(record.value().shards, cases[i].shards);
  }
}

}  // namespace
}  // namespace ravo

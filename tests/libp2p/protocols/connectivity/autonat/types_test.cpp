// The AutoNAT v1 messages byte for byte, and the decoder against every kind of
// malformed or odd input a peer can send.
#include "libp2p/protocols/connectivity/autonat/types.h"

#include <gtest/gtest.h>

#include "libp2p/peer_support.h"

namespace ravo {
namespace {

using namespace autonat;
using testing::ma;

Bytes hex(std::string_view text) {
  return hexToSeqByte(text);
}

std::string hexOf(const ProtoBuffer& pb) {
  return toHex(pb.buffer);
}

// A valid id is all that is needed here; the test peer is built without addresses and only its id
// is kept.
PeerId aPeer() {
  return testing::TestPeer("autonat types", {}, {}, "").info->peerId;
}

// The bytes split as 0801 (type DialResponse), 1a10 (field 3, 16 bytes), 0800 (status Ok), 1202
// 4f6b (text "Ok") and 1a08 with the 8 address bytes, where 0fa1 is port 4001. That is 2 + 2 + 2 +
// 4 + 10 = 20 bytes.
TEST(AutonatMessage, ResponseWorkedExample) {
  AutonatDialResponse r{ResponseStatus::Ok, some(std::string("Ok")), some(ma("/ip4/1.2.3.4/tcp/4001"))};
  ProtoBuffer pb = encode(r);
  EXPECT_EQ(hexOf(pb), "08011a1008001202" "4f6b1a080401020304060fa1");
  ASSERT_EQ(pb.buffer.size(), 20u);
  // The frame's prefix, as the stream writes it.
  EXPECT_EQ(pb.buffer.size(), 0x14u);
}

// Type 0 and an empty dial are written out and not dropped as defaults, hence 0800 1200. The
// statuses show both varint widths: 100 fits in one byte (64), while 300 needs two (ac02, that is
// 44 + 2 * 128), so the response's length grows from 2 to 3.
TEST(AutonatMessage, EncodingsOfFixedShapes) {
  EXPECT_EQ(hexOf(encode(AutonatDial{})), "08001200");
  EXPECT_EQ(hexOf(encode(AutonatDialResponse{ResponseStatus::DialError, none(), none()})),
            "08011a020864");
  EXPECT_EQ(hexOf(encode(AutonatDialResponse{ResponseStatus::InternalError, none(), none()})),
            "08011a0308ac02");
}

TEST(AutonatMessage, DialRoundTripKeepsIdAndAddressOrder) {
  AutonatPeerInfo info{some(aPeer()), {ma("/ip4/10.0.0.1/tcp/1"), ma("/ip6/::1/tcp/2"),
                                       ma("/dns4/example.org/tcp/3")}};
  auto decoded = decode(encode(AutonatDial{some(info)}).buffer);
  ASSERT_TRUE(decoded.isOk());
  EXPECT_EQ(decoded.value().msgType, MsgType::Dial);
  ASSERT_TRUE(decoded.value().dial.isOk());
  const auto& got = decoded.value().dial.value().peerInfo;
  ASSERT_TRUE(got.isOk());
  EXPECT_EQ(got.value().id.value(), info.id.value());
  EXPECT_EQ(got.value().addrs, info.addrs);
  // The part that was not sent must come back absent, not as a default response, whose status
  // would read as Ok.
  EXPECT_TRUE(decoded.value().response.isErr());

  // A PeerInfo without id writes no field 1.
  EXPECT_EQ(hexOf(encode(AutonatPeerInfo{none(), {ma("/ip4/1.2.3.4/tcp/4001")}})),
            "1208" "0401020304060fa1");
}

// Unknown counts as not reachable: only a positive verdict gives true.
TEST(AutonatMessage, ReachabilityTest) {
  EXPECT_FALSE(isReachable(NetworkReachability::Unknown));
  EXPECT_FALSE(isReachable(NetworkReachability::NotReachable));
  EXPECT_TRUE(isReachable(NetworkReachability::Reachable));
}

// A valid address's bytes (8) and bytes that are no address: code 4 (ip4) with
// only two bytes of value.
constexpr std::string_view kAddr = "0401020304060fa1";
constexpr std::string_view kBadAddr = "040102";

// One input and its expected outcome. `type` is compared only for rows that decode, so the failing
// rows leave it at its default.
struct DecodeRow {
  std::string name;
  std::string hex;
  bool decodes;
  MsgType type = MsgType::Dial;
};

TEST(AutonatMessage, DecodeTable) {
  const std::string a(kAddr), bad(kBadAddr);
  // The two oversized numbers are chosen to catch truncation. 8080808010 is 2^32 and the status
  // row is 2^63; the low 32 bits of both are zero, so a narrowing decoder would take them for Dial
  // and Ok. The overlong varint has 11 bytes where 10 is the limit. Bad addresses are dropped as
  // long as a good one remains: in the row with three, 10 + 5 + 10 bytes make the inner length
  // 0x19. A dial with only bad ones fails, and so does a response whose single address is bad.
  const std::vector<DecodeRow> rows = {
      {"empty input", "", true, MsgType::Dial},
      {"type 2", "0802", false},
      {"type wider than 32 bits", "088080808010", false},
      {"overlong varint", "08ffffffffffffffffffff01", false},
      {"last type wins", "08000801", true, MsgType::DialResponse},
      {"type sent length-delimited is skipped", "0a0101", true, MsgType::Dial},
      {"truncated length", "1205", false},
      {"one bad address among three", "080012" "1b" "0a" "19" "1208" + a + "1203" + bad + "1208" + a,
       true},
      {"only bad addresses", "080012" "0c" "0a" "0a" "1203" + bad + "1203" + bad, false},
      {"peer id not a peer id", "080012" "05" "0a" "03" "0a" "0100", false},
      {"status 1", "08011a020801", false},
      {"status 102", "08011a020866", false},
      {"status 2^63", "08011a0b088080808080808080" "8001", false},
      {"response address not an address", "08011a07" "0800" "1a03" + bad, false},
  };
  for (const auto& row : rows) {
    auto r = decode(hex(row.hex));
    EXPECT_EQ(r.isOk(), row.decodes) << row.name;
    // Both conditions are needed: the value may be read only after a successful decode, and a row
    // that should have failed has no type to compare.
    if (r.isOk() && row.decodes) {
      EXPECT_EQ(r.value().msgType, row.type) << row.name;
    }
  }
}

TEST(AutonatMessage, DecodedShapes) {
  auto empty = decode({});
  ASSERT_TRUE(empty.isOk());
  EXPECT_TRUE(empty.value().dial.isErr());
  EXPECT_TRUE(empty.value().response.isErr());

  // An absent part and an empty one are kept apart at each level: 1200 gives a dial without peer
  // info, while the 0a00 inside the next message gives peer info that is present but has no id.
  auto emptyDial = decode(hex("08001200"));
  ASSERT_TRUE(emptyDial.isOk());
  ASSERT_TRUE(emptyDial.value().dial.isOk());
  EXPECT_TRUE(emptyDial.value().dial.value().peerInfo.isErr());

  auto noId = decode(hex("12020a00"));
  ASSERT_TRUE(noId.isOk());
  ASSERT_TRUE(noId.value().dial.value().peerInfo.isOk());
  EXPECT_TRUE(noId.value().dial.value().peerInfo.value().id.isErr());

  const std::string a(kAddr), bad(kBadAddr);
  // The two good addresses differ in their last IP byte, so the check shows that both survive and
  // keep their order once the bad one between them is dropped.
  auto mixed = decode(hex("12" "1b" "0a" "19" "1208" + a + "1203" + bad + "1208" + "0401020305060fa1"));
  ASSERT_TRUE(mixed.isOk());
  EXPECT_EQ(mixed.value().dial.value().peerInfo.value().addrs,
            (std::vector<MultiAddress>{ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip4/1.2.3.5/tcp/4001")}));

  // No status field: Ok, with the address it carries.
  auto noStatus = decode(hex("08011a0a" "1a08" + a));
  ASSERT_TRUE(noStatus.isOk());
  const auto& resp = noStatus.value().response.value();
  EXPECT_EQ(resp.status, ResponseStatus::Ok);
  EXPECT_TRUE(resp.text.isErr());
  EXPECT_EQ(resp.ma.value(), ma("/ip4/1.2.3.4/tcp/4001"));

  // A Dial may carry a response part: the decoder leaves that to its callers.
  auto both = decode(hex("080012001a020864"));
  ASSERT_TRUE(both.isOk());
  EXPECT_TRUE(both.value().dial.isOk());
  EXPECT_EQ(both.value().response.value().status, ResponseStatus::DialError);
}

TEST(AutonatMessage, StatusNames) {
  EXPECT_EQ(toString(ResponseStatus::DialRefused), "DialRefused");
  EXPECT_EQ(toString(ResponseStatus::BadRequest), "BadRequest");
  EXPECT_EQ(toString(ResponseStatus::InternalError), "InternalError");
}

}  // namespace
}  // namespace ravo

/*
 * Checks the DCUtR message codec, the filter for hole-punchable addresses and the size-limited
 * send against fixed inputs and expected results. Small helpers turn address text into
 * MultiAddress values and back, so expectations can be written as readable strings. The codec is
 * pinned in both directions by literal hex, so a change to the wire format shows up here. The last
 * test runs send over a bridged connection pair and decodes what arrives at the other end.
 */
#include "libp2p/protocols/connectivity/dcutr/core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/loop_support.h"
#include "libp2p/key_test_support.h"
#include "libp2p/stream/bridgestream.h"

namespace ravo::dcutr {
namespace {

using testing::hex;

MultiAddress ma(const std::string& text) { return MultiAddress::init(text).value(); }

std::vector<MultiAddress> mas(const std::vector<std::string>& texts) {
  std::vector<MultiAddress> out;
  for (const auto& t : texts) out.push_back(ma(t));
  return out;
}

std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

// Returns the text of the DcutrError that decode raises, or an empty string when it succeeds. An
// exception of another type is not caught here and fails the calling test.
std::string decodeFailure(const std::string& payloadHex) {
  try {
    decode(hex(payloadHex));
  } catch (const DcutrError& e) {
    return e.what();
  }
  return "";
}

const std::string kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

TEST(DcutrCore, MessagesEncodeToTheirBytes) {
  // Tag 08 is field 1 as a varint; ac 02 gives 0x2c + 2 * 128 = 300, the Sync type. The buffer
  // carries no length prefix.
  EXPECT_EQ(toHex(encode(DcutrMsg{MsgType::Sync, {}}).buffer), "08ac02");
  // 0x64 is type 100. Tag 12 opens field 2 with 8 bytes: 04 and the four IPv4 bytes, then 06 and
  // port 0x0fa1 = 4001.
  EXPECT_EQ(toHex(encode(DcutrMsg{MsgType::Connect, mas({"/ip4/192.0.2.1/tcp/4001"})}).buffer),
            "0864" "1208" "04c00002" "01060fa1");
}

TEST(DcutrCore, DecodeTable) {
  const std::string addr = "1208" "04c0000201060fa1";  // /ip4/192.0.2.1/tcp/4001
  const std::string junk = "1203" "ffffff";            // no address
  const std::string malformed = "Received malformed message";
  // An empty error means the payload must decode; type and addrs are compared only then.
  struct Row {
    std::string payload;
    std::string error;
    MsgType type;
    size_t addrs;
  };
  const std::vector<Row> rows = {
      {"", malformed, {}, 0},                     // zero-length frame: no type
      {"0800", malformed, {}, 0},                 // type 0
      {"0865", malformed, {}, 0},                 // 101
      {"08c801", malformed, {}, 0},               // 200
      {"08ad02", malformed, {}, 0},               // 301
      {"08ac02" "0864", "", MsgType::Connect, 0},  // the last type counts
      {"0864", "", MsgType::Connect, 0},           // no addresses
      {"08ac02" + addr, "", MsgType::Sync, 1},     // a Sync may carry addresses
      {"0864" + junk, malformed, {}, 0},           // only unparsable addresses
      {"0864" + junk + addr, "", MsgType::Connect, 1},
      {"0864" "2a0100" + addr, "", MsgType::Connect, 1},  // unknown field 5 skipped
      {"0864" "12", malformed, {}, 0},                    // truncated field
      {"08ffffffff7f", malformed, {}, 0},                 // type beyond 32 bits
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(decodeFailure(row.payload), row.error);
    // A payload that must fail has no message to inspect, and decoding it again outside the helper
    // would throw.
    if (!row.error.empty()) continue;
    DcutrMsg msg = decode(hex(row.payload));
    EXPECT_EQ(msg.msgType, row.type);
    // Must be an ASSERT, since the index below relies on the count.
    ASSERT_EQ(msg.addrs.size(), row.addrs);
    if (row.addrs == 1) {
      // In the row with junk before a good address, this shows that the good one is what survives.
      EXPECT_EQ(toString(msg.addrs[0]), "/ip4/192.0.2.1/tcp/4001");
    }
  }
}

// Of the first eight addresses four remain: the UDP, wss, circuit and unix ones drop out.
TEST(DcutrCore, HolePunchableAddresses) {
  // Only host and tcp port (with at most a peer id after them) qualify, cut to
  // those two parts; order and duplicates are kept.
  EXPECT_EQ(texts(getHolePunchableAddrs(mas({
                "/ip4/192.0.2.1/tcp/4001/p2p/" + kPeer,
                "/ip4/192.0.2.1/udp/4001/quic-v1",
                "/dns4/example.com/tcp/443/wss",
                "/ip6/::1/tcp/4001",
                "/ip6/::1/tcp/4001",
                "/ip4/192.0.2.9/tcp/4001/p2p/" + kPeer + "/p2p-circuit/p2p/" + kPeer,
                "/dns4/example.com/tcp/443/p2p/" + kPeer,
                "/unix/tmp/sock",
            }))),
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001", "/ip6/::1/tcp/4001",
                                      "/ip6/::1/tcp/4001", "/dns4/example.com/tcp/443"}));
  EXPECT_TRUE(getHolePunchableAddrs({}).empty());
  // Nothing can be reached at these; loopback and private hosts stay.
  EXPECT_EQ(texts(getHolePunchableAddrs(mas({
                "/ip4/0.0.0.0/tcp/4001",
                "/ip6/::/tcp/4001",
                "/ip6/ff02::1/tcp/4001",
                "/ip4/224.0.0.1/tcp/4001",
                "/ip4/255.255.255.255/tcp/4001",
                "/ip4/192.0.2.1/tcp/0",
                "/dns4/example.com/tcp/0",
                "/ip4/127.0.0.1/tcp/4001",
                "/ip4/10.0.0.1/tcp/4001",
            }))),
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.0.1/tcp/4001"}));
}

TEST(DcutrCore, SendTrimsTrailingAddressesToTheReadLimit) {
  auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
  // 60 addresses of 22 bytes each in the message: 1,320 bytes, more than one frame may hold.
  std::vector<MultiAddress> many;
  // Counting from 100 keeps each host name at 15 bytes, so every address costs the same 22 bytes.
  for (int i = 0; i < 60; ++i)
    many.push_back(ma("/dns4/host" + std::to_string(100 + i) + ".example/tcp/4001"));
  waitFor(send(a, MsgType::Connect, many));
  Bytes payload = waitFor(b->readLp(DcutrMaxMessageSize));
  EXPECT_LE(payload.size(), size_t(DcutrMaxMessageSize));
  DcutrMsg got = decode(payload);
  // Fewer addresses than were sent proves trimming, and keeps the three-iterator std::equal below
  // within many.
  ASSERT_LT(got.addrs.size(), many.size());
  EXPECT_GT(payload.size() + 22, size_t(DcutrMaxMessageSize));  // no more than needed dropped
  // What arrives is a prefix of the input, so addresses are dropped from the end and their order
  // is kept.
  EXPECT_TRUE(std::equal(got.addrs.begin(), got.addrs.end(), many.begin()));
  // A message that fits goes as it is.
  waitFor(send(a, MsgType::Sync, {}));
  // readLp strips the length prefix, leaving the same bytes that encode gives for an empty Sync.
  EXPECT_EQ(toHex(waitFor(b->readLp(DcutrMaxMessageSize))), "08ac02");
  waitFor(a->close());
  waitFor(b->close());
}

}  // namespace
}  // namespace ravo::dcutr

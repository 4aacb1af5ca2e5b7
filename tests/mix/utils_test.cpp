/*
 * Checks the conversion between text multiaddresses and the fixed 94-byte hop form, and the
 * big-endian integer helpers. The binary form starts with four IP bytes, one transport byte, two
 * port bytes and a 39-byte peer id, 46 bytes in all. A circuit address adds a second peer id, and
 * what is left is zero. Encoding is strict about the text, while decoding goes by the transport
 * byte and ignores the tail.
 */
#include "mix/utils.h"

#include <gtest/gtest.h>

#include "mix_test_support.h"

namespace ravo::mix {
namespace {

// Secp256k1 ids fit the fixed form: 39 bytes, or 53 characters as text. The two ids are successive
// draws from one generator, so they differ and a mix-up would show.
class MixAddress : public ::testing::Test {
 protected:
  HmacDrbgRef rng = testing::testRng("mix address");
  std::string id = toString(testing::secpPeerId(*rng));
  std::string relayId = toString(testing::secpPeerId(*rng));
};

TEST_F(MixAddress, AcceptedFormsRoundTrip) {
  // The circuit rows also cover the limits: ports 0 and 65535, and octets 0 and 255.
  const std::string forms[] = {
      "/ip4/1.2.3.4/tcp/4001/p2p/" + id,
      "/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + id,
      "/ip4/10.0.0.255/tcp/0/p2p/" + id + "/p2p-circuit/p2p/" + relayId,
      "/ip4/255.255.255.255/udp/65535/quic-v1/p2p/" + id + "/p2p-circuit/p2p/" + relayId,
  };
  for (const auto& a : forms) {
    SCOPED_TRACE(a);
    auto bytes = multiAddrToBytes(a);
    ASSERT_TRUE(bytes.isOk()) << bytes.error();
    ASSERT_EQ(bytes.value().size(), hopAddressSize);
    EXPECT_EQ(bytesToMultiAddr(bytes.value()).value(), a);
  }
  auto direct = multiAddrToBytes(forms[0]).value();
  // Byte 4 is 0 for TCP, and port 4001 is 0x0FA1 with the high byte first.
  EXPECT_EQ(Bytes(direct.begin(), direct.begin() + 7), Bytes({1, 2, 3, 4, 0, 0x0F, 0xA1}));
  // Without a circuit, the 94 - 46 = 48 bytes after the first peer id stay zero.
  EXPECT_EQ(Bytes(direct.begin() + 46, direct.end()), Bytes(48, 0));
}

TEST_F(MixAddress, RefusedForms) {
  std::string ed25519 = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  struct Row {
    std::string addr;
    const char* error;
  };
  // UDP is accepted only together with quic-v1. Three rows fail on the peer id at different
  // stages: the Ed25519 id has the wrong text length, '0' is not a base58 digit, and 53 times '1'
  // decodes to 53 zero bytes instead of 39.
  const Row rows[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p", "Invalid multiaddress format"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + id + "/p2p-circuit/p2p/" + relayId + "/x/y", "Invalid multiaddress format"},
      {"/ip6/::1/tcp/4001/p2p/" + id, "Only ip4 addresses are supported"},
      {"/ip4/1.2.3/tcp/4001/p2p/" + id, "Invalid IP address format"},
      {"/ip4/1.2.3.256/tcp/4001/p2p/" + id, "Invalid IP address format"},
      {"/ip4/1.2.3.-4/tcp/4001/p2p/" + id, "Invalid IP address format"},
      {"/ip4/1.2.3.4/udp/4001/p2p/" + id, "Unsupported protocol"},
      {"/ip4/1.2.3.4/tcp/65536/p2p/" + id, "Invalid port"},
      {"/ip4/1.2.3.4/tcp/port/p2p/" + id, "Invalid port"},
      {"/ip4/1.2.3.4/tcp/4001/ipfs/" + id, "Invalid peerId component"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + ed25519, "Peer ID must be exactly 53 characters"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + id.substr(0, 52) + "0", "Invalid Peer ID"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + std::string(53, '1'), "Peer ID must be exactly 39 bytes"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p", "Missing peer id"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + id + "/p2p-circuit", "invalid p2p circuit relay multiaddress"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + id + "/relay/p2p/" + relayId, "Invalid p2p-circuit component"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + id + "/p2p-circuit/p2p", "invalid p2p circuit relay multiaddress"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + id + "/p2p-circuit/ipfs/" + relayId, "Invalid peerId component"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    auto got = multiAddrToBytes(r.addr);
    ASSERT_TRUE(got.isErr());
    EXPECT_EQ(got.error(), r.error);
  }
}

TEST_F(MixAddress, DecodingReadsTheTransportByte) {
  Bytes b = multiAddrToBytes("/ip4/1.2.3.4/tcp/4001/p2p/" + id).value();
  // Transport 2 decodes to plain UDP, a form that multiAddrToBytes refuses, so not every decoded
  // address can be encoded again.
  b[4] = 2;
  EXPECT_EQ(bytesToMultiAddr(b).value(), "/ip4/1.2.3.4/udp/4001/p2p/" + id);
  // The tail is not part of the address.
  b[4] = 0;
  b[93] = 0xFF;
  EXPECT_EQ(bytesToMultiAddr(b).value(), "/ip4/1.2.3.4/tcp/4001/p2p/" + id);
  EXPECT_EQ(bytesToMultiAddr(Bytes(93)).error(), "Address must be exactly 94 bytes");
}

// The integer readers want the exact width: three bytes are refused for a uint16, not cut down to
// two.
TEST(MixIntegers, BigEndian) {
  auto two = uint16ToBytes(0x1234);
  EXPECT_EQ(Bytes(two.begin(), two.end()), Bytes({0x12, 0x34}));
  auto four = uint32ToBytes(0x89ABCDEF);
  EXPECT_EQ(bytesToUInt32(four).value(), 0x89ABCDEFu);
  EXPECT_EQ(bytesToUInt16(two).value(), 0x1234);
  EXPECT_EQ(bytesToUInt16(Bytes(3)).error(), "Data must be exactly 2 bytes long to convert to uint16");
  EXPECT_EQ(bytesToUInt32(Bytes(2)).error(), "Data must be exactly 4 bytes long to convert to uint32");
}

}  // namespace
}  // namespace ravo::mix

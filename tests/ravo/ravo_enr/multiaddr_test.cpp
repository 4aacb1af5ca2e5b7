/*
 * Checks the "multiaddrs" field: its byte form, the removal of peer ids from addresses, and the
 * builder step that combines both before storing the field.
 */
#include "ravo/ravo_enr/multiaddr.h"

#include <gtest/gtest.h>

#include "ravo/common/enr/record_fixture.h"

namespace ravo {
namespace {

MultiAddress ma(std::string_view text) {
  return MultiAddress::init(text).value();
}

const std::string kPeer = "16Uiu2HAmPLe7Mzm8TsYUubgCAW1aJoeFScxrLj8ppHFivPo97bUZ";

TEST(MultiaddrsField, Encoding) {
  std::vector<MultiAddress> one = {ma("/ip4/1.2.3.4/tcp/80")};
  // The entry starts with its length in two bytes, 0008; then come 04 with the four address bytes
  // and 06 with port 0x0050, which is 80.
  EXPECT_EQ(toHex(encodeMultiaddrs(one)), "00080401020304060050");
  EXPECT_TRUE(encodeMultiaddrs({}).empty());
  std::vector<MultiAddress> two = {ma("/ip4/1.2.3.4/tcp/80"), ma("/ip4/1.2.3.4/tcp/80")};
  EXPECT_EQ(toHex(encodeMultiaddrs(two)),
            "00080401020304060050"
            "00080401020304060050");
}

TEST(MultiaddrsField, StripPeerId) {
  EXPECT_EQ(stripPeerId(ma("/ip4/1.2.3.4/tcp/443/wss/p2p/" + kPeer)),
            ma("/ip4/1.2.3.4/tcp/443/wss"));
  // Both peer ids go, the relay's and the target's, while the circuit part stays.
  EXPECT_EQ(stripPeerId(ma("/ip4/1.2.3.4/tcp/80/p2p/" + kPeer + "/p2p-circuit/p2p/" + kPeer)),
            ma("/ip4/1.2.3.4/tcp/80/p2p-circuit"));
  EXPECT_EQ(stripPeerId(ma("/dns4/a.b/tcp/1")), ma("/dns4/a.b/tcp/1"));
}

TEST(MultiaddrsField, Builder) {
  auto b = EnrBuilder::init(testing::testEthKey());
  withMultiaddrs(b, {});
  // An empty list still writes the field, with an empty value, rather than leaving it out.
  ASSERT_EQ(b.fields.size(), 1u);
  EXPECT_EQ(b.fields[0].key, "multiaddrs");
  EXPECT_TRUE(b.fields[0].value.bytes.empty());
  auto c = EnrBuilder::init(testing::testEthKey());
  std::vector<MultiAddress> addrs = {ma("/ip4/1.2.3.4/tcp/443/wss/p2p/" + kPeer)};
  withMultiaddrs(c, addrs);
  EXPECT_EQ(c.fields[0].value.bytes, encodeMultiaddrs(std::vector{ma("/ip4/1.2.3.4/tcp/443/wss")}));
}

}  // namespace
}  // namespace ravo

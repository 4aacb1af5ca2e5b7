/*
 * Tests node ids and the Node built from a record. An id is the Keccak hash of the public key, and
 * ids are compared by XOR distance. A Node takes its key, id and address from its record; update
 * then signs a changed record and moves the address with it, while the id and the seen flag stay.
 * Identity follows the key alone, so two nodes with different records can be the same node.
 */
#include "discovery/eth/p2p/discoveryv5/node.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "discovery/eth/common/hashes.h"
#include "discv5_support.h"

namespace ravo {
namespace {

using testing::keyFromHex;
using testing::makeRecord;

constexpr std::string_view kNodeAKey =
    "eef77acb6c6a6eebc5b363a475ac583ec7eccdb42b6481424c60f59aa326547f";

NodeId idOf(std::string_view hex) {
  return UInt256::parse(hex, 16);
}

// The id and the digest are compared in both directions, so the byte order of writing and of
// reading are each pinned.
TEST(NodeId, IsKeccakOfTheRawKeyReadBigEndian) {
  EthPublicKey pub = keyFromHex(kNodeAKey).toPublicKey();
  NodeId id = toNodeId(pub);
  EXPECT_EQ(toString(id, 16), "aaaa8419e9f49d0083561b48287df592939a8d19947d8c0ef88f2a4856a69fbb");
  auto raw = pub.toRaw();
  Hash32 digest = keccak256(ByteView(raw));
  EXPECT_EQ(toBytesBE(id), digest.data);
  EXPECT_EQ(nodeIdFromBytesBE(digest.data), id);
}

TEST(NodeId, RandomReadsItsDrawLittleEndian) {
  testing::ScriptedRng rng;
  // The script is 32 bytes: 02, thirty zero bytes, then 80. Read little endian, the first byte is
  // the lowest and gives 2, and the last is the highest, so 0x80 is shifted up by 248 bits.
  rng.push("02" + std::string(60, '0') + "80");
  EXPECT_EQ(random(rng.fill()), u256(2) + shiftLeft(u256(0x80), 248));
}

// The log distance is the position of the highest set bit of the XOR, counted from 1, and 0 for
// equal ids. Thus 0 against 0x80 gives 8, and adding low bits such as 0xffff to a difference in
// the top bit still gives 256.
TEST(NodeId, LogDistance) {
  NodeId x = idOf("aaaa8419e9f49d0083561b48287df592939a8d19947d8c0ef88f2a4856a69fbb");
  EXPECT_EQ(logDistance(x, x), 0);
  EXPECT_EQ(logDistance(x, x ^ u256(1)), 1);
  EXPECT_EQ(logDistance(x, x ^ shiftLeft(u256(1), 255)), 256);
  EXPECT_EQ(logDistance(x, x ^ shiftLeft(u256(1), 255) ^ u256(0xffff)), 256);
  EXPECT_EQ(logDistance(u256(0), u256(0x80)), 8);
  EXPECT_EQ(distance(x, x), u256(0));
}

TEST(NodeId, IdAtEveryDistanceFlipsOneBit) {
  NodeId x = idOf("bbbb9d047f0488c0b5a93c1c3f2d8bafc7c8ff337024a55434a0d0555de64db9");
  // The counter must be wider than eight bits to reach 256. Distance 1 flips the lowest bit and
  // 256 the highest; 0 is left out because no bit is flipped there and d - 1 would go below zero.
  for (uint16_t d = 1; d <= 256; ++d) {
    NodeId y = idAtDistance(x, d);
    EXPECT_EQ(logDistance(x, y), d);
    EXPECT_EQ(x ^ y, shiftLeft(u256(1), d - 1u)) << d;
    EXPECT_EQ(XorDistanceCalculator.calculateIdAtDistance(x, d), y);
  }
}

// Up to ten hex digits are printed whole. From eleven on, the text is the first two digits, a star
// and the last six: 123456789ab becomes 12*6789ab.
TEST(NodeId, ShortLog) {
  struct Row {
    NodeId id;
    std::string text;
  } rows[] = {
      {u256(0), "0"},
      {u256(0x123456789a), "123456789a"},
      {u256(0x123456789ab), "12*6789ab"},
      {idOf("aaaa8419e9f49d0083561b48287df592939a8d19947d8c0ef88f2a4856a69fbb"), "aa*a69fbb"},
  };
  for (const auto& r : rows) EXPECT_EQ(shortLog(r.id), r.text);
}

// An address needs both ip and udp. The ip6 and udp6 fields are not used for it, yet such a record
// still gives a node with its key and record.
TEST(Node, AddressFromRecord) {
  EthPrivateKey key = keyFromHex(kNodeAKey);
  auto ip6Record = makeEnrAux(
      1, "v4", key, {{"ip6", Field::ofBytes(Bytes(16, 1))}, {"udp6", Field::ofNum(9000)}});
  struct Row {
    const char* name;
    Record record;
    std::string log;
  } rows[] = {
      {"ip and udp", makeRecord(key, 1, parseIpAddress("10.0.0.1"), 9000),
       "aa*a69fbb:10.0.0.1:9000"},
      {"ip without udp", makeRecord(key, 1, parseIpAddress("10.0.0.1")), "aa*a69fbb:unaddressable"},
      {"udp without ip", makeRecord(key, 1, std::nullopt, 9000), "aa*a69fbb:unaddressable"},
      {"only ip6 and udp6", ip6Record.value(), "aa*a69fbb:unaddressable"},
  };
  for (const auto& r : rows) {
    auto node = Node::fromRecord(r.record);
    EXPECT_EQ(shortLog(node), r.log) << r.name;
    EXPECT_EQ(node->record, r.record);
    EXPECT_EQ(node->pubkey, key.toPublicKey());
    EXPECT_FALSE(node->seen);
  }
  EXPECT_EQ(shortLog(Rc<Node>()), "uninitialized");
}

TEST(Node, UpdateMovesTheAddress) {
  EthPrivateKey key = keyFromHex(kNodeAKey);
  IpAddress a = parseIpAddress("10.0.0.1"), b = parseIpAddress("10.0.0.2");
  struct Row {
    const char* name;
    std::optional<IpAddress> startIp;
    std::optional<IpAddress> ip;
    std::optional<uint16_t> udp;
    std::optional<Address> expected;
  } rows[] = {
      {"ip and udp", a, b, 7000, Address{b, 7000}},
      {"ip keeps the old port", a, b, std::nullopt, Address{b, 9000}},
      {"ip without an old address", std::nullopt, b, std::nullopt, std::nullopt},
      {"no ip clears, whatever the port", a, std::nullopt, 7000, std::nullopt},
  };
  for (const auto& r : rows) {
    // Each record starts at sequence number 1 with udp 9000, even in the row without an ip. That
    // row ends without an address, so a kept port comes from the node's old address, not from the
    // udp field of the record.
    auto node = Node::fromRecord(makeRecord(key, 1, r.startIp, 9000));
    node->seen = true;
    NodeId id = node->id;
    ASSERT_TRUE(update(*node, key, r.ip, std::nullopt, r.udp).isOk()) << r.name;
    EXPECT_EQ(node->address, r.expected) << r.name;
    // Each successful update raises the number by one, including the one that clears the address.
    EXPECT_EQ(node->record.seqNum, 2u) << r.name;
    EXPECT_EQ(node->id, id);
    EXPECT_TRUE(node->seen);
  }
}

TEST(Node, FailedUpdateLeavesTheAddress) {
  EthPrivateKey key = keyFromHex(kNodeAKey);
  auto node = Node::fromRecord(makeRecord(key, 1, parseIpAddress("10.0.0.1"), 9000));
  EthPrivateKey other = keyFromHex(std::string(63, '0') + "1");
  // No ip is passed, which would clear the address if the update went through. Finding it
  // unchanged shows that a failed signing leaves the node as it was.
  auto r = update(*node, other, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "Public key does not correspond with given private key");
  EXPECT_EQ(toString(*node->address), "10.0.0.1:9000");
  EXPECT_EQ(node->record.seqNum, 1u);
}

TEST(Node, EqualityAndHashFollowTheKey) {
  EthPrivateKey key = keyFromHex(kNodeAKey);
  auto a = Node::fromRecord(makeRecord(key, 1, parseIpAddress("10.0.0.1"), 9000));
  // Same key as the first node, but another sequence number and no address: neither may affect
  // equality or the hash.
  auto b = Node::fromRecord(makeRecord(key, 7));
  auto c = Node::fromRecord(makeRecord(keyFromHex(std::string(63, '0') + "1"), 1));
  EXPECT_TRUE(sameNode(a, b));
  EXPECT_EQ(NodeHash{}(a), NodeHash{}(b));
  EXPECT_FALSE(sameNode(a, c));
  // Null pointers are accepted on either side: two nulls are the same node, and a null never
  // equals a real one.
  EXPECT_TRUE(sameNode(Rc<Node>(), Rc<Node>()));
  EXPECT_FALSE(sameNode(a, Rc<Node>()));
  EXPECT_FALSE(sameNode(Rc<Node>(), a));

  std::unordered_set<Address, AddressHash> addrs{
      testing::addr("10.0.0.1", 1), testing::addr("10.0.0.1", 2), testing::addr("10.0.0.1", 1)};
  // The third address repeats the first and is dropped; the second differs only in its port and is
  // kept.
  EXPECT_EQ(addrs.size(), 2u);
  EXPECT_EQ(toString(testing::addr("::1", 30303)), "::1:30303");
}

}  // namespace
}  // namespace ravo

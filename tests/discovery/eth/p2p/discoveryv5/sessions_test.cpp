#include "discovery/eth/p2p/discoveryv5/sessions.h"

#include <gtest/gtest.h>

#include "discv5_support.h"

namespace ravo {
namespace {

using testing::addr;

const NodeId kId = u256(0xabcdef);

AesKey key(uint8_t b) {
  AesKey k;
  k.fill(b);
  return k;
}

TEST(Sessions, KeyLayout) {
  SessionKey k = Sessions::makeKey(u256(0x0102), addr("10.1.2.3", 0x2345));
  EXPECT_EQ(toHex(ByteView(k)),
            std::string(60, '0') + "0102" + "0a010203" + std::string(24, '0') + "2345");
}

TEST(Sessions, OneSessionPerIdIpAndPort) {
  Sessions s(16);
  s.store(kId, addr("10.0.0.1", 1000), key(1), key(2));
  s.store(kId, addr("10.0.0.1", 1001), key(3), key(4));
  s.store(kId, addr("10.0.0.2", 1000), key(5), key(6));
  EXPECT_EQ(s.loadReadKey(kId, addr("10.0.0.1", 1000)), key(1));
  EXPECT_EQ(s.loadReadKey(kId, addr("10.0.0.1", 1001)), key(3));
  EXPECT_EQ(s.load(kId, addr("10.0.0.2", 1000))->writeKey, key(6));
  EXPECT_EQ(s.loadReadKey(u256(1), addr("10.0.0.1", 1000)), std::nullopt);
  s.del(kId, addr("10.0.0.1", 1000));
  EXPECT_EQ(s.loadReadKey(kId, addr("10.0.0.1", 1000)), std::nullopt);
  EXPECT_EQ(s.loadReadKey(kId, addr("10.0.0.1", 1001)), key(3));
}

TEST(Sessions, ZeroPaddedIpv6SharesTheIpv4Key) {
  Address v4 = addr("1.2.3.4", 9000);
  Address v6 = addr("102:304::", 9000);
  EXPECT_EQ(Sessions::makeKey(kId, v4), Sessions::makeKey(kId, v6));
  Sessions s(4);
  s.store(kId, v4, key(1), key(2));
  EXPECT_EQ(s.loadReadKey(kId, v6), key(1));
}

TEST(Sessions, StoreReplacesCounterAndRecord) {
  Sessions s(4);
  Address a = addr("10.0.0.1", 1);
  s.store(kId, a, key(1), key(2));
  auto first = s.load(kId, a);
  first->counter = 41;
  auto rng = testing::seededRng(1);
  Record rec = testing::makeRecord(EthKeyPair::random(rng).seckey, 3);
  s.setEnr(kId, a, rec);
  EXPECT_EQ(s.load(kId, a)->enr, rec);
  s.store(kId, a, key(7), key(8));
  auto second = s.load(kId, a);
  EXPECT_EQ(second->counter, 0u);
  EXPECT_FALSE(second->enr);
  EXPECT_EQ(second->readKey, key(7));
  EXPECT_EQ(first->counter, 41u);  // the old object stays valid
}

TEST(Sessions, LeastRecentlyUsedGoesFirst) {
  Address a = addr("10.0.0.1", 1), b = addr("10.0.0.2", 1), c = addr("10.0.0.3", 1);
  {
    Sessions s(2);
    s.store(kId, a, key(1), key(1));
    s.store(kId, b, key(2), key(2));
    ASSERT_TRUE(s.load(kId, a));
    s.store(kId, c, key(3), key(3));
    EXPECT_TRUE(s.load(kId, a));
    EXPECT_FALSE(s.load(kId, b));
    EXPECT_TRUE(s.load(kId, c));
  }
  {
    // setEnr only peeks, so A stays the oldest.
    Sessions s(2);
    s.store(kId, a, key(1), key(1));
    s.store(kId, b, key(2), key(2));
    auto rng = testing::seededRng(2);
    s.setEnr(kId, a, testing::makeRecord(EthKeyPair::random(rng).seckey, 1));
    s.store(kId, c, key(3), key(3));
    EXPECT_FALSE(s.load(kId, a));
    EXPECT_TRUE(s.load(kId, b));
  }
}

TEST(Sessions, CapacityZeroStoresNothing) {
  Sessions s(0);
  Address a = addr("10.0.0.1", 1);
  s.store(kId, a, key(1), key(2));
  EXPECT_FALSE(s.load(kId, a));
  EXPECT_EQ(s.len(), 0u);
}

TEST(Sessions, SetEnrAndDelWithoutSessionDoNothing) {
  Sessions s(2);
  Address a = addr("10.0.0.1", 1);
  auto rng = testing::seededRng(3);
  s.setEnr(kId, a, testing::makeRecord(EthKeyPair::random(rng).seckey, 1));
  s.del(kId, a);
  EXPECT_EQ(s.len(), 0u);
  EXPECT_FALSE(s.load(kId, a));
}

TEST(Sessions, NonceCounterThenRandomTail) {
  Session session(key(1), key(2));
  testing::ScriptedRng rng;
  rng.push(
      "1111111111111111"
      "2222222222222222"
      "3333333333333333");
  EXPECT_EQ(toHex(ByteView(nextNonce(session, rng.fill()))), "000000001111111111111111");
  EXPECT_EQ(toHex(ByteView(nextNonce(session, rng.fill()))), "000000012222222222222222");
  EXPECT_EQ(session.counter, 2u);
  session.counter = 0xffffffff;
  EXPECT_EQ(toHex(ByteView(nextNonce(session, rng.fill()))), "ffffffff3333333333333333");
  EXPECT_EQ(session.counter, 0u);
}

}  // namespace
}  // namespace ravo

#include "libp2p/crypto/curve25519.h"

#include <bearssl.h>
#include <gtest/gtest.h>

#include <vector>

#include "libp2p/crypto/util.h"
#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

Curve25519Key key(const std::string& h) {
  return intoCurve25519Key(hex(h));
}

TEST(Curve25519, Rfc7748DiffieHellman) {
  auto v = testing::loadJson("rfc/rfc7748_x25519.json")["x25519_6_1_dh"];
  auto alice = key(v["alice_private"].str), bob = key(v["bob_private"].str);
  EXPECT_EQ(Curve25519::publicKey(alice), key(v["alice_public"].str));
  EXPECT_EQ(Curve25519::publicKey(bob), key(v["bob_public"].str));
  auto s1 = key(v["bob_public"].str), s2 = key(v["alice_public"].str);
  ASSERT_TRUE(Curve25519::mul(s1, alice));
  ASSERT_TRUE(Curve25519::mul(s2, bob));
  EXPECT_EQ(s1, key(v["shared_secret"].str));
  EXPECT_EQ(s2, s1);
}

TEST(Curve25519, Rfc7748FunctionVectors) {
  auto doc = testing::loadJson("rfc/rfc7748_x25519.json");
  for (const auto& v : doc["x25519_5_2"]) {
    SCOPED_TRACE(v["scalar"].str);
    auto point = key(v["u_coordinate"].str);
    ASSERT_TRUE(Curve25519::mul(point, key(v["scalar"].str)));
    EXPECT_EQ(point, key(v["output"].str));
  }
  // (k, u) <- (X25519(k, u), k), checked after 1 and 1000 rounds; the million
  // rounds of the last published value take too long for a unit test.
  auto k = key(doc["x25519_5_2_iterated"]["initial"].str), u = k;
  int done = 0;
  for (const auto& r : doc["x25519_5_2_iterated"]["results"]) {
    int n = static_cast<int>(r["iterations"].integer());
    if (n > 1000) continue;
    for (; done < n; ++done) {
      auto next = u;
      ASSERT_TRUE(Curve25519::mul(next, k));
      u = k;
      k = next;
    }
    EXPECT_EQ(k, key(r["k"].str)) << n;
  }
  EXPECT_EQ(done, 1000);
}

TEST(Curve25519, Wycheproof) {
  auto doc = testing::loadJson("wycheproof/x25519_test.json");
  size_t count = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str);
      auto point = key(t["public"].str);
      bool ok = Curve25519::mul(point, key(t["private"].str));
      auto expected = key(t["shared"].str);
      bool zero = expected == Curve25519Key{};
      // Every non-zero result must be computed; a zero one is refused, which
      // the file allows (those cases are "acceptable").
      EXPECT_EQ(ok, !zero);
      if (zero) {
        EXPECT_EQ(t["result"].str, "acceptable");
      } else {
        EXPECT_EQ(point, expected);
      }
      ++count;
    }
  }
  EXPECT_EQ(count, 518u);
}

TEST(Curve25519, ClampingBitsOfThePrivateKeyDoNotMatter) {
  auto rng = testing::testRng("clamp");
  for (int i = 0; i < 10; ++i) {
    auto priv = Curve25519::random(*rng), peer = Curve25519::publicKey(Curve25519::random(*rng));
    auto clamped = priv, unclamped = priv;
    clamped[0] &= 0xF8;
    clamped[31] = (clamped[31] & 0x7F) | 0x40;
    unclamped[0] |= 0x07;
    unclamped[31] |= 0x80;
    auto a = peer, b = peer, c = peer;
    ASSERT_TRUE(Curve25519::mul(a, clamped));
    ASSERT_TRUE(Curve25519::mul(b, unclamped));
    ASSERT_TRUE(Curve25519::mul(c, priv));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(Curve25519::publicKey(clamped), Curve25519::publicKey(unclamped));
  }
}

TEST(Curve25519, RandomKeysAgree) {
  auto rng = testing::testRng("agree");
  auto a = Curve25519::random(*rng), b = Curve25519::random(*rng);
  EXPECT_NE(a, b);
  auto ab = Curve25519::publicKey(b), ba = Curve25519::publicKey(a);
  ASSERT_TRUE(Curve25519::mul(ab, a));
  ASSERT_TRUE(Curve25519::mul(ba, b));
  EXPECT_EQ(ab, ba);
}

// A thread keeps the context of its last multiplier; forgetting it, or
// another key, changes no later product.
TEST(Curve25519, ProductsAfterForgettingAreUnchanged) {
  auto rng = testing::testRng("forget");
  auto a = Curve25519::random(*rng), b = Curve25519::random(*rng);
  const auto peer = Curve25519::publicKey(b);
  auto want = peer;
  ASSERT_TRUE(Curve25519::mul(want, a));
  for (const Curve25519Key* forgotten : {&a, &b, &a}) {
    Curve25519::forget(*forgotten);
    auto got = peer;
    ASSERT_TRUE(Curve25519::mul(got, a));
    EXPECT_EQ(got, want);
  }
}

TEST(Curve25519, LowOrderPeerKeysAreRefused) {
  auto rng = testing::testRng("low order");
  auto priv = Curve25519::random(*rng);
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* h : lowOrder) {
    SCOPED_TRACE(h);
    auto point = key(h);
    EXPECT_FALSE(Curve25519::mul(point, priv));
    EXPECT_EQ(point, Curve25519Key{});
  }
}

TEST(Curve25519, BytesRoundTrip) {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xF0 ^ i);
  EXPECT_EQ(getBytes(intoCurve25519Key(b)), b);
}

TEST(Curve25519DeathTest, WrongLengthIsADefect) {
  EXPECT_DEATH(intoCurve25519Key(Bytes(31)), "s.len == Curve25519KeySize");
  EXPECT_DEATH(intoCurve25519Key(Bytes(33)), "s.len == Curve25519KeySize");
}

// The products as BearSSL's Curve25519 computes them, the oracle of ours: the
// product, and false with zeros when it is zero.
bool bearSslMul(Curve25519Key& point, const Curve25519Key& k) {
  uint32_t res =
      br_ec_get_default()->mul(point.data(), point.size(), k.data(), k.size(), BR_EC_curve25519);
  EXPECT_EQ(res, 1u);
  return point != Curve25519Key{};
}

Curve25519Key bearSslPublicKey(const Curve25519Key& k) {
  Curve25519Key pub;
  EXPECT_EQ(br_ec_get_default()->mulgen(pub.data(), k.data(), k.size(), BR_EC_curve25519), 32u);
  return pub;
}

void expectSameProduct(const Curve25519Key& point, const Curve25519Key& k) {
  auto ours = point, theirs = point;
  bool ok = Curve25519::mul(ours, k);
  bool bearOk = bearSslMul(theirs, k);
  ASSERT_EQ(ok, bearOk) << "u " << toUpperHex(point) << " k " << toUpperHex(k);
  ASSERT_EQ(ours, theirs) << "u " << toUpperHex(point) << " k " << toUpperHex(k);
}

TEST(Curve25519, SameResultsAsBearSsl) {
  auto rng = testing::testRng("bearssl");
  // The u-coordinates where implementations part: zero, one and the other
  // small values, the points of order 8, every value from p - 2 to 2^255 - 1
  // (p, p + 1, ... are the non-canonical encodings of 0, 1, ...), and each of
  // them again with the ignored top bit set.
  std::vector<Curve25519Key> points;
  for (int u = 0; u <= 20; ++u) points.push_back(Curve25519Key{static_cast<uint8_t>(u)});
  points.push_back(key("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"));
  points.push_back(key("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"));
  Curve25519Key top;
  top.fill(0xFF);
  top[31] = 0x7F;  // 2^255 - 1
  for (int d = 0; d <= 20; ++d) {
    points.push_back(top);
    points.back()[0] = static_cast<uint8_t>(0xFF - d);
  }
  for (size_t i = 0, n = points.size(); i < n; ++i) {
    points.push_back(points[i]);
    points.back()[31] |= 0x80;
  }
  // Scalars whose clamped bits are all clear or all set, and random ones.
  std::vector<Curve25519Key> scalars(2);
  scalars[1].fill(0xFF);
  scalars.push_back(Curve25519Key{1});
  scalars.push_back(Curve25519Key{});
  scalars.back()[31] = 0x40;  // 2^254, the smallest clamped scalar
  scalars.push_back(top);
  scalars.back()[0] = 0xF8;  // 2^255 - 8, the largest
  for (int i = 0; i < 8; ++i) scalars.push_back(rng->generate<32>());

  for (const auto& k : scalars) {
    for (const auto& u : points) ASSERT_NO_FATAL_FAILURE(expectSameProduct(u, k));
    EXPECT_EQ(Curve25519::publicKey(k), bearSslPublicKey(k)) << toUpperHex(k);
  }
  // Random bytes for both, so about half the points are on the twist and
  // half have the top bit set.
  for (int i = 0; i < 2000; ++i)
    ASSERT_NO_FATAL_FAILURE(expectSameProduct(rng->generate<32>(), rng->generate<32>()));
  for (int i = 0; i < 200; ++i) {
    auto k = rng->generate<32>();
    EXPECT_EQ(Curve25519::publicKey(k), bearSslPublicKey(k)) << toUpperHex(k);
  }
}

}  // namespace
}  // namespace ravo

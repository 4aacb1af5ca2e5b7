/*
 * Checks X25519 multiplication by a chain of scalars against the RFC 7748 vectors and libsodium,
 * along with the byte conversions and key pair generation. A chain feeds the result of each
 * multiplication into the next as its point, starting from a given point or from the base point.
 * With one scalar it is plain X25519, which is how the published vectors apply.
 */
#include "mix/curve25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "mix_test_support.h"

namespace ravo::mix {
namespace {

using testing::hex;
using testing::loadJson;

FieldElement fe(const std::string& h) {
  // The hex has to decode to 32 bytes, since any other length is refused.
  return bytesToFieldElement(hex(h)).value();
}

TEST(MixCurve25519, Rfc7748ThroughTheChains) {
  auto doc = loadJson("rfc/rfc7748_x25519.json");
  for (const auto& v : doc["x25519_5_2"]) {
    FieldElement k = fe(v["scalar"].str);
    EXPECT_EQ(multiplyPointWithScalars(fe(v["u_coordinate"].str), std::span(&k, 1)), fe(v["output"].str));
  }
  auto dh = doc["x25519_6_1_dh"];
  FieldElement a = fe(dh["alice_private"].str), b = fe(dh["bob_private"].str);
  EXPECT_EQ(multiplyBasePointWithScalars(std::span(&a, 1)).value(), fe(dh["alice_public"].str));
  // The two-scalar chain from the base point, in either order, is the agreed
  // secret, as each side's product with the other's public key is.
  FieldElement ab[] = {a, b}, ba[] = {b, a};
  auto abBase = multiplyBasePointWithScalars(ab).value();
  EXPECT_EQ(abBase, multiplyBasePointWithScalars(ba).value());
  EXPECT_EQ(abBase, fe(dh["shared_secret"].str));
  EXPECT_EQ(multiplyPointWithScalars(fe(dh["bob_public"].str), std::span(&a, 1)), fe(dh["shared_secret"].str));
  EXPECT_EQ(multiplyPointWithScalars(fe(dh["alice_public"].str), std::span(&b, 1)), fe(dh["shared_secret"].str));
}

TEST(MixCurve25519, ChainsAgreeWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  auto rng = testing::testRng("x25519 oracle");
  for (int round = 0; round < 16; ++round) {
    std::vector<FieldElement> scalars;
    // Chains of one to four scalars, four rounds of each. The bytes are used as drawn: libsodium
    // clamps each scalar itself, so agreement shows that our chain clamps at every step too.
    for (int i = 0; i <= round % 4; ++i) scalars.push_back(rng->generate<32>());
    uint8_t acc[32];
    ASSERT_EQ(crypto_scalarmult_base(acc, scalars[0].data()), 0);
    for (size_t i = 1; i < scalars.size(); ++i) {
      // A separate buffer, because `acc` is still the input point of this step.
      uint8_t next[32];
      ASSERT_EQ(crypto_scalarmult(next, scalars[i].data(), acc), 0);
      std::memcpy(acc, next, sizeof acc);
    }
    auto ours = multiplyBasePointWithScalars(scalars).value();
    EXPECT_EQ(Bytes(ours.begin(), ours.end()), Bytes(acc, acc + 32));
    // The order of the scalars does not matter.
    std::reverse(scalars.begin(), scalars.end());
    // `ours` was computed before the reversal in place, so this compares the two orders.
    EXPECT_EQ(multiplyBasePointWithScalars(scalars).value(), ours);
  }
}

TEST(MixCurve25519, EdgeCases) {
  EXPECT_EQ(multiplyBasePointWithScalars({}).error(), "Atleast one scalar must be provided");
  FieldElement p = fe("0900000000000000000000000000000000000000000000000000000000000000");
  // An empty chain returns the given point unchanged, whereas the base-point form above reports an
  // error.
  EXPECT_EQ(multiplyPointWithScalars(p, {}), p);
  EXPECT_EQ(bytesToFieldElement(Bytes(31)).error(), "Field element size must be 32 bytes");
  EXPECT_EQ(bytesToFieldElement(Bytes(33)).error(), "Field element size must be 32 bytes");
  EXPECT_EQ(fieldElementToBytes(p), Bytes(p.begin(), p.end()));
  // A small-order point gives zero, and stays zero along the chain.
  FieldElement s[] = {FieldElement{1}, FieldElement{2}};
  EXPECT_EQ(multiplyPointWithScalars(FieldElement{}, s), FieldElement{});
}

TEST(MixCurve25519, KeyPairs) {
  auto a = generateKeyPair().value(), b = generateKeyPair().value();
  EXPECT_NE(a.first, b.first);
  // The pair holds the private key first and the public key second.
  EXPECT_EQ(a.second, Curve25519::publicKey(a.first));
  FieldElement one[] = {a.first};
  EXPECT_EQ(multiplyBasePointWithScalars(one).value(), a.second);
}

}  // namespace
}  // namespace ravo::mix

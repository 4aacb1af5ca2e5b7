/*
 * Checks Ed25519 key handling, signing and verification against published vectors, libsodium and
 * hand-made edge cases. Byte strings enter through privateKey and publicKey, pass through sign and
 * verify, and come back through getBytes for comparison. Random inputs come from testRng, where
 * equal labels give equal byte streams. Fixture holds one signed message from which the edge cases
 * derive their altered signatures and messages.
 */
#include "libp2p/crypto/ed25519/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "libp2p/crypto/ed25519/constants.h"
#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

// Lays the key out as 32 bytes of seed, then 32 bytes of public key. Both inputs must hold at
// least 32 bytes. Nothing checks that the halves belong together, so a test can pair a seed with a
// foreign public key.
EdPrivateKey privateKey(const Bytes& seed, const Bytes& pub) {
  EdPrivateKey k;
  std::memcpy(k.data.data(), seed.data(), 32);
  std::memcpy(k.data.data() + 32, pub.data(), 32);
  return k;
}

EdPublicKey publicKey(const Bytes& b) {
  EdPublicKey k;
  EXPECT_TRUE(init(k, b));
  return k;
}

TEST(Ed25519, Rfc8032Vectors) {
  auto doc = testing::loadJson("rfc/rfc8032_ed25519.json");
  // Without a fixed count, a file with no entries would skip the loop and still pass.
  ASSERT_EQ(doc["tests"].size(), 5u);
  for (const auto& t : doc["tests"]) {
    SCOPED_TRACE(t["name"].str);
    Bytes seed = hex(t["secret_key"].str), pub = hex(t["public_key"].str);
    Bytes msg = hex(t["message"].str), expected = hex(t["signature"].str);
    auto key = privateKey(seed, pub);
    auto sig = sign(key, msg);
    EXPECT_EQ(getBytes(sig), expected);
    EXPECT_TRUE(verify(sig, msg, publicKey(pub)));
    // The public half is what libsodium derives from the seed too.
    uint8_t pk[32], sk[64];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    EXPECT_EQ(Bytes(pk, pk + 32), pub);
  }
}

TEST(Ed25519, RandomKeysDeriveTheirPublicHalfFromTheDrawnSeed) {
  auto a = testing::testRng("same"), b = testing::testRng("same");
  auto key = EdPrivateKey::random(*a);
  uint8_t seed[32], pk[32], sk[64];
  // b replays the stream that a fed to random, so the comparison holds only if random takes its
  // seed from the first 32 bytes.
  b->generate(seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  EXPECT_EQ(getBytes(key), Bytes(sk, sk + 64));
  EXPECT_EQ(getBytes(getPublicKey(key)), Bytes(pk, pk + 32));
}

TEST(Ed25519, SignaturesEqualLibsodiumsForRandomSeedsAndMessages) {
  ASSERT_GE(sodium_init(), 0);
  auto rng = testing::testRng("libsodium");
  for (int i = 0; i < 200; ++i) {
    auto key = EdPrivateKey::random(*rng);
    // Lengths start at 0 and wrap at 300: i = 43 gives 301 % 300 = 1. As 7 and 300 share no
    // factor, the 200 lengths all differ.
    Bytes msg(static_cast<size_t>(i * 7 % 300));
    rng->generate(msg);
    auto sig = sign(key, msg);
    uint8_t expected[64];
    // libsodium's secret key is also seed then public key, so the 64 bytes are passed unchanged.
    crypto_sign_detached(expected, nullptr, msg.data(), msg.size(), key.data.data());
    ASSERT_EQ(getBytes(sig), Bytes(expected, expected + 64)) << i;
    EXPECT_TRUE(verify(sig, msg, getPublicKey(key)));
    EXPECT_EQ(
        crypto_sign_verify_detached(sig.data.data(), msg.data(), msg.size(), key.data.data() + 32),
        0);
  }
}

TEST(Ed25519, WycheproofVerification) {
  auto doc = testing::loadJson("wycheproof/ed25519_test.json");
  size_t count = 0;
  for (const auto& group : doc["testGroups"]) {
    auto key = publicKey(hex(group["publicKey"]["pk"].str));
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str);
      Bytes sigBytes = hex(t["sig"].str);
      EdSignature sig;
      // init takes the first 64 bytes of longer input, so the size test is what turns away vectors
      // with trailing bytes.
      bool ok = init(sig, sigBytes) && sigBytes.size() == 64 && verify(sig, hex(t["msg"].str), key);
      EXPECT_EQ(ok, t["result"].str == "valid");
      ++count;
    }
  }
  EXPECT_EQ(count, 150u);
}

// A signature of a fixed message by the first RFC 8032 key, and its parts.
struct Fixture {
  // Members are initialised in declaration order: key needs seed and pub, and sig needs key and
  // msg.
  Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Bytes pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EdPrivateKey key = privateKey(seed, pub);
  Bytes msg = toBytes("edge cases");
  EdSignature sig = sign(key, msg);
};

// S + L, computed without reduction (S < L, so the sum fits in 253 bits).
EdSignature withSPlusL(EdSignature sig) {
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // v is at most 255 + 255 + 1 = 511, so the carry stays 0 or 1.
    unsigned v = sig.data[32 + i] + ed25519::CurveOrder[i] + carry;
    sig.data[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  return sig;
}

TEST(Ed25519, VerifyEdgeTable) {
  Fixture f;
  auto pub = publicKey(f.pub);
  EdSignature flippedR = f.sig, flippedS = f.sig, zero, order, orderMinus1, highBits = f.sig;
  // Bytes 0 to 31 of a signature are R and bytes 32 to 63 are S, so index 3 alters R and index 40
  // alters S.
  flippedR.data[3] ^= 0x10;
  flippedS.data[40] ^= 0x01;
  std::memcpy(order.data.data() + 32, ed25519::CurveOrder, 32);
  orderMinus1 = order;
  // The lowest byte of L is 0xed, so this gives 0xec and needs no borrow.
  orderMinus1.data[32] -= 1;
  // Bit 5 of the last byte is bit 31 * 8 + 5 = 253 of S. A valid S is below L and so below 2^253;
  // setting the bit lifts it above L.
  highBits.data[63] |= 0x20;
  Bytes otherMsg = f.msg;
  otherMsg[0] ^= 0x01;
  // init accepts this key because it has the right length; the rejection is expected from verify.
  EdPublicKey notOnCurve =
      publicKey(hex("0200000000000000000000000000000000000000000000000000000000000000"));
  EdPublicKey zeroKey;  // decodes to a point of order 4

  struct Case {
    const char* name;
    EdSignature sig;
    Bytes msg;
    EdPublicKey key;
    bool expected;
  } cases[] = {
      {"valid", f.sig, f.msg, pub, true},
      {"message bit changed", f.sig, otherMsg, pub, false},
      {"R bit changed", flippedR, f.msg, pub, false},
      {"S bit changed", flippedS, f.msg, pub, false},
      {"S top bits set", highBits, f.msg, pub, false},
      {"all zero", zero, f.msg, pub, false},
      {"S = L", order, f.msg, pub, false},
      {"S = L + valid S", withSPlusL(f.sig), f.msg, pub, false},
      // Passes the scalar check and fails only at the final comparison.
      {"S = L - 1", orderMinus1, f.msg, pub, false},
      {"key not on curve", f.sig, f.msg, notOnCurve, false},
      {"all-zero key", f.sig, f.msg, zeroKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.sig, c.msg, c.key), c.expected);
  }
  EXPECT_EQ(ed25519::checkScalar(orderMinus1.data.data() + 32), 1);
}

TEST(Ed25519, EmptyMessageSignsAndVerifies) {
  Fixture f;
  auto sig = sign(f.key, {});
  EXPECT_TRUE(verify(sig, {}, publicKey(f.pub)));
  EXPECT_EQ(getBytes(sign(f.key, {})), getBytes(sig));
}

TEST(Ed25519, InitTakesThePrefixOfLongerInput) {
  struct Case {
    size_t len;
    bool key, sig;
  } cases[] = {{31, false, false}, {32, true, false}, {33, true, false},
               {63, true, false},  {64, true, true},  {65, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes b(c.len);
    // Byte i holds i + 1, so a copied prefix shows 1 at index 0 and 64 at index 63. A zero there
    // means that a failed init left the object as constructed.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
    EdPublicKey k;
    EdSignature s;
    EXPECT_EQ(init(k, b), c.key);
    EXPECT_EQ(init(s, b), c.sig);
    EXPECT_EQ(k.data[0], c.key ? 1 : 0);
    EXPECT_EQ(s.data[63], c.sig ? 64 : 0);
  }
}

TEST(Ed25519, StoredPublicHalfIsTrusted) {
  Fixture f;
  auto other =
      privateKey(f.seed, hex("3d4c75493b44d9cc4aa634042807dea7179273ed2cc7aa6f7f939ee1f1ae05f7"));
  auto sig = sign(other, f.msg);
  // The hash that binds a signature to its message also covers the public key, so a signature made
  // with another public half fails under the seed's own key.
  EXPECT_FALSE(verify(sig, f.msg, publicKey(f.pub)));
  EXPECT_EQ(getPublicKey(other),
            publicKey(hex("3d4c75493b44d9cc4aa634042807dea7179273ed2cc7aa6f7f939ee1f1ae05f7")));
}

TEST(Ed25519, TextAndEquality) {
  Fixture f;
  auto pub = publicKey(f.pub);
  EXPECT_EQ(toString(pub), "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A");
  auto last = pub;
  // Changing the last byte shows that equality compares through to the end.
  last.data[31] ^= 1;
  EXPECT_FALSE(pub == last);
  EXPECT_TRUE(pub == publicKey(f.pub));
  EXPECT_EQ(getBytes(f.key).size(), 64u);
  EXPECT_EQ(getBytes(f.sig).size(), 64u);
}

}  // namespace
}  // namespace ravo

/*
 * Tests the layers beneath Ed25519 from the bottom up: field elements, curve points, then scalars
 * modulo the group order L. Inputs are built as 32-byte little-endian strings, decoded or used as
 * scalars, run through the arithmetic and encoded again. Comparisons are made on encodings because
 * one value can have several internal forms. Expected results come from algebraic identities,
 * fixed tables and libsodium, with random operands mostly drawn from labelled generators.
 */
#include "libp2p/crypto/ed25519/ref10.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "libp2p/crypto/ed25519/constants.h"
#include "libp2p/key_test_support.h"

namespace ravo::ed25519 {
namespace {

using testing::hex;
using B32 = std::array<uint8_t, 32>;

// The hex text must give at least 32 bytes, since exactly 32 are copied. Its first pair of digits
// is the least significant byte.
B32 b32(std::string_view h) {
  B32 out{};
  auto b = hex(h);
  std::memcpy(out.data(), b.data(), 32);
  return out;
}

B32 encode(const Fe& f) {
  B32 s;
  feToBytes(s.data(), f);
  return s;
}

// A point is held in projective coordinates, so equal points can differ in memory; the encoding
// divides that scale out and can be compared.
B32 encode(const GeP3& p) {
  B32 s;
  geP3ToBytes(s.data(), p);
  return s;
}

Fe fromBytes(const B32& b) {
  Fe f;
  feFromBytes(f, b.data());
  return f;
}

// kP is the field prime 2^255 - 19 and kL the group order, both with the low byte first. kNeutral
// and kBase are point encodings, that is, a y coordinate with the sign of x in the top bit.
const B32 kP = b32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const B32 kL = b32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
const B32 kNeutral = b32("0100000000000000000000000000000000000000000000000000000000000000");
const B32 kBase = b32("5866666666666666666666666666666666666666666666666666666666666666");

// Little-endian comparison of 32-byte values.
bool below(const B32& a, const B32& b) {
  // Starts at byte 31, the most significant, so the first difference decides. Equal values fall
  // through and are not below each other.
  for (int i = 31; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

B32 randomBytes(HmacDrbgContext& rng) {
  B32 b;
  rng.generate(b);
  return b;
}

TEST(Ed25519Field, DecodingIgnoresBit255AndReducesFromP) {
  EXPECT_EQ(encode(fromBytes(kP)), B32{});
  auto rng = testing::testRng("field");
  for (int i = 0; i < 50; ++i) {
    B32 b = randomBytes(*rng);
    // Bit 255 lies outside a field element, so both strings must decode to the same value.
    B32 flipped = b;
    flipped[31] ^= 0x80;
    B32 e = encode(fromBytes(b));
    EXPECT_EQ(e, encode(fromBytes(flipped)));
    EXPECT_EQ(e[31] & 0x80, 0);
    EXPECT_TRUE(below(e, kP));
  }
}

TEST(Ed25519Field, ArithmeticIdentities) {
  auto rng = testing::testRng("identities");
  Fe one;
  fe1(one);
  for (int i = 0; i < 50; ++i) {
    Fe a = fromBytes(randomBytes(*rng)), b = fromBytes(randomBytes(*rng));
    Fe ab, inv, back, sq, sq2, sum, diff;
    // (a * b) * b^-1 must give back a. This needs b to be nonzero, which a random draw is in
    // practice.
    feMul(ab, a, b);
    feInvert(inv, b);
    feMul(back, ab, inv);
    EXPECT_EQ(encode(back), encode(a));
    feSq(sq, a);
    feMul(ab, a, a);
    EXPECT_EQ(encode(sq), encode(ab));
    feSq2(sq2, a);
    feAdd(sum, sq, sq);
    EXPECT_EQ(encode(sq2), encode(sum));
    // (a+b)(a-b) = a^2 - b^2, with unreduced sums feeding the multiplication.
    feAdd(sum, a, b);
    feSub(diff, a, b);
    feMul(ab, sum, diff);
    Fe bb;
    feSq(bb, b);
    feSub(sq, sq, bb);
    // Multiplying by one keeps the value while passing the unreduced difference through another
    // multiplication.
    feMul(sq, sq, one);
    EXPECT_EQ(encode(ab), encode(sq));
  }
  Fe zero, inv;
  fe0(zero);
  // Inversion raises to the power p - 2, so zero has no special case and simply yields zero.
  feInvert(inv, zero);
  EXPECT_EQ(encode(inv), B32{});
  EXPECT_EQ(feIsNonZero(zero), 0);
  // The nonzero result is -1, not 1, so callers must not compare it with 1.
  EXPECT_EQ(feIsNonZero(one), -1);
  Fe minusOne;
  feNeg(minusOne, one);
  // "Negative" means that the lowest bit of the reduced value is set: 1 is odd and counts as
  // negative.
  EXPECT_EQ(feIsNegative(one), 1);
  EXPECT_EQ(feIsNegative(minusOne), 0);  // p - 1 is even
}

TEST(Ed25519Field, SquareRootOfMinusOne) {
  Fe s, one;
  // If the constant is a root of -1, its square plus one is zero.
  feSq(s, SqrTm1);
  fe1(one);
  feAdd(s, s, one);
  EXPECT_EQ(feIsNonZero(s), 0);
}

TEST(Ed25519Field, ConditionalMove) {
  Fe f, g;
  fe1(f);
  fe0(g);
  feCmov(f, g, 0);
  EXPECT_EQ(encode(f), kNeutral);
  feCmov(f, g, 1);
  EXPECT_EQ(encode(f), B32{});
}

TEST(Ed25519Group, DecodingTable) {
  struct Case {
    const char* name;
    B32 bytes;
    int status;
    B32 negated;  // encoding of the returned point, when status is 0
  } cases[] = {
      {"neutral", kNeutral, 0, kNeutral},
      {"neutral with sign bit",
       b32("0100000000000000000000000000000000000000000000000000000000000080"), 0, kNeutral},
      // y = 2 has no x on the curve.
      {"not on curve",
       b32("0200000000000000000000000000000000000000000000000000000000000000"),
       -1,
       {}},
      {"base point", kBase, 0,
       b32("5866666666666666666666666666666666666666666666666666666666666666")},
  };
  // The decoder returns the negated point. Negation flips the sign of x, which is the top bit of
  // the last byte, so 0x66 becomes 0xe6. The neutral element has x = 0 and is its own negative,
  // which is why its rows expect it unchanged.
  cases[3].negated[31] ^= 0x80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeP3 h;
    ASSERT_EQ(geFromBytesNegateVartime(h, c.bytes.data()), c.status);
    if (c.status == 0) {
      EXPECT_EQ(encode(h), c.negated);
    }
  }
}

TEST(Ed25519Group, ZeroYDecodesToAPointOfOrderFour) {
  // With y = 0 the curve equation leaves x^2 = -1. Doubling gives (0, -1), which is not neutral,
  // and doubling again gives (0, 1), which is.
  B32 zero{};
  GeP3 h;
  ASSERT_EQ(geFromBytesNegateVartime(h, zero.data()), 0);
  GeP1P1 t;
  GeP3 twice, four;
  geP3dbl(t, h);
  // A doubling result comes in its own form and must be converted before it can be doubled again.
  geP1P1toP3(twice, t);
  EXPECT_NE(encode(twice), kNeutral);
  geP3dbl(t, twice);
  geP1P1toP3(four, t);
  EXPECT_EQ(encode(four), kNeutral);
}

TEST(Ed25519Group, FixedBaseMultiplication) {
  struct Case {
    const char* name;
    B32 scalar;
    B32 point;
  } cases[] = {
      {"zero", {}, kNeutral},
      {"one", b32("0100000000000000000000000000000000000000000000000000000000000000"), kBase},
      {"order", kL, kNeutral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeP3 h;
    geScalarMultBase(h, c.scalar.data());
    EXPECT_EQ(encode(h), c.point);
  }
  GeP3 neutral;
  geP30(neutral);
  EXPECT_EQ(encode(neutral), kNeutral);
}

TEST(Ed25519Group, FixedBaseAgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  auto rng = testing::testRng("base");
  for (int i = 0; i < 100; ++i) {
    B32 a = randomBytes(*rng);
    // The fixed-base routine needs a scalar below 2^255, so the top bit is cleared. The value may
    // still exceed L.
    a[31] &= 0x7F;
    GeP3 h;
    geScalarMultBase(h, a.data());
    B32 expected;
    // libsodium refuses a zero result; a random scalar never gives one.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(expected.data(), a.data()), 0);
    EXPECT_EQ(encode(h), expected);
  }
}

TEST(Ed25519Group, DoubleScalarMultiplication) {
  auto rng = testing::testRng("double");
  B32 zero{};
  GeP3 A;
  // kBase serves as an arbitrary scalar here, not as a point. Both multipliers below are zero, so
  // the choice of A must not matter.
  geScalarMultBase(A, kBase.data());
  GeP2 r;
  geDoubleScalarMultVartime(r, zero.data(), A, zero.data());
  B32 s;
  geToBytes(s.data(), r);
  EXPECT_EQ(s, kNeutral);
  // a*(c*B) + b*B = (a*c + b)*B
  for (int i = 0; i < 50; ++i) {
    std::array<uint8_t, 64> wide[3];
    for (auto& w : wide) {
      rng->generate(w);
      // Reduces 64 bytes in place and leaves the result in the first 32, which is why the pointers
      // below can be used as 32-byte scalars.
      scReduce(w.data());
    }
    const uint8_t *a = wide[0].data(), *b = wide[1].data(), *c = wide[2].data();
    geScalarMultBase(A, c);
    // Computes a*A + b*B, where B is the base point and A was just set to c*B.
    geDoubleScalarMultVartime(r, a, A, b);
    geToBytes(s.data(), r);
    B32 acb;
    scMulAdd(acb.data(), a, c, b);
    GeP3 expected;
    geScalarMultBase(expected, acb.data());
    EXPECT_EQ(s, encode(expected));
  }
}

TEST(Ed25519Scalar, CheckScalarTable) {
  B32 lMinus1 = kL, lPlus1 = kL, ones;
  // The low byte of L is 0xed, so stepping to 0xec or 0xee changes no other byte.
  lMinus1[0] -= 1;
  lPlus1[0] += 1;
  ones.fill(0xFF);
  struct Case {
    const char* name;
    B32 s;
    int expected;
  } cases[] = {
      {"zero", {}, 0},
      {"one", b32("0100000000000000000000000000000000000000000000000000000000000000"), 1},
      {"L - 1", lMinus1, 1},
      {"L", kL, 0},
      {"L + 1", lPlus1, 0},
      {"2^256 - 1", ones, 0},
      {"top byte below L's",
       b32("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f"), 1},
  };
  // The accepted range is 1 to L - 1: zero is refused as well as L and above. In the last row the
  // top byte 0x0f is below L's 0x10, so the 0xff bytes beneath it do not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkScalar(c.s.data()), c.expected);
  }
}

TEST(Ed25519Scalar, ReductionTable) {
  std::array<uint8_t, 64> below{}, order{};
  std::memcpy(below.data(), kL.data(), 32);
  below[0] -= 1;
  std::memcpy(order.data(), kL.data(), 32);
  auto reduced = below;
  scReduce(reduced.data());
  EXPECT_EQ(0, std::memcmp(reduced.data(), below.data(), 32));
  scReduce(order.data());
  EXPECT_EQ(0, std::memcmp(order.data(), B32{}.data(), 32));
}

TEST(Ed25519Scalar, AgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  auto rng = testing::testRng("scalars");
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 64> wide;
    rng->generate(wide);
    // The first eight rounds overwrite the leading 64 - i bytes: round 0 is all zero, round 1 has
    // 63 bytes of 0xFF and one random byte, and round 7 has 57 and seven.
    if (i < 8) std::memset(wide.data(), i % 2 ? 0xFF : 0x00, 64 - i);  // extremes
    B32 expected;
    crypto_core_ed25519_scalar_reduce(expected.data(), wide.data());
    auto ours = wide;
    scReduce(ours.data());
    ASSERT_EQ(0, std::memcmp(ours.data(), expected.data(), 32));

    // libsodium's scalar operations expect reduced inputs.
    B32 a, b, c;
    // These draw from libsodium's own generator, so the label above does not fix a, b and c
    // between runs.
    crypto_core_ed25519_scalar_random(a.data());
    crypto_core_ed25519_scalar_random(b.data());
    crypto_core_ed25519_scalar_random(c.data());
    B32 ab, abc, s;
    crypto_core_ed25519_scalar_mul(ab.data(), a.data(), b.data());
    crypto_core_ed25519_scalar_add(abc.data(), ab.data(), c.data());
    scMulAdd(s.data(), a.data(), b.data(), c.data());
    EXPECT_EQ(s, abc);
  }
}

TEST(Ed25519Scalar, MulAddOfUnreducedOperands) {
  // (2^256 - 1)^2 + (2^256 - 1) mod L, computed with arbitrary-precision integers.
  B32 ones, s;
  ones.fill(0xFF);
  scMulAdd(s.data(), ones.data(), ones.data(), ones.data());
  EXPECT_EQ(s, b32("d14df91389432c25ad60ff9791b9fd1d67bef517d273ecce3d9a307c1b419903"));
}

TEST(Ed25519Scalar, SlidingWindowDigits) {
  B32 top{};
  top[31] = 0x80;
  int8_t r[256];
  slide(r, top.data());
  for (int i = 0; i < 255; ++i) ASSERT_EQ(r[i], 0) << i;
  EXPECT_EQ(r[255], 1);

  auto rng = testing::testRng("slide");
  for (int n = 0; n < 100; ++n) {
    B32 a = randomBytes(*rng);
    // Keeps a below 2^253. A negative digit is balanced by a carry into a higher position, and the
    // clear top bits leave room for it.
    a[31] &= 0x1F;
    slide(r, a.data());
    // The digits are odd or zero, within -15..15, and sum back to a.
    uint8_t acc[33] = {};
    for (int i = 0; i < 256; ++i) {
      ASSERT_TRUE(r[i] == 0 || (r[i] % 2 != 0 && r[i] >= -15 && r[i] <= 15)) << int{r[i]};
    }
    // Rebuild the value as a signed sum in 64-bit chunks of two's complement.
    int64_t carry = 0;
    for (int byte = 0; byte < 33; ++byte) {
      int64_t v = carry;
      for (int bit = 0; bit < 8; ++bit) {
        int i = byte * 8 + bit;
        if (i < 256) v += int64_t{r[i]} * (int64_t{1} << bit);
      }
      acc[byte] = static_cast<uint8_t>(v & 0xFF);
      // v & 0xFF is never negative, so the difference is an exact multiple of 256 and the division
      // rounds down even for negative v: v = -1 stores 255 and carries (-1 - 255) / 256 = -1.
      carry = (v - (v & 0xFF)) / 256;
    }
    // Digits up to 15 shifted up to 7 bits stay well inside 64 bits per byte.
    EXPECT_EQ(0, std::memcmp(acc, a.data(), 32));
    // A nonzero extra byte would mean that the digits sum to something outside 256 bits.
    EXPECT_EQ(acc[32], 0);
  }
}

TEST(Ed25519Scalar, Verify32ExaminesEveryByte) {
  B32 a{}, b{};
  EXPECT_EQ(verify32(a.data(), b.data()), 0);
  for (int i = 0; i < 32; ++i) {
    b = a;
    // One differing byte at each position in turn, so a comparison that skipped any index would
    // return 0 here.
    b[i] = 1;
    EXPECT_EQ(verify32(a.data(), b.data()), -1) << i;
  }
}

}  // namespace
}  // namespace ravo::ed25519

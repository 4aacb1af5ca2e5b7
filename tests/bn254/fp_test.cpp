/*
 * Checks the prime fields Fr and Fq and the extension tower above them: reduction and byte forms,
 * square roots, inverses and Frobenius maps. The first tests rest on identities that hold for
 * whatever elements are drawn. The last one sends the same operations to @noble/curves in one
 * batch and compares texts by index, after bringing square roots to a common sign.
 */
#include "bn254/fp.h"

#include <gtest/gtest.h>

#include "bn254/towers.h"
#include "bn254_support.h"
#include "oracle_support.h"
#include "test_support.h"

namespace ravo::bn254 {
namespace {

using namespace testing;
using ravo::testing::askOracle;
using ravo::testing::oracleAvailable;

TEST(Fp, ByteFormsAndReduction) {
  const UInt256 r = frModulus(), q = fqModulus();
  // fromReduced accepts values at or above the modulus and reduces them, so r becomes zero;
  // fromCanonical refuses r and takes r − 1 as its largest value.
  EXPECT_EQ(Fr::fromReduced(r), Fr::zero());
  EXPECT_EQ(Fq::fromReduced(q + u256(5)), Fq::fromU64(5));
  EXPECT_FALSE(Fr::fromCanonical(r).has_value());
  EXPECT_EQ(Fr::fromCanonical(r - u256(1))->value(), r - u256(1));
  // 2^256 − 1 is about 5.3·r: the reduction runs its loop several times.
  UInt256 max = u256(0) - u256(1);
  // The expected value is the plain integer remainder, found without the field's own reduction.
  // The subtraction from zero above wraps to give the largest 256-bit value.
  EXPECT_EQ(Fr::fromReduced(max).value(), max % r);
  EXPECT_EQ(Fq::fromReduced(max).value(), max % q);
  // Only the first byte is set, so this is the number one in little-endian order.
  std::array<uint8_t, 32> one{1};
  EXPECT_EQ(Fr::one().toBytesLE(), one);
  EXPECT_EQ(Fr::fromBytesLE(one), Fr::one());
  EXPECT_EQ(Fr::zero().toBytesLE(), (std::array<uint8_t, 32>{}));
  EXPECT_EQ(Fr::fromU64(7).inverse() * Fr::fromU64(7), Fr::one());
  // Zero has no inverse; the convention is to return zero, so a caller who must tell the cases
  // apart has to test for zero first.
  EXPECT_EQ(Fr::zero().inverse(), Fr::zero());
  // −1 is q − 1, the larger of ±1. Zero equals its own negative and counts as not larger, which
  // keeps its sign choice unique.
  EXPECT_TRUE((-Fq::one()).isLargerHalf());
  EXPECT_FALSE(Fq::one().isLargerHalf());
  EXPECT_FALSE(Fq::zero().isLargerHalf());
}

TEST(Fp, SquareRootsAndNonSquares) {
  std::mt19937_64 rng(3);
  int nonSquares = 0;
  for (int i = 0; i < 40; ++i) {
    Fr a = randomField<Fr>(rng);
    Fq b = randomField<Fq>(rng);
    // The root found may be a or −a, so the squares are compared and not the roots.
    EXPECT_EQ(a.square().sqrt()->square(), a.square());
    EXPECT_EQ(b.square().sqrt()->square(), b.square());
    nonSquares += !a.sqrt().has_value();
    Fq2 c = randomFq2(rng);
    EXPECT_EQ(c.square().sqrt()->square(), c.square());
  }
  // Half of the nonzero elements are non-squares, so about 20 of the 40 are expected. The low
  // bound only makes sure that the empty result was met.
  EXPECT_GT(nonSquares, 5);
  // 5 generates Fr*, so it is no square; −1 is none in Fq (q ≡ 3 mod 4).
  EXPECT_FALSE(Fr::fromU64(5).sqrt().has_value());
  EXPECT_FALSE((-Fq::one()).sqrt().has_value());
  // In Fq2, −1 = u² is one.
  EXPECT_EQ((-Fq2::one()).sqrt()->square(), -Fq2::one());
}

TEST(Fp, TowerIdentities) {
  std::mt19937_64 rng(4);
  for (int i = 0; i < 5; ++i) {
    Fq12 a = randomFq12(rng), b = randomFq12(rng);
    EXPECT_EQ(a * a.inverse(), Fq12::one());
    EXPECT_EQ(a.square(), a * a);
    // The Frobenius map is a power of q, so it must respect products.
    EXPECT_EQ((a * b).frobenius(), a.frobenius() * b.frobenius());
    Fq6 c = randomFq6(rng);
    EXPECT_EQ(c * c.inverse(), Fq6::one());
    // Twelve Frobenius steps are the identity.
    Fq12 f = a;
    for (int k = 0; k < 12; ++k) f = f.frobenius();
    EXPECT_EQ(f, a);
    // After f^((q⁶ − 1)(q² + 1)) the element is cyclotomic: its own squaring
    // formulas apply, and its inverse is its conjugate.
    Fq12 cyc = a.conjugate() * a.inverse();
    // The line above gives a^(q⁶ − 1), as conjugation is the power q⁶. Two Frobenius steps raise
    // that to q², and the last factor makes the exponent q² + 1.
    cyc = cyc.frobenius().frobenius() * cyc;
    EXPECT_EQ(cyc.cyclotomicSquare(), cyc.square());
    EXPECT_EQ(cyc * cyc.conjugate(), Fq12::one());
    // q⁶ is the conjugation.
    for (int k = 0; k < 6; ++k) f = f.frobenius();
    // These six steps start from a only because the twelve before them brought f back to it; keep
    // the two loops in this order.
    EXPECT_EQ(f, a.conjugate());
  }
}

// Each operation on seeded random inputs, against @noble/curves.
TEST(Fp, AgreesWithNoble) {
  RAVO_REQUIRE(oracleAvailable({"@noble/curves"}), "node or @noble/curves missing");
  std::mt19937_64 rng(20250101);
  std::vector<std::string> requests, expected;
  auto ask = [&](const std::string& op, const std::string& args, const std::string& ours) {
    requests.push_back(R"({"op":")" + op + R"(","args":[)" + args + "]}");
    expected.push_back(ours);
  };
  // Of the two roots the smaller is written, and a non-square becomes null, the same text as the
  // oracle's null answer.
  auto sqrtText = [](const auto& a) {
    auto s = a.sqrt();
    return s ? dec(s->isLargerHalf() ? -*s : *s) : std::string("null");
  };
  for (int i = 0; i < 30; ++i) {
    Fr a = randomField<Fr>(rng), b = randomField<Fr>(rng);
    Fq c = randomField<Fq>(rng), d = randomField<Fq>(rng);
    ask("fr.add", dec(a) + "," + dec(b), dec(a + b));
    ask("fr.sub", dec(a) + "," + dec(b), dec(a - b));
    ask("fr.mul", dec(a) + "," + dec(b), dec(a * b));
    ask("fr.inv", dec(a), dec(a.inverse()));
    ask("fr.sqrt", dec(a), sqrtText(a));
    ask("fq.add", dec(c) + "," + dec(d), dec(c + d));
    ask("fq.sub", dec(c) + "," + dec(d), dec(c - d));
    ask("fq.mul", dec(c) + "," + dec(d), dec(c * d));
    ask("fq.inv", dec(c), dec(c.inverse()));
    ask("fq.sqrt", dec(c), sqrtText(c));
    Fq2 e = randomFq2(rng), f = randomFq2(rng);
    ask("fq2.mul", dec(e) + "," + dec(f), dec(e * f));
    ask("fq2.inv", dec(e), dec(e.inverse()));
    ask("fq2.frob", dec(e), dec(e.frobenius()));
    // The costlier Fq12 operations run in the first 8 rounds only. That makes 30·13 + 8·3 = 414
    // requests in all.
    if (i < 8) {
      Fq12 g = randomFq12(rng), h = randomFq12(rng);
      ask("fq12.mul", dec(g) + "," + dec(h), dec(g * h));
      ask("fq12.inv", dec(g), dec(g.inverse()));
      ask("fq12.frob", dec(g), dec(g.frobenius()));
    }
  }
  auto answers = askOracle("bn254_oracle.mjs", requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    std::string theirs = text(answers[i]);
    // A root is only fixed up to its sign: both sides are brought to the smaller.
    if (requests[i].find("sqrt") != std::string::npos && answers[i].kind == ravo::testing::Json::String) {
      // The operation's name in the request tells which modulus decides the larger half. Null
      // answers do not come here and are compared as they are.
      bool isFr = requests[i].find("fr.") != std::string::npos;
      UInt256 v = UInt256::parse(answers[i].str, 10);
      theirs = isFr ? dec(Fr::fromReduced(v).isLargerHalf() ? -Fr::fromReduced(v) : Fr::fromReduced(v))
                    : dec(Fq::fromReduced(v).isLargerHalf() ? -Fq::fromReduced(v) : Fq::fromReduced(v));
    }
    EXPECT_EQ(theirs, expected[i]) << requests[i];
  }
}

}  // namespace
}  // namespace ravo::bn254

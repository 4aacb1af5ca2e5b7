/*
 * Checks the G1 and G2 arithmetic, the G2 membership test and the pairing, first against algebraic
 * laws and then against @noble/curves. The oracle tests queue JSON requests beside the texts of
 * our own results, send them in one batch and compare the answers by index. Fixed seeds make the
 * inputs repeat from run to run.
 */
#include "bn254/curves.h"

#include <gtest/gtest.h>

#include "bn254/pairing.h"
#include "bn254_support.h"
#include "oracle_support.h"
#include "test_support.h"

namespace ravo::bn254 {
namespace {

using namespace testing;
using ravo::testing::askOracle;
using ravo::testing::oracleAvailable;

// A point of the twist, mostly outside G2: the twist's order is r·(2q − r).
G2Affine randomTwistPoint(std::mt19937_64& rng) {
  // About half of the x values make x³ + b a square, so a few draws suffice. Nothing here clears
  // the cofactor, which is why the point may lie outside G2.
  for (;;) {
    Fq2 x = randomFq2(rng);
    if (auto y = (x.square() * x + G2Curve::b()).sqrt()) return {x, *y, false};
  }
}

TEST(Curves, GroupLaws) {
  std::mt19937_64 rng(11);
  G1 p = randomG1(rng), q = randomG1(rng);
  EXPECT_EQ(p + q, q + p);
  EXPECT_EQ(p + p, p.dbl());
  EXPECT_TRUE((p - p).isInfinity());
  EXPECT_EQ(p + G1::infinity(), p);
  EXPECT_EQ(p.addMixed(q.toAffine()), p + q);
  // Equal inputs have no chord slope, so mixed addition must give the doubling here.
  EXPECT_EQ(p.addMixed(p.toAffine()), p.dbl());
  // The modulus goes in as a plain integer; as an Fr it would be zero and the check would prove
  // nothing.
  EXPECT_TRUE(G1(g1Generator()).mul(frModulus()).isInfinity());
  EXPECT_TRUE(G2(g2Generator()).mul(frModulus()).isInfinity());
  EXPECT_TRUE(isOnCurve(g1Generator()));
  EXPECT_TRUE(isOnCurve(g2Generator()));
  EXPECT_TRUE(isOnCurve(randomG2(rng).toAffine()));
  // The infinity between ordinary points must not spoil the conversion of its neighbours.
  std::vector<G1> many = {p, G1::infinity(), q, p.dbl()};
  auto affine = batchToAffine<G1Curve>(many);
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(affine[i], many[i].toAffine());
}

// The endomorphism test agrees with the defining one, [r]P = O, on points of
// the twist inside and outside G2.
TEST(Curves, SubgroupCheckByEndomorphism) {
  std::mt19937_64 rng(12);
  // This is 2q − r, the twist's order divided by r, so multiplying by it sends a twist point into
  // G2. As 2q is below 2^255, the sum does not wrap.
  const UInt256 cofactor = fqModulus() + fqModulus() - frModulus();
  int outside = 0;
  for (int i = 0; i < 12; ++i) {
    G2Affine p = randomTwistPoint(rng);
    bool inG2 = G2(p).mul(frModulus()).isInfinity();
    EXPECT_EQ(isInG2(p), inG2);
    outside += !inG2;
    EXPECT_TRUE(isInG2(G2(p).mul(cofactor).toAffine()));
  }
  // A random twist point falls in G2 with a chance of about 1/q. The count proves that the loop
  // really met points the membership test has to refuse.
  EXPECT_GT(outside, 8);
  EXPECT_TRUE(isInG2(G2Affine{}));
}

TEST(Curves, AgreeWithNoble) {
  RAVO_REQUIRE(oracleAvailable({"@noble/curves"}), "node or @noble/curves missing");
  std::mt19937_64 rng(20250102);
  std::vector<std::string> requests, expected;
  auto ask = [&](const std::string& op, const std::string& args, const std::string& ours) {
    requests.push_back(R"({"op":")" + op + R"(","args":[)" + args + "]}");
    expected.push_back(ours);
  };
  for (int i = 0; i < 10; ++i) {
    G1 p = randomG1(rng), q = randomG1(rng);
    G2 s = randomG2(rng), t = randomG2(rng);
    Fr k = randomField<Fr>(rng);
    ask("g1.add", dec(p) + "," + dec(q), dec(p + q));
    ask("g1.add", dec(p) + "," + dec(p), dec(p + p));
    ask("g1.double", dec(p), dec(p.dbl()));
    ask("g1.mul", dec(p) + "," + dec(k), dec(p.mul(k)));
    ask("g2.add", dec(s) + "," + dec(t), dec(s + t));
    ask("g2.double", dec(s), dec(s.dbl()));
    ask("g2.mul", dec(s) + "," + dec(k), dec(s.mul(k)));
  }
  G1 p = randomG1(rng);
  // Opposite points sum to infinity, which the JSON form writes as null.
  ask("g1.add", dec(p) + "," + dec(-p), "null");
  ask("g1.mul", dec(p) + ",\"1\"", dec(p));
  auto answers = askOracle("bn254_oracle.mjs", requests);
  // Fatal on a mismatch, because the loop below indexes the answers by the number of requests.
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(text(answers[i]), expected[i]) << requests[i];
}

TEST(Pairing, Bilinear) {
  std::mt19937_64 rng(13);
  const G1Affine& p = g1Generator();
  const G2Affine& q = g2Generator();
  Fr a = randomField<Fr>(rng), b = randomField<Fr>(rng);
  Fq12 e = pairing(p, q);
  EXPECT_FALSE(e.isOne());
  EXPECT_TRUE(e.pow(frModulus()).isOne());
  // Taking ab modulo r changes nothing, because e to the power r is one, as checked above.
  EXPECT_EQ(pairing(G1(p).mul(a).toAffine(), G2(q).mul(b).toAffine()), e.pow((a * b).value()));
  EXPECT_EQ(pairing(G1(p).mul(a).toAffine(), q), pairing(p, G2(q).mul(a).toAffine()));
  // e(aP, Q) · e(−P, aQ) = 1, as a verifier's product checks it.
  std::vector<std::pair<G1Affine, G2Affine>> pairs = {
      {G1(p).mul(a).toAffine(), q}, {-p, G2(q).mul(a).toAffine()}};
  EXPECT_TRUE(multiPairing(pairs).isOne());
  // A pair with infinity contributes the factor one, so the product must stay one.
  pairs.push_back({G1Affine{}, q});
  EXPECT_TRUE(multiPairing(pairs).isOne());
  EXPECT_TRUE(pairing(G1Affine{}, q).isOne());
}

// noble's final exponentiation takes the shorter addition chain that lands on a
// fixed power of the reduced pairing, 2x(6x² + 3x + 1); ours lands on the
// pairing itself. Each of its values is therefore ours to that power.
TEST(Pairing, AgreesWithNoble) {
  RAVO_REQUIRE(oracleAvailable({"@noble/curves"}), "node or @noble/curves missing");
  const UInt256 x = u256(4965661367192848881ull);
  // The result is just under 2^190, so the 256-bit products do not wrap.
  const UInt256 power = u256(2) * x * (u256(6) * x * x + u256(3) * x + u256(1));
  std::mt19937_64 rng(20250103);
  std::vector<std::string> requests, expected;
  for (int i = 0; i < 2; ++i) {
    G1 p = randomG1(rng);
    G2 q = randomG2(rng);
    requests.push_back(R"({"op":"pairing","args":[)" + dec(p) + "," + dec(q) + "]}");
    expected.push_back(dec(pairing(p.toAffine(), q.toAffine()).pow(power)));
  }
  std::vector<std::pair<G1Affine, G2Affine>> pairs;
  std::string args;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back({randomG1(rng).toAffine(), randomG2(rng).toAffine()});
    args += std::string(i ? "," : "") + "[" + dec(pairs.back().first) + "," + dec(pairs.back().second) + "]";
  }
  requests.push_back(R"({"op":"pairingBatch","args":[)" + args + "]}");
  // A power of a product is the product of the powers, so the same exponent converts the whole
  // batch.
  expected.push_back(dec(multiPairing(pairs).pow(power)));
  auto answers = askOracle("bn254_oracle.mjs", requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(text(answers[i]), expected[i]) << requests[i];
}

}  // namespace
}  // namespace ravo::bn254

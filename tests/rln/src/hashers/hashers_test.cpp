/*
 * Compares hash_to_field with an independent Keccak-256 run under node, and pins the byte form and
 * one known value of the Poseidon hash used for tree nodes. The random inputs come from a fixed
 * seed, so a failure repeats.
 */
#include "rln/src/hashers/hashers.h"

#include <gtest/gtest.h>

#include <random>

#include "foundation/bytes.h"
#include "oracle_support.h"
#include "test_support.h"

namespace ravo::rln {
namespace {

TEST(HashToField, AgreesWithNobleKeccak) {
  RAVO_REQUIRE(ravo::testing::oracleAvailable({"@noble/hashes"}), "node or @noble/hashes missing");
  std::mt19937_64 rng(71);
  // Keccak-256 absorbs 136 bytes per block: a message of exactly 136 needs a further block for its
  // padding, and 137 spills into a second one.
  std::vector<std::vector<uint8_t>> inputs = {{}, {0x00}, std::vector<uint8_t>(136, 0xAB), std::vector<uint8_t>(137, 1)};
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> b(rng() % 300);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    inputs.push_back(b);
  }
  std::vector<std::string> requests;
  for (const auto& b : inputs) requests.push_back(R"({"op":"keccak256","args":[")" + toHex(b) + "\"]}");
  auto answers = ravo::testing::askOracle("hash_oracle.mjs", requests);
  ASSERT_EQ(answers.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto digest = hexToSeqByte(answers[i].str);
    ASSERT_EQ(digest.size(), 32u);
    // The digest is read as a little-endian number and reduced modulo r, since 256 bits can exceed
    // r.
    Fr expected = Fr::fromReduced(UInt256::fromBytesLE(digest));
    EXPECT_EQ(hash_to_field(inputs[i]), expected) << toHex(inputs[i]);
    EXPECT_TRUE(hash_to_field(inputs[i]).value() < bn254::frModulus());
  }
}

TEST(PoseidonHash, NodeForm) {
  std::array<uint8_t, 32> zero{}, one{1};
  EXPECT_EQ(PoseidonHash::serialize(Fr::zero()), zero);
  EXPECT_EQ(PoseidonHash::serialize(Fr::one()), one);
  std::vector<uint8_t> ff(32, 0xFF);
  // The subtraction wraps to 2^256 - 1, the number that 32 bytes of 0xFF spell; the 33rd byte
  // added below changes nothing.
  EXPECT_EQ(PoseidonHash::deserialize(ff).value(), (u256(0) - u256(1)) % bn254::frModulus());
  ff.push_back(0x07);
  EXPECT_EQ(PoseidonHash::deserialize(ff).value(), (u256(0) - u256(1)) % bn254::frModulus());
  EXPECT_EQ(PoseidonHash::default_leaf(), Fr::zero());
  EXPECT_EQ(PoseidonHash::hash(std::vector<Fr>{Fr::zero(), Fr::zero()}),
            Fr::fromText("0x2098f5fb9e239eab3ceac3f27b81e481dc3124d55ffed523a839ee8446b64864"));
}

TEST(PoseidonHashDeathTest, FixedCountsOnly) {
  EXPECT_DEATH(poseidon_hash(std::vector<Fr>(9)), "hash with fixed input size can't fail");
}

}  // namespace
}  // namespace ravo::rln

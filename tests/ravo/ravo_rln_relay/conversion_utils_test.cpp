/*
 * Checks the byte layouts that the conversion helpers produce, mostly by comparing single bytes at
 * fixed offsets. Fields, epochs and length prefixes are little-endian, while the words from encode
 * are big-endian, so the inputs have unequal bytes that show a wrong order.
 */
#include "ravo/ravo_rln_relay/conversion_utils.h"

#include <gtest/gtest.h>

#include "bn254/fp.h"

namespace ravo {
namespace {

Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

TEST(RlnConversions, FieldsAndIndices) {
  const RlnField f40 = seqToField(counting(40));
  EXPECT_EQ(Bytes(f40.begin(), f40.end()), counting(32));
  const RlnField f3 = seqToField(counting(3));
  Bytes expected3 = counting(3);
  expected3.resize(32);
  EXPECT_EQ(Bytes(f3.begin(), f3.end()), expected3);
  EXPECT_EQ(seqToField({}), RlnField{});

  // Bits come out lowest first: 5 is 101 in binary, giving 1, 0, 1 and then padding up to the
  // depth.
  EXPECT_EQ(uint64ToIndex(5, 4), (Bytes{1, 0, 1, 0}));
  EXPECT_EQ(uint64ToIndex(5, 20).size(), 20u);

  const RlnField u = uint64ToField(0x0102030405060708);
  EXPECT_EQ(u[0], 0x08);
  EXPECT_EQ(u[7], 0x01);
  EXPECT_EQ(u[8], 0);
  EXPECT_EQ(UInt256ToField(u256(0x0102)), uint64ToField(0x0102));
}

// Every writing of one field element (value + k·r) gives the same bytes.
TEST(RlnConversions, CanonicalFields) {
  const UInt256 r = bn254::frModulus(), n = u256(0x0102030405060708);
  // In the last row 0 - 1 wraps to the largest 256-bit value, which is far above r and must still
  // be reduced.
  const struct {
    UInt256 in, out;
  } rows[] = {{n, n}, {n + r, n}, {n + u256(5) * r, n}, {r, u256(0)}, {r - u256(1), r - u256(1)},
              {u256(0) - u256(1), (u256(0) - u256(1)) % r}};
  for (const auto& row : rows) EXPECT_EQ(canonicalField(row.in.toBytesLE()), row.out.toBytesLE()) << toString(row.in);
}

TEST(RlnConversions, Epochs) {
  Epoch one{};
  one[0] = 1;
  EXPECT_EQ(toEpoch(1), one);
  EXPECT_EQ(fromEpoch(one), 1u);
  Epoch noisy = one;
  // Only the first eight bytes carry the epoch, so noise in the rest must not change the number
  // read.
  for (size_t i = 8; i < 32; ++i) noisy[i] = 0xFF;
  EXPECT_EQ(fromEpoch(noisy), 1u);
}

TEST(RlnConversions, TextsAndWords) {
  RlnField one{};
  one[0] = 1;
  EXPECT_EQ(inHex(one), std::string(63, '0') + "1");
  EXPECT_EQ(inHex(Bytes{0xAB, 0x01}), "01ab");

  const auto word = encode(uint32_t{20});
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(word[i], 0) << i;
  EXPECT_EQ(word[31], 0x14);
  EXPECT_EQ(encode(uint32_t{0x01020304})[28], 0x01);

  EXPECT_EQ(encodeLengthPrefix(Bytes{7}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 7}));
}

TEST(RlnConversions, ProverInputs) {
  RLNWitnessInput w;
  w.path_elements = Bytes(20 * 32, 0xEE);
  w.identity_path_index = uint64ToIndex(5, 20);
  w.x.fill(0x11);
  w.external_nullifier.fill(0x22);
  const Bytes witness = serialize(w);
  // The path's length sits at 96, its 20 * 32 = 640 bytes start at 104, the index's length follows
  // at 744 and its 20 bytes at 752. Two 32-byte fields from 772 end at 836.
  ASSERT_EQ(witness.size(), 836u);
  EXPECT_EQ(witness[96], 20);
  EXPECT_EQ(witness[744], 20);
  EXPECT_EQ(witness[752], 1) << "the index's first bit";
  EXPECT_EQ(witness[772], 0x11);
  EXPECT_EQ(witness[835], 0x22);

  RateLimitProof p;
  p.externalNullifier.fill(3);
  const Bytes proof = serialize(p, Bytes{});
  ASSERT_EQ(proof.size(), 296u);
  EXPECT_EQ(proof[160], 3) << "the external nullifier follows the root";
  EXPECT_EQ(Bytes(proof.end() - 8, proof.end()), Bytes(8, 0));
  EXPECT_EQ(serialize(p, Bytes{9, 9}).size(), 298u);

  EXPECT_TRUE(serialize(std::vector<MerkleNode>{}).empty());
  EXPECT_EQ(serialize(std::vector<MerkleNode>(3)).size(), 96u);
}

}  // namespace
}  // namespace ravo

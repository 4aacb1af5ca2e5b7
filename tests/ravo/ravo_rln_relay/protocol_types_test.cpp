/*
 * Pins the wire form of `RateLimitProof`: what `encode` writes, and what `RateLimitProof::init`
 * makes of whole, empty, odd-sized, repeated and cut input. `filled` gives the fields different
 * bytes so that a swap shows, and `field` writes one field alone so that a test can assemble
 * unusual input.
 */
#include "ravo/ravo_rln_relay/protocol_types.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

RateLimitProof filled() {
  RateLimitProof p;
  for (size_t i = 0; i < p.proof.size(); ++i) p.proof[i] = static_cast<uint8_t>(i);
  p.merkleRoot.fill(2);
  p.epoch.fill(3);
  p.shareX.fill(4);
  p.shareY.fill(5);
  p.nullifier.fill(6);
  p.rlnIdentifier = DefaultRlnIdentifier;
  p.externalNullifier.fill(9);
  return p;
}

Bytes field(uint8_t number, const Bytes& value) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, number, ByteView(value));
  return pb.buffer;
}

TEST(RateLimitProof, EncodingIsAlwaysTheSevenFields) {
  for (const RateLimitProof& p : {RateLimitProof{}, filled()}) {
    const Bytes bytes = encode(p).buffer;
    // The proof takes 1 tag byte, 2 length bytes and 128 bytes, 131 in all; the six 32-byte fields
    // take 34 each, and 131 + 204 = 335. Zero fields are written too, so both proofs have this
    // size.
    ASSERT_EQ(bytes.size(), 335u);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(bytes[2], 0x01);
    EXPECT_EQ(bytes[3 + 128], 0x12);
  }
}

TEST(RateLimitProof, DecodingRoundTripsWithoutTheExternalNullifier) {
  auto decoded = RateLimitProof::init(encode(filled()).buffer);
  ASSERT_TRUE(decoded.isOk());
  RateLimitProof expected = filled();
  expected.externalNullifier = {};
  EXPECT_EQ(decoded.value(), expected);

  auto empty = RateLimitProof::init({});
  ASSERT_TRUE(empty.isOk());
  EXPECT_EQ(empty.value(), RateLimitProof{});
}

TEST(RateLimitProof, FieldWidthsAndRepeats) {
  // Only 100 of the proof's 128 bytes are given; the rest must read as zero.
  Bytes input = field(1, Bytes(100, 0xAA));
  Bytes root(40);
  for (size_t i = 0; i < root.size(); ++i) root[i] = static_cast<uint8_t>(i + 1);
  for (const Bytes& part : {field(2, root), field(3, Bytes(32, 1)), field(9, Bytes(5, 7)),
                            field(3, Bytes(32, 2))}) {
    input.insert(input.end(), part.begin(), part.end());
  }
  auto decoded = RateLimitProof::init(input);
  ASSERT_TRUE(decoded.isOk());
  const RateLimitProof& p = decoded.value();
  EXPECT_EQ(p.proof[99], 0xAA);
  for (size_t i = 100; i < 128; ++i) EXPECT_EQ(p.proof[i], 0) << i;
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(p.merkleRoot[i], i + 1) << "kept the first 32";
  Epoch later;
  later.fill(2);
  EXPECT_EQ(p.epoch, later) << "the later field 3, past the skipped field 9";
}

TEST(RateLimitProof, CutProofFailsWithTheReadersError) {
  Bytes bytes = encode(filled()).buffer;
  // The proof field announces 128 bytes, but after its 3 bytes of tag and length only 57 are left.
  bytes.resize(60);
  auto decoded = RateLimitProof::init(bytes);
  ASSERT_TRUE(decoded.isErr());
  EXPECT_EQ(decoded.error(), ProtoError::MessageIncomplete);
}

TEST(RateLimitProof, DefaultIdentifier) {
  const std::string text = "rln/ravo-rln-relay/v2.0.0";
  // The text has 25 characters; the rest of the 32 bytes is zero.
  EXPECT_EQ(std::string(DefaultRlnIdentifier.begin(), DefaultRlnIdentifier.begin() + 25), text);
  for (size_t i = 25; i < 32; ++i) EXPECT_EQ(DefaultRlnIdentifier[i], 0);
}

}  // namespace
}  // namespace ravo

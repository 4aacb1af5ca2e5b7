/*
 * Checks how a message becomes one fixed-size chunk and comes back. `padMessage` puts zeros in
 * front of the message and gives the chunk a sequence number derived from the peer id, the message
 * and the time. The chunk is then serialized, parsed and unpadded, and each of those steps refuses
 * different bad input.
 */
#include "mix/fragmentation.h"

#include <gtest/gtest.h>

#include "mix/seqno_generator.h"
#include "mix_test_support.h"

namespace ravo::mix {
namespace {

class MixChunks : public ::testing::Test {
 protected:
  // Must stay declared before `peer`, whose initialiser draws from it.
  HmacDrbgRef rng = testing::testRng("chunks");
  PeerId peer = testing::secpPeerId(*rng);
  static constexpr int64_t kNow = 1'700'000'000'000;
};

TEST_F(MixChunks, PaddingRoundTrips) {
  for (size_t n : {size_t(0), size_t(1), size_t(3961), paddedDataSize}) {
    SCOPED_TRACE(n);
    Bytes m = testing::randomBytes(*rng, n);
    auto c = padMessage(m, peer, kNow);
    EXPECT_EQ(c.paddingLength, paddedDataSize - n);
    ASSERT_EQ(c.data.size(), paddedDataSize);
    EXPECT_TRUE(std::all_of(c.data.begin(), c.data.begin() + c.paddingLength, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(unpadMessage(c).value(), m);
    auto bytes = serialize(c).value();
    // Two bytes of padding length, 3962 of padded data and four of sequence number.
    ASSERT_EQ(bytes.size(), 3968u);
    EXPECT_EQ(MessageChunk::deserialize(bytes).value(), c);
  }
  // Padding an oversized message reports nothing; the error appears only on serializing.
  auto tooLong = padMessage(Bytes(paddedDataSize + 1), peer, kNow);
  EXPECT_EQ(serialize(tooLong).error(), "Padded data must be exactly 3962 bytes");
}

TEST_F(MixChunks, WireLayoutAndBadFrames) {
  auto c = padMessage(Bytes{0xAB}, peer, kNow);
  auto bytes = serialize(c).value();
  EXPECT_EQ(bytes[0], 0x0F);  // 3961, big-endian
  EXPECT_EQ(bytes[1], 0x79);
  EXPECT_EQ(bytes[3963], 0xAB);
  EXPECT_EQ(bytesToUInt32(ByteView(bytes).last(4)).value(), c.seqNo);
  EXPECT_EQ(MessageChunk::deserialize(Bytes(3967)).error(), "Data must be exactly 3968 bytes");
  bytes[0] = 0x0F;
  bytes[1] = 0xA0;  // 4000
  // Parsing checks just the total size, so a padding length of 4000 gets through and is caught by
  // `unpadMessage`.
  auto hostile = MessageChunk::deserialize(bytes).value();
  EXPECT_EQ(unpadMessage(hostile).error(), "Invalid padding length");
}

TEST_F(MixChunks, SequenceNumbers) {
  auto h = sha256_hash(peer.data);
  EXPECT_EQ(SeqNo::init(peer).value, bytesToUInt32(ByteView(h).first(4)).value());
  EXPECT_EQ(padMessage(Bytes{1}, peer, kNow).seqNo, padMessage(Bytes{1}, peer, kNow).seqNo);
  EXPECT_NE(padMessage(Bytes{1}, peer, kNow).seqNo, padMessage(Bytes{1}, peer, kNow + 1000).seqNo);

  // The step is the hash of the message and the time; the sum wraps at 2^32 and
  // its top value folds to zero.
  Bytes m{7, 7};
  Bytes input = m;
  // Appends the time as eight bytes, highest first.
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(uint8_t(uint64_t(kNow) >> shift));
  uint32_t step = bytesToUInt32(ByteView(sha256_hash(input)).first(4)).value();
  struct Row {
    uint32_t start, expected;
  };
  // The sums are the step itself, then 2^32 - 1, which folds to 0, then 2^32, which wraps to 0,
  // and then 2^32 + 1, which wraps to 1.
  const Row rows[] = {
      {0, step == 0xFFFFFFFFu ? 0 : step},
      {0xFFFFFFFFu - step, 0},
      {0xFFFFFFFFu - step + 1, 0},
      {0xFFFFFFFFu - step + 2, 1},
  };
  for (const auto& r : rows) {
    SeqNo s{r.start};
    generateSeqNo(s, m, kNow);
    EXPECT_EQ(getSeqNo(s), r.expected) << r.start;
  }
}

}  // namespace
}  // namespace ravo::mix

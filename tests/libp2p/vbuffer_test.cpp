/*
 * Checks the buffer's writers and readers against exact bytes. Both move one shared offset:
 * writers append and leave it at the end, finish sets it back to zero, and readers advance it only
 * by what they consumed.
 */
#include "libp2p/vbuffer.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

// The expected hex splits into 05 for the first varint, ten bytes for 2^63, 026162 for the
// prefixed "ab", 00 for the empty sequence, nothing for the empty array, then AABB.
TEST(VBuffer, WritersAppendAndFinishRewinds) {
  VBuffer vb = initVBuffer();
  EXPECT_GE(vb.buffer.capacity(), 128u);
  vb.writeVarint((uint64_t{1} << 63) + 5);  // bit 63 is dropped
  vb.writePBVarint(uint64_t{1} << 63);
  vb.writeSeq(std::string_view("ab"));
  vb.writeSeq(ByteView{});
  vb.writeArray(ByteView{});
  const uint8_t raw[] = {0xAA, 0xBB};
  vb.writeArray(raw);
  EXPECT_EQ(vb.offset, static_cast<int64_t>(vb.buffer.size()));
  vb.finish();
  EXPECT_EQ(vb.offset, 0);
  EXPECT_EQ(toString(vb),
            "0580808080808080808001026162"
            "00AABB");
}

TEST(VBuffer, ReadersFollowTheFormat) {
  VBuffer vb = initVBuffer(hexToSeqByte("ac0203616263aabb"));
  uint64_t v = 0;
  EXPECT_EQ(vb.peekVarint(v), 2);
  EXPECT_EQ(vb.offset, 0);
  EXPECT_EQ(vb.readVarint(v), 2);
  EXPECT_EQ(v, 300u);
  std::string s;
  EXPECT_EQ(vb.readSeq(s), 4);
  EXPECT_EQ(s, "abc");
  uint8_t three[3];
  // Two bytes remain, so a read of three fails whole: -1 and the offset still at 6.
  EXPECT_EQ(vb.readArray(three), -1);
  EXPECT_EQ(vb.offset, 6);
  uint8_t two[2];
  EXPECT_EQ(vb.readArray(two), 2);
  EXPECT_EQ(two[1], 0xbb);
  EXPECT_TRUE(vb.isEmpty());
  EXPECT_EQ(vb.readVarint(v), -1);
  EXPECT_EQ(vb.readArray(std::span<uint8_t>()), 0);
}

// A good prefix with too few bytes behind it consumes the prefix alone: 054142 returns 1, not 3. A
// bad prefix returns -1 and consumes nothing.
TEST(VBuffer, SequenceShorterThanItsPrefixIsEmpty) {
  struct Case {
    const char* hex;
    int result;
    size_t size;
  };
  const Case cases[] = {
      {"054142", 1, 0},                // announces 5, two follow
      {"ffffffffffffffff7f41", 9, 0},  // announces 2^63 - 1
      {"80", -1, 0},                   // prefix incomplete
      {"", -1, 0},                     // nothing left
      {"8000", -1, 0},                 // overlong prefix
      {"00", 1, 0},                    // empty value
      {"024142", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    VBuffer vb = initVBuffer(hexToSeqByte(c.hex));
    // Starts non-empty so that a size of 0 proves the reader cleared it.
    Bytes out = {1, 2, 3};
    EXPECT_EQ(vb.readSeq(out), c.result);
    EXPECT_EQ(out.size(), c.size);
    EXPECT_EQ(vb.offset, c.result == -1 ? 0 : c.result);
  }
}

TEST(VBuffer, HexTextIgnoresThePosition) {
  VBuffer vb = initVBuffer(hexToSeqByte("0aff"));
  uint8_t one[1];
  ASSERT_EQ(vb.readArray(one), 1);
  EXPECT_EQ(toString(vb), "0AFF");
  EXPECT_EQ(vb.len(), 1);
  EXPECT_TRUE(vb.isEnough(1));
  EXPECT_FALSE(vb.isEnough(2));
}

}  // namespace
}  // namespace ravo

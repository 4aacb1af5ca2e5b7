/*
 * Drives the varint codecs with tables of hex strings and numbers, and compares value, length and
 * error kind exactly. Decoding is checked alone first, through getUVarint and the Leb128 core
 * beneath the same byte format; later tests encode with putUVarint or putSVarint and feed the
 * bytes back. The two kinds differ at the top: PB carries all 64 bits in up to ten bytes, while LP
 * refuses what needs bit 63. Cases share no state, so rows can be added or reordered freely.
 */
#include "libp2p/varint.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace ravo {
namespace {

// One row for the Decode test. The value and length are compared only when ok is true and the
// error only when it is false, so the unused side of a row has no effect.
struct DecodeCase {
  const char* hex;
  VarintKind kind;
  uint64_t value;  // when ok
  int len;         // when ok
  VarintError error;
  bool ok;
};

constexpr auto LP = VarintKind::LP;
constexpr auto PB = VarintKind::PB;
constexpr uint64_t kMax64 = ~uint64_t{0};
// 2^63 - 1, the largest value LP accepts: nine bytes of seven bits each.
constexpr uint64_t kMax63 = kMax64 >> 1;

// Each byte gives seven bits, lowest first: ac02 is 0x2c + (2 << 7) = 44 + 256 = 300. In the
// ten-byte rows the last byte has room for bit 63 alone, so 01 fits PB and 02 overflows. A final
// zero byte after a continuation is Overlong, and bytes after the end are ignored, as 00ff shows.
TEST(Varint, Decode) {
  const DecodeCase cases[] = {
      {"", PB, 0, 0, VarintError::Incomplete, false},
      {"80", PB, 0, 0, VarintError::Incomplete, false},
      {"8000", PB, 0, 0, VarintError::Overlong, false},
      {"8100", LP, 0, 0, VarintError::Overlong, false},
      {"ff00", LP, 0, 0, VarintError::Overlong, false},
      {"00", PB, 0, 1, {}, true},
      {"00ff", LP, 0, 1, {}, true},
      {"ac02", LP, 300, 2, {}, true},
      {"ffffffffffffffffff01", PB, kMax64, 10, {}, true},
      {"ffffffffffffffffff02", PB, 0, 0, VarintError::Overflow, false},
      {"ffffffffffffffffffff", PB, 0, 0, VarintError::Overflow, false},
      {"ffffffffffffffffff81", PB, 0, 0, VarintError::Overflow, false},
      {"ffffffffffffffff7f", LP, kMax63, 9, {}, true},
      {"80808080808080808001", LP, 0, 0, VarintError::Overflow, false},
      {"80808080808080808001", PB, uint64_t{1} << 63, 10, {}, true},
      {"ffffffffffffffff", PB, 0, 0, VarintError::Incomplete, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = hexToSeqByte(c.hex);
    // Starting values that no row expects: the zeros checked after a failure can only come from
    // the decoder resetting both outputs.
    int len = -7;
    uint64_t value = 99;
    VarintResult r = getUVarint(c.kind, in, len, value);
    ASSERT_EQ(r.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(len, c.len);
    } else {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(len, 0);
      EXPECT_EQ(value, 0u);
    }
  }
}

// The fifth byte starts at bit 28, so only its low four bits fit: 0f gives 0xffffffff and 1f would
// set bit 32. With 8f the outcome depends on what follows: nothing means Incomplete, a sixth byte
// means Overflow.
TEST(Varint, Decode32) {
  struct Case {
    const char* hex;
    uint32_t value;
    bool ok;
    VarintError error;
  };
  const Case cases[] = {
      {"ffffffff0f", 0xffffffffu, true, {}},
      {"ffffffff1f", 0, false, VarintError::Overflow},
      {"ffffffff8f", 0, false, VarintError::Incomplete},
      {"ffffffff8f00", 0, false, VarintError::Overflow},
      {"8000", 0, false, VarintError::Overlong},
      {"ac02", 300, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = hexToSeqByte(c.hex);
    int len = 0;
    uint32_t value = 0;
    VarintResult r = getUVarint(in, len, value);
    ASSERT_EQ(r.isOk(), c.ok);
    if (c.ok)
      EXPECT_EQ(value, c.value);
    else
      EXPECT_EQ(r.error(), c.error);
  }
}

// The sign of len tells the outcome: positive is the bytes used, zero is input that ended too
// early, negative is overflow at that byte. For 16 bits, ffff03 is 16383 + (3 << 14) = 65535 and
// fits, while ffff04 needs bit 16 and gives -3. The core takes the overlong ffff8300 as four bytes
// for 64 bits; refusing such forms is left to getUVarint.
TEST(Varint, Leb128CoreLengths) {
  struct Case {
    const char* hex;
    int len64;
    int len16;
  };
  const Case cases[] = {
      {"ff03", 2, 2},
      {"ffff03", 3, 3},
      {"ffff04", 3, -3},
      {"ffff83", 0, 0},
      {"ffff8300", 4, -4},
      {"ffffffffffffffffff02", -10, -3},
      {"ffffffffffffffffff81", -11, -3},
      {"ffffffffffffffffff80", -11, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = hexToSeqByte(c.hex);
    EXPECT_EQ(Leb128<uint64_t>::fromBytes(in).len, c.len64);
    EXPECT_EQ(Leb128<uint16_t>::fromBytes(in).len, c.len16);
  }
  EXPECT_EQ(Leb128<uint16_t>::fromBytes(hexToSeqByte("ffff03")).value, 0xffff);
}

TEST(Varint, PublishedExamplesRoundTrip) {
  std::string json =
      testing::readFile(testing::testdataPath("multiformats/unsigned-varint/examples.json"));
  // Matches a decimal value directly followed by its lowercase hex; entries laid out otherwise are
  // passed over without a failure.
  std::regex row("\"value\": (\\d+),\\s*\"encoded_hex\": \"([0-9a-f]+)\"");
  int seen = 0;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), row); it != std::sregex_iterator();
       ++it) {
    uint64_t value = std::stoull((*it)[1]);
    std::string hex = (*it)[2];
    SCOPED_TRACE(hex);
    uint8_t out[10];
    int len = 0;
    ASSERT_TRUE(putUVarint(LP, out, len, value).isOk());
    EXPECT_EQ(toHex(ByteView(out, len)), hex);
    uint64_t back = 0;
    ASSERT_TRUE(getUVarint(LP, hexToSeqByte(hex), len, back).isOk());
    EXPECT_EQ(back, value);
    ++seen;
  }
  // Without this floor a missing or reformatted examples file would match nothing and the test
  // would pass having compared nothing.
  EXPECT_GE(seen, 8);
  // The published refusals.
  for (const char* bad : {"8100", "80808080808080808001"}) {
    int len = 0;
    uint64_t v = 0;
    EXPECT_TRUE(getUVarint(LP, hexToSeqByte(bad), len, v).isErr()) << bad;
  }
}

TEST(Varint, Encode) {
  uint8_t out[10];
  int len = 0;
  VarintResult r = putUVarint(LP, out, len, uint64_t{1} << 63);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), VarintError::Overflow);
  EXPECT_EQ(len, 0);  // untouched

  ASSERT_TRUE(putUVarint(PB, out, len, kMax64).isOk());
  EXPECT_EQ(toHex(ByteView(out, len)), "ffffffffffffffffff01");

  uint8_t one[1];
  // 300 needs two bytes and the buffer has one. On Overrun len becomes the size needed, here 2,
  // unlike the LP overflow above, which leaves it alone.
  r = putUVarint(PB, one, len, 300);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), VarintError::Overrun);
  EXPECT_EQ(len, 2);
}

// The pairs sit on both sides of a seven-bit step: 16383 is 2^14 - 1 and takes two bytes, 16384
// takes three. Zero still takes one byte.
TEST(Varint, Sizes) {
  const std::pair<uint64_t, int> cases[] = {{0, 1},     {127, 1},    {128, 2},    {16383, 2},
                                            {16384, 3}, {kMax63, 9}, {kMax64, 10}};
  for (auto [v, n] : cases) EXPECT_EQ(vsizeof(v), n) << v;
}

// Zigzag sends x >= 0 to 2x and x < 0 to -2x - 1, so small negatives stay short. The extremes fill
// the range: INT64_MIN becomes 2^64 - 1 and needs all ten bytes.
TEST(Varint, Zigzag) {
  const std::pair<int64_t, uint64_t> cases[] = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {INT64_MAX, kMax64 - 1}, {INT64_MIN, kMax64}};
  for (auto [x, u] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(toUleb(x), u);
    uint8_t out[10];
    int len = 0;
    ASSERT_TRUE(putSVarint(out, len, x).isOk());
    int64_t back = 7;
    int rlen = 0;
    ASSERT_TRUE(getSVarint(ByteView(out, len), rlen, back).isOk());
    EXPECT_EQ(back, x);
    EXPECT_EQ(rlen, len);
  }
}

// Every value must round-trip through the minimal encoding at every length.
TEST(Varint, RoundTripAtEveryLength) {
  for (int bits = 0; bits <= 64; ++bits) {
    // Shifting a 64-bit value by 64 is undefined in C++, so the full width is chosen apart. The
    // other values are runs of ones: 7 bits give 127 in one byte, 8 bits give 255 in two.
    uint64_t v = bits == 64 ? kMax64 : (uint64_t{1} << bits) - 1;
    uint8_t out[10];
    int len = 0;
    ASSERT_TRUE(putUVarint(PB, out, len, v).isOk());
    uint64_t back = 0;
    int rlen = 0;
    ASSERT_TRUE(getUVarint(PB, ByteView(out, len), rlen, back).isOk()) << bits;
    EXPECT_EQ(back, v);
    EXPECT_EQ(rlen, vsizeof(v));
  }
}

}  // namespace
}  // namespace ravo

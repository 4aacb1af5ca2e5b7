#include "foundation/bytes.h"

#include <gtest/gtest.h>

#include <cctype>

namespace ravo {
namespace {

std::string errorOf(auto&& f) {
  try {
    f();
  } catch (const CatchableError& e) {
    return e.what();
  }
  return "";
}

TEST(Hex, Encode) {
  EXPECT_EQ(toHex({}), "");
  EXPECT_EQ(to0xHex({}), "0x");
  std::string digits;
  for (int i = 0; i < 32; ++i) digits += "ab";
  EXPECT_EQ(to0xHex(Bytes(32, 0xab)), "0x" + digits);
  EXPECT_EQ(toHex(Bytes{0x00, 0x0f, 0xf0, 0xff}), "000ff0ff");
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string text;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"0x", {}, ""},
      {"", {}, ""},
      {"0xAbCd", {0xab, 0xcd}, ""},
      {"abcd", {0xab, 0xcd}, ""},
      {"0X01", {0x01}, ""},
      {"abc", {}, "hex string must have even length"},
      {"0xabc", {}, "hex string must have even length"},
      {"0g", {}, "g is not a hexadecimal character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(hexToSeqByte(c.text), c.bytes);
    } else {
      EXPECT_EQ(errorOf([&] { hexToSeqByte(c.text); }), c.error);
    }
  }
  EXPECT_EQ(errorOf([] { readHexChar('g'); }), "g is not a hexadecimal character");
}

// Long texts are decoded in blocks: every digit pair in either case, and a bad
// digit next to each edge of a block, where the first one is named.
TEST(Hex, LongTexts) {
  Bytes all(256);
  for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
  std::string upper = toHex(all);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hexToSeqByte(toHex(all)), all);
  EXPECT_EQ(hexToSeqByte("0x" + upper), all);

  // Bytes next to the digits, and ones that a case fold would turn into one.
  const std::string bad = {'/', ':', '@', 'G', '`', 'g', '\x10', '\x19', '\xb0', '\xe1'};
  for (char c : bad) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text(40, '5');
      text[at] = c;
      text[39 - (at % 8)] = 'z';
      const char first = at < 39 - (at % 8) ? c : 'z';
      EXPECT_EQ(errorOf([&] { hexToSeqByte(text); }),
                std::string(1, first) + " is not a hexadecimal character")
          << int(c) << " at " << at;
    }
  }
}

TEST(Hex, StrictIntoFixedArray) {
  std::array<uint8_t, 32> out;
  std::string digits(64, '7');
  EXPECT_EQ(errorOf([&] { hexToByteArrayStrict(digits, out); }), "");
  EXPECT_EQ(out[31], 0x77);
  EXPECT_EQ(errorOf([&] { hexToByteArrayStrict("0x" + digits, out); }), "");
  EXPECT_EQ(errorOf([&] { hexToByteArrayStrict(digits.substr(2), out); }), "hex string too short");
  EXPECT_EQ(errorOf([&] { hexToByteArrayStrict(digits + "77", out); }), "hex string too long");
}

TEST(Base32, RfcVectorsWithoutPadding) {
  // RFC 4648 section 10, lowercase and without the padding.
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "my"},
               {"fo", "mzxq"},
               {"foo", "mzxw6"},
               {"foob", "mzxw6yq"},
               {"fooba", "mzxw6ytb"},
               {"foobar", "mzxw6ytboi"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32::encode(base32::Lower, byteView(c.in)), c.out);
    EXPECT_EQ(fromBytes(base32::decode(base32::Lower, c.out)), c.in);
    std::string upper = c.out;
    for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(base32::encode(base32::Upper, byteView(c.in)), upper);
  }
}

TEST(Base32, DecodeRefusals) {
  for (std::string bad : {"m", "mzx", "mzxw6y", "MZXW6", "mzxw6=", "mz\xc3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf([&] { base32::decode(base32::Lower, bad); }), "Incorrect base32 string");
  }
  uint8_t small[1];
  EXPECT_EQ(base32::decode(base32::Lower, "mzxq", small).status, base32::Status::Overrun);
  EXPECT_EQ(base32::decode(base32::Lower, "mz!q", std::span<uint8_t>()).status,
            base32::Status::Overrun);
  uint8_t room[8];
  auto r = base32::decode(base32::Lower, "mz!q", room);
  EXPECT_EQ(r.status, base32::Status::Incorrect);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(base32::encodedLength(1), 2u);
  EXPECT_EQ(base32::encodedLength(5), 8u);
  EXPECT_EQ(base32::decodedLength(7), 4u);
}

TEST(Leb128, EncodeAndDecode) {
  struct Case {
    uint32_t v;
    Bytes enc;
  } cases[] = {{0, {0}},
               {127, {0x7f}},
               {128, {0x80, 0x01}},
               {300, {0xac, 0x02}},
               {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}}};
  for (const auto& c : cases) {
    auto e = leb128::toBytes(c.v);
    EXPECT_EQ(Bytes(e.view().begin(), e.view().end()), c.enc);
    EXPECT_EQ(leb128::len(c.v), static_cast<int>(c.enc.size()));
    auto d = leb128::fromBytes(c.enc);
    EXPECT_EQ(d.value, c.v);
    EXPECT_EQ(d.len, static_cast<int>(c.enc.size()));
  }
  struct Bad {
    Bytes in;
    int len;
  } bad[] = {{{}, 0},
             {{0x80}, 0},
             {{0x80, 0x80, 0x80, 0x80, 0x10}, -5},
             {{0x80, 0x80, 0x80, 0x80, 0x80}, 0},
             {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, -6}};
  for (const auto& b : bad) {
    auto d = leb128::fromBytes(b.in);
    EXPECT_EQ(d.len, b.len);
    EXPECT_EQ(d.value, 0u);
  }
}

TEST(Bytes, OrderBitsAndConversions) {
  EXPECT_TRUE(lessThan(Bytes{1, 2}, Bytes{1, 2, 0}));
  EXPECT_FALSE(lessThan(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_TRUE(lessThan(Bytes{1, 1, 9}, Bytes{1, 2}));
  EXPECT_EQ(log2trunc(uint64_t{1}), 0);
  EXPECT_EQ(log2trunc(uint64_t{1} << 63), 63);
  EXPECT_EQ(log2trunc(uint64_t{0}), -1);
  EXPECT_EQ(log2trunc(uint32_t{0x80000000u}), 31);
  auto le = toBytesLE(0x0102030405060708ull);
  EXPECT_EQ(le[0], 0x08);
  EXPECT_EQ(le[7], 0x01);
  EXPECT_EQ(fromBytes(toBytes("a\0b")), std::string("a\0b"));
  std::string t = "x";
  add(t, Bytes{'y', 'z'});
  EXPECT_EQ(t, "xyz");
}

TEST(Bytes, PartialMatchTable) {
  struct Case {
    std::string pattern;
    std::vector<size_t> table;
  } cases[] = {{"", {}}, {"\r\n", {0, 0}}, {"aab", {0, 1, 0}}, {"abab", {0, 0, 1, 2}}, {"aaaa", {0, 1, 2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(partialMatchTable(byteView(c.pattern)), c.table);
  }
}

TEST(BytesDeathTest, FixedAssignLengthMismatch) {
  std::array<uint8_t, 4> dst;
  EXPECT_DEATH(assign(dst, Bytes{1, 2}), "Target and source lengths don't match: 4 vs 2");
}

}  // namespace
}  // namespace ravo

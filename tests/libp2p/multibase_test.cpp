/*
 * Runs the base32 and base58 coders both ways through two kinds of call. The whole-value form
 * returns text or bytes and throws on bad text; the low-level form fills an area given by the
 * caller and reports a CoderStatus and a length. That length depends on the status: the amount
 * written on Success, the amount needed on Overrun. Tables of known pairs pin the exact text, CSV
 * vectors cross-check it, and a seeded round trip covers base58 inputs of 0 to 79 bytes.
 */
#include "libp2p/multibase.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

namespace ravo {
namespace {

// The expected text has no = padding. "f" is 8 bits, which need two 5-bit characters, so the
// result is MY and not an eight-character group.
TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "MY"},
                                                       {"fo", "MZXQ"},
                                                       {"foo", "MZXW6"},
                                                       {"foob", "MZXW6YQ"},
                                                       {"fooba", "MZXW6YTB"},
                                                       {"foobar", "MZXW6YTBOI"}};
  for (auto [plain, upper] : cases) {
    SCOPED_TRACE(plain);
    std::string lower = upper;
    // Digits such as the 6 in MZXW6 pass through tolower unchanged, so one column serves both
    // alphabets.
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(Base32Upper::encode(toBytes(plain)), upper);
    EXPECT_EQ(Base32Lower::encode(toBytes(plain)), lower);
    EXPECT_EQ(Base32Upper::decode(upper), toBytes(plain));
    EXPECT_EQ(Base32Lower::decode(lower), toBytes(plain));
  }
  // A zero byte is data, not an end marker: its 8 bits fill two characters of value 0, each
  // written as a.
  EXPECT_EQ(Base32Lower::encode(Bytes{0}), "aa");
}

TEST(Base32, EachDecoderTakesOnlyItsCase) {
  EXPECT_THROW(Base32Lower::decode("MZXW6YTB"), Base32Error);
  EXPECT_THROW(Base32Upper::decode("mzxw6ytb"), Base32Error);
  // One capital among valid lowercase characters is enough to refuse the whole text.
  EXPECT_THROW(Base32Lower::decode("mzxW6ytb"), Base32Error);
  try {
    // One character carries 5 bits, less than a byte, so no input encodes to this length.
    Base32Lower::decode("a");
    FAIL();
  } catch (const Base32Error& e) {
    EXPECT_EQ(e.msg(), "Incorrect base32 string");
  }
}

TEST(Base32, LowLevelStatus) {
  struct Case {
    const char* text;
    size_t area;
    CoderStatus status;
    // Bytes written on Success, bytes needed on Overrun, 0 on Incorrect.
    size_t len;
  };
  // Lengths 1, 3 and 6 are refused because the last character completes no byte: 3 characters hold
  // 15 bits, but one byte already fits in two. The \xc3 row checks that a byte above 127 counts as
  // a foreign character, even where char is signed. A foreign character gives length 0, although
  // the seven before it are valid.
  const Case cases[] = {
      {"a", 8, CoderStatus::Incorrect, 0},        {"aaa", 8, CoderStatus::Incorrect, 0},
      {"aaaaaa", 8, CoderStatus::Incorrect, 0},   {"aa", 8, CoderStatus::Success, 1},
      {"ab", 8, CoderStatus::Success, 1},  // leftover bits need not be zero
      {"mzxw6ytb", 4, CoderStatus::Overrun, 5},   {"mzxw6ytb", 5, CoderStatus::Success, 5},
      {"mzxw6yt!", 5, CoderStatus::Incorrect, 0}, {"mzxw6yt\xc3", 5, CoderStatus::Incorrect, 0},
      {"", 0, CoderStatus::Success, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes out(c.area);
    // No row expects 99, so a call that leaves len unset fails even where 0 is expected.
    size_t len = 99;
    EXPECT_EQ(Base32Lower::decode(c.text, out, len), c.status);
    EXPECT_EQ(len, c.len);
  }
  char small[3];
  size_t len = 0;
  // Three bytes are 24 bits and need five characters; len reports that need, not the three that
  // fit.
  EXPECT_EQ(Base32Lower::encode(toBytes("foo"), small, len), CoderStatus::Overrun);
  EXPECT_EQ(len, 5u);
  // Encoding rounds up to whole characters and decoding rounds down to whole bytes: 4 bytes are 32
  // bits, so 7 characters, and 7 characters are 35 bits, so 4 bytes.
  const std::pair<size_t, size_t> lengths[] = {{1, 2}, {2, 4}, {3, 5}, {4, 7}, {5, 8}, {6, 10}};
  for (auto [n, chars] : lengths) {
    EXPECT_EQ(Base32Lower::encodedLength(n), chars);
    EXPECT_EQ(Base32Lower::decodedLength(chars), n);
  }
}

TEST(Base58, Vectors) {
  // The first column is hex. Base58 treats the bytes as one big number, which would lose leading
  // zeros, so each leading zero byte is written as a 1: 000001 gives 11 for the zeros and 2 for
  // the value one. For 61, 97 = 1 * 58 + 39, and digits 1 and 39 are 2 and g.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"000001", "112"},
      {"00", "1"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"516b6fcd0f", "ABnLTmg"},
      {"572e4794", "3EFU7m"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"ffffffff", "7YXq9G"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
  };
  for (auto [hex, text] : cases) {
    SCOPED_TRACE(hex);
    Bytes raw = hexToSeqByte(hex);
    EXPECT_EQ(Base58::encode(raw), text);
    EXPECT_EQ(Base58::decode(text), raw);
  }
}

TEST(Base58, RefusesForeignCharactersAndShortAreas) {
  for (const char* bad : {"0", "O", "I", "l", "1l", "abc ", "ab\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    try {
      Base58::decode(bad);
      FAIL();
    } catch (const Base58Error& e) {
      EXPECT_EQ(e.msg(), "Incorrect base58 string");
    }
  }
  // Decoding needs text length + 4 bytes even when the value is shorter.
  uint8_t area[6];
  size_t len = 0;
  // Three characters plus 4 make 7, one more than this area holds, and len reports the 7.
  EXPECT_EQ(Base58::decode("112", std::span<uint8_t>(area, 6), len), CoderStatus::Overrun);
  EXPECT_EQ(len, 7u);
  uint8_t big[7];
  EXPECT_EQ(Base58::decode("112", big, len), CoderStatus::Success);
  // After Success len is the decoded size, 3 for 00 00 01, and no longer the 7 bytes of room that
  // were required.
  EXPECT_EQ(len, 3u);
  char text[2];
  EXPECT_EQ(Base58::encode(hexToSeqByte("000001"), text, len), CoderStatus::Overrun);
  EXPECT_EQ(len, 3u);
}

// The published multibase vectors for the three encodings used here (the
// prefix character names the base and is not part of our coders' text).
TEST(Multibase, PublishedVectors) {
  int checked = 0;
  for (const char* file : {"basic.csv", "leading_zero.csv", "two_leading_zeros.csv"}) {
    std::istringstream csv(
        testing::readFile(testing::testdataPath(std::string("multiformats/multibase/") + file)));
    std::string line, input;
    while (std::getline(csv, line)) {
      // A row is a name, a comma, a space and a quoted value. Adding 3 skips to the first
      // character inside the quotes, and subtracting 4 also leaves out the closing quote: with the
      // comma at 9 in a 17-character row, the value starts at 12 and is 4 long.
      auto comma = line.find(", \"");
      ASSERT_NE(comma, std::string::npos) << line;
      std::string name = line.substr(0, comma);
      std::string value = line.substr(comma + 3, line.size() - comma - 4);
      // This row carries the plain input for the rows after it, so it must be stored before they
      // are compared.
      if (name == "encoding") {
        input = value;
        // The files spell a zero byte as the four characters \x00. The count-and-character
        // overload puts in one real zero; a C string would end at that zero and insert nothing.
        for (size_t p; (p = input.find("\\x00")) != std::string::npos;)
          input.replace(p, 4, 1, '\0');
        continue;
      }
      SCOPED_TRACE(line);
      std::string text = value.substr(1);
      Bytes raw = toBytes(input);
      if (name == "base32") {
        EXPECT_EQ(Base32Lower::encode(raw), text);
        EXPECT_EQ(Base32Lower::decode(text), raw);
      } else if (name == "base32upper") {
        EXPECT_EQ(Base32Upper::encode(raw), text);
        EXPECT_EQ(Base32Upper::decode(text), raw);
      } else if (name == "base58btc") {
        EXPECT_EQ(Base58::encode(raw), text);
        EXPECT_EQ(Base58::decode(text), raw);
      } else {
        continue;
      }
      ++checked;
    }
  }
  // Three encodings in each of three files. Without this count, files whose names no longer
  // matched would pass with nothing compared.
  EXPECT_EQ(checked, 9);
}

TEST(Base58, RoundTripsRandomLengths) {
  uint32_t seed = 12345;
  for (int len = 0; len < 80; ++len) {
    Bytes raw(len);
    // The fixed seed repeats the same bytes on each run, so a failing length can be reproduced.
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    for (auto& b : raw) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    // Forces a leading zero byte at lengths 7, 14 and on to 77, where random data would rarely
    // have one. The len > 0 test keeps raw[0] off the empty buffer.
    if (len % 7 == 0 && len > 0) raw[0] = 0;
    EXPECT_EQ(Base58::decode(Base58::encode(raw)), raw) << len;
  }
}

}  // namespace
}  // namespace ravo

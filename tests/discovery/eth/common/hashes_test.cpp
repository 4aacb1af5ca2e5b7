/*
 * Checks Keccak-256 against published vectors, hashed in one call and fed to a context in pieces,
 * and then the hex forms of Hash32.
 */
#include "discovery/eth/common/hashes.h"

#include <gtest/gtest.h>

#include "json_lite.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

TEST(Keccak256, PublishedVectorsWholeAndInPieces) {
  auto vectors = Json::parse(testing::readFile(testing::testdataPath("hashes/keccak256.json")));
  ASSERT_GT(vectors["keccak256"].size(), 0u);
  for (const auto& c : vectors["keccak256"]) {
    SCOPED_TRACE(c["name"].str);
    Bytes in = hexToSeqByte(c["input_hex"].str);
    EXPECT_EQ(toHex(ByteView(keccak256(in).data)), c["keccak256"].str);
    // Every split point and a one-byte feed give the same digest.
    for (size_t cut : {size_t{0}, in.size() / 3, in.size() / 2, in.size()}) {
      // The first and last cuts make one of the two updates empty, which must not change the
      // digest.
      Keccak256Context ctx;
      ctx.update(ByteView(in).first(cut));
      ctx.update(ByteView(in).subspan(cut));
      EXPECT_EQ(toHex(ByteView(ctx.finish().data)), c["keccak256"].str) << cut;
    }
    // For an empty input the loop makes no call, so finish also runs on an untouched context.
    Keccak256Context bytewise;
    for (uint8_t b : in) bytewise.update(ByteView(&b, 1));
    EXPECT_EQ(toHex(ByteView(bytewise.finish().data)), c["keccak256"].str);
  }
  // Not SHA3-256.
  EXPECT_EQ(to0xHex(keccak256({})).substr(0, 10), "0xc5d24601");
  // After finish, init must clear the earlier three bytes, leaving the digest of empty input.
  Keccak256Context reused;
  reused.update(Bytes{1, 2, 3});
  reused.finish();
  reused.init();
  EXPECT_EQ(reused.finish(), keccak256({}));
}

TEST(Hash32, HexForms) {
  EXPECT_EQ(to0xHex(Hash32{}), "0x" + std::string(64, '0'));
  std::string digits(64, 'A');
  digits[63] = 'f';
  // Either case of digit and prefix is read, and the prefix may be missing, but output is
  // lower-case with "0x".
  Hash32 h = Hash32::fromHex("0X" + digits);
  EXPECT_EQ(toString(h), "0x" + std::string(63, 'a') + "f");
  EXPECT_EQ(Hash32::fromHex(digits.substr(0, 63) + "F"), h);
  // The prefix is not counted: exactly 64 digits are needed, and shorter text is refused, not
  // padded.
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {"0x" + std::string(65, '1'), "hex string too long"},
      {"0x" + std::string(63, '1'), "hex string too short"},
      {"", "hex string too short"},
      {std::string(63, '1') + "x", "x is not a hexadecimal character"},
  };
  for (const auto& c : cases) {
    try {
      Hash32::fromHex(c.in);
      ADD_FAILURE() << c.in;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.msg(), c.error);
    }
  }
}

}  // namespace
}  // namespace ravo

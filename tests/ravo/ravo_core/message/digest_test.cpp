/*
 * Checks the message hash against fixed digests and by comparing messages that differ in chosen
 * fields. It also covers the ways into a hash, from hex text and from raw bytes, and the ways out,
 * as full hex, short form and ordering. Hashes are compared as hex where a literal is expected and
 * as values elsewhere.
 */
#include "ravo/ravo_core/message/digest.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

std::string hashHex(std::string_view topic, const RavoMessage& m) {
  return toHex(ByteView(computeMessageHash(topic, m).data));
}

// Expected digests come from python3 hashlib over the same concatenation.
TEST(MessageHash, KnownVectors) {
  EXPECT_EQ(hashHex("", RavoMessage{}),
            "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
  RavoMessage m;
  m.payload = toBytes("hello");
  m.contentTopic = "/ravo/2/default-content/proto";
  m.timestamp = 1700000000000000000;
  EXPECT_EQ(hashHex("/ravo/2/rs/1/2", m),
            "dd3f703eb5a85eba098e3f8f740641bceab47855f0717089441237157370fd50");
}

// Topic "ab" with payload "c" and topic "a" with payload "bc" both join to "abc", so they share a
// hash. Version, ephemeral and proof do not enter it.
TEST(MessageHash, FieldsJoinWithoutSeparatorsAndSkipTheUnhashedOnes) {
  RavoMessage a;
  a.payload = toBytes("c");
  RavoMessage b;
  b.payload = toBytes("bc");
  EXPECT_EQ(computeMessageHash("ab", a), computeMessageHash("a", b));

  RavoMessage base;
  base.payload = toBytes("x");
  base.timestamp = 5;
  RavoMessage other = base;
  other.version = 9;
  other.ephemeral = true;
  other.proof = toBytes("proof");
  EXPECT_EQ(computeMessageHash("t", base), computeMessageHash("t", other));
  // The other members still differ from base, but those are not hashed, so the timestamp alone
  // accounts for the new digest.
  other.timestamp = 6;
  EXPECT_NE(computeMessageHash("t", base), computeMessageHash("t", other));
}

// The prefix is optional and may be 0x or 0X. Short input fills from the left, so abcd is followed
// by 30 zero bytes, and bytes after the 32nd are dropped. Parity is checked before that cut: 65
// digits fail, while 66 pass and lose the last two.
TEST(MessageHash, HexToHash) {
  std::string full = "0x" + std::string(62, '0') + "ff";
  struct Case {
    std::string in;
    std::string hexOut;  // empty: an error
    std::string error;
  } cases[] = {
      {"", std::string(64, '0'), ""},
      {"0x", std::string(64, '0'), ""},
      {"abc", "", "Exception converting hex string to hash: hex string must have even length"},
      {"0xzz", "", "Exception converting hex string to hash: z is not a hexadecimal character"},
      {"0XABcd", "abcd" + std::string(60, '0'), ""},
      {"0x" + std::string(63, '1'), "",
       "Exception converting hex string to hash: hex string must have even length"},
      {"0x" + std::string(65, '1'), "",
       "Exception converting hex string to hash: hex string must have even length"},
      {"0x" + std::string(64, '1') + "22", std::string(64, '1'), ""},
      {full, std::string(62, '0') + "ff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = hexToHash(c.in);
    if (c.hexOut.empty()) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(toHex(ByteView(r.value().data)), c.hexOut);
    }
  }
  EXPECT_EQ(hexToHash("").value(), EmptyRavoMessageHash);
  auto h = computeMessageHash("t", RavoMessage{});
  EXPECT_EQ(hexToHash(to0xHex(h)).value(), h);
}

// Padding goes on the right, as with short hex, and a 40-byte input keeps its first 32 bytes.
TEST(MessageHash, FromBytesPadsAndCuts) {
  EXPECT_EQ(toHex(ByteView(RavoMessageHash::fromBytes(Bytes{1, 2}).data)),
            "0102" + std::string(60, '0'));
  Bytes long40(40, 7);
  EXPECT_EQ(RavoMessageHash::fromBytes(long40).data[31], 7);
}

// The short form shows the first two and last two bytes; the full one is "0x" plus 64 digits, 66
// characters.
TEST(MessageHash, ShortFormsAndOrder) {
  RavoMessageHash h;
  h.data[0] = 0x01;
  h.data[1] = 0x02;
  h.data[30] = 0xFE;
  h.data[31] = 0xFF;
  EXPECT_EQ(shortLog(h), "0x0102...feff");
  EXPECT_EQ(toString(h), "0x0102...feff");
  EXPECT_EQ(ravo::testing::renderProperty(h).text, "key=0x0102...feff");
  EXPECT_EQ(to0xHex(h).size(), 66u);

  // 0x80 against 0x7F shows that bytes compare as unsigned; as signed values, -128 would sort
  // below 127.
  RavoMessageHash hi, lo;
  hi.data[0] = 0x80;
  lo.data[0] = 0x7F;
  EXPECT_EQ(cmp(hi, lo), 1);
  EXPECT_EQ(cmp(lo, hi), -1);
  EXPECT_EQ(cmp(hi, hi), 0);
}

}  // namespace
}  // namespace ravo

/*
 * Pins the exact bytes of the one-pass RLP writer, the size helpers behind its prefixes, and the
 * abort on an unfinished list. A list is opened with its item count and closes by itself after
 * that many items, so finish succeeds only once the open lists are filled.
 */
#include "discovery/eth/rlp/default_writer.h"

#include <gtest/gtest.h>

#include "discovery/eth/rlp/utils.h"

namespace ravo {
namespace {

std::string hexOf(RlpWriter& w) {
  return toHex(w.finish());
}

TEST(RlpWriter, Integers) {
  struct Case {
    uint64_t v;
    const char* out;
  } cases[] = {{0, "80"},       {127, "7f"},      {128, "8180"},
               {256, "820100"}, {1024, "820400"}, {0xFFFFFFFFFFFFFFFF, "88ffffffffffffffff"}};
  for (const auto& c : cases) {
    RlpWriter w;
    w.writeInt(c.v);
    EXPECT_EQ(hexOf(w), c.out) << c.v;
  }
}

TEST(RlpWriter, ListPrefixes) {
  RlpWriter a = initRlpList(1);
  // A 55-byte blob takes the one-byte prefix b7, so the list body is 56 bytes, one past the short
  // form: f8 38. One byte less gives a body of 55 and f7.
  a.writeBlob(ByteView(Bytes(55, 1)));
  EXPECT_EQ(hexOf(a).substr(0, 6), "f838b7");
  RlpWriter b = initRlpList(1);
  b.writeBlob(ByteView(Bytes(54, 1)));
  EXPECT_EQ(hexOf(b).substr(0, 4), "f7b6");
  // An empty list inside a list is one item of it.
  RlpWriter c = initRlpList(2);
  c.startList(0);
  c.writeInt(1);
  EXPECT_EQ(hexOf(c), "c2c001");
  // Nested lists closing together.
  RlpWriter d = initRlpList(1);
  // Each inner list is the only item of the one around it, so "dog" completes all three: four
  // bytes, then c4, c5 and c6 outward.
  d.startList(1);
  d.startList(1);
  d.writeBlob(std::string_view("dog"));
  EXPECT_EQ(hexOf(d), "c6c5c483646f67");
  RlpWriter raw = initRlpList(2);
  raw.appendRawBytes(Bytes{0xC1, 0x05});
  raw.writeBlob(ByteView(Bytes{0x80}));
  EXPECT_EQ(hexOf(raw), "c4c1058180");
}

TEST(RlpWriter, Utilities) {
  EXPECT_EQ(bytesNeeded(0), 0);
  EXPECT_EQ(bytesNeeded(255), 1);
  EXPECT_EQ(bytesNeeded(uint64_t{1} << 56), 8);
  EXPECT_EQ(prefixLength(55), 1);
  EXPECT_EQ(prefixLength(56), 2);
  EXPECT_EQ(significantBytesBE(Bytes{0, 0, 5, 0}), 2u);
  EXPECT_EQ(significantBytesBE(Bytes{0, 0}), 1u);
}

TEST(RlpWriterDeathTest, IncompleteListIsADefect) {
  RlpWriter w = initRlpList(2);
  w.writeInt(1);
  EXPECT_DEATH(w.finish(), "Insufficient number of elements written to a started list");
}

}  // namespace
}  // namespace ravo

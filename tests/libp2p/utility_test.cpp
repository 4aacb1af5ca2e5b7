/*
 * Checks small helpers against exact results: log shortening, error text turned into LPError, a
 * sequence that keeps absolute indices, and a byte view consumed from the front.
 */
#include "libp2p/utility.h"

#include <gtest/gtest.h>

#include "libp2p/errors.h"
#include "libp2p/utils/bytesview.h"

namespace ravo {
namespace {

TEST(ShortLog, Texts) {
  // Twelve characters still come out whole; a thirteenth leaves six from each end, so here only
  // the "g" gives way to the dots.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"abcdefghijkl", "abcdefghijkl"}, {"abcdefghijklm", "abcdef...hijklm"}};
  for (auto [in, out] : cases) EXPECT_EQ(shortLog(std::string_view(in)), out) << in;
}

TEST(ShortLog, Bytes) {
  Bytes b;
  EXPECT_EQ(shortLog(ByteView(b)), "");
  for (uint8_t i = 0; i < 12; ++i) b.push_back(i);
  EXPECT_EQ(shortLog(ByteView(b)), "000102030405060708090a0b");
  b.push_back(12);
  // The limit counts bytes, not hex digits: 12 bytes print whole as 24 digits, and 13 lose only
  // the 06.
  EXPECT_EQ(shortLog(ByteView(b)), "000102030405...0708090a0b0c");
}

TEST(LPError, FromText) {
  LPError e = toException("boom");
  EXPECT_EQ(e.msg(), "boom");
  EXPECT_STREQ(e.name(), "LPError");
  Result<int, std::string> bad = err(std::string("multiaddress: nope"));
  try {
    (void)tryValue(bad);
    FAIL();
  } catch (const LPError& x) {
    EXPECT_EQ(x.msg(), "multiaddress: nope");
  }
  Result<int, std::string> good = ok(4);
  EXPECT_EQ(tryValue(good), 4);
}

TEST(OffsettedSeq, DroppingKeepsAbsoluteIndices) {
  auto seq = initOffsettedSeq<int>();
  for (int v : {1, 2, 30, 4, 50}) seq.add(v);
  // Dropping stops at the first value the predicate refuses: 1 and 2 go, while 30 stays and keeps
  // the 4 behind it, at indices 2 to 4.
  seq.flushIf([](int v) { return v < 10; });
  EXPECT_EQ(seq.size(), 3u);
  EXPECT_EQ(seq.low(), 2);
  EXPECT_EQ(seq.high(), 4);
  EXPECT_EQ(seq[3], 4);
  EXPECT_EQ(seq[2], 30);
  auto empty = initOffsettedSeq<int>(7);
  EXPECT_EQ(empty.low(), 7);
  // With nothing held, high() is low() - 1.
  EXPECT_EQ(empty.high(), 6);
}

TEST(OffsettedSeqDeathTest, IndexBelowStart) {
  auto seq = initOffsettedSeq<int>(5);
  seq.add(1);
  EXPECT_DEATH((void)seq[4], "OffsettedSeq index out of range");
}

TEST(BytesView, Consume) {
  const uint8_t raw[] = {1, 2, 3};
  BytesView v = BytesView::init(raw);
  v.consume(1);
  EXPECT_EQ(v.len(), 2);
  EXPECT_EQ(v.toOpenArray()[0], 2);
  v.consume(2);
  EXPECT_EQ(v.len(), 0);
}

TEST(BytesViewDeathTest, ConsumePastTheEnd) {
  const uint8_t raw[] = {1, 2, 3};
  BytesView v = BytesView::init(raw);
  EXPECT_DEATH(v.consume(4), "BytesView consume past the end");
}

}  // namespace
}  // namespace ravo

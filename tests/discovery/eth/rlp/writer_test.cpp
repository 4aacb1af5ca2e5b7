/*
 * Checks that the one-pass writer, the two-pass encodeWith and the hashing hashWith agree on the
 * same values, from random nested lists to 256-bit integers and records with field tables. The
 * callbacks take the writer as `auto&`, so one callback serves every kind of writer. It has to
 * write the same items on each run, because the second pass relies on the lengths measured by the
 * first; the death tests break that rule on purpose.
 */
#include "discovery/eth/rlp/writer.h"

#include <gtest/gtest.h>

#include "discovery/eth/common/base_rlp.h"
#include "discovery/eth/rlp.h"
#include "discovery/eth/rlp/default_writer.h"
#include "discovery/eth/rlp/rlp_values.h"

namespace ravo {

// Records of the tests, described by their field tables.
struct Point {
  uint64_t x = 0;
  std::string label;
};
RAVO_FIELDS(Point, x, label)

struct Shape {
  std::vector<Point> points;
  Hash32 id;
  UInt256 weight;
};
RAVO_FIELDS(Shape, points, id, weight)

namespace {

using testing::randomValue;
using testing::RlpValue;
using testing::writeValue;

TEST(RlpWriters, DirectTwoPassAndHashingAgree) {
  std::mt19937 rng(20260421);
  int deep = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    RlpValue v = randomValue(rng);
    RlpWriter direct;
    writeValue(direct, v);
    auto writeAll = [&v](auto& w) { writeValue(w, v); };
    Bytes twoPass = encodeWith(writeAll);
    ASSERT_EQ(twoPass, direct.finish());
    ASSERT_EQ(hashWith(writeAll), keccak256(twoPass));

    // Nesting deeper than 5 happened somewhere.
    Rlp r(twoPass);
    int depth = 0;
    while (r.isList() && r.enterList()) ++depth;
    deep += depth > 5;
  }
  // Without this floor the comparisons would still pass if the generator came to produce mostly
  // flat values.
  EXPECT_GT(deep, 10);
}

TEST(RlpWriters, TwoPassOutputHasExactlyTheMeasuredLength) {
  RlpLengthTracker t = initLengthTracker();
  t.startList(3);
  t.writeInt(1024);
  t.startList(0);
  t.writeBlob(ByteView(Bytes(60, 1)));
  EXPECT_TRUE(t.complete());
  // 1024 takes 3 bytes (82 04 00), the empty list 1 (c0), and the 60-byte blob 62, since a length
  // above 55 needs b8 and a length byte. The empty list adds no entry to `lengths`. The body of 66
  // also exceeds 55, so the outer header takes two bytes.
  ASSERT_EQ(t.lengths, std::vector<size_t>{3 + 1 + 62});
  EXPECT_EQ(t.totalLength, 2u + 66u);
}

TEST(RlpWriters, UInt256) {
  struct Case {
    UInt256 v;
    std::string out;
  } cases[] = {
      {u256(0), "80"},
      {u256(1), "01"},
      {u256(127), "7f"},
      {u256(128), "8180"},
      {u256(129), "8181"},
      {u256(1024), "820400"},
      {u256(1) << 64, "89010000000000000000"},
      {u256(1) << 255, "a080" + std::string(62, '0')},
      {UInt256{{~0ull, ~0ull, ~0ull, ~0ull}}, "a0" + std::string(64, 'f')},
  };
  // 1 << 64 is the first value that needs nine bytes, hence 89; 1 << 255 fills all 32, hence a0,
  // then 80 and 31 zero bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(toHex(encode(c.v)), c.out);
    RlpWriter w;
    append(w, c.v);
    EXPECT_EQ(toHex(w.finish()), c.out);
  }
}

TEST(RlpWriters, DetachedTypeByteBeforeAList) {
  auto typed = [](auto& w) {
    // The detached byte goes out bare and is not an item of any list, so the list after it still
    // needs exactly two.
    w.appendDetached(0x02);
    w.startList(2);
    w.writeInt(7);
    w.writeBlob(std::string_view("dog"));
  };
  Bytes out = encodeWith(typed);
  EXPECT_EQ(toHex(out), "02c50783646f67");
  EXPECT_EQ(hashWith(typed), keccak256(out));
}

TEST(RlpWriters, RecordsWrappedAndNot) {
  Point p{1024, "dog"};
  EXPECT_EQ(toHex(encode(p)), "c782040083646f67");
  // Not wrapped: the fields go into the list already open.
  auto flat = [&p](auto& w) {
    w.startList(3);
    // With `false` the record opens no list of its own: its two fields are two of the three items
    // announced above, and the body is 3 + 4 + 1 = 8 bytes, hence c8.
    appendRecordType(w, p, false);
    w.writeInt(0);
  };
  EXPECT_EQ(toHex(encodeWith(flat)), "c882040083646f6780");
  std::vector<Point> list = {{1, "a"}, {2, ""}};
  EXPECT_EQ(toHex(encode(list)), "c6c20161c20280");

  Shape s{list, Hash32{}, u256(300)};
  s.id.data[31] = 9;
  Bytes bytes = encode(s);
  RlpWriter direct;
  append(direct, s);
  EXPECT_EQ(bytes, direct.finish());
  EXPECT_EQ(rlpHash(s), keccak256(bytes));
  // The body is 7 bytes of points, 33 of hash and 3 of weight: 43, or 0x2b, hence eb.
  EXPECT_EQ(toHex(bytes),
            "eb"
            "c6c20161c20280"
            "a0" +
                std::string(62, '0') +
                "09"
                "82012c");
}

TEST(RlpWritersDeathTest, SecondPassMustRepeatTheFirst) {
  // Measures c1 01, two bytes in all; the first case then writes a longer blob and the second
  // writes nothing.
  auto first = [] {
    RlpLengthTracker t;
    t.startList(1);
    t.writeInt(1);
    return t;
  };
  EXPECT_DEATH(
      {
        RlpTwoPassWriter w(first());
        w.startList(1);
        w.writeBlob(ByteView(Bytes(4, 1)));
      },
      "wrote more than the first measured");
  EXPECT_DEATH(
      {
        RlpTwoPassWriter w(first());
        (void)w.finish();
      },
      "wrote less than the first measured");
  // Here the measuring pass itself is incomplete, one item of two, and the writer refuses it on
  // construction.
  EXPECT_DEATH(
      {
        RlpLengthTracker t;
        t.startList(2);
        t.writeInt(1);
        RlpHashWriter h(std::move(t));
      },
      "Insufficient number of elements written to a started list");
}

}  // namespace
}  // namespace ravo

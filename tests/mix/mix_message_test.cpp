/*
 * Checks the wire form of a mix message: the codec's length as a varint of at most two bytes, the
 * codec, then the message. The message has no length of its own and takes whatever bytes remain.
 */
#include "mix/mix_message.h"

#include <gtest/gtest.h>

namespace ravo::mix {
namespace {

TEST(MixMessage, RoundTrips) {
  auto m = MixMessage::init(Bytes{1, 2, 3}, "/jiv/ravo/lightpush/3.0.0");
  auto bytes = serialize(m).value();
  ASSERT_EQ(bytes.size(), 1 + 25 + 3u);
  EXPECT_EQ(bytes[0], 25);
  EXPECT_EQ(MixMessage::deserialize(bytes).value(), m);

  auto wide = MixMessage::init(Bytes{9}, std::string(200, 'c'));
  auto wideBytes = serialize(wide).value();
  // 200 is 1 * 128 + 72: the low seven bits go first with the continue bit set, 0x48 | 0x80 =
  // 0xC8, and then 1.
  EXPECT_EQ(Bytes(wideBytes.begin(), wideBytes.begin() + 2), (Bytes{0xC8, 0x01}));
  EXPECT_EQ(MixMessage::deserialize(wideBytes).value(), wide);
  // 16383 is 2^14 - 1, the most that two groups of seven bits hold.
  auto widest = MixMessage::init({}, std::string(16383, 'c'));
  EXPECT_EQ(MixMessage::deserialize(serialize(widest).value()).value(), widest);
  EXPECT_EQ(serialize(MixMessage::init({}, std::string(16384, 'c'))).error(),
            "serialization failed: codec length exceeds 2 bytes");
}

TEST(MixMessage, Decoding) {
  struct Row {
    Bytes input;
    const char* error;
  };
  // {5} promises five codec bytes and has none. In {0x80, 0x80} the second byte still asks for a
  // third. {0x81, 0x01} announces 129 bytes and brings one.
  const Row rows[] = {
      {{}, "deserialization failed: data is empty"},
      {{5}, "deserialization failed: not enough data"},
      {{0x80, 0x80}, "deserialization failed: invalid codec length"},
      {{0x80}, "deserialization failed: invalid codec length"},
      {{0x81, 0x01, 'a'}, "deserialization failed: not enough data"},
  };
  for (const auto& r : rows) EXPECT_EQ(MixMessage::deserialize(r.input).error(), r.error) << r.input.size();
  auto empty = MixMessage::deserialize(Bytes{0}).value();
  EXPECT_TRUE(empty.codec.empty());
  EXPECT_TRUE(empty.message.empty());
  auto noBody = MixMessage::deserialize(Bytes{2, 'a', 'b'}).value();
  EXPECT_EQ(noBody.codec, "ab");
  EXPECT_TRUE(noBody.message.empty());
}

}  // namespace
}  // namespace ravo::mix

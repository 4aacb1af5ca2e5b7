/*
 * Pins the wire form of RavoMessage by encoding records to hex, decoding hand-written bytes and
 * comparing both with literals. Two helpers convert between hex, records and bytes, and a third
 * supplies a record with every member set for the round trip. Malformed inputs run through one
 * table that fixes which error wins when a buffer has several faults. The remaining tests cover
 * how errors and records print, and the buffer writer when there is nothing to write.
 */
#include "ravo/ravo_core/message/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

Bytes hex(std::string_view h) {
  return hexToSeqByte(h);
}

Bytes encoded(const RavoMessage& m) {
  return encode(m).buffer;
}

// Values sit at the edges of the encoding: 64 bytes is the longest meta that decodes, a negative
// timestamp goes through zigzag, and a 300-byte proof needs a length varint of two bytes.
RavoMessage full() {
  RavoMessage m;
  m.payload = toBytes("hello");
  m.contentTopic = "/ravo/2/default-content/proto";
  m.meta = Bytes(64, 0xAB);
  m.version = 7;
  m.timestamp = -1700000000000000000;
  m.ephemeral = true;
  m.proof = Bytes(300, 0x5C);
  return m;
}

// Fields at their default are still written, in ascending number: 1, 2, 3, 10, 11, 21 and 31. The
// last two have two-byte keys, for example 31 * 8 + 0 = 248, which as a varint is f801.
TEST(MessageCodec, DefaultRecordEncodesToEveryFieldAndBack) {
  Bytes bytes = encoded(RavoMessage{});
  EXPECT_EQ(toHex(bytes), "0a001200180050005a00aa0100f80100");
  auto back = RavoMessage::decode(bytes);
  // ASSERT stops the test here, so value() is not reached on a result that holds an error.
  ASSERT_TRUE(back.isOk()) << toString(back.error());
  EXPECT_EQ(back.value(), RavoMessage{});
}

TEST(MessageCodec, FullRecordRoundTrips) {
  auto back = RavoMessage::decode(encoded(full()));
  ASSERT_TRUE(back.isOk()) << toString(back.error());
  EXPECT_EQ(back.value(), full());
}

// Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so -1 becomes 1 and -2 becomes 3; small negative
// stamps stay one byte long.
TEST(MessageCodec, TimestampIsZigzag) {
  struct Case {
    int64_t stamp;
    const char* field;
  } cases[] = {{-1, "5001"}, {1, "5002"}, {0, "5000"}, {-2, "5003"}};
  for (const auto& c : cases) {
    RavoMessage m;
    m.timestamp = c.stamp;
    // The neighbours anchor the match: 1800 is version 0 before the timestamp and 5a00 is the
    // empty field 11 after it, so a chance 5001 elsewhere does not count.
    EXPECT_NE(toHex(encoded(m)).find(std::string("1800") + c.field + "5a00"), std::string::npos)
        << c.stamp;
  }
}

TEST(MessageCodec, DecodeReadsLastOccurrenceAndIgnoresUnknownFields) {
  // payload "a", unknown field 4 (varint 9), payload "bc", topic "t", ephemeral 2
  auto m = RavoMessage::decode(hex("0a016120090a026263120174f80102"));
  ASSERT_TRUE(m.isOk()) << toString(m.error());
  EXPECT_EQ(m.value().payload, toBytes("bc"));
  EXPECT_EQ(m.value().contentTopic, "t");
  EXPECT_TRUE(m.value().ephemeral);
  EXPECT_EQ(m.value().meta, Bytes{});
}

// Framing is checked over the whole buffer first, then the required fields, then the range of
// version. A field 1 with the wrong wire type counts as absent, which is why 0805 reports a
// missing payload.
TEST(MessageCodec, BadInputGivesItsErrorAndNoRecord) {
  struct Case {
    const char* what;
    Bytes in;
    const char* error;
  } cases[] = {
      {"empty buffer", {}, "MissingRequiredField payload"},
      {"field 2 alone", hex("120174"), "MissingRequiredField payload"},
      {"field 1 alone", hex("0a0161"), "MissingRequiredField content_topic"},
      {"field 1 only as a varint", hex("0805120174"), "MissingRequiredField payload"},
      {"meta of 65 bytes",
       [] {
         // One byte over the limit; the encoder writes it without complaint and only decoding
         // rejects it.
         RavoMessage m;
         m.meta = Bytes(65, 1);
         return encoded(m);
       }(),
       "InvalidLengthField meta"},
      {"a length past the end", hex("0a0561"), "MessageIncomplete"},
      {"a truncated key", hex("0a0161120174f8"), "VarintDecode"},
      {"a group wire type", hex("0a01611201740b"), "BadWireType"},
      {"a truncated fixed64", hex("0a016112017409ffff"), "VarintDecode"},
      // The framing of the whole buffer comes before the missing payload.
      {"framing error after topic only", hex("1201740a09"), "MessageIncomplete"},
      {"version over 32 bits", hex("0a0161120174188080808010"), "VarintDecode"},
      // A varint has one form only: ten bytes at most, 64 bits, no zero last byte.
      {"an overlong timestamp", hex("0a0161120174508000"), "VarintDecode"},
      {"a timestamp past 64 bits", hex("0a016112017450ffffffffffffffffff02"), "VarintDecode"},
      {"an eleven-byte timestamp", hex("0a016112017450ffffffffffffffffffff01"), "VarintDecode"},
      {"a timestamp cut short", hex("0a016112017450ff"), "VarintDecode"},
      // The missing topic is found before the version's overflow.
      {"overflow and no topic", hex("0a0161188080808010"), "MissingRequiredField content_topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = RavoMessage::decode(c.in);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(toString(r.error()), c.error);
  }
  RavoMessage m;
  m.meta = Bytes(64, 1);
  EXPECT_TRUE(RavoMessage::decode(encoded(m)).isOk());
  // Nine ff bytes and 01 make 2^64 - 1, the largest varint accepted, and zigzag turns it into
  // -2^63. With 02 as the last byte the same input needs a 65th bit and fails above.
  auto widest = RavoMessage::decode(hex("0a016112017450ffffffffffffffffff01"));
  ASSERT_TRUE(widest.isOk());
  EXPECT_EQ(widest.value().timestamp, std::numeric_limits<int64_t>::min());
}

// RequiredFieldMissing carries no field name, so its conversion prints "unknown". In JSON a
// missing field has its name under "field", while other failures have theirs under "error".
TEST(MessageCodec, ProtobufErrorTextAndLogForms) {
  EXPECT_EQ(toString(toProtobufError(ProtoError::RequiredFieldMissing)),
            "MissingRequiredField unknown");
  EXPECT_EQ(toString(toProtobufError(ProtoError::IncorrectBlob)), "IncorrectBlob");
  auto missing = ravo::testing::renderProperty(missingRequiredField("payload"));
  EXPECT_EQ(missing.text, R"(key="MissingRequiredField payload")");
  EXPECT_EQ(missing.json, R"("key":{"kind":"MissingRequiredField","field":"payload"})");
  auto failure = ravo::testing::renderProperty(toProtobufError(ProtoError::BadWireType));
  EXPECT_EQ(failure.json, R"("key":{"kind":"DecodeFailure","error":"BadWireType"})");
}

// The payload prints as a list of byte numbers even when it is readable text.
TEST(MessageCodec, TextFormIsTheGenericObjectForm) {
  RavoMessage m;
  m.payload = {104, 105};
  m.contentTopic = "/a/1/b/proto";
  m.timestamp = -3;
  EXPECT_EQ(toString(m),
            "(payload: @[104, 105], contentTopic: \"/a/1/b/proto\", meta: @[], version: 0, "
            "timestamp: -3, ephemeral: false, proof: @[])");
}

// An absent optional writes neither key nor length, and finishing must not add bytes or move the
// offset.
TEST(MessageCodec, Finish3LeavesAnEmptyMessageEmpty) {
  ProtoBuffer pb = initProtoBuffer();
  write3(pb, 1, std::optional<std::string>());
  finish3(pb);
  EXPECT_TRUE(pb.buffer.empty());
  EXPECT_EQ(pb.offset, 0);
}

}  // namespace
}  // namespace ravo

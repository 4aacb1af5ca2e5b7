/*
 * Tests a small DER encoder and reader. The encode functions take a destination span and return
 * the size they need, and Asn1Composite and Asn1Buffer build nested values on top of that. On the
 * reading side, Asn1Buffer::read yields one field per call and moves its offset on, while
 * getBuffer opens a field's content as a buffer of its own. Tables pair hex input with the exact
 * bytes, field values or error expected.
 */
#include "libp2p/crypto/minasn1.h"

#include <gtest/gtest.h>

#include <functional>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

using Encoder = std::function<size_t(std::span<uint8_t>)>;

// Encodes in two passes: a call with an empty span gives the size, then a second call fills a
// buffer of that size and must return the same number.
Bytes encodeAll(const Encoder& e) {
  Bytes out(e({}));
  EXPECT_EQ(e(out), out.size());
  return out;
}

TEST(Asn1Encode, Table) {
  struct Case {
    const char* name;
    Encoder encode;
    const char* expected;
  } cases[] = {
      {"length 0", [](auto d) { return asn1EncodeLength(d, 0); }, "00"},
      {"length 127", [](auto d) { return asn1EncodeLength(d, 127); }, "7f"},
      {"length 128", [](auto d) { return asn1EncodeLength(d, 128); }, "8180"},
      {"length 256", [](auto d) { return asn1EncodeLength(d, 256); }, "820100"},
      {"length 2^63-1", [](auto d) { return asn1EncodeLength(d, (uint64_t{1} << 63) - 1); },
       "887fffffffffffffff"},
      {"integer 00 00 80", [](auto d) { return asn1EncodeInteger(d, hex("000080")); }, "02020080"},
      {"integer 7f", [](auto d) { return asn1EncodeInteger(d, hex("7f")); }, "02017f"},
      {"integer 00 00", [](auto d) { return asn1EncodeInteger(d, hex("0000")); }, "020100"},
      {"integer 65537", [](auto d) { return asn1EncodeInteger(d, uint64_t{65537}); }, "0203010001"},
      {"integer 0", [](auto d) { return asn1EncodeInteger(d, uint64_t{0}); }, "020100"},
      {"integer 2^64-1", [](auto d) { return asn1EncodeInteger(d, ~uint64_t{0}); },
       "020900ffffffffffffffff"},
      {"bit string", [](auto d) { return asn1EncodeBitString(d, hex("04aa")); }, "03030004aa"},
      {"bit string, 3 unused", [](auto d) { return asn1EncodeBitString(d, hex("ff"), 3); },
       "030203f8"},
      {"octet string", [](auto d) { return asn1EncodeOctetString(d, hex("0102")); }, "04020102"},
      {"oid", [](auto d) { return asn1EncodeOid(d, Asn1OidSecp384r1); }, "06052b81040022"},
      {"null", [](auto d) { return asn1EncodeNull(d); }, "0500"},
      {"sequence", [](auto d) { return asn1EncodeSequence(d, hex("0500")); }, "30020500"},
      {"context 1", [](auto d) { return asn1EncodeContextTag(d, hex("0500"), 1); }, "a1020500"},
      {"context 17", [](auto d) { return asn1EncodeContextTag(d, hex("0500"), 17); }, "a1020500"},
  };
  // Integer bytes are cut to their shortest form, with a zero put in front if the top bit is set:
  // 00 00 80 becomes 80 and then 00 80. Unused bits of a bit string are cleared, so ff with 3
  // unused is written as f8. Lengths up to 127 take one byte, and 128 becomes 81 80.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes full = encodeAll(c.encode);
    EXPECT_EQ(toHex(full), c.expected);
    // One byte short: nothing written, the full size returned.
    Bytes shortDst(full.size() - 1, 0xEE);
    // The 0xEE filler would show even a partial write.
    EXPECT_EQ(c.encode(shortDst), full.size());
    EXPECT_EQ(shortDst, Bytes(full.size() - 1, 0xEE));
  }
}

TEST(Asn1Encode, BuildsNestedStructuresInsideOut) {
  // A composite must be finished before it is written into its parent, so the inner values are
  // completed first.
  Asn1Composite algo(Asn1Tag::Sequence);
  algo.write(Asn1Tag::Oid, Asn1OidRsaEncryption);
  algo.write(Asn1Tag::Null);
  algo.finish();
  // A number in place of a tag makes a context-specific wrapper: 0 gives the tag a0, here around
  // 02 01 05.
  Asn1Composite wrapped(0);
  wrapped.write(uint64_t{5});
  wrapped.finish();
  Asn1Composite outer(Asn1Tag::Sequence);
  outer.write(algo);
  outer.write(wrapped);
  // A tag without a value writes that type's empty form: 02 01 00 for the integer, 03 01 00 for
  // the bit string and 04 00 for the octet string.
  outer.write(Asn1Tag::Integer);
  outer.write(Asn1Tag::BitString);
  outer.write(Asn1Tag::OctetString);
  outer.finish();
  Asn1Buffer top;
  EXPECT_EQ(top.len(), 0);
  top.write(outer);
  top.finish();
  // The outer length 1c is 28: 15 bytes of algorithm sequence, 5 of wrapper, then 3, 3 and 2 for
  // the empty values. Its own tag and length bring the total to 30.
  EXPECT_EQ(toHex(top.buffer()), "301c300d06092a864886f70d0101010500a0030201050201000301000400");
  EXPECT_EQ(top.len(), 30);
}

TEST(Asn1EncodeDeathTest, WriterPreconditions) {
  Asn1Buffer b;
  // Each death statement runs in a child process, so b is unchanged for the next one.
  EXPECT_DEATH(b.write(Asn1Composite(Asn1Tag::Sequence)), "Composite value not finished");
  EXPECT_DEATH(b.write(Asn1Tag::Sequence, hex("00")), "cannot be written with a value");
  EXPECT_DEATH(b.write(Asn1Tag::Oid), "has no empty value");
}

struct ReadCase {
  const char* input;
  Asn1Error error;  // meaningful when `ok` is false
  bool ok;
  Asn1Tag kind = Asn1Tag::NoSupport;
  // Expected content in hex, after removal of an integer's leading zero or a bit string's count of
  // unused bits.
  const char* content = "";
  // Stays 0 for other types and for an integer too wide for 64 bits.
  uint64_t vint = 0;
  int ubits = 0;
  // Is 0x20 for a value read through an a0 wrapper and 0 for a bare one.
  int index = 0;
};

TEST(Asn1Read, Table) {
  using E = Asn1Error;
  using T = Asn1Tag;
  ReadCase cases[] = {
      {"0201ff", {}, true, T::Integer, "ff", ~uint64_t{0}},
      {"020200ff", {}, true, T::Integer, "ff", 255},
      {"020100", {}, true, T::Integer, "00", 0},
      {"02020001", {}, true, T::Integer, "01", 1},  // a redundant zero is accepted
      {"0209008000000000000000", {}, true, T::Integer, "8000000000000000", uint64_t{1} << 63},
      {"0209010000000000000000", {}, true, T::Integer, "010000000000000000", 0},  // too wide
      {"0203000001", E::Malformed, false},
      {"0200", E::Malformed, false},
      {"3080", E::IndefiniteLength, false},
      {"30ff", E::Malformed, false},
      {"3089", E::LengthOverflow, false},
      {"30888000000000000000", E::LengthOverflow, false},
      {"3081", E::Truncated, false},
      {"3005010200", E::Truncated, false},
      {"0301", E::Truncated, false},
      {"04887fffffffffffffff", E::Truncated, false},
      {"", E::Truncated, false},
      {"308105", E::Truncated, false},
      {"30810501020304050607", {}, true, T::Sequence, "0102030405"},  // non-minimal length
      {"030203f8", {}, true, T::BitString, "f8", 0, 3},
      {"030203f9", E::Malformed, false},
      {"03020800", E::Malformed, false},
      {"030100", {}, true, T::BitString, ""},
      {"030101", E::Malformed, false},
      {"0300", E::Malformed, false},
      {"0500", {}, true, T::Null, ""},
      {"050100", E::Malformed, false},
      {"0101ff", {}, true, T::Boolean, "ff"},
      {"010101", E::Malformed, false},
      {"0102ffff", E::Malformed, false},
      {"0101", E::Truncated, false},
      {"0400", {}, true, T::OctetString, ""},
      {"06052b81040022", {}, true, T::Oid, "2b81040022"},
      {"a0050203010001", {}, true, T::Integer, "010001", 65537, 0, 0x20},
      {"a0030203010001", E::Malformed, false},
      {"a002a100", E::Malformed, false},
      {"a0024100", E::Unsupported, false},
      {"4100", E::Unsupported, false},
      {"c100", E::Unsupported, false},
      {"0c00", E::Unsupported, false},
      {"2400", E::Unsupported, false},  // constructed OCTET STRING
  };
  // Integers are sign-extended, so ff reads as all ones, while 00 ff loses its zero and reads as
  // 255. One redundant leading zero passes but two are malformed. The unused bits of a bit string
  // must be zero: with 3 unused, f8 passes and f9 does not. A wrapper must hold its inner value
  // whole: a0 03 leaves 3 bytes for an integer that needs 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto b = Asn1Buffer::init(hex(c.input));
    auto r = b.read();
    ASSERT_EQ(r.isOk(), c.ok) << (r.isErr() ? toString(r.error()) : "");
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error);
      // A failed read has no value, so the field checks below must be skipped.
      continue;
    }
    const auto& f = r.value();
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(toHex(f.content()), c.content);
    EXPECT_EQ(f.len(), static_cast<int64_t>(hex(c.content).size()));
    EXPECT_EQ(f.index, c.index);
    EXPECT_EQ(f.klass, Asn1Class::Universal);
    EXPECT_EQ(f.vint, c.vint);
    EXPECT_EQ(f.ubits, c.ubits);
    // The one accepted Boolean holds ff; other kinds must leave the flag false.
    EXPECT_EQ(f.vbool, c.kind == T::Boolean);
  }
}

TEST(Asn1Read, OffsetAdvancesPastEachValue) {
  // Three values of 2, 3 and 2 bytes, so the offset goes 0, 2, 5, 7. A read at the end reports
  // truncation rather than an empty field.
  auto b = Asn1Buffer::init(hex("05000201070400"));
  ASSERT_TRUE(b.read().isOk());
  EXPECT_EQ(b.offset, 2);
  auto i = b.read();
  ASSERT_TRUE(i.isOk());
  EXPECT_EQ(i.value().vint, 7u);
  EXPECT_EQ(b.offset, 5);
  ASSERT_TRUE(b.read().isOk());
  EXPECT_EQ(b.read().error(), Asn1Error::Truncated);
}

TEST(Asn1Read, NestedViewsStopAtTheEndOfTheirField) {
  // SEQUENCE { INTEGER 1 } followed by an INTEGER 2 outside it.
  auto b = Asn1Buffer::init(hex("3003020101020102"));
  auto seq = b.read();
  ASSERT_TRUE(seq.isOk());
  auto inner = seq.value().getBuffer();
  // The inner buffer spans just the sequence's 3 content bytes, so the second integer is out of
  // its reach.
  EXPECT_EQ(inner.length, 3);
  auto one = inner.read();
  ASSERT_TRUE(one.isOk());
  EXPECT_EQ(one.value().vint, 1u);
  EXPECT_EQ(inner.read().error(), Asn1Error::Truncated);
  // A length inside the field that reaches past its end is truncated, even though
  // the input goes on.
  auto c = Asn1Buffer::init(hex("30020403aabbcc"));
  // The sequence holds only 04 03, which announces 3 bytes. They follow in the input but lie
  // outside the sequence.
  auto v = c.read().value().getBuffer();
  EXPECT_EQ(v.read().error(), Asn1Error::Truncated);
}

TEST(Asn1Read, FieldEqualityComparesContent) {
  // The two identifiers differ only in their last byte, 22 against 23, so equality has to look at
  // the whole content.
  auto b = Asn1Buffer::init(hex("06052b8104002206052b81040023"));
  auto f = b.read().value();
  EXPECT_TRUE(f == ByteView(Asn1OidSecp384r1));
  EXPECT_FALSE(f == ByteView(Asn1OidSecp521r1));
  // A matching prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(f == ByteView(Asn1OidSecp384r1).first(4));
  Asn1Field empty;
  EXPECT_TRUE(empty == ByteView());
  EXPECT_FALSE(empty == ByteView(Asn1OidSecp384r1));
}

}  // namespace
}  // namespace ravo

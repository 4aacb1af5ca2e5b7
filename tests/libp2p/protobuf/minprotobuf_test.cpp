/*
 * Checks protobuf writing and reading against hand-written hex and against protoc. Writing appends
 * fields to a ProtoBuffer until finish() moves the offset to where reading or sending starts. The
 * getField family searches from the offset to the end without moving it, while getHeader, getValue
 * and skipValue step forward through the message. Bad input comes back as a ProtoError; wrong use
 * by the caller ends the process, which is why there are death tests.
 */
#include "libp2p/protobuf/minprotobuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace ravo {
namespace {

// Shows the whole buffer whatever the offset, so room reserved for a prefix appears as well.
std::string hexOf(const ProtoBuffer& pb) {
  return toHex(pb.buffer);
}

ProtoBuffer reader(const char* hex) {
  return initProtoBuffer(hexToSeqByte(hex));
}

TEST(ProtoWrite, FieldEncodings) {
  struct Case {
    const char* name;
    void (*write)(ProtoBuffer&);
    const char* hex;
  };
  // A key is the field number shifted left by three, plus the wire type. Field 2 as a varint gives
  // 10, and 150 follows as 96 01. Zigzag turns -2 into 3. Zeros and empty values are written out
  // rather than left out, and an empty packed list still gives a key and a length of 0.
  const Case cases[] = {
      {"bytes", [](ProtoBuffer& pb) { write(pb, 1, toBytes("ab")); }, "0a026162"},
      {"uint64", [](ProtoBuffer& pb) { write(pb, 2, uint64_t{150}); }, "109601"},
      {"uint32", [](ProtoBuffer& pb) { write(pb, 2, 150u); }, "109601"},
      {"zero", [](ProtoBuffer& pb) { write(pb, 3, uint64_t{0}); }, "1800"},
      {"empty bytes", [](ProtoBuffer& pb) { write(pb, 1, ByteView{}); }, "0a00"},
      {"text", [](ProtoBuffer& pb) { write(pb, 1, "hi"); }, "0a026869"},
      {"zigzag", [](ProtoBuffer& pb) { write(pb, 1, Zigzag{-2}); }, "0803"},
      {"packed",
       [](ProtoBuffer& pb) {
         writePacked(pb, 2, {1, 2, 300});
       },
       "12040102ac02"},
      {"packed empty", [](ProtoBuffer& pb) { writePacked(pb, 2, {}); }, "1200"},
      {"largest field", [](ProtoBuffer& pb) { write(pb, 536870911, uint64_t{1}); }, "f8ffffff0f01"},
      {"below reserved", [](ProtoBuffer& pb) { write(pb, 18999, uint64_t{1}); }, "b8a30901"},
      {"nested",
       [](ProtoBuffer& pb) {
         // The inner message is embedded without a finish() of its own; write() adds its length,
         // 2, in front.
         ProtoBuffer inner = initProtoBuffer();
         write(inner, 1, uint64_t{5});
         write(pb, 4, inner);
       },
       "22020805"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoBuffer pb = initProtoBuffer();
    c.write(pb);
    EXPECT_EQ(hexOf(pb), c.hex);
    // While writing, the offset stays at the end of the buffer.
    EXPECT_EQ(pb.offset, static_cast<int64_t>(pb.buffer.size()));
  }
}

TEST(ProtoWrite, FinishAddsTheRequestedPrefix) {
  ProtoBuffer pb = initProtoBuffer(WithVarintLength);
  write(pb, 1, toBytes("a"));
  finish(pb);
  // Ten bytes, the longest varint of 64 bits, are reserved ahead of the three of the message. The
  // length 3 needs just one of them and is put right before the message, at index 9, so the unused
  // nine lie before the offset.
  ASSERT_EQ(pb.buffer.size(), 13u);
  EXPECT_EQ(pb.offset, 9);
  EXPECT_EQ(toHex(pb.rest()), "030a0161");

  ProtoBuffer be = initProtoBuffer(WithUint32BeLength);
  write(be, 1, toBytes("a"));
  finish(be);
  EXPECT_EQ(hexOf(be), "000000030a0161");
  // With a fixed prefix the offset ends up on the message behind it, while in the varint case it
  // points at the prefix.
  EXPECT_EQ(be.offset, 4);

  ProtoBuffer le = initProtoBuffer(WithUint32LeLength);
  write(le, 1, toBytes("a"));
  finish(le);
  EXPECT_EQ(hexOf(le), "030000000a0161");

  ProtoBuffer plain = initProtoBuffer();
  write(plain, 1, toBytes("a"));
  finish(plain);
  EXPECT_EQ(plain.offset, 0);
}

TEST(ProtoWriteDeathTest, ReservedOrInvalidFieldNumbers) {
  // The values just outside the valid range, 0 and 2^29, and both ends of the reserved block. The
  // table above holds their valid neighbours, 18999 and 2^29 - 1.
  for (uint64_t field : {uint64_t{0}, uint64_t{1} << 29, uint64_t{19000}, uint64_t{19999}}) {
    ProtoBuffer pb = initProtoBuffer();
    EXPECT_DEATH(write(pb, field, uint64_t{1}), "Incorrect or reserved field number") << field;
  }
  ProtoBuffer pb = reader("0801");
  uint64_t v;
  // Reading checks the field number too, before it looks at the message.
  EXPECT_DEATH((void)getField(pb, 0, v), "Incorrect or reserved field number");
  ProtoBuffer empty = initProtoBuffer();
  EXPECT_DEATH(finish(empty), "finish\\(\\) of an empty protobuf buffer");
}

// protoc, run as a black box, must read back exactly the fields written.
TEST(ProtoWrite, DecodesWithProtoc) {
  ProtoBuffer inner = initProtoBuffer();
  write(inner, 1, uint64_t{7});
  write(inner, 2, "in");
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, toBytes("ab"));
  write(pb, 2, uint64_t{150});
  write(pb, 3, ~uint64_t{0});
  write(pb, 4, 4000000000u);
  write(pb, 5, Zigzag{-3});
  write(pb, 6, inner);
  write(pb, 7, ByteView{});
  // Field 1 comes a second time after others, to show that fields keep the order of writing and
  // repeats are not merged.
  write(pb, 1, "second");
  write(pb, 536870911, uint64_t{1});
  finish(pb);

  // Must be a writable array, as mkstemp puts the real name in place of the X's.
  char path[] = "/tmp/ravo-protoc-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The leading colons pick the system call over the write() of this namespace.
  ASSERT_EQ(::write(fd, pb.buffer.data(), pb.buffer.size()),
            static_cast<ssize_t>(pb.buffer.size()));
  ::close(fd);
  // Error output is joined in so that the failing assertion below can show it.
  std::string cmd = std::string("protoc --decode_raw < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  // Removed before the assertions on the result, which would leave the function early, but after
  // pclose(), when protoc is done reading.
  unlink(path);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "1: \"ab\"\n"
            "2: 150\n"
            "3: 18446744073709551615\n"
            "4: 4000000000\n"
            "5: 5\n"
            "6 {\n"
            "  1: 7\n"
            "  2: \"in\"\n"
            "}\n"
            "7: \"\"\n"
            "1: \"second\"\n"
            "536870911: 1\n");
}

TEST(ProtoRead, LastOccurrenceWinsAndRepeatedKeepsAll) {
  ProtoBuffer pb = reader("0a01610a0162");
  Bytes one;
  ASSERT_TRUE(getField(pb, 1, one).value());
  EXPECT_EQ(one, toBytes("b"));
  std::vector<Bytes> all;
  ASSERT_TRUE(getRepeatedField(pb, 1, all).value());
  EXPECT_EQ(all, (std::vector<Bytes>{toBytes("a"), toBytes("b")}));
  std::vector<std::string> texts;
  ASSERT_TRUE(getRepeatedField(pb, 1, texts).value());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pb.offset, 0);  // queries leave the reader alone
  // In place: the view lies inside the message.
  ByteView view;
  ASSERT_TRUE(getFieldView(pb.buffer, 1, view).value());
  // The first field takes three bytes and the second has a key and a length, so its value starts
  // at index 5.
  EXPECT_EQ(view.data(), pb.buffer.data() + 5);
  EXPECT_EQ(view.size(), 1u);
  EXPECT_FALSE(getFieldView(pb.buffer, 2, view).value());
  EXPECT_TRUE(getFieldView(hexToSeqByte("0a05"), 1, view).isErr());

  // Field 1 three times: 1, 2 and the largest 32-bit value, which must fit a uint32_t without
  // loss.
  ProtoBuffer nums = reader("0801080208ffffffff0f");
  uint64_t last = 0;
  ASSERT_TRUE(getField(nums, 1, last).value());
  EXPECT_EQ(last, 0xffffffffu);
  uint32_t last32 = 0;
  ASSERT_TRUE(getField(nums, 1, last32).value());
  EXPECT_EQ(last32, 0xffffffffu);
  Zigzag z;
  ASSERT_TRUE(getField(nums, 1, z).value());
  EXPECT_EQ(z.value, -2147483648);  // zigzag of 0xffffffff
}

TEST(ProtoRead, WireTypeMismatchIsSkipped) {
  struct Case {
    const char* name;
    const char* hex;
    uint64_t field;
  };
  const Case cases[] = {
      {"bytes field sent as varint", "0805", 1},
      {"number field sent as bytes", "0a0105", 1},
      {"fixed32 skipped", "0d01020304", 1},
      {"fixed64 skipped", "090102030405060708", 1},
      {"empty message", "", 1},
      {"another field", "1005", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoBuffer pb = reader(c.hex);
    // Values that no row contains, so a store by mistake would show. A field that is not found
    // leaves a single value as it was, but empties a list.
    uint64_t n = 42;
    Bytes b = {9};
    std::vector<uint64_t> list = {1};
    // The first word of the row's name chooses the getter, so renaming a row can change what it
    // tests.
    bool isBytes = std::string(c.name).starts_with("bytes");
    if (isBytes) {
      auto r = getField(pb, c.field, b);
      ASSERT_TRUE(r.isOk());
      EXPECT_FALSE(r.value());
      EXPECT_EQ(b, Bytes{9});
    } else {
      auto r = getField(pb, c.field, n);
      ASSERT_TRUE(r.isOk());
      EXPECT_FALSE(r.value());
      EXPECT_EQ(n, 42u);
      auto rl = getRepeatedField(pb, c.field, list);
      ASSERT_TRUE(rl.isOk());
      EXPECT_FALSE(rl.value());
      EXPECT_TRUE(list.empty());
    }
  }
}

TEST(ProtoRead, MalformedMessages) {
  struct Case {
    const char* name;
    const char* hex;
    ProtoError error;
  };
  // The tests ask for field 1, yet many rows break in another field or after a good one. A query
  // must read to the end, since a later occurrence would win, and so it meets the fault. The
  // overlong key is 8 spread over two bytes where one is enough. Fixed-width values cut short are
  // reported as VarintDecode too.
  const Case cases[] = {
      {"group start", "0b", ProtoError::BadWireType},
      {"group end", "0c", ProtoError::BadWireType},
      {"wire type 6", "0e", ProtoError::BadWireType},
      {"wire type 7 after a good field", "08010f", ProtoError::BadWireType},
      {"length beyond the end", "120a616263", ProtoError::MessageIncomplete},
      {"huge length", "12ffffffffffffffffff01", ProtoError::MessageIncomplete},
      {"truncated key", "80", ProtoError::VarintDecode},
      {"overlong key", "8800", ProtoError::VarintDecode},
      {"truncated varint value", "1080", ProtoError::VarintDecode},
      {"truncated fixed32", "150102", ProtoError::VarintDecode},
      {"truncated fixed64", "11010203", ProtoError::VarintDecode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoBuffer pb = reader(c.hex);
    Bytes b = {1};
    auto rb = getField(pb, 1, b);
    ASSERT_TRUE(rb.isErr());
    EXPECT_EQ(rb.error(), c.error);
    // On an error a byte value is emptied while a number keeps its old value, so callers must look
    // at the result first.
    EXPECT_TRUE(b.empty());
    uint64_t n = 42;
    auto rn = getField(pb, 1, n);
    ASSERT_TRUE(rn.isErr());
    EXPECT_EQ(rn.error(), c.error);
    EXPECT_EQ(n, 42u);
    std::vector<Bytes> list = {{1}};
    auto rl = getRepeatedField(pb, 1, list);
    ASSERT_TRUE(rl.isErr());
    EXPECT_TRUE(list.empty());
    std::vector<uint64_t> packed = {1};
    auto rp = getPackedRepeatedField(pb, 1, packed);
    ASSERT_TRUE(rp.isErr());
    EXPECT_TRUE(packed.empty());
    // The walk reports the same errors even though the callback ignores what it is given.
    auto walked = forEachLengthField(pb, [](uint64_t, ByteView) {});
    ASSERT_TRUE(walked.isErr());
    EXPECT_EQ(walked.error(), c.error);
  }
}

// One walk gives every length-delimited field in order, where it lies; fields
// of other wire types are stepped over.
TEST(ProtoRead, OneWalkOverTheLengthDelimitedFields) {
  ProtoBuffer pb = reader(
      "0a0161"
      "0805"
      "12026263"
      "0d01020304"
      "090102030405060708"
      "0a0164");
  std::vector<std::pair<uint64_t, std::string>> seen;
  const uint8_t* first = nullptr;
  ASSERT_TRUE(forEachLengthField(pb, [&](uint64_t field, ByteView value) {
                if (!first) first = value.data();
                seen.emplace_back(field, std::string(value.begin(), value.end()));
              }).isOk());
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, std::string>>{{1, "a"}, {2, "bc"}, {1, "d"}}));
  // The value begins behind one byte of key and one of length, inside the buffer and not in a
  // copy.
  EXPECT_EQ(first, pb.buffer.data() + 2);
  EXPECT_TRUE(forEachLengthField(reader(""), [](uint64_t, ByteView) { FAIL(); }).isOk());
}

TEST(ProtoRead, PackedAndUnpackedNumbers) {
  std::vector<uint64_t> list;
  ProtoBuffer packed = reader("1203010203");
  ASSERT_TRUE(getPackedRepeatedField(packed, 2, list).value());
  EXPECT_EQ(list, (std::vector<uint64_t>{1, 2, 3}));

  ProtoBuffer unpacked = reader("100110021003");
  auto r = getPackedRepeatedField(unpacked, 2, list);
  ASSERT_TRUE(r.isOk());
  EXPECT_FALSE(r.value());
  // The list still held the three numbers read before; it is emptied although the packed form was
  // not found. Unpacked numbers need getRepeatedField().
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(getRepeatedField(unpacked, 2, list).value());
  EXPECT_EQ(list, (std::vector<uint64_t>{1, 2, 3}));

  // The run holds a good 1 and then a varint cut off after its first byte. The 1 must not be left
  // in the list.
  ProtoBuffer badRun = reader("12020180");
  auto rb = getPackedRepeatedField(badRun, 2, list);
  ASSERT_TRUE(rb.isErr());
  EXPECT_EQ(rb.error(), ProtoError::VarintDecode);
  EXPECT_TRUE(list.empty());
}

TEST(ProtoRead, RequiredAndNestedFields) {
  ProtoBuffer pb = reader(
      "22020805"
      "1001");
  uint64_t v = 0;
  ASSERT_TRUE(getRequiredField(pb, 2, v).isOk());
  EXPECT_EQ(v, 1u);
  // Where getField() would answer false without an error, the required form makes absence an
  // error.
  auto missing = getRequiredField(pb, 3, v);
  ASSERT_TRUE(missing.isErr());
  EXPECT_EQ(missing.error(), ProtoError::RequiredFieldMissing);
  ProtoBuffer inner;
  ASSERT_TRUE(getField(pb, 4, inner).value());
  EXPECT_EQ(inner.offset, 0);
  ASSERT_TRUE(getField(inner, 1, v).value());
  EXPECT_EQ(v, 5u);
  // A reader positioned past a field does not see it.
  ProtoBuffer tail = initProtoBuffer(hexToSeqByte("22020805"
                                                  "1001"),
                                     4);
  auto absent = getField(tail, 4, inner);
  ASSERT_TRUE(absent.isOk());
  EXPECT_FALSE(absent.value());
}

TEST(ProtoRead, LowLevelSteps) {
  // Three fields: "abc", 150 and a varint that breaks off. getHeader() consumes the key and stops
  // before the value, so each header must be followed by one getValue() or skipValue() before the
  // next.
  ProtoBuffer pb = reader("0a0361626310960118ff");
  ProtoHeader h;
  ASSERT_TRUE(getHeader(pb, h).isOk());
  EXPECT_EQ(h.wire, ProtoFieldKind::Length);
  EXPECT_EQ(h.index, 1u);
  std::string s;
  ASSERT_TRUE(getValue(pb, h, s).isOk());
  EXPECT_EQ(s, "abc");
  ASSERT_TRUE(getHeader(pb, h).isOk());
  ASSERT_TRUE(skipValue(pb, h).isOk());
  ASSERT_TRUE(getHeader(pb, h).isOk());
  uint64_t v;
  auto r = getValue(pb, h, v);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), ProtoError::VarintDecode);

  ProtoBuffer bad = reader("0b");
  ASSERT_TRUE(getHeader(bad, h).isErr());
  // A header that cannot be read leaves the offset where it was.
  EXPECT_EQ(bad.offset, 0);

  ProtoBuffer trunc = reader("0a05616263");
  ASSERT_TRUE(getHeader(trunc, h).isOk());
  Bytes b = {1};
  auto ri = getValue(trunc, h, b);
  ASSERT_TRUE(ri.isErr());
  EXPECT_EQ(ri.error(), ProtoError::MessageIncomplete);
  // The offset stays behind the key, still before the length byte, although the length was read to
  // find the fault.
  EXPECT_EQ(trunc.offset, 2);
  EXPECT_TRUE(b.empty());
}

TEST(ProtoReadDeathTest, ValueOfAnotherWireType) {
  ProtoBuffer pb = reader("0805");
  // The caller must compare the wire type before asking for a value. A mismatch here ends the
  // process, whereas getField() merely skips such a field.
  ProtoHeader h{ProtoFieldKind::Varint, 1};
  Bytes b;
  EXPECT_DEATH((void)getValue(pb, h, b), "getValue\\(\\) with a header of another wire type");
}

}  // namespace
}  // namespace ravo

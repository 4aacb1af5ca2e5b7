/*
 * Tests the RLP reader on bad headers, wrong types and integer widths, then runs it and the
 * writers over JSON vectors of published encodings. writeJson turns a vector's input into writer
 * calls, and expectRead reads the bytes back against the same JSON. strictlyValid recurses through
 * walk to decide whether an input is exactly one well-formed element. The reader reports bad input
 * by throwing RlpError, which errorOf turns into text so that tests can compare both kind and
 * message.
 */
#include "discovery/eth/rlp.h"

#include <gtest/gtest.h>

#include <functional>

#include "discovery/eth/rlp/default_writer.h"
#include "discovery/eth/rlp/writer.h"
#include "json_lite.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

Bytes hex(std::string_view h) {
  return hexToSeqByte(h);
}

// The whole input must be one element whose every nested item lies inside its
// list: the strict reading a decoder of complete values does.
void walk(Rlp& r) {
  if (!r.isList()) {
    // Called for its checks alone. It does not move the reader, so skipElem has to step past the
    // blob.
    r.toBytes();
    r.skipElem();
    return;
  }
  // The end is taken before entering, because afterwards the reader stands on the first item and
  // hasData speaks of the whole input, not of this list.
  RlpItem list = r.item();
  // The count is dropped; the call matters because it throws when an item crosses the list's end.
  r.listLen();
  r.enterList();
  while (r.position() < list.end) walk(r);
}

bool strictlyValid(ByteView bytes) {
  Rlp r(bytes);
  try {
    walk(r);
  } catch (const RlpError&) {
    return false;
  }
  // Bytes after the one element make the input invalid as well.
  return !r.hasData();
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RlpError& e) {
    return std::string(e.name()) + ": " + e.msg();
  }
  // No throw gives an empty text, which fails against any expected message. Exceptions other than
  // RlpError pass through.
  return "";
}

TEST(RlpReader, HeaderErrors) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"8105", "MalformedRlpError: non-canonical encoding"},
      {"b837"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000",
       "MalformedRlpError: non-canonical encoding"},
      {"b90038", "MalformedRlpError: non-canonical encoding"},
      {"830102", "MalformedRlpError: out-of-bounds payload access"},
      {"", "MalformedRlpError: out-of-bounds payload access"},
      {"b8", "MalformedRlpError: out-of-bounds payload access"},
      {"f9", "MalformedRlpError: out-of-bounds payload access"},
  };
  // 8105 wraps a byte below 0x80 that must stand alone, b837 uses the long form for a length of
  // 55, and b90038 has a leading zero in its length. The last is reported as non-canonical
  // although its payload is absent, so the form is checked before the bounds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes in = hex(c.in);
    EXPECT_EQ(errorOf([&] { rlpItem(in, 0); }), c.error);
  }
  Bytes ok = hex("8180");
  EXPECT_EQ(Rlp(ok).toBytes(), Bytes{0x80});
  Bytes long56(58, 0);
  // 0x38 is 56, the smallest length the long form may carry; two header bytes and 56 of payload
  // make 58.
  long56[0] = 0xB8;
  long56[1] = 0x38;
  EXPECT_EQ(Rlp(long56).toBytes().size(), 56u);
}

TEST(RlpReader, ListsAndTypes) {
  // A list whose item runs past the list's end: only listLen sees it.
  Bytes over = hex("c2830102ff");
  // The list body is two bytes, 83 01, yet 83 claims three bytes of payload. Those exist in the
  // input, so a check against the input's end alone would not notice.
  Rlp r(over);
  EXPECT_TRUE(r.isList());
  EXPECT_EQ(errorOf([&] { r.listLen(); }), "MalformedRlpError: out-of-bounds payload access");

  Bytes empty = hex("c0");
  EXPECT_EQ(Rlp(empty).listLen(), 0u);
  Rlp e(empty);
  EXPECT_TRUE(e.enterList());
  EXPECT_FALSE(e.hasData());
  Bytes emptyThenMore = hex("c001");
  Rlp m(emptyThenMore);
  EXPECT_TRUE(m.enterList());
  // hasData looks past the list: the 01 behind c0 counts although the list is empty.
  EXPECT_TRUE(m.hasData());

  EXPECT_EQ(errorOf([&] { Rlp(empty).toBytes(); }), "RlpTypeMismatch: expected blob");
  EXPECT_EQ(errorOf([&] { Rlp(empty).toString(); }), "RlpTypeMismatch: expected blob");
  EXPECT_EQ(errorOf([&] { Rlp(empty).toInt<uint64_t>(); }), "RlpTypeMismatch: expected blob");
  Bytes blob = hex("80");
  EXPECT_EQ(errorOf([&] { Rlp(blob).read<std::vector<Bytes>>(); }),
            "RlpTypeMismatch: expected list");
  Rlp b(blob);
  EXPECT_FALSE(b.enterList());
  // A refused enterList leaves the reader where it was, so the blob can still be read.
  EXPECT_EQ(b.position(), 0u);
}

TEST(RlpReader, Integers) {
  Bytes nine = hex("89010203040506070809");
  EXPECT_EQ(errorOf([&] { Rlp(nine).toInt<uint64_t>(); }),
            "UnsupportedRlpError: integer out of bounds");
  Bytes three = hex("83010203");
  EXPECT_EQ(errorOf([&] { Rlp(three).toInt<uint16_t>(); }),
            "UnsupportedRlpError: integer out of bounds");
  // The leading zero is accepted here, unlike one in a length.
  Bytes padded = hex("820005");
  EXPECT_EQ(Rlp(padded).toInt<uint16_t>(), 5);
  Bytes zero = hex("00");
  EXPECT_EQ(Rlp(zero).toInt<uint64_t>(), 0u);
  Bytes list = hex("c3018180");
  EXPECT_EQ(Rlp(list).read<std::vector<uint64_t>>(), (std::vector<uint64_t>{1, 0x80}));
}

bool isBigInt(const Json& v) {
  return v.kind == Json::String && v.str.starts_with("#");
}

// The big-endian bytes, without leading zeros, of a decimal of any size.
Bytes decimalBytes(std::string_view digits) {
  Bytes out;  // big-endian
  // Each digit multiplies the number so far by ten and adds itself, from the last byte up. For
  // "256" the bytes go 02, then 19 (25), then 25 * 10 + 6 = 256, which leaves 00 and carries 1: 01
  // 00. Zero gives no bytes, matching its empty RLP payload.
  for (char c : digits) {
    int carry = c - '0';
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      int v = *it * 10 + carry;
      *it = static_cast<uint8_t>(v);
      // The carry never exceeds 9, since 255 * 10 + 9 = 2559 and 2559 >> 8 is 9, so one new byte
      // in front is enough.
      carry = v >> 8;
    }
    if (carry) out.insert(out.begin(), static_cast<uint8_t>(carry));
  }
  return out;
}

// Any of the writers; "#" texts are 256-bit integers in decimal.
template <class W>
void writeJson(W& w, const Json& v) {
  if (v.kind == Json::Array) {
    w.startList(v.size());
    for (const auto& e : v) writeJson(w, e);
  } else if (v.kind == Json::Number) {
    append(w, static_cast<uint64_t>(v.integer()));
  } else if (isBigInt(v)) {
    Bytes be = decimalBytes(std::string_view(v.str).substr(1));
    // The one value past 256 bits (2^256) is written by the same rule, as a blob.
    if (be.size() <= 32)
      append(w, UInt256::parse(std::string_view(v.str).substr(1), 10));
    else
      w.writeBlob(ByteView(be));
  } else {
    append(w, v.str);
  }
}

// Reads back what `writeJson` wrote, comparing as it goes.
void expectRead(Rlp& r, const Json& v) {
  if (v.kind == Json::Array) {
    // A failed ASSERT leaves only this call; the callers above it carry on with their next items.
    ASSERT_TRUE(r.isList());
    EXPECT_EQ(r.listLen(), v.size());
    RlpItem list = r.item();
    r.enterList();
    for (const auto& e : v) expectRead(r, e);
    EXPECT_EQ(r.position(), list.end);
  } else if (v.kind == Json::Number) {
    EXPECT_EQ(r.read<uint64_t>(), static_cast<uint64_t>(v.integer()));
  } else if (isBigInt(v)) {
    // Read as bytes, because these values can be wider than the 64-bit integers used above.
    EXPECT_EQ(r.read<Bytes>(), decimalBytes(std::string_view(v.str).substr(1)));
  } else {
    EXPECT_EQ(r.read<std::string>(), v.str);
  }
}

TEST(RlpVectors, PublishedEncodingsWriteAndRead) {
  auto vectors = Json::parse(testing::readFile(testing::testdataPath("rlp/rlptest.json")));
  int checked = 0;
  for (const auto& [name, c] : vectors.obj) {
    SCOPED_TRACE(name);
    RlpWriter w;
    writeJson(w, c["in"]);
    EXPECT_EQ(to0xHex(w.finish()), c["out"].str);
    const Json& in = c["in"];
    auto writeAll = [&in](auto& any) { writeJson(any, in); };
    EXPECT_EQ(to0xHex(encodeWith(writeAll)), c["out"].str);
    // This is the second finish on the same writer, so finish has to keep returning the whole
    // encoding.
    EXPECT_EQ(hashWith(writeAll), keccak256(w.finish()));
    Bytes bytes = hex(c["out"].str);
    EXPECT_TRUE(strictlyValid(bytes));
    Rlp r(bytes);
    expectRead(r, c["in"]);
    EXPECT_FALSE(r.hasData());
    ++checked;
  }
  // An exact count keeps the test from passing on an empty or shortened vector file.
  EXPECT_EQ(checked, 28);
}

TEST(RlpVectors, PublishedInvalidEncodingsAreRefused) {
  auto vectors = Json::parse(testing::readFile(testing::testdataPath("rlp/invalidRLPTest.json")));
  ASSERT_EQ(vectors.size(), 26u);
  for (const auto& [name, c] : vectors.obj) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(strictlyValid(hex(c["out"].str)));
  }
}

}  // namespace
}  // namespace ravo

/*
 * Checks the 12-byte yamux frame header as bytes, as text and as it travels over a stream. The
 * table tests pin exact hex in both directions, and decoded version 0 headers are encoded again to
 * show that nothing is lost. The stream tests run the same format through a scripted stream, which
 * hands out chosen pieces, counts what is left unread and records what is written.
 */
#include <gtest/gtest.h>

#include "libp2p/muxers/yamux/yamux.h"

#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

Bytes encoded(const YamuxHeader& h) {
  auto a = encode(h);
  return Bytes(a.begin(), a.end());
}

// Fields are big-endian: version (1 byte), type (1), flags (2), stream id (4), length (4). Flags
// are or-ed bits, so Syn (1) with Fin (4) gives 0005 in the "data" row. The "large fields" row has
// a different value in each length byte, so a swapped byte order would show.
TEST(YamuxHeader, EncodeVectors) {
  struct Case {
    const char* name;
    YamuxHeader header;
    const char* hex;
  } cases[] = {
      {"window update", YamuxHeader::windowUpdate(5, 65536, {MsgFlags::Ack}),
       "000100020000000500010000"},
      {"ping answer", YamuxHeader::ping(MsgFlags::Ack, 7), "000200020000000000000007"},
      {"go away", YamuxHeader::goAway(GoAwayStatus::ProtocolError), "000300000000000000000001"},
      {"data", YamuxHeader::data(3, 10, {MsgFlags::Syn, MsgFlags::Fin}),
       "00000005000000030000000a"},
      {"large fields", YamuxHeader::data(0xfffffffe, 0x01020304, {MsgFlags::Rst}),
       "00000008fffffffe01020304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(encoded(c.header)), c.hex);
  }
}

// Unknown flag bits (0010, 0100) and types past GoAway (04, ff) are rejected, while version 7 is
// accepted and kept in the result. Rows with ok false leave the header empty because it is never
// compared.
TEST(YamuxHeader, Decode) {
  struct Case {
    const char* hex;
    bool ok;
    YamuxHeader header;
  } cases[] = {
      {"070000000000000300000004", true, {7, MsgType::Data, {}, 3, 4}},
      {"00010001ffffffff00000000",
       true,
       {0, MsgType::WindowUpdate, {MsgFlags::Syn}, 0xffffffff, 0}},
      {"0002000f0000000000000000",
       true,
       {0, MsgType::Ping, {MsgFlags::Syn, MsgFlags::Ack, MsgFlags::Fin, MsgFlags::Rst}, 0, 0}},
      {"000300000000000000000005", true, {0, MsgType::GoAway, {}, 0, 5}},
      {"000000100000000100000000", false, {}},
      {"000001000000000100000000", false, {}},
      {"000400000000000100000000", false, {}},
      {"00ff00000000000100000000", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = hexToSeqByte(c.hex);
    if (!c.ok) {
      try {
        decodeHeader(in);
        ADD_FAILURE() << "decoded";
      } catch (const YamuxError& e) {
        EXPECT_STREQ(e.what(), "Wrong header");
      }
      continue;
    }
    YamuxHeader h = decodeHeader(in);
    EXPECT_EQ(h, c.header);
    // The version 7 row is checked by its fields alone; the other accepted rows must also give
    // back their input bytes.
    if (h.version == 0) {
      EXPECT_EQ(encoded(h), in);
    }
  }
}

// Flags print in bit order, whatever order they were given in: {Fin, Syn} reads {Syn, Fin}.
TEST(YamuxHeader, TextForm) {
  struct Case {
    YamuxHeader header;
    const char* text;
  } cases[] = {
      {YamuxHeader::data(3, 10, {MsgFlags::Fin, MsgFlags::Syn}),
       "{Data, {Syn, Fin}, streamId: 3, length: 10}"},
      {YamuxHeader::goAway(GoAwayStatus::ProtocolError), "{GoAway, {}, streamId: 0, length: 1}"},
      {YamuxHeader::windowUpdate(9, 1, {MsgFlags::Rst, MsgFlags::Ack}),
       "{WindowUpdate, {Ack, Rst}, streamId: 9, length: 1}"},
      {YamuxHeader::ping(MsgFlags::Syn, 77), "{Ping, {Syn}, streamId: 0, length: 77}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toString(c.header), c.text);
  }
}

using testing::bytesStep;
using testing::ReadStep;
using testing::ScriptedStream;
using YamuxHeaderStream = testing::StreamTest;

TEST_F(YamuxHeaderStream, ReadHeader) {
  struct Case {
    const char* name;
    std::vector<ReadStep> script;
    std::string error;  // class name, "" for success
    YamuxHeader header;
    // Bytes left in the script afterwards, which shows that readHeader takes exactly 12: the first
    // row supplies 13 and leaves the ff. A header that fails to decode has still been consumed, so
    // only its trailing aa remains.
    size_t unread;
  } cases[] = {
      {"whole header",
       {bytesStep("000000010000000300000004ff")},
       "",
       YamuxHeader::data(3, 4, {MsgFlags::Syn}),
       1},
      {"in pieces",
       {bytesStep("0002"), bytesStep("0001000000"), bytesStep("0000000009")},
       "",
       YamuxHeader::ping(MsgFlags::Syn, 9),
       0},
      {"wrong header is consumed", {bytesStep("000500000000000000000000aa")}, "YamuxError", {}, 1},
      {"end before the header", {}, "LPStreamEOFError", {}, 0},
      {"end inside the header", {bytesStep("0000000000")}, "LPStreamIncompleteError", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ScriptedStream::make(c.script);
    auto f = readHeader(s);
    pollFor(baseOf(f));
    if (c.error.empty()) {
      ASSERT_TRUE(f.completed()) << errorMsg(f.error());
      EXPECT_EQ(f.value(), c.header);
    } else {
      ASSERT_TRUE(f.failed());
      EXPECT_EQ(errorName(f.error()), c.error);
    }
    EXPECT_EQ(s->unread(), c.unread);
    waitFor(s->close());
  }
}

// Two headers must give exactly two recorded writes; a header sent in pieces would raise the
// count.
TEST_F(YamuxHeaderStream, WriteIsOneTwelveByteWrite) {
  auto s = ScriptedStream::make({});
  waitFor(write(s, YamuxHeader::goAway(GoAwayStatus::NormalTermination)));
  waitFor(write(s, YamuxHeader::windowUpdate(5, 65536, {MsgFlags::Ack})));
  ASSERT_EQ(s->writes.size(), 2u);
  EXPECT_EQ(toHex(s->writes[0]), "000300000000000000000000");
  EXPECT_EQ(toHex(s->writes[1]), "000100020000000500010000");
  waitFor(s->close());
}

}  // namespace
}  // namespace ravo

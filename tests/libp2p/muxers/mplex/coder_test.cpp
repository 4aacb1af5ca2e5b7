/*
 * Checks the mplex frame coder in both directions against fixed bytes. A frame is a varint header
 * holding the id shifted left by three with the message type in the low bits, then a varint
 * length, then the payload. Encoding is compared as hex and, for payloads that span several
 * frames, by walking the frames back. Reading and writing run over a scripted stream that supplies
 * chosen bytes and records every write.
 */
#include "libp2p/muxers/mplex/coder.h"

#include <gtest/gtest.h>

#include "libp2p/stream/stream_support.h"
#include "libp2p/varint.h"

namespace ravo {
namespace {

// Id 3 with MsgOut (2) gives 3 * 8 + 2 = 26, or 1a. Id 16 gives 129, which no longer fits seven
// bits and so takes two bytes, 81 01. The id 2^61 - 1 is the largest that survives the shift in 64
// bits. An empty payload still carries its zero length byte.
TEST(MplexCoder, EncodeVectors) {
  struct Case {
    uint64_t id;
    MessageType type;
    const char* payload;
    const char* hex;
  } cases[] = {
      {3, MessageType::MsgOut, "hi", "1a026869"},
      {16, MessageType::MsgIn, "", "810100"},
      {0, MessageType::New, "abc", "0003616263"},
      {5, MessageType::CloseOut, "", "2c00"},
      {5, MessageType::ResetOut, "", "2e00"},
      {5, MessageType::CloseIn, "", "2b00"},
      {(uint64_t{1} << 61) - 1, MessageType::ResetIn, "", "fdffffffffffffffff0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(toHex(encodeMsg(c.id, c.type, byteView(c.payload))), c.hex);
  }
}

// Walks the frames of an encoded message: (header, payload length) per frame.
std::vector<std::pair<uint64_t, size_t>> frames(const Bytes& buf, Bytes& payload) {
  // The buffer must hold whole frames, since the decoded lengths are used as they come. Payload
  // bytes are appended, so the caller passes an empty buffer to get the message back joined.
  std::vector<std::pair<uint64_t, size_t>> out;
  size_t pos = 0;
  while (pos < buf.size()) {
    auto h = Leb128<uint64_t>::fromBytes(ByteView(buf).subspan(pos));
    pos += h.len;
    auto l = Leb128<uint64_t>::fromBytes(ByteView(buf).subspan(pos));
    pos += l.len;
    payload.insert(payload.end(), buf.begin() + pos, buf.begin() + pos + l.value);
    pos += l.value;
    out.emplace_back(h.value, l.value);
  }
  return out;
}

// A payload of exactly 1 MiB stays in one frame; a longer one is cut into pieces of 1048512 bytes,
// 64 less than that. So 3145728 bytes give three full pieces and 3145728 - 3 * 1048512 = 192 left
// over. An empty payload still yields one frame.
TEST(MplexCoder, SplitsLargePayloads) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {0}},
      {1048576, {1048576}},
      {1048577, {1048512, 65}},
      {3145728, {1048512, 1048512, 1048512, 192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes data(c.size);
    // i * 7 alone repeats every 256 bytes; the second term breaks that period, so bytes rejoined
    // at a wrong offset show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    Bytes buf = encodeMsg(9, MessageType::MsgOut, data);
    Bytes payload;
    auto fs = frames(buf, payload);
    ASSERT_EQ(fs.size(), c.chunks.size());
    for (size_t i = 0; i < fs.size(); ++i) {
      EXPECT_EQ(fs[i].first, (9u << 3) | 2u);
      EXPECT_EQ(fs[i].second, c.chunks[i]);
    }
    EXPECT_EQ(payload, data);
  }
}

using testing::bytesStep;
using testing::ReadStep;
using testing::ScriptedStream;
using MplexCoderStream = testing::StreamTest;

TEST_F(MplexCoderStream, ReadMsg) {
  // The length bytes 80 80 40 decode to 64 * 16384 = 1048576, the largest accepted; 81 80 40 is
  // one more. The four leading bytes are eight hex digits, which the expected payload skips.
  const std::string exact = "0a808040" + toHex(testing::pattern(1048576));
  struct Case {
    const char* name;
    std::vector<ReadStep> script;
    std::string error;  // class name, "" for success
    // Id, type and payload are compared only when no error is expected.
    uint64_t id;
    MessageType type;
    std::string payload;  // hex
    // Script bytes left after the call, which shows where reading stopped: an overlong varint is
    // given up after ten bytes, and type 7 is rejected only after its payload is taken.
    size_t unread;
  } cases[] = {
      {"MsgOut", {bytesStep("1a026869")}, "", 3, MessageType::MsgOut, "6869", 0},
      {"two-byte header, empty payload",
       {bytesStep("81010099")},
       "",
       16,
       MessageType::MsgIn,
       "",
       1},
      {"New with name", {bytesStep("0003616263")}, "", 0, MessageType::New, "616263", 0},
      {"CloseOut", {bytesStep("2c00")}, "", 5, MessageType::CloseOut, "", 0},
      {"ResetOut", {bytesStep("2e00")}, "", 5, MessageType::ResetOut, "", 0},
      {"CloseIn", {bytesStep("2b00")}, "", 5, MessageType::CloseIn, "", 0},
      {"ResetIn", {bytesStep("2d00")}, "", 5, MessageType::ResetIn, "", 0},
      {"largest id",
       {bytesStep("feffffffffffffffff0100")},
       "",
       (uint64_t{1} << 61) - 1,
       MessageType::ResetOut,
       "",
       0},
      {"bytes one read at a time",
       {bytesStep("1a"), bytesStep("02"), bytesStep("68"), bytesStep("69")},
       "",
       3,
       MessageType::MsgOut,
       "6869",
       0},
      {"largest payload", {bytesStep(exact)}, "", 1, MessageType::MsgOut, exact.substr(8), 0},
      {"payload over the limit is left unread",
       {bytesStep("0a81804000")},
       "MaxSizeError",
       0,
       {},
       "",
       1},
      {"type 7 consumes its payload",
       {bytesStep("0f02616200")},
       "InvalidMplexMsgType",
       0,
       {},
       "",
       1},
      {"header varint too long",
       {bytesStep("ffffffffffffffffffff01")},
       "InvalidVarintError",
       0,
       {},
       "",
       1},
      {"end before the frame", {}, "LPStreamEOFError", 0, {}, "", 0},
      {"end inside the header", {bytesStep("81")}, "LPStreamEOFError", 0, {}, "", 0},
      {"end inside the payload", {bytesStep("1a0368")}, "LPStreamIncompleteError", 0, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ScriptedStream::make(c.script);
    auto f = readMsg(s);
    // Unlike waitFor, this does not throw the failure, so the error can be examined below.
    pollFor(baseOf(f));
    if (c.error.empty()) {
      ASSERT_TRUE(f.completed()) << errorMsg(f.error());
      EXPECT_EQ(f.value().id, c.id);
      EXPECT_EQ(f.value().msgType, c.type);
      EXPECT_EQ(toHex(f.value().data), c.payload);
    } else {
      ASSERT_TRUE(f.failed());
      EXPECT_EQ(errorName(f.error()), c.error);
    }
    EXPECT_EQ(s->unread(), c.unread);
    waitFor(s->close());
  }
}

TEST_F(MplexCoderStream, WriteMsgIsOneWrite) {
  auto s = ScriptedStream::make({});
  waitFor(writeMsg(s, 3, MessageType::MsgOut, testing::pattern(1048577)));
  waitFor(writeMsg(s, 0, MessageType::New, std::string_view("abc")));
  waitFor(writeMsg(s, 5, MessageType::CloseOut));
  ASSERT_EQ(s->writes.size(), 3u);
  // Both frames land in one write: the first adds a header byte and three length bytes for
  // 1048512, the second one of each for 65.
  EXPECT_EQ(s->writes[0].size(), 1048577u + (1 + 3) + (1 + 1));
  EXPECT_EQ(toHex(s->writes[1]), "0003616263");
  EXPECT_EQ(toHex(s->writes[2]), "2c00");
  waitFor(s->close());
}

TEST(MplexCoderError, Text) {
  EXPECT_STREQ(newInvalidMplexMsgType().what(), "invalid message type");
  EXPECT_STREQ(newInvalidMplexMsgType().name(), "InvalidMplexMsgType");
}

}  // namespace
}  // namespace ravo

// The stream base: length-prefixed framing, exact reads, lines and varints
// over scripted streams, closing, and the open-streams accounting.
#include "libp2p/stream/lpstream.h"

#include <gtest/gtest.h>

#include <set>

#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

using testing::bytesStep;
using testing::errorStep;
using testing::hangStep;
using testing::hexBytes;
using testing::ReadStep;
using testing::ScriptedStream;

using LPStreamTest = testing::StreamTest;

// The class name of the error a finished future holds, "" when it completed.
template <class F>
std::string outcome(const F& fut) {
  // Polls the future and then reads its error, so an expected failure becomes a name to compare
  // and does not escape as an exception.
  pollFor(baseOf(fut));
  return fut.error() ? errorName(fut.error()) : "";
}

TEST_F(LPStreamTest, WriteLpSendsPrefixAndPayloadInOneWrite) {
  // The sizes sit on the edges of the varint encoding: 127 is the last length that fits in one
  // byte, and 16384 the first that needs three. For 300, the low seven bits are 0x2c, sent as ac
  // with the continuation bit, and the remaining 2 follows as 02.
  struct Case {
    size_t size;
    const char* prefix;
  } cases[] = {{0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16384, "808001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto s = ScriptedStream::make({});
    Bytes payload = testing::pattern(c.size);
    waitFor(s->writeLp(payload));
    // The prefix and the payload must reach the stream in a single `write` call; two calls would
    // leave two entries here.
    ASSERT_EQ(s->writes.size(), 1u);
    Bytes expected = hexBytes(c.prefix);
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(s->writes[0], expected);
    waitFor(s->close());
  }
}

// A frame shared by many streams goes out as the same single write as
// `writeLp` of its payload, and stays whole for the next stream.
TEST_F(LPStreamTest, WriteFrameSendsWhatWriteLpSends) {
  for (size_t size : {0, 1, 127, 128, 300, 16384}) {
    SCOPED_TRACE(size);
    Bytes payload = testing::pattern(size);
    auto frame = LpFrame::of(payload);
    EXPECT_EQ(frame->payloadSize(), size);
    EXPECT_EQ(Bytes(frame->payload().begin(), frame->payload().end()), payload);
    auto lp = ScriptedStream::make({});
    waitFor(lp->writeLp(payload));
    // The same frame is sent twice, so a send that moved or changed its bytes would show up on the
    // second stream.
    for (int i = 0; i < 2; ++i) {
      auto s = ScriptedStream::make({});
      waitFor(s->writeFrame(frame));
      // Compares the whole lists of writes, so the number of calls must match as well as the
      // bytes.
      EXPECT_EQ(s->writes, lp->writes);
      waitFor(s->close());
    }
    waitFor(lp->close());
  }
}

TEST_F(LPStreamTest, WriteLpOfTextSendsItsBytes) {
  auto s = ScriptedStream::make({});
  waitFor(s->writeLp(std::string_view("na\n")));
  ASSERT_EQ(s->writes.size(), 1u);
  // The prefix 03 counts the newline like any other byte; 6e 61 0a is the text unchanged.
  EXPECT_EQ(s->writes[0], hexBytes("036e610a"));
  waitFor(s->close());
}

TEST_F(LPStreamTest, ReadLp) {
  // The varint 80 08 is 0 + 8 * 128 = 1024, and 81 08 below is 1025, one above the limit used with
  // it. The prefix takes four hex digits, which is why the expected payload starts at `substr(4)`.
  const std::string big1024 = "8008" + toHex(testing::pattern(1024));
  const std::string big1025 = "8108" + toHex(testing::pattern(1025));
  // A `maxSize` of -1 means no limit of the caller's own, yet lengths from 2^63 up are refused
  // because they do not fit a signed 64-bit size. The prefix 80 a0 04 is 32 * 128 + 4 * 16384 =
  // 69632, so a script with 66000 bytes ends too early and one with 69632 is complete. The 2^63-1
  // and 1 GiB cases show that an announced length must not be allocated up front: the read has to
  // fail for want of bytes, not of memory.
  struct Case {
    const char* name;
    std::vector<ReadStep> script;
    int64_t maxSize;
    std::string error;    // class name, "" for success
    std::string payload;  // hex, on success
    size_t unread;        // script bytes left afterwards
  } cases[] = {
      {"empty message reads nothing more", {bytesStep("00ff")}, 10, "", "", 1},
      {"message followed by more", {bytesStep("0361626300")}, 10, "", "616263", 1},
      {"one byte per read",
       {bytesStep("03"), bytesStep("61"), bytesStep("62"), bytesStep("63")},
       10,
       "",
       "616263",
       0},
      {"limit 0 takes only empty messages", {bytesStep("0161")}, 0, "MaxSizeError", "", 1},
      {"limit reached exactly", {bytesStep(big1024)}, 1024, "", big1024.substr(4), 0},
      {"limit exceeded by one, payload left unread",
       {bytesStep(big1025)},
       1024,
       "MaxSizeError",
       "",
       1025},
      {"no limit still refuses 2^63",
       {bytesStep("80808080808080808001")},
       -1,
       "MaxSizeError",
       "",
       0},
      {"announced 2^63-1 costs nothing until the bytes come",
       {bytesStep("ffffffffffffffff7f6162")},
       -1,
       "LPStreamIncompleteError",
       "",
       0},
      {"announced 1 GiB, 3 bytes sent",
       {bytesStep("8080808004616263")},
       -1,
       "LPStreamIncompleteError",
       "",
       0},
      {"payload ends past the first chunk",
       {bytesStep("80a004" + toHex(testing::pattern(66000)))},
       -1,
       "LPStreamIncompleteError",
       "",
       0},
      {"payload longer than the first chunk",
       {bytesStep("80a004" + toHex(testing::pattern(69632)))},
       -1,
       "",
       toHex(testing::pattern(69632)),
       0},
      {"overlong zero", {bytesStep("8000")}, 10, "InvalidVarintError", "", 0},
      {"ten continuation bytes, the eleventh never read",
       {bytesStep("ffffffffffffffffffff01")},
       -1,
       "InvalidVarintError",
       "",
       1},
      {"tenth byte above 1", {bytesStep("80808080808080808002")}, -1, "InvalidVarintError", "", 0},
      {"end inside the varint", {bytesStep("80")}, 10, "LPStreamEOFError", "", 0},
      {"end before the varint", {}, 10, "LPStreamEOFError", "", 0},
      {"end inside the payload", {bytesStep("056162")}, 10, "LPStreamIncompleteError", "", 0},
      {"reset inside the varint",
       {bytesStep("80"), errorStep(LPStreamResetError())},
       10,
       "LPStreamResetError",
       "",
       0},
      {"reset inside the payload",
       {bytesStep("0561"), errorStep(LPStreamResetError())},
       10,
       "LPStreamResetError",
       "",
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ScriptedStream::make(c.script);
    auto f = s->readLp(c.maxSize);
    // Where the stream ends decides the error: before or inside the varint it is
    // `LPStreamEOFError`, inside the payload `LPStreamIncompleteError`. A reset keeps its own
    // class in both places.
    EXPECT_EQ(outcome(f), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(toHex(f.value()), c.payload);
    }
    // Shows that the reader takes no byte beyond what it needs. A refused message leaves its
    // payload in the stream, as with the 1025 bytes over the limit, and a varint is given up after
    // its tenth byte.
    EXPECT_EQ(s->unread(), c.unread);
    waitFor(s->close());
  }
}

TEST_F(LPStreamTest, ReadVarintValues) {
  // `readVarint` covers the full 64-bit range, up to ten bytes for 2^64-1. The refusal of lengths
  // from 2^63 up belongs to `readLp`, not to the varint itself.
  struct Case {
    const char* hex;
    uint64_t value;
  } cases[] = {{"00", 0},
               {"7f", 127},
               {"8001", 128},
               {"ac02", 300},
               {"ffffffffffffffff7f", (uint64_t{1} << 63) - 1},
               {"ffffffffffffffffff01", ~uint64_t{0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto s = ScriptedStream::make({bytesStep(c.hex)});
    EXPECT_EQ(waitFor(s->readVarint()), c.value);
    waitFor(s->close());
  }
}

TEST_F(LPStreamTest, ReadExactly) {
  struct Case {
    const char* name;
    std::vector<ReadStep> script;
    int64_t n;
    std::string error;
    std::string buffer;  // hex of the first bytes of the buffer afterwards
  } cases[] = {
      {"whole", {bytesStep("0102"), bytesStep("030405")}, 5, "", "0102030405"},
      {"ends part-way", {bytesStep("01020304")}, 10, "LPStreamIncompleteError", "01020304"},
      {"ends before the first byte", {}, 4, "LPStreamEOFError", ""},
      {"reason of the end kept",
       {errorStep(LPStreamRemoteClosedError())},
       4,
       "LPStreamRemoteClosedError",
       ""},
      {"zero bytes on a live stream", {bytesStep("01")}, 0, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ScriptedStream::make(c.script);
    // Larger than the biggest count asked for, 10, so reads stay within the buffer.
    Bytes buf(16, 0);
    EXPECT_EQ(outcome(s->readExactly(buf.data(), c.n)), c.error);
    // Two hex digits stand for one byte, hence the division. In the part-way case the read fails,
    // yet the 4 bytes that did arrive are already in the caller's buffer.
    EXPECT_EQ(toHex(ByteView(buf).first(c.buffer.size() / 2)), c.buffer);
    waitFor(s->close());
  }
}

TEST_F(LPStreamTest, ReadExactlyOfNothingFailsAtTheEnd) {
  auto s = ScriptedStream::make({});
  // Sets the end by hand, without a read having met it. Asking for zero bytes succeeds on a live
  // stream, as the table above shows, but has to report the end here.
  s->isEof = true;
  uint8_t b = 0;
  EXPECT_EQ(outcome(s->readExactly(&b, 0)), "LPStreamEOFError");
  EXPECT_EQ(s->readCalls, 1);  // asked once, for the stream's own reason
  waitFor(s->close());
}

TEST_F(LPStreamTest, ReadLine) {
  // A `limit` of 0 means none. With a limit, the line is cut after that many bytes and what
  // follows stays unread, even a separator: "ab\r\n" with limit 2 gives "ab" and leaves 2 bytes.
  // For "xaaab" and the separator "aab", the third "a" breaks the match "aa" but must still count
  // as part of a new one; a matcher that started again from nothing would miss the separator.
  struct Case {
    const char* name;
    std::string input;
    int64_t limit;
    std::string sep;
    std::string line;  // "" with error set: the read fails
    std::string error;
    size_t unread;
  } cases[] = {
      {"plain", "abc\r\nd", 0, "\r\n", "abc", "", 1},
      {"lone CR stays in the line", "a\rb\r\n", 0, "\r\n", "a\rb", "", 0},
      {"CR CR LF ends a line ending in CR", "a\r\r\nb\r\n", 0, "\r\n", "a\r", "", 3},
      {"overlapping separator", "xaaab", 0, "aab", "xa", "", 0},
      {"limit cuts the line, rest unread", "abc\r\n", 2, "\r\n", "ab", "", 3},
      {"separator right at the limit", "ab\r\n", 2, "\r\n", "ab", "", 2},
      {"partial separator at the limit kept", "a\rb", 2, "\r\n", "a\r", "", 1},
      {"one-byte separator", "hello\nworld", 0, "\n", "hello", "", 5},
      {"empty line", "\r\n", 0, "\r\n", "", "", 0},
      {"end before the separator", "abc", 0, "\r\n", "", "LPStreamEOFError", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is one scripted step, served in whatever portions the reader asks for, so `unread`
    // shows exactly where it stopped.
    auto s = ScriptedStream::make({{Bytes(c.input.begin(), c.input.end()), nullptr, false}});
    auto f = s->readLine(c.limit, c.sep);
    EXPECT_EQ(outcome(f), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(f.value(), c.line);
    }
    EXPECT_EQ(s->unread(), c.unread);
    waitFor(s->close());
  }
}

TEST_F(LPStreamTest, CloseRunsOnceAndSettlesTheGauge) {
  auto before = testing::openStreamSamples();
  auto s = ScriptedStream::make({});
  // Changed after `initStream` has counted the stream as "In". The close must lower that same
  // sample; using the new direction would leave "In" one too high and push "Out" below its start.
  s->dir = Direction::Out;  // the labels of the open count stay those of its start
  EXPECT_EQ(testing::openStreamSamples()["ScriptedStream/In"], before["ScriptedStream/In"] + 1);
  // Two waiters are registered before the close, and both must be woken by it. A `join` made after
  // the close is finished at once.
  auto j1 = s->join(), j2 = s->join();
  EXPECT_FALSE(j1.finished());
  waitFor(s->close());
  waitFor(s->close());
  EXPECT_TRUE(s->closed());
  // The second `close` must complete without running `closeImpl` again, or the stream would be
  // counted as closed twice.
  EXPECT_EQ(s->closeImplCalls, 1);
  waitFor(j1);
  waitFor(j2);
  EXPECT_TRUE(s->join().finished());
  EXPECT_EQ(testing::openStreamSamples()["ScriptedStream/In"], before["ScriptedStream/In"]);
}

TEST_F(LPStreamTest, CloseCannotBeInterrupted) {
  auto s = ScriptedStream::make({});
  auto f = s->close();
  // Asks for cancellation while the caller still holds the close future. It must end as completed,
  // not cancelled, so that the cleanup is not left half done.
  cancelSoon(baseOf(f));
  waitFor(f);
  EXPECT_TRUE(f.completed());
}

TEST_F(LPStreamTest, CloseWithEOF) {
  // `closeWithEOF` makes one read to see the peer's end. Whatever that read brings, be it the end,
  // stray bytes or a stream error, is swallowed and the stream is closed.
  struct Case {
    const char* name;
    std::vector<ReadStep> script;
    int readCalls;
  } cases[] = {
      {"end arrives", {}, 1},
      {"unexpected bytes are dropped", {bytesStep("0102")}, 1},
      {"end of stream error", {errorStep(LPStreamEOFError())}, 1},
      {"other stream error", {errorStep(LPStreamIncompleteError())}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ScriptedStream::make(c.script);
    waitFor(s->closeWithEOF());
    EXPECT_TRUE(s->closed());
    EXPECT_TRUE(s->closedWithEOF);
    EXPECT_EQ(s->readCalls, c.readCalls);
    // A repeated call must not read again, so the count of reads stays where it was.
    waitFor(s->closeWithEOF());
    EXPECT_EQ(s->readCalls, c.readCalls);
  }
}

TEST_F(LPStreamTest, CloseWithEOFAtTheEndDoesNotRead) {
  auto s = ScriptedStream::make({});
  // With the end already known there is nothing to wait for, so the stream is closed without a
  // read.
  s->isEof = true;
  waitFor(s->closeWithEOF());
  EXPECT_EQ(s->readCalls, 0);
}

TEST_F(LPStreamTest, CloseWithEOFSwallowsACancelledRead) {
  auto s = ScriptedStream::make({hangStep()});
  auto f = s->closeWithEOF();
  // Lets the close reach its read, which hangs by script. The cancellation then ends that read
  // only: the close goes on and completes.
  testing::steps(2);
  EXPECT_FALSE(f.finished());
  cancelSoon(baseOf(f));
  waitFor(f);
  EXPECT_TRUE(f.completed());
  EXPECT_TRUE(s->closed());
}

TEST_F(LPStreamTest, ShortLogAndIdentifiers) {
  // The cast picks the `LPStream` overload, since a bare `nullptr` has no stream type.
  EXPECT_EQ(shortLog(static_cast<const LPStream*>(nullptr)), "LPStream(nil)");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text = toString(genOid());
    // 24 hex digits stand for the 12 bytes of an identifier.
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(LPStreamErrors, MessagesAndFamilies) {
  struct Case {
    std::exception_ptr e;
    const char* message;
    // True for the errors that derive from `LPStreamEOFError`. Closed, reset, remotely closed and
    // connection-down errors belong here, so a handler for the end of the stream catches them too;
    // a caller that must tell a reset apart has to catch it first.
    bool isEof;
  } cases[] = {
      {std::make_exception_ptr(LPStreamEOFError()), "Stream EOF!", true},
      {std::make_exception_ptr(LPStreamClosedError()), "Stream Closed!", true},
      {std::make_exception_ptr(LPStreamResetError()), "Stream Reset!", true},
      {std::make_exception_ptr(LPStreamRemoteClosedError()), "Stream Remotely Closed!", true},
      {std::make_exception_ptr(LPStreamConnDownError()), "Stream Underlying Connection Closed!",
       true},
      {std::make_exception_ptr(LPStreamIncompleteError()), "Incomplete data received", false},
      {std::make_exception_ptr(LPStreamLimitError()), "Buffer limit reached", false},
      {std::make_exception_ptr(InvalidVarintError()), "Cannot parse varint", false},
      {std::make_exception_ptr(MaxSizeError()), "Message exceeds maximum length", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(errorMsg(c.e), c.message);
    // The handlers go from the derived class to its base: with `LPStreamError` first, it would
    // catch the end errors too and `eof` would stay false. An exception outside the family reaches
    // the last handler and leaves `stream` false, which fails the check below.
    bool eof = false, stream = false;
    try {
      std::rethrow_exception(c.e);
    } catch (const LPStreamEOFError&) {
      eof = stream = true;
    } catch (const LPStreamError&) {
      stream = true;
    } catch (...) {
    }
    EXPECT_EQ(eof, c.isEof);
    EXPECT_TRUE(stream);
  }
}

// Overrides nothing, so calls reach the base versions of `readOnce` and `write`.
class BareStream : public LPStream {};

TEST(LPStreamDeathTest, AbstractOperations) {
  auto s = makeRc<BareStream>();
  s->initStream();
  uint8_t b = 0;
  // The statement runs in a child process, which is the one that dies. The stream in this process
  // is untouched and still has to be closed at the end.
  EXPECT_DEATH((void)s->readOnce(&b, 1),
               "\\[LPStream.readOnce\\] abstract method not implemented!");
  EXPECT_DEATH((void)s->write(Bytes{1}), "\\[LPStream.write\\] abstract method not implemented!");
  waitFor(s->close());
}

}  // namespace
}  // namespace ravo

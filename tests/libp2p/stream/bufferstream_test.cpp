// Buffer streams: the one-chunk hand-off between pusher and reader, the end of
// input, and closing with either side blocked.
#include "libp2p/stream/bufferstream.h"

#include <gtest/gtest.h>

#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

using BufferStreamTest = testing::StreamTest;

Rc<BufferStream> newBufferStream() {
  auto s = makeRc<BufferStream>();
  s->initStream();
  return s;
}

// One `readOnce` of up to `n` bytes, started now.
struct Read {
  // The pending read writes through a pointer into this buffer, so a Read has to stay alive until
  // its future finishes.
  Bytes buf;
  Future<int64_t, LPStreamErrors> fut;
  Read(const Rc<BufferStream>& s, int64_t n) : buf(static_cast<size_t>(n)) {
    fut = s->readOnce(buf.data(), n);
  }
  // The bytes read, after waiting; "EOF" for `LPStreamEOFError`.
  std::string result() {
    // Waits for the read to finish in whatever way, so that a failure can be returned as its name
    // instead of ending the test.
    pollFor(baseOf(fut));
    if (fut.failed()) return errorName(fut.error());
    // A read of 0 bytes becomes the empty string, which is how the expected lists below show the
    // end of input before the error that follows it.
    return toHex(ByteView(buf).first(static_cast<size_t>(fut.value())));
  }
};

// Reads until the stream fails: each result, the last the error's class.
std::vector<std::string> drain(const Rc<BufferStream>& s, int64_t n, int maxReads = 5) {
  std::vector<std::string> out;
  // The bound keeps a stream that never fails from looping forever. The failure's name is added
  // before the loop stops, so it is the last entry.
  for (int i = 0; i < maxReads; ++i) {
    Read r(s, n);
    out.push_back(r.result());
    if (r.fut.failed()) break;
  }
  return out;
}

TEST_F(BufferStreamTest, EmptyPushIsIgnored) {
  auto s = newBufferStream();
  Read r(s, 4);
  auto push = s->pushData({});
  EXPECT_TRUE(push.completed());
  // An empty chunk must not wake the reader: a read that returned 0 would look like the end of
  // input.
  testing::steps(3);
  EXPECT_FALSE(r.fut.finished());
  waitFor(s->pushEof());
  EXPECT_EQ(r.result(), "");  // the 0 of the end
  waitFor(s->close());
}

TEST_F(BufferStreamTest, SecondPushWaitsForTheReader) {
  auto s = newBufferStream();
  auto first = s->pushData({1, 2, 3});
  EXPECT_TRUE(first.completed());
  auto second = s->pushData({4, 5});
  testing::steps(3);
  EXPECT_FALSE(second.finished());
  // Only the accepted chunk counts; the bytes of the blocked push are not yet in the stream.
  EXPECT_EQ(s->len(), 3);
  Read r(s, 2);
  // The read takes over the whole first chunk and returns two of its three bytes. That frees the
  // slot for the second push, so len is 1 + 2 = 3, and the next read returns the leftover 03
  // together with 0405.
  EXPECT_EQ(r.result(), "0102");
  waitFor(second);
  EXPECT_EQ(s->len(), 3);  // one byte buffered, two queued
  EXPECT_EQ(drain(s, 100, 1), (std::vector<std::string>{"030405"}));
  waitFor(s->close());
}

TEST_F(BufferStreamTest, ShortBufferWaitsForTheNextChunk) {
  auto s = newBufferStream();
  waitFor(s->pushData(testing::pattern(20)));
  Read first(s, 10);
  EXPECT_EQ(first.result(), toHex(ByteView(testing::pattern(10))));
  // Ten bytes are left over, but a read asking for more than that waits for another chunk instead
  // of returning them at once. The end of input releases it with the ten it has; the next read
  // returns 0 and the one after fails.
  Read wants100(s, 100);
  testing::steps(3);
  EXPECT_FALSE(wants100.fut.finished());
  waitFor(s->pushEof());
  EXPECT_EQ(wants100.result(), toHex(ByteView(testing::pattern(20)).subspan(10)));
  EXPECT_EQ(drain(s, 100), (std::vector<std::string>{"", "LPStreamEOFError"}));
  EXPECT_TRUE(s->atEof());
  waitFor(s->close());
}

TEST_F(BufferStreamTest, EndOfInput) {
  auto s = newBufferStream();
  waitFor(s->pushEof());
  // A repeated end completes at once and adds no second end, as the drain below shows. Data after
  // the end is refused even though the stream has not been closed yet.
  auto again = s->pushEof();
  EXPECT_TRUE(again.completed());
  auto push = s->pushData({1});
  EXPECT_EQ(testing::failureOf(push), "Stream Closed!");
  EXPECT_EQ(drain(s, 4), (std::vector<std::string>{"", "LPStreamEOFError"}));
  waitFor(s->close());
  EXPECT_EQ(testing::errorName(s->pushData({1})), "LPStreamClosedError");
}

TEST_F(BufferStreamTest, CloseWakesABlockedReader) {
  struct Case {
    const char* name;
    size_t buffered;
    std::vector<std::string> reads;
  } cases[] = {
      {"nothing buffered", 0, {"", "LPStreamEOFError"}},
      {"bytes buffered", 4, {"01020304", "", "LPStreamEOFError"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newBufferStream();
    if (c.buffered > 0) {
      // Pushing five bytes and reading one leaves four in the stream's own buffer, so the blocked
      // read has something to return when close wakes it.
      waitFor(s->pushData({0, 1, 2, 3, 4}));
      Read skip(s, 1);
      EXPECT_EQ(skip.result(), "00");
    }
    Read blocked(s, 100);
    testing::steps(2);
    EXPECT_FALSE(blocked.fut.finished());
    waitFor(s->close());
    std::vector<std::string> got = {blocked.result()};
    for (auto& r : drain(s, 100)) got.push_back(r);
    EXPECT_EQ(got, c.reads);
  }
}

// Close lets the waiting push finish without an error, and its chunk is not dropped: one read
// returns both chunks. The stream is at its end only once they have been read, not as soon as it
// is closed.
TEST_F(BufferStreamTest, CloseReleasesABlockedPusherAndKeepsBothChunks) {
  auto s = newBufferStream();
  waitFor(s->pushData({1}));
  auto blocked = s->pushData({2});
  testing::steps(2);
  EXPECT_FALSE(blocked.finished());
  waitFor(s->close());
  waitFor(blocked);
  EXPECT_FALSE(s->atEof());
  EXPECT_EQ(drain(s, 10), (std::vector<std::string>{"0102", "", "LPStreamEOFError"}));
  EXPECT_TRUE(s->atEof());
}

// Here no read has started before close, so the chunk is still waiting in the hand-off slot.
TEST_F(BufferStreamTest, AHandedOverChunkOutlivesClose) {
  auto s = newBufferStream();
  waitFor(s->pushData({1, 2}));
  waitFor(s->close());
  EXPECT_EQ(drain(s, 10), (std::vector<std::string>{"0102", "", "LPStreamEOFError"}));
}

// Here a read has already taken the chunk over and returned three of its eight bytes; the other
// five have to survive in the stream's buffer.
TEST_F(BufferStreamTest, BufferedBytesOutliveClose) {
  auto s = newBufferStream();
  waitFor(s->pushData(testing::pattern(8)));
  Read first(s, 3);
  EXPECT_EQ(first.result(), "000102");
  waitFor(s->close());
  EXPECT_EQ(drain(s, 100), (std::vector<std::string>{"0304050607", "", "LPStreamEOFError"}));
}

TEST_F(BufferStreamTest, CancelledOperationsTakeAndQueueNothing) {
  auto s = newBufferStream();
  Read cancelled(s, 4);
  waitFor(cancelAndWait(cancelled.fut));
  EXPECT_TRUE(cancelled.fut.cancelled());
  // A cancelled read has to clear this flag, as a cancelled push has to clear pushing; otherwise
  // the next call would be taken for a concurrent one and abort the process.
  EXPECT_FALSE(s->reading);
  waitFor(s->pushData({7}));
  auto blocked = s->pushData({8});
  waitFor(cancelAndWait(blocked));
  EXPECT_TRUE(blocked.cancelled());
  EXPECT_FALSE(s->pushing);
  EXPECT_EQ(s->len(), 1);
  // Not waited for until the reads are done, because the chunk 7 still occupies the slot in front
  // of the end.
  auto eof = s->pushEof();  // the cancelled chunk is not in front of the end
  EXPECT_EQ(drain(s, 4), (std::vector<std::string>{"07", "", "LPStreamEOFError"}));
  waitFor(eof);
  waitFor(s->close());
}

// The activity flag is what a connection's idle monitor looks at, so data that is pushed but never
// read does not count as use.
TEST_F(BufferStreamTest, ReadsAreActivityPushesAreNot) {
  auto s = newBufferStream();
  waitFor(s->pushData({1}));
  EXPECT_FALSE(s->activity);
  Read r(s, 1);
  r.result();
  EXPECT_TRUE(s->activity);
  waitFor(s->close());
}

TEST_F(BufferStreamTest, ShortLog) {
  EXPECT_EQ(shortLog(static_cast<const BufferStream*>(nullptr)), "BufferStream(nil)");
  auto s = newBufferStream();
  EXPECT_EQ(s->objName, "BufferStream");
  EXPECT_EQ(shortLog(s), ":" + toString(s->oid));
  waitFor(s->close());
}

// A death test runs its statement in a child process, so the aborted calls leave this process's
// stream untouched and it can be used and closed afterwards.
TEST(BufferStreamDeathTest, ContractViolations) {
  auto s = makeRc<BufferStream>();
  s->initStream();
  uint8_t b[4];
  EXPECT_DEATH((void)s->readOnce(b, 0), "nbytes must be positive integer");
  auto reader = s->readOnce(b, 4);
  EXPECT_DEATH((void)s->readOnce(b, 4), "Only one concurrent read allowed for stream ");
  waitFor(s->pushData({1}));
  auto pusher = s->pushData({2});
  EXPECT_DEATH((void)s->pushData({3}), "Only one concurrent push allowed for stream ");
  // The end of input goes through the same slot as data, so it counts as a push and may not
  // overlap one that is waiting.
  EXPECT_DEATH((void)s->pushEof(), "Only one concurrent push allowed for stream ");
  waitFor(reader);
  waitFor(pusher);
  waitFor(s->close());
}

}  // namespace
}  // namespace ravo

// The reading operations over a pipe transport whose write end the test holds,
// plus a few cases that need a buffer state the kernel cannot be made to give
// (two buffer regions, a stored read error), set up through the public fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dravent/transports/stream.h"
#include "transport_support.h"

namespace ravo {
namespace {

using testing::failureOf;
using testing::steps;

class StreamReadTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    // The transport's end must not block the loop. The test's end may block, as the few bytes
    // written here fit into the pipe at once.
    auto ends = createOsPipe({DescriptorFlag::CloseOnExec, DescriptorFlag::NonBlock},
                             {DescriptorFlag::CloseOnExec});
    ASSERT_TRUE(ends.isOk());
    // The transport owns the read end from here and closes it in closeWait; the write end stays
    // with the test.
    t = fromPipe(ends.value().read);
    w = ends.value().write;
  }
  void TearDown() override {
    cleanup();
    testing::TransportTest::TearDown();
  }
  void cleanup() {
    if (w >= 0) closeFd(w);
    // Marks the descriptor as closed, so a second cleanup does not close a number the system may
    // have handed out again.
    w = -1;
    if (t) waitFor(closeWait(t));
  }
  // A fresh pipe for the next case of a table.
  void renew() {
    cleanup();
    SetUp();
  }
  void feed(std::string_view bytes) {
    ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void endStream() {
    // This is the sole write end, so closing it makes the reader see the end of the stream once
    // the pipe is empty.
    closeFd(w);
    w = -1;
  }
  // Puts bytes straight into the buffer as the read loop would.
  void inject(std::string_view bytes) {
    // Reserved room is not data yet: the bytes become readable with commit, which therefore has to
    // follow the copy.
    auto room = t->buffer.reserve(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    t->buffer.commit(bytes.size());
  }
  std::string buffered() {
    std::string s;
    // The buffered bytes may wrap round the storage and lie in two regions; they are joined in
    // order and nothing is consumed.
    for (auto region : t->buffer.regions()) s.append(region.begin(), region.end());
    return s;
  }

  Rc<StreamTransport> t;
  int w = -1;
};

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST_F(StreamReadTest, BufferIsAtLeastSixteenKiB) {
  // Sizes below 16384, zero included, are raised to it, and larger ones are kept.
  const std::pair<int, size_t> cases[] = {{0, 16384}, {1, 16384}, {16384, 16384}, {65536, 65536}};
  for (auto [asked, got] : cases) {
    SCOPED_TRACE(asked);
    auto ends = createAsyncPipe();
    auto p = fromPipe(ends.read, nullptr, asked);
    EXPECT_EQ(p->buffer.capacity(), got);
    // A new transport watches neither direction; reading starts with the first read that has to
    // wait.
    EXPECT_EQ(p->state,
              (EnumSet<TransportState>{TransportState::ReadPaused, TransportState::WritePaused}));
    closeFd(ends.write);
    waitFor(closeWait(p));
  }
}

// An idle transport holds no read buffer: the read that takes the last
// buffered byte gives the storage back, and the next arrival takes it again.
TEST_F(StreamReadTest, DrainedBufferGivesItsStorageBack) {
  // Each takes the four bytes "ine\n".
  using Drain = Future<void> (*)(Rc<StreamTransport>);
  // The lambdas capture nothing, so they convert to function pointers and their coroutines do not
  // depend on the lambda object staying alive.
  const std::pair<const char*, Drain> cases[] = {
      {"readOnce", [](Rc<StreamTransport> t) -> Future<void> {
         char out[64];
         // One call may return fewer bytes than asked for, hence the loop up to four.
         for (int64_t got = 0; got < 4;) got += co_await readOnce(t, out, sizeof out);
       }},
      {"readExactly", [](Rc<StreamTransport> t) -> Future<void> {
         char out[4];
         co_await readExactly(t, out, 4);
       }},
      {"readUntil", [](Rc<StreamTransport> t) -> Future<void> {
         char out[64];
         co_await readUntil(t, out, sizeof out, bytes("\n"));
       }},
      {"readMessage", [](Rc<StreamTransport> t) -> Future<void> {
         int64_t left = 4;
         // The callback answers with the number of bytes it consumed and whether it is done. It
         // takes no more than `left`, so it stops after exactly four bytes.
         co_await readMessage(t, [&left](std::span<const uint8_t> view) {
           int64_t k = std::min<int64_t>(left, static_cast<int64_t>(view.size()));
           left -= k;
           return std::pair<int64_t, bool>{k, left == 0};
         });
       }},
      {"read n", [](Rc<StreamTransport> t) -> Future<void> { co_await read(t, 4); }},
  };
  for (auto [name, drain] : cases) {
    SCOPED_TRACE(name);
    renew();
    EXPECT_TRUE(t->buffer.storage().empty());
    // The second round proves that storage, once given back, is obtained again on the next
    // arrival.
    for (int round = 0; round < 2; ++round) {
      feed("line\n");
      char first;
      // Reads one byte of five, which leaves "ine\n" buffered and the storage in place for the
      // drain under test.
      ASSERT_EQ(waitFor(readOnce(t, &first, 1)), 1);
      EXPECT_EQ(buffered(), "ine\n");
      EXPECT_EQ(t->buffer.storage().size(), t->buffer.capacity());
      waitFor(drain(t));
      EXPECT_TRUE(t->buffer.storage().empty());
    }
  }
}

TEST_F(StreamReadTest, ReadOnceTakesWhatIsBufferedWithoutWaiting) {
  inject("0123456789");
  char out[4];
  auto f = readOnce(t, out, 4);
  // The loop has not run since the call, so the bytes must have been taken from the buffer
  // straight away.
  ASSERT_TRUE(f.completed());
  EXPECT_EQ(f.value(), 4);
  EXPECT_EQ(std::string(out, 4), "0123");
  EXPECT_EQ(buffered(), "456789");
}

TEST_F(StreamReadTest, ReadOnceWaitsForDataThenEndsWithZero) {
  char out[16];
  auto f = readOnce(t, out, sizeof out);
  steps(2);
  EXPECT_FALSE(f.finished());
  feed("hello");
  EXPECT_EQ(waitFor(f), 5);
  endStream();
  EXPECT_EQ(waitFor(readOnce(t, out, sizeof out)), 0);
  EXPECT_TRUE(atEof(*t));
  // The end of the stream is a lasting state: a further read gives 0 again instead of waiting or
  // failing.
  EXPECT_EQ(waitFor(readOnce(t, out, sizeof out)), 0);
}

TEST_F(StreamReadTest, ShortStreamAtEnd) {
  feed(std::string(30, 'x'));
  endStream();
  // read treats its count as an upper bound when the stream ends, so asking for 100 returns the 30
  // bytes without an error.
  EXPECT_EQ(waitFor(read(t, 100)).size(), 30u);

  // Same again with an exact read: the 30 bytes land, then the error.
  renew();
  feed(std::string(30, 'y'));
  endStream();
  std::string out(100, '.');
  auto f = readExactly(t, out.data(), 100);
  EXPECT_EQ(failureOf(f), "Data incomplete!");
  EXPECT_STREQ(testing::errorName(f).c_str(), "TransportIncompleteError");
  // The dot filling shows how far the copy went: byte 31 is still a dot.
  EXPECT_EQ(out.substr(0, 31), std::string(30, 'y') + ".");
}

TEST_F(StreamReadTest, ReadExactlyAcrossArrivals) {
  std::string out(8, '.');
  auto f = readExactly(t, out.data(), 8);
  feed("abc");
  steps(3);
  EXPECT_FALSE(f.finished());
  feed("defghij");
  waitFor(f);
  EXPECT_EQ(out, "abcdefgh");
  // Takes "abc" and then "defgh" to reach 8; the surplus "ij" stays buffered for the next read.
  EXPECT_EQ(buffered(), "ij");
}

TEST_F(StreamReadTest, ZeroByteExactReadNeedsNoOpenTransport) {
  close(t);
  char c;
  // A count of zero is answered before the closed state is looked at.
  EXPECT_TRUE(readExactly(t, &c, 0).completed());
}

// The limit includes the separator, so "abc\r\n" needs exactly 5. The matcher must fall back to a
// shorter partial match on a mismatch: in "aaab" the third 'a' still leaves "aa" of "aab" matched,
// giving 4, and "x-x-" followed by "x-y" matches at 7. Restarting from nothing would miss both.
TEST_F(StreamReadTest, ReadUntil) {
  const std::vector<uint8_t> crlf = bytes("\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;  // fed one after another, with waits between
    bool end;                           // the stream ends after them
    int64_t limit;
    std::vector<uint8_t> sep;
    int64_t result;     // when no error
    const char* error;  // or the error text
  } cases[] = {
      {"fits the limit exactly", {"abc\r\n"}, false, 5, crlf, 5, nullptr},
      {"one byte too many", {"abcd\r\n"}, false, 5, crlf, 0, "Limit reached!"},
      {"separator split over two arrivals", {"\r", "\n"}, false, 5, crlf, 2, nullptr},
      {"line that ends in CR CR LF", {"\r\r\n"}, true, 10, crlf, 3, nullptr},
      {"overlapping start of the separator", {"aaab"}, false, 10, bytes("aab"), 4, nullptr},
      {"partial match then the real one",
       {"x-x-", "x-y rest"},
       false,
       20,
       bytes("x-y"),
       7,
       nullptr},
      {"no separator before the end", {"abc\r"}, true, 10, crlf, 0, "Data incomplete!"},
      {"zero limit", {"\r\n"}, false, 0, crlf, 0, "Limit reached!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    std::string out(32, '.');
    auto f = readUntil(t, out.data(), c.limit, c.sep);
    for (const auto& a : c.arrivals) {
      feed(a);
      // Lets the loop take in this arrival before the next is fed, so the separator really is
      // split across two passes.
      steps(3);
    }
    if (c.end) endStream();
    // Waits for the read to end; an empty text means success, which is what allows value() below.
    std::string e = failureOf(f);
    if (c.error) {
      EXPECT_EQ(e, c.error);
    } else {
      ASSERT_EQ(e, "");
      EXPECT_EQ(f.value(), c.result);
    }
  }
}

TEST_F(StreamReadTest, ReadUntilLimitKeepsThePassInTheBuffer) {
  inject("abcdef");
  char out[4];
  auto f = readUntil(t, out, 4, bytes("\n"));
  EXPECT_EQ(failureOf(f), "Limit reached!");
  EXPECT_EQ(std::string(out, 4), "abcd");
  // The first four bytes were copied out, yet the failed pass consumed none, so a later read
  // starts again at 'a'.
  EXPECT_EQ(buffered(), "abcdef");
}

TEST_F(StreamReadTest, ReadMessageSeesEachRegionThenTheEnd) {
  // Region A at the end of the storage, region B at its start: 5 + 5 bytes.
  size_t cap = t->buffer.capacity();
  // Filling the buffer and consuming all but five bytes leaves the read position near the end of
  // the storage. The five injected bytes then have to wrap round to its start.
  t->buffer.reserve(cap);
  t->buffer.commit(cap);
  t->buffer.consume(cap - 5);
  std::memset(t->buffer.storage().data() + cap - 5, 'A', 5);
  inject("BBBBB");
  ASSERT_EQ(t->buffer.regions().size(), 2u);
  endStream();

  std::vector<std::string> seen;
  auto f = readMessage(t, [&seen](std::span<const uint8_t> view) {
    seen.emplace_back(view.begin(), view.end());
    // Consumes each view whole and stops at the empty one, which is how the end of the stream is
    // announced.
    return std::pair<int64_t, bool>{static_cast<int64_t>(view.size()), view.empty()};
  });
  waitFor(f);
  EXPECT_EQ(seen, (std::vector<std::string>{"AAAAA", "BBBBB", ""}));
}

TEST_F(StreamReadTest, ReadToTheEnd) {
  // Zero and negative counts both mean reading until the stream ends.
  for (int64_t n : {0, -1}) {
    SCOPED_TRACE(n);
    renew();
    auto f = read(t, n);
    feed("one ");
    steps(2);
    feed("two");
    endStream();
    auto got = waitFor(f);
    EXPECT_EQ(std::string(got.begin(), got.end()), "one two");
  }
}

TEST_F(StreamReadTest, OneReaderAtATime) {
  char a[4], b[4];
  auto first = readOnce(t, a, 4);
  auto second = readOnce(t, b, 4);
  // The second read is refused at once and the first stays pending, so it still receives "ok".
  EXPECT_EQ(failureOf(second), "Read operation already pending!");
  EXPECT_STREQ(testing::errorName(second).c_str(), "TransportError");
  EXPECT_FALSE(first.finished());
  feed("ok");
  EXPECT_EQ(waitFor(first), 2);
}

TEST_F(StreamReadTest, ATimedOutReadLeavesTheTransportReadable) {
  char out[8];
  auto timedOut = wait(readOnce(t, out, 8), milliseconds(20));
  EXPECT_EQ(failureOf(timedOut), "Timeout exceeded!");
  // The timed-out read must clear its place as the waiting reader, or later reads would be refused
  // as already pending.
  EXPECT_FALSE(t->reader);
  auto cancelled = readOnce(t, out, 8);
  // Runs the loop once so that the read is waiting when it is cancelled.
  steps(1);
  waitFor(cancelAndWait(cancelled));
  EXPECT_TRUE(cancelled.cancelled());
  feed("later");
  EXPECT_EQ(waitFor(readOnce(t, out, 8)), 5);
  EXPECT_EQ(std::string(out, 5), "later");
}

TEST_F(StreamReadTest, CloseWakesTheReader) {
  char out[8];
  auto f = readExactly(t, out, 8);
  steps(1);
  close(t);
  // A read that was waiting gets a different message from one started after close, which is
  // refused as a use of a closed transport.
  EXPECT_EQ(failureOf(f), "Attempt to read data from closed stream");
  auto after = readOnce(t, out, 8);
  EXPECT_EQ(failureOf(after), "Transport is already closed!");
  EXPECT_STREQ(testing::errorName(after).c_str(), "TransportUseClosedError");
}

TEST_F(StreamReadTest, ClosedStreamDeliversNothingMore) {
  char out[40];
  auto f = readExactly(t, out, 40);
  steps(1);
  // What the read loop leaves when it runs once more after `close` raced a
  // last arrival: bytes buffered and the read side closed.
  inject(std::string(20, 'z'));
  t->state.incl(TransportState::ReadClosed);
  // This `w` is the waiting reader and hides the fixture's descriptor of the same name. It is
  // taken out before completion, leaving no reader registered when the read resumes.
  auto w = std::exchange(t->reader, {});
  w.complete();
  EXPECT_EQ(failureOf(f), "Attempt to read data from closed stream");
  // The 20 bytes stay in the buffer: a waiting read that finds the stream closed fails before
  // consuming anything.
  EXPECT_EQ(t->buffer.len(), 20u);
  // Undone so that the fixture's cleanup closes the transport from its ordinary state.
  t->state.excl(TransportState::ReadClosed);
}

TEST_F(StreamReadTest, StoredErrorComesAfterTheBufferedBytes) {
  inject(std::string(20, 'e'));
  t->state.incl(TransportState::ReadError);
  t->error = std::make_exception_ptr(transportOsError(OSErrorCode{EIO}));
  // The 20 buffered bytes satisfy this read completely, so the stored error waits for the next
  // one.
  EXPECT_EQ(waitFor(read(t, 20)).size(), 20u);
  char out[4];
  auto failed = readOnce(t, out, 4);
  EXPECT_EQ(failureOf(failed), "(5) Input/output error");
  EXPECT_STREQ(testing::errorName(failed).c_str(), "TransportOsError");
  // The error was reported once and then cleared, so this read waits for data like any other.
  auto next = readOnce(t, out, 4);
  steps(2);
  EXPECT_FALSE(next.finished());
  feed("x");
  EXPECT_EQ(waitFor(next), 1);
}

TEST_F(StreamReadTest, PipeTransportsWrite) {
  // The roles are swapped: the transport has the non-blocking write end, and the test reads from a
  // blocking one.
  auto ends = createOsPipe({DescriptorFlag::CloseOnExec},
                           {DescriptorFlag::CloseOnExec, DescriptorFlag::NonBlock});
  ASSERT_TRUE(ends.isOk());
  auto out = fromPipe(ends.value().write);
  EXPECT_EQ(out->kind, TransportKind::Pipe);
  EXPECT_EQ(waitFor(write(out, std::string("through the pipe"))), 16);
  char buf[16];
  // The transport's write has already completed, so all 16 bytes are in the pipe and the blocking
  // read returns at once.
  ASSERT_EQ(::read(ends.value().read, buf, sizeof buf), 16);
  EXPECT_EQ(std::string(buf, 16), "through the pipe");
  waitFor(closeWait(out));
  closeFd(ends.value().read);
}

TEST(StreamReadDeathTest, ArgumentRules) {
  auto ends = createAsyncPipe();
  auto t = fromPipe(ends.read);
  char c;
  // Zero is refused here because a result of 0 means the end of the stream. readExactly accepts
  // zero and rejects just negative counts.
  EXPECT_DEATH((void)readOnce(t, &c, 0), "nbytes must be positive integer");
  EXPECT_DEATH((void)readOnce(t, nullptr, 1), "pbytes must not be nil");
  EXPECT_DEATH((void)readExactly(t, &c, -1), "nbytes must be non-negative integer");
  EXPECT_DEATH((void)readUntil(t, &c, 1, {}), "separator must not be empty");
  EXPECT_DEATH((void)shutdownWait(t), "shutdownWait needs a socket transport");
  closeFd(ends.write);
  waitFor(closeWait(t));
}

}  // namespace
}  // namespace ravo

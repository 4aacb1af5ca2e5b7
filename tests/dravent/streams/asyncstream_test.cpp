// The layered readers and writers: construction, the buffer hand-over, closing,
// the read operations on each kind of reader and the write queue.
#include "dravent/streams/asyncstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "dravent/streams/stream_support.h"

namespace ravo {
namespace {

using testing::failureOf;
using testing::newScriptedReader;
using testing::newSinkWriter;
using testing::PipeSource;
using testing::scriptedInput;
using testing::steps;
using SS = AsyncStreamState;

std::string text(const std::vector<uint8_t>& v) {
  return {v.begin(), v.end()};
}

class AsyncStreamTest : public testing::StreamTest {};

// ---- construction and the buffer ----

TEST_F(AsyncStreamTest, LoopReaderBufferIsAtLeastSixteenKiB) {
  // A request below 16384 is raised to that size, so 100 gives 16384, while 65536 is kept as
  // asked.
  const std::pair<int64_t, size_t> cases[] = {{100, 16384}, {16384, 16384}, {65536, 65536}};
  for (auto [asked, got] : cases) {
    SCOPED_TRACE(asked);
    auto r = newScriptedReader(asked);
    EXPECT_EQ(r->buffer->backend.capacity(), got);
    EXPECT_EQ(r->state, SS::Running);
    waitFor(closeWait(Rc<AsyncStreamReader>(r)));
    EXPECT_EQ(r->state, SS::Closed);
  }
}

TEST_F(AsyncStreamTest, TransportAndPassThroughReadersForwardTheEnd) {
  PipeSource src;
  auto r = newAsyncStreamReader(src.transport);
  auto pass = newAsyncStreamReader(r);
  // Neither reader owns a buffer, so a read on the upper one goes down through the lower one to
  // the transport. That is also why the upper reader's bytesCount is still 0 after it delivered
  // two bytes.
  EXPECT_FALSE(r->buffer);
  EXPECT_FALSE(pass->buffer);
  EXPECT_EQ(pass->tsource, src.transport);
  EXPECT_FALSE(atEof(*pass));
  src.feed("ab");
  src.end();
  EXPECT_EQ(text(waitFor(read(pass))), "ab");
  EXPECT_TRUE(atEof(*r));
  EXPECT_TRUE(atEof(*pass));
  EXPECT_EQ(pass->bytesCount, 0u);
  waitFor(closeWait(pass));
  waitFor(closeWait(r));
  EXPECT_FALSE(closed(*src.transport)) << "closing a stream leaves the transport alone";
  src.close();
}

TEST_F(AsyncStreamTest, FinishedLoopWithBufferedBytesIsNotAtEnd) {
  auto r = scriptedInput("xyz");
  // Three turns are enough for the loop to put "xyz" into the buffer and end. Finished says only
  // that the loop is done; the end of the stream is reached once the buffer is empty too.
  steps(3);
  EXPECT_EQ(r->state, SS::Finished);
  EXPECT_FALSE(atEof(*r));
  EXPECT_EQ(text(waitFor(read(r))), "xyz");
  EXPECT_TRUE(atEof(*r));
  EXPECT_EQ(r->bytesCount, 3u);
  waitFor(closeWait(Rc<AsyncStreamReader>(r)));
}

TEST_F(AsyncStreamTest, UploadHandsOverWhenTheBufferIsFull) {
  auto buffer = makeRc<AsyncBuffer>(16384);
  std::string data(40000, 'u');
  // The pattern repeats every 253 bytes, which has no common factor with 16384, so a lost, doubled
  // or swapped buffer load changes the result.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  auto up = upload(buffer, reinterpret_cast<const uint8_t*>(data.data()), 40000);
  // The first load is copied inside the call itself: the buffer is full before the event loop has
  // turned once.
  EXPECT_EQ(buffer->backend.len(), 16384u);
  steps(3);
  EXPECT_FALSE(up.finished()) << "waits for a consumer to ask for more";
  std::string got;
  // Each round empties the buffer and then asks for more, which lets the upload go on. At most
  // 16384 bytes come per round, so 40000 bytes need at least three. The last round does not ask
  // again, since no bytes are due, and the upload must be finished without that request.
  while (got.size() < data.size()) {
    // The stored bytes may lie in more than one region, so they are gathered region by region
    // before all of them are consumed.
    for (auto region : buffer->backend.regions()) got.append(region.begin(), region.end());
    buffer->backend.consume(buffer->backend.len());
    if (got.size() < data.size()) pollFor(awaitData(buffer));
  }
  EXPECT_TRUE(up.finished());
  EXPECT_EQ(got, data);
}

// ---- closing ----

TEST_F(AsyncStreamTest, ClosingATransportReaderLeavesTheTransportOpen) {
  PipeSource src;
  auto r = newAsyncStreamReader(src.transport);
  close(r);
  EXPECT_TRUE(closed(*r));
  // Closing already counts as closed for callers, although the state moves on to Closed only when
  // the event loop has turned.
  EXPECT_EQ(r->state, SS::Closing);
  char c;
  // A read started now is refused at once, even though the transport below is still open.
  EXPECT_EQ(failureOf(readOnce(r, &c, 1)), "Stream is already closed");
  steps(1);
  EXPECT_EQ(r->state, SS::Closed);
  EXPECT_TRUE(r->future.completed());
  EXPECT_FALSE(closed(*src.transport));
  src.close();
}

TEST_F(AsyncStreamTest, ClosingCancelsTheLoopAndWakesAWaitingRead) {
  auto r = newScriptedReader();
  char c;
  auto pending = readOnce(r, &c, 1);
  // Lets the read get as far as waiting on the empty buffer; otherwise the close would not meet a
  // waiting reader.
  steps(2);
  ASSERT_FALSE(pending.finished());
  close(r);
  EXPECT_EQ(r->state, SS::Closing);
  close(r);  // a second close does nothing
  auto again = closeWait(Rc<AsyncStreamReader>(r));
  EXPECT_TRUE(again.finished()) << "already closing: completes at once";
  // The read that was already waiting ends with 0, whereas one started after the close would fail
  // with "Stream is already closed".
  EXPECT_EQ(waitFor(pending), 0) << "a closing, empty reader reads as ended";
  // closeWait returns at once on a reader that is already closing, so join is the call that really
  // waits for the end.
  waitFor(join(Rc<AsyncStreamReader>(r)));
  steps(1);
  EXPECT_EQ(r->state, SS::Closed);
  // The cancellation that close sends to the loop is not kept as a stream error.
  EXPECT_FALSE(r->error);
}

TEST_F(AsyncStreamTest, CancellingCloseWaitStillWaitsForTheLoop) {
  auto r = newScriptedReader();
  auto cw = closeWait(Rc<AsyncStreamReader>(r));
  // The cancel request arrives while the close is under way. It must not cut the wait short: the
  // future ends as completed, not cancelled, and the reader is fully Closed by then.
  cancelSoon(baseOf(cw));
  waitFor(cw);
  EXPECT_TRUE(cw.completed());
  EXPECT_EQ(r->state, SS::Closed);
}

// ---- reading ----

TEST_F(AsyncStreamTest, ReadOnceTakesWhatIsBufferedAndZeroAtTheEnd) {
  auto r = scriptedInput("0123456789");
  char out[4096];
  EXPECT_EQ(waitFor(readOnce(r, out, sizeof out)), 10);
  // Once the ten bytes are gone each further read gives 0 again, so asking repeatedly at the end
  // is harmless and never waits.
  EXPECT_EQ(waitFor(readOnce(r, out, sizeof out)), 0);
  EXPECT_EQ(waitFor(readOnce(r, out, sizeof out)), 0);
  waitFor(closeWait(Rc<AsyncStreamReader>(r)));
}

TEST_F(AsyncStreamTest, ReadExactlyOfZeroOnlyChecksClosed) {
  auto r = newScriptedReader();
  char c;
  // Completes at once although nothing was fed and the loop is still running: a count of zero
  // waits for no data.
  EXPECT_TRUE(readExactly(r, &c, 0).completed());
  close(r);
  // The closed check comes before the shortcut for zero bytes, so even an empty request fails
  // here.
  EXPECT_EQ(failureOf(readExactly(r, &c, 0)), "Stream is already closed");
  waitFor(join(Rc<AsyncStreamReader>(r)));
}

TEST_F(AsyncStreamTest, ShortStreamEndsReads) {
  auto r = scriptedInput(std::string(7, 'x'));
  std::string out(10, '.');
  auto f = readExactly(r, out.data(), 10);
  EXPECT_EQ(failureOf(f), "Incomplete data sent or received");
  EXPECT_STREQ(ravo::errorName(f.error()), "AsyncStreamIncompleteError");
  // The seven bytes that did arrive stay in the caller's memory, and the three places after them
  // are untouched.
  EXPECT_EQ(out, "xxxxxxx...");
  EXPECT_TRUE(atEof(*r));
  waitFor(closeWait(Rc<AsyncStreamReader>(r)));

  auto r2 = scriptedInput(std::string(30, 'y'));
  // The count given to read is an upper limit, not a demand: 30 bytes out of 100 is a normal
  // result, where readExactly would fail.
  EXPECT_EQ(waitFor(read(r2, 100)).size(), 30u);
  waitFor(closeWait(Rc<AsyncStreamReader>(r2)));
}

TEST_F(AsyncStreamTest, ReadToTheEndForCountsOfZeroOrLess) {
  for (int64_t n : {0, -1}) {
    SCOPED_TRACE(n);
    auto r = newScriptedReader();
    r->feed("abc");
    r->feed("def");
    r->end();
    EXPECT_EQ(text(waitFor(read(r, n))), "abcdef");
    waitFor(closeWait(Rc<AsyncStreamReader>(r)));
  }
}

TEST_F(AsyncStreamTest, ReadUntilCases) {
  struct Case {
    std::vector<std::string> pieces;
    // Most bytes readUntil may store, the separator included: "abc\r\n" just fits into 5, while
    // "abcd\r\n" needs 6 and fails. With 0 it fails although data is there.
    int64_t capacity;
    std::string result;  // bytes stored, or the error text
    bool fails;
  };
  const Case cases[] = {
      {{"abc\r\n"}, 5, "abc\r\n", false},
      {{"abcd\r\n"}, 5, "Buffer limit reached", true},
      {{"abc"}, 0, "Buffer limit reached", true},
      {{"ab\r", "\nrest"}, 64, "ab\r\n", false},
      {{"x\r\r\n"}, 64, "x\r\r\n", false},  // the separator inside "CR CR LF" is found
      {{"x\r"}, 64, "Incomplete data sent or received", true},
      {{"", "line\r\n"}, 64, "line\r\n", false},
  };
  // Two rows split the input on purpose. In "ab\r" and "\nrest" the separator spans two pieces, so
  // a partial match has to survive from one to the next; in the last row an empty piece comes
  // first and must not be taken for the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.back());
    auto r = newScriptedReader();
    for (const auto& p : c.pieces) r->feed(p);
    r->end();
    // Larger than some of the capacities, so the limit that counts is the one passed to readUntil
    // and not the size of the string.
    std::string out(64, '\0');
    auto f = readUntil(r, out.data(), c.capacity, testing::crlf());
    pollFor(f);
    if (c.fails) {
      EXPECT_EQ(testing::errorText(f), c.result);
    } else {
      ASSERT_TRUE(f.completed()) << testing::errorText(f);
      EXPECT_EQ(out.substr(0, static_cast<size_t>(f.value())), c.result);
    }
    waitFor(closeWait(Rc<AsyncStreamReader>(r)));
  }
}

TEST_F(AsyncStreamTest, ReadUntilOverCapacityKeepsTheStoredBytes) {
  auto r = scriptedInput("abcd\r\n");
  std::string out(5, '.');
  EXPECT_EQ(failureOf(readUntil(r, out.data(), 5, testing::crlf())), "Buffer limit reached");
  // Five of the six bytes were stored before the limit struck. The separator was only half seen,
  // and its CR is left in the caller's memory.
  EXPECT_EQ(out, "abcd\r");
  waitFor(closeWait(Rc<AsyncStreamReader>(r)));
}

TEST_F(AsyncStreamTest, StoredErrorComesAfterTheBufferedBytes) {
  auto r = newScriptedReader();
  r->feed("tail");
  // Failing the source does not discard "tail": the first read still gets its 4 bytes, and only
  // the next one, with the buffer empty, reports the error.
  r->fail(std::make_exception_ptr(AsyncStreamLimitError()));
  char out[16];
  EXPECT_EQ(waitFor(readOnce(r, out, sizeof out)), 4);
  auto f = readOnce(r, out, sizeof out);
  EXPECT_EQ(failureOf(f), "Buffer limit reached");
  EXPECT_EQ(f.error(), r->error) << "the very object the loop stored";
  waitFor(closeWait(Rc<AsyncStreamReader>(r)));
}

TEST_F(AsyncStreamTest, ReadMessageSeesPiecesAndTheEnd) {
  auto r = newScriptedReader();
  r->feed("hello ");
  r->feed("world");
  r->end();
  std::string seen;
  bool sawEnd = false;
  // The callback answers with the number of bytes it used and whether it is done. An empty span is
  // how it learns of the end; here it uses every byte and asks for more until then, so it sees 6 +
  // 5 = 11 bytes.
  waitFor(readMessage(r, [&](std::span<const uint8_t> v) -> std::pair<int64_t, bool> {
    if (v.empty()) {
      sawEnd = true;
      return {0, true};
    }
    seen.append(v.begin(), v.end());
    return {static_cast<int64_t>(v.size()), false};
  }));
  EXPECT_EQ(seen, "hello world");
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(r->bytesCount, 11u);
  waitFor(closeWait(Rc<AsyncStreamReader>(r)));
}

TEST_F(AsyncStreamTest, CancelledReadLeavesTheReaderUsable) {
  auto r = newScriptedReader();
  char c[8];
  // Nothing has been fed, so the time limit ends this read. Its leftovers must not swallow "late",
  // which belongs to the next read.
  auto timed = wait(readOnce(r, c, sizeof c), milliseconds(20));
  EXPECT_EQ(failureOf(timed), "Timeout exceeded!");
  r->feed("late");
  EXPECT_EQ(waitFor(readOnce(r, c, sizeof c)), 4);
  waitFor(closeWait(Rc<AsyncStreamReader>(r)));

  // The same again for a reader without a buffer, where the abandoned read was waiting on the
  // transport itself.
  PipeSource src;
  auto t = newAsyncStreamReader(src.transport);
  EXPECT_EQ(failureOf(wait(readOnce(t, c, sizeof c), milliseconds(20))), "Timeout exceeded!");
  src.feed("ok");
  EXPECT_EQ(waitFor(readOnce(t, c, sizeof c)), 2);
  waitFor(closeWait(t));
  src.close();
}

TEST_F(AsyncStreamTest, TransportErrorsBecomeStreamErrors) {
  PipeSource src;
  auto r = newAsyncStreamReader(src.transport);
  src.feed("abcdef");
  std::string out(8, '\0');
  // The first three bytes hold no CR LF, so the capacity of 3 runs out. The transport's own limit
  // error comes back as the stream kind.
  auto limit = readUntil(r, out.data(), 3, testing::crlf());
  EXPECT_EQ(failureOf(limit), "Buffer limit reached");
  EXPECT_STREQ(ravo::errorName(limit.error()), "AsyncStreamLimitError");
  src.end();
  // At most six bytes were ever sent, so eight cannot be reached, whatever the failed readUntil
  // has already used up.
  auto incomplete = readExactly(r, out.data(), 8);
  EXPECT_EQ(failureOf(incomplete), "Incomplete data sent or received");
  close(src.transport);
  auto after = readOnce(r, out.data(), 8);
  EXPECT_EQ(failureOf(after),
            "Read stream failed, originated from [TransportUseClosedError] Transport is already "
            "closed!");
  // The stream error keeps the transport's error as its parent, so a caller can still tell the
  // cause; the parent's name is also the one in brackets in the message.
  try {
    std::rethrow_exception(after.error());
  } catch (const AsyncStreamReadError& e) {
    EXPECT_STREQ(ravo::errorName(e.parent()), "TransportUseClosedError");
  }
  waitFor(closeWait(r));
  src.close();
}

TEST_F(AsyncStreamTest, BytesCountCountsOnlyBufferedReads) {
  auto src = scriptedInput("0123456789");
  auto pass = newAsyncStreamReader(Rc<AsyncStreamReader>(src));
  char out[3];
  waitFor(readExactly(pass, out, 3));
  // The bytes are counted by the reader that owns the buffer they are taken from. The pass-through
  // reader has none, so adding up both counters gives 3 and not 6.
  EXPECT_EQ(pass->bytesCount, 0u);
  EXPECT_EQ(src->bytesCount, 3u);
  waitFor(closeWait(pass));
  waitFor(closeWait(Rc<AsyncStreamReader>(src)));
}

// Bad arguments end the process, while a closed or failed stream is reported through the future.
// Each death check runs its statement in a child process, so the reader and writer here stay
// usable for the next one.
TEST(AsyncStreamDeathTest, ArgumentChecks) {
  auto r = newScriptedReader();
  char c;
  EXPECT_DEATH((void)readOnce(r, &c, 0), "nbytes must be positive value");
  EXPECT_DEATH((void)readOnce(r, nullptr, 1), "pbytes must not be nil");
  EXPECT_DEATH((void)readUntil(r, &c, 1, {}), "separator must not be empty");
  EXPECT_DEATH((void)readExactly(r, &c, -1), "nbytes must be non-negative integer");
  auto w = newSinkWriter(1);
  EXPECT_DEATH((void)write(Rc<AsyncStreamWriter>(w), std::string()),
               "Could not write empty message");
  EXPECT_DEATH((void)write(Rc<AsyncStreamWriter>(w), &c, 0), "Could not write empty message");
  close(r);
  close(w);
  steps(3);
}

// ---- writing ----

TEST_F(AsyncStreamTest, WriteLengthRule) {
  // Pairs of the length passed and the bytes written from a ten-byte vector: 3 writes a prefix,
  // 100 is cut to 10, and -1 and 0 both mean the whole vector. The pointer form differs, since it
  // refuses a length of 0.
  const std::pair<int64_t, size_t> cases[] = {{3, 3}, {100, 10}, {-1, 10}, {0, 10}};
  for (auto [msglen, expected] : cases) {
    SCOPED_TRACE(msglen);
    auto w = newSinkWriter(0);
    // Granted before there is anything to write, so the permission has to last until the message
    // arrives.
    w->grant(100);
    waitFor(write(Rc<AsyncStreamWriter>(w), std::vector<uint8_t>(10, 'q'), msglen));
    EXPECT_EQ(w->taken.size(), expected);
    EXPECT_EQ(w->bytesCount, expected);
    waitFor(closeWait(Rc<AsyncStreamWriter>(w)));
  }
}

TEST_F(AsyncStreamTest, EmptyWriteOnAClosedWriterReportsTheClosedWriter) {
  auto w = newSinkWriter(0);
  close(w);
  // On an open writer an empty message ends the process. The closed state is checked first, so
  // here the same call fails in the ordinary way.
  EXPECT_EQ(failureOf(write(Rc<AsyncStreamWriter>(w), std::string())), "Stream is already closed");
  waitFor(join(Rc<AsyncStreamWriter>(w)));
}

TEST_F(AsyncStreamTest, WritesAreFirstInFirstOutAlsoWhenTheQueueIsFull) {
  auto w = newSinkWriter(1);
  Rc<AsyncStreamWriter> ws(w);
  auto x = write(ws, std::string("X"));
  auto a = write(ws, std::string("A"));
  // X holds the single place in the queue and A waits outside it for room.
  EXPECT_EQ(w->queue->len(), 1u);
  EXPECT_EQ(w->queue->waiting(), 1u);
  w->grant(1);  // takes X: room for A
  steps(1);
  auto b = write(ws, std::string("B"));  // issued before A resumes
  w->grant(1);
  w->grant(1);
  waitFor(allFutures(x, a, b));
  EXPECT_TRUE(x.completed() && a.completed() && b.completed());
  // When B is issued, A has been given its turn but may not have entered the queue yet. If B could
  // take the free place ahead of it, the sink would read "XBA".
  EXPECT_EQ(w->taken, "XAB");
  EXPECT_EQ(w->bytesCount, 3u);
  waitFor(closeWait(ws));
}

TEST_F(AsyncStreamTest, UnboundedQueueNeverWaitsForRoom) {
  auto w = newSinkWriter(0);
  Rc<AsyncStreamWriter> ws(w);
  std::vector<FutureBaseRef> all;
  for (int i = 0; i < 5; ++i) all.push_back(write(ws, std::to_string(i)));
  // A size of 0 means no limit, so all five writes are queued at once and none is held back.
  EXPECT_EQ(w->queue->len(), 5u);
  EXPECT_EQ(w->queue->waiting(), 0u);
  for (int i = 0; i < 5; ++i) w->grant(1);
  waitFor(allFutures(all));
  EXPECT_EQ(w->taken, "01234");
  waitFor(closeWait(ws));
}

TEST_F(AsyncStreamTest, LargeWriteCompletesAfterItsLastByte) {
  auto w = newSinkWriter(4);
  Rc<AsyncStreamWriter> ws(w);
  auto big = write(ws, std::string("0123456789"));
  auto next = write(ws, std::string("!"));
  w->grant(4);
  w->grant(4);
  // Two grants have let through 8 of the 10 bytes, so the large write must still be pending; the
  // third covers the remaining 2.
  steps(4);
  EXPECT_FALSE(big.finished());
  w->grant(4);
  w->grant(4);
  waitFor(next);
  EXPECT_TRUE(big.completed());
  EXPECT_EQ(w->taken, "0123456789!");
  waitFor(closeWait(ws));
}

TEST_F(AsyncStreamTest, CancelledWrites) {
  auto w = newSinkWriter(1);
  Rc<AsyncStreamWriter> ws(w);
  // Waiting for room, then cancelled: the queue is unchanged.
  auto first = write(ws, std::string("1"));
  auto waiting = write(ws, std::string("2"));
  cancelSoon(baseOf(waiting));
  pollFor(waiting);
  EXPECT_TRUE(waiting.cancelled());
  // Only "1" is left: the cancelled write gave up its place in the waiting line too, so it cannot
  // enter the queue later.
  EXPECT_EQ(w->queue->len(), 1u);
  EXPECT_EQ(w->queue->waiting(), 0u);
  // Queued, nothing taken, cancelled: withdrawn.
  auto untouched = write(ws, std::string("3"));
  cancelSoon(baseOf(untouched));
  pollFor(untouched);
  EXPECT_EQ(w->queue->len(), 1u);
  // Half taken, then cancelled: the rest is written from a copy, never from the
  // caller's memory.
  w->grant(1);
  waitFor(first);
  char mine[] = "abcdef";
  auto half = write(ws, mine, 6);
  // The sink takes "ab", which leaves "cdef" still to be written when the cancellation arrives.
  w->grant(2);
  steps(2);
  cancelSoon(baseOf(half));
  pollFor(half);
  EXPECT_TRUE(half.cancelled());
  // Any byte still read from the caller's array after this would reach the sink as 'Z'.
  std::memset(mine, 'Z', 6);
  w->grant(10);
  auto after = write(ws, std::string("."));
  w->grant(1);
  waitFor(after);
  // A message the sink has begun is always finished, here all six bytes, so that the next write
  // does not land in the middle of it.
  EXPECT_EQ(w->taken, "1abcdef.");
  // Only "1" and "." are counted, 1 + 1 = 2, although the sink received eight bytes.
  EXPECT_EQ(w->bytesCount, 2u) << "cancelled writes add nothing";
  waitFor(closeWait(ws));
}

TEST_F(AsyncStreamTest, QueuedWritesFailWhenTheWriterCloses) {
  auto w = newSinkWriter(1);
  Rc<AsyncStreamWriter> ws(w);
  auto queued = write(ws, std::string("q"));
  auto waiting = write(ws, std::string("w"));
  // One write sits in the queue and the other waits for room. Closing has to fail both, or their
  // callers would wait for a loop that no longer takes anything.
  close(ws);
  EXPECT_EQ(failureOf(queued), "Stream is already closed");
  EXPECT_EQ(failureOf(waiting), "Stream is already closed");
  EXPECT_EQ(failureOf(write(ws, std::string("late"))), "Stream is already closed");
  waitFor(join(ws));
  steps(1);
  EXPECT_EQ(w->state, SS::Closed);
}

TEST_F(AsyncStreamTest, WriterWhoseLoopEndedRefusesWrites) {
  auto w = newSinkWriter(1);
  Rc<AsyncStreamWriter> ws(w);
  // Ends the loop without closing the writer, which is why the write below gets a different error
  // from the one a closed writer gives.
  w->stop();
  waitFor(join(ws));
  EXPECT_TRUE(atEof(*w));
  EXPECT_EQ(failureOf(write(ws, std::string("x"))),
            "Stream finished or remote side dropped connection");
  waitFor(closeWait(ws));
}

// ---- writers over transports ----

struct SocketPair {
  Rc<StreamServer> server;
  Rc<StreamTransport> client, accepted;

  SocketPair() {
    // Port 0 lets the system choose a free port; the client learns the real one from localAddress.
    server = createStreamServer(initTAddress("127.0.0.1", 0));
    // Started but not awaited: waiting for it here would never end, as the connection it needs is
    // made on the next line by the same thread.
    auto a = accept(server);
    client = waitFor(connect(localAddress(*server)));
    accepted = waitFor(a);
  }
  void close() {
    waitFor(closeWait(client));
    waitFor(closeWait(accepted));
    waitFor(closeWait(server));
  }
};

TEST_F(AsyncStreamTest, TransportWriterAfterTheTransportClosed) {
  SocketPair p;
  auto w = newAsyncStreamWriter(p.client);
  waitFor(write(w, std::string("hello")));
  EXPECT_EQ(w->bytesCount, 5u);
  char got[5];
  waitFor(readExactly(p.accepted, got, 5));
  close(p.client);
  auto f = write(w, std::string("more"));
  EXPECT_EQ(failureOf(f),
            "Write stream failed, originated from [TransportUseClosedError] Transport is already "
            "closed!");
  // The refused write adds nothing, so the count still stands at the five bytes of "hello".
  EXPECT_EQ(w->bytesCount, 5u);
  waitFor(closeWait(w));
  p.close();
}

TEST_F(AsyncStreamTest, TransportWriterAfterTheResetOfThePeer) {
  SocketPair p;
  auto w = newAsyncStreamWriter(p.client);
  // Lingering with a time of zero makes closing the socket send a reset instead of the normal end
  // of a connection.
  linger l{1, 0};
  ASSERT_EQ(setsockopt(p.accepted->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  waitFor(closeWait(p.accepted));
  // Gives the reset time to reach the client's side before it writes.
  waitFor(sleepAsync(milliseconds(50)));
  std::string outcome;
  // Tries up to three writes of 1 MiB and stops at the first that fails.
  for (int i = 0; i < 3 && outcome.empty(); ++i)
    outcome = failureOf(write(w, std::vector<uint8_t>(1 << 20, 1)));
  EXPECT_EQ(outcome, "Incomplete data sent or received");
  // The count is a whole number of 1 MiB messages: one that was only partly sent must not add its
  // part.
  EXPECT_EQ(w->bytesCount % (1 << 20), 0u);
  // The transport now knows that the connection is gone, so the write is turned down with another
  // error than the one that first met the reset.
  EXPECT_EQ(failureOf(write(w, std::string("x"))),
            "Write stream failed, originated from [TransportUseEofError] Transport connection is "
            "already dropped!");
  waitFor(closeWait(w));
  p.close();
}

TEST_F(AsyncStreamTest, TransportWriterRefusesOnceThePeerFinishedAndAllWasRead) {
  SocketPair p;
  auto r = newAsyncStreamReader(p.client);
  auto w = newAsyncStreamWriter(p.client);
  waitFor(shutdownWait(p.accepted));
  // The reader and the writer share one transport. Reading to the end is what makes the peer's
  // shutdown known on this side, and only then does the writer refuse.
  EXPECT_TRUE(waitFor(read(r)).empty());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(failureOf(write(w, std::string("x"))),
              "Stream finished or remote side dropped connection");
  waitFor(closeWait(r));
  waitFor(closeWait(w));
  p.close();
}

TEST_F(AsyncStreamTest, PassThroughWriterHandsWritesDown) {
  PipeEnds ends = createAsyncPipe();
  auto t = fromPipe(ends.write);
  auto below = newAsyncStreamWriter(t);
  auto w = makeRc<AsyncStreamWriter>();
  init(w, below, nullptr, 0);
  // Only 3 of the 4 bytes are asked for, so "pas" goes down.
  waitFor(write(Rc<AsyncStreamWriter>(w), std::string("pass"), 3));
  char got[8];
  EXPECT_EQ(::read(ends.read, got, sizeof got), 3);
  // Both layers count the bytes, unlike pass-through readers, where the upper one counts nothing.
  EXPECT_EQ(w->bytesCount, 3u);
  EXPECT_EQ(below->bytesCount, 3u);
  waitFor(closeWait(Rc<AsyncStreamWriter>(w)));
  waitFor(closeWait(below));
  waitFor(closeWait(t));
  closeFd(ends.read);
}

}  // namespace
}  // namespace ravo

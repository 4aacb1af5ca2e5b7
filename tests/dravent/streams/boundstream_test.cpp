// The bounded reader over sources whose delivery the test controls, alone and
// over a chunked reader.
#include "dravent/streams/boundstream.h"

#include <gtest/gtest.h>

#include <string>

#include "dravent/streams/chunkstream.h"
#include "dravent/streams/stream_support.h"

namespace ravo {
namespace {

using testing::newScriptedReader;
using testing::steps;
using SS = AsyncStreamState;

class BoundedStreamTest : public testing::StreamTest {
 protected:
  struct Outcome {
    std::string body;
    std::string error;
  };

  // Reads until the end or the first failure and keeps the bytes that came before it, so a test
  // can check the delivered body and the error together.
  static Outcome drain(const Rc<AsyncStreamReader>& r) {
    Outcome out;
    for (;;) {
      char buf[1000];
      auto f = readOnce(r, buf, sizeof buf);
      pollFor(f);
      if (f.failed()) {
        out.error = testing::errorText(f);
        return out;
      }
      if (f.value() == 0) return out;
      out.body.append(buf, static_cast<size_t>(f.value()));
    }
  }
};

TEST_F(BoundedStreamTest, Bounds) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // When false, the source is still open while the bounded reader is drained, so that reader
    // must finish at its bound without waiting for the source to end.
    bool ends;  // the source ends after the pieces
    uint64_t bound;
    BoundCmp cmp;
    std::string body;
    std::string error;
    std::string left;  // what the source still holds afterwards
  };
  // The two comparisons treat extra bytes differently. With a bound of 10, Equal ends cleanly
  // after ten bytes and leaves "ABC" below, while LessOrEqual delivers the same ten and then fails
  // because of the "X". They also differ on short input, which only Equal rejects.
  const Case cases[] = {
      {"exact, more below", {"0123456789ABC"}, true, 10, BoundCmp::Equal, "0123456789", "", "ABC"},
      {"exact, source still open",
       {"0123456789"},
       false,
       10,
       BoundCmp::Equal,
       "0123456789",
       "",
       ""},
      {"exact, short",
       {"0123456"},
       true,
       10,
       BoundCmp::Equal,
       "0123456",
       "Stream boundary is not reached yet",
       ""},
      {"at most, short", {"0123456"}, true, 10, BoundCmp::LessOrEqual, "0123456", "", ""},
      {"at most, exactly", {"0123456789"}, true, 10, BoundCmp::LessOrEqual, "0123456789", "", ""},
      {"at most, longer",
       {"0123456789X"},
       true,
       10,
       BoundCmp::LessOrEqual,
       "0123456789",
       "Stream boundary exceeded",
       "X"},
      {"bound 0", {"abc"}, true, 0, BoundCmp::Equal, "", "", "abc"},
      {"few bytes at a time",
       {"ab", "c", "defg", "hij", "kl"},
       true,
       10,
       BoundCmp::Equal,
       "abcdefghij",
       "",
       "kl"},
      {"empty source", {}, true, 5, BoundCmp::Equal, "", "Stream boundary is not reached yet", ""},
  };
  // In the row with small pieces, 2 + 1 + 4 + 3 bytes meet the bound of 10 exactly at a piece's
  // end, so "kl" must still be in the source afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = newScriptedReader();
    for (const auto& p : c.pieces) src->feed(p);
    if (c.ends) src->end();
    auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(src), c.bound, c.cmp);
    Outcome out = drain(bounded);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.error, c.error);
    // The offset is the number of body bytes let through, also after a failure: 7 for the short
    // source and 10 for the one that was too long.
    EXPECT_EQ(bounded->offset, c.body.size());
    // The read below runs to the end of the source, so a source left open until now has to be
    // ended first or that read would wait forever.
    if (!c.ends) src->end();
    auto rest = waitFor(read(Rc<AsyncStreamReader>(src)));
    EXPECT_EQ(std::string(rest.begin(), rest.end()), c.left);
    waitFor(closeWait(Rc<AsyncStreamReader>(bounded)));
    waitFor(closeWait(Rc<AsyncStreamReader>(src)));
  }
}

TEST_F(BoundedStreamTest, BoundZeroFinishesWithoutTouchingTheSource) {
  auto src = newScriptedReader();
  src->feed("x");
  auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(src), 0, BoundCmp::Equal);
  // No read has been made: the reader finishes by itself, and the zero count shows that the "x"
  // was not taken from the source.
  steps(3);
  EXPECT_EQ(bounded->state, SS::Finished);
  EXPECT_EQ(src->bytesCount, 0u);
  EXPECT_EQ(drain(bounded).body, "");
  waitFor(closeWait(Rc<AsyncStreamReader>(bounded)));
  waitFor(closeWait(Rc<AsyncStreamReader>(src)));
}

TEST_F(BoundedStreamTest, BoundLargerThanTheBuffer) {
  std::string data(100010, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  auto src = newScriptedReader();
  src->feed(data);
  src->end();
  // The bound is more than six times the buffer size, so the body passes through in many loads.
  // The source holds ten bytes beyond the bound, and those must remain there.
  auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(src), 100000, BoundCmp::Equal, 16384);
  auto body = waitFor(read(Rc<AsyncStreamReader>(bounded)));
  EXPECT_EQ(std::string(body.begin(), body.end()), data.substr(0, 100000));
  EXPECT_EQ(waitFor(read(Rc<AsyncStreamReader>(src))).size(), 10u);
  waitFor(closeWait(Rc<AsyncStreamReader>(bounded)));
  waitFor(closeWait(Rc<AsyncStreamReader>(src)));
}

TEST_F(BoundedStreamTest, OverAChunkedBody) {
  struct Case {
    const char* name;
    std::string coded;
    uint64_t bound;
    std::string body;
    std::string error;
  };
  // In the row longer than the bound, chunks of 3 and 5 bytes meet a bound of 5: "abc" and "de"
  // pass and the rest is too much. In the malformed row the decoder's own error comes through
  // instead of a complaint about the bound.
  const Case cases[] = {
      {"shorter than the bound", "3\r\nabc\r\n0\r\n\r\n", 10, "abc", ""},
      {"exactly the bound", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5, "abcde", ""},
      {"longer than the bound", "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n", 5, "abcde",
       "Stream boundary exceeded"},
      {"malformed coding", "3\r\nabcXY", 10, "abc", "Unexpected trailing bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = newScriptedReader();
    src->feed(c.coded);
    src->end();
    auto chunked = newChunkedStreamReader(Rc<AsyncStreamReader>(src));
    // Three layers in a row: the source supplies coded bytes, the chunked reader strips the
    // coding, and the bound applies to the decoded body alone.
    auto bounded =
        newBoundedStreamReader(Rc<AsyncStreamReader>(chunked), c.bound, BoundCmp::LessOrEqual);
    Outcome out = drain(bounded);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.error, c.error);
    for (Rc<AsyncStreamReader> r : {Rc<AsyncStreamReader>(bounded), Rc<AsyncStreamReader>(chunked),
                                    Rc<AsyncStreamReader>(src)})
      waitFor(closeWait(r));
  }
}

TEST_F(BoundedStreamTest, LowerFailureIsPassedOn) {
  auto src = newScriptedReader();
  src->feed("abc");
  src->fail(std::make_exception_ptr(AsyncStreamReadError("lower failure")));
  auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(src), 10, BoundCmp::Equal);
  Outcome out = drain(bounded);
  EXPECT_EQ(out.body, "abc");
  // Only 3 of the 10 bytes came, but the failure below wins over "Stream boundary is not reached
  // yet", so the caller sees the real cause.
  EXPECT_EQ(out.error, "lower failure");
  waitFor(closeWait(Rc<AsyncStreamReader>(bounded)));
  waitFor(closeWait(Rc<AsyncStreamReader>(src)));
}

TEST_F(BoundedStreamTest, ClosingWakesAWaitingRead) {
  auto src = newScriptedReader();
  auto bounded = newBoundedStreamReader(Rc<AsyncStreamReader>(src), 10, BoundCmp::Equal);
  char c[4];
  auto pending = readOnce(bounded, c, sizeof c);
  // Lets both the loop and the read reach the point where they wait; the source never receives any
  // data.
  steps(3);
  ASSERT_FALSE(pending.finished());
  close(bounded);
  // The waiting read ends with 0 as at the end of the stream, while the next one, started after
  // the close, is refused.
  EXPECT_EQ(waitFor(pending), 0);
  EXPECT_EQ(testing::failureOf(readOnce(bounded, c, sizeof c)), "Stream is already closed");
  waitFor(join(Rc<AsyncStreamReader>(bounded)));
  // The state is checked one turn after join, when the closing has been carried through.
  steps(1);
  EXPECT_EQ(bounded->state, SS::Closed);
  // Closing early is neither an error nor a missed bound, so nothing is stored although 0 of 10
  // bytes arrived.
  EXPECT_FALSE(bounded->error);
  waitFor(closeWait(Rc<AsyncStreamReader>(src)));
}

TEST_F(BoundedStreamTest, ReadUntilBoundaryTakesWhatIsReady) {
  auto src = newScriptedReader();
  src->feed("abcdef");
  src->end();
  char out[4];
  // Asking for nothing returns 0 although six bytes are on their way, so a 0 marks the end only
  // when the count asked for was above zero.
  EXPECT_EQ(waitFor(readUntilBoundary(Rc<AsyncStreamReader>(src), out, 0)), 0);
  EXPECT_EQ(waitFor(readUntilBoundary(Rc<AsyncStreamReader>(src), out, 4)), 4);
  // Gives the two bytes that remain instead of failing for want of four; the next call gives 0
  // because the source has ended.
  EXPECT_EQ(waitFor(readUntilBoundary(Rc<AsyncStreamReader>(src), out, 4)), 2);
  EXPECT_EQ(waitFor(readUntilBoundary(Rc<AsyncStreamReader>(src), out, 4)), 0);
  close(src);
  EXPECT_EQ(testing::failureOf(readUntilBoundary(Rc<AsyncStreamReader>(src), out, 4)),
            "Stream is already closed");
  waitFor(join(Rc<AsyncStreamReader>(src)));
  steps(1);
}

}  // namespace
}  // namespace ravo

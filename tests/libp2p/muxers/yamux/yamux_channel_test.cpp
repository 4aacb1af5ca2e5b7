// One yamux stream over a connection whose writes the test finishes by hand:
// how the send loop packs writes into frames, what happens to writes that are
// cancelled or whose frame fails, the receive window, closing and resets.
#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/muxers/yamux/yamux_support.h"

namespace ravo {
namespace {

using namespace testing;

using Flags = EnumSet<MsgFlags>;
constexpr Flags kFin{MsgFlags::Fin};
constexpr Flags kRst{MsgFlags::Rst};

class YamuxChannelTest : public MuxerTest {
 public:
  // A session without a read loop, and one opened stream of ours.
  void SetUp() override { setUpWith(1024000, ZeroDuration); }
  void setUpWith(int64_t maxSendQueueSize, Duration timeout) {
    conn = ManualConn::make(Direction::Out);
    y = makeRc<Yamux>(conn, 200, kWindow, maxSendQueueSize, timeout, timeout);
    ch = y->createStream(1, true, kWindow, maxSendQueueSize);
    conn->autoComplete = true;
    waitFor(ch->open());
    conn->autoComplete = false;
    conn->writes.clear();
  }
  void TearDown() override {
    conn->autoComplete = true;
    conn->completeAll();
    waitFor(y->close());
    ch.reset();
    y.reset();
    MuxerTest::TearDown();
  }
  Rc<ManualConn> conn;
  Rc<Yamux> y;
  Rc<YamuxChannel> ch;
};

TEST_F(YamuxChannelTest, WritesMadeWhileAFrameIsOnItsWayShareTheNextFrame) {
  auto first = ch->write({1});
  ASSERT_EQ(conn->writes.size(), 1u);
  std::vector<Future<void, LPStreamErrors>> later;
  for (uint8_t i = 2; i <= 4; ++i) later.push_back(ch->write({i, i}));
  steps(3);
  EXPECT_EQ(conn->writes.size(), 1u);
  EXPECT_FALSE(first.finished());
  conn->writes[0].fut.complete();
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 2; }));
  EXPECT_TRUE(first.completed());
  Frame f = frameOf(*conn, 1);
  EXPECT_EQ(f.h, YamuxHeader::data(1, 6, {}));
  EXPECT_EQ(f.payload, Bytes({2, 2, 3, 3, 4, 4}));
  for (auto& w : later) EXPECT_FALSE(w.finished());
  conn->writes[1].fut.complete();
  for (auto& w : later) waitFor(w);
  EXPECT_EQ(ch->sendWindow, kWindow - 7);
}

// A frame shared with other streams waits in the queue by reference and goes
// out as its bytes, in order with the stream's own writes and split where the
// send window ends; the frame is left whole for the other streams.
TEST_F(YamuxChannelTest, ASharedFrameGoesOutAsItsBytes) {
  auto frame = LpFrame::of(Bytes{7, 8, 9});
  auto first = ch->write({1});
  ASSERT_EQ(conn->writes.size(), 1u);
  auto shared = ch->writeFrame(frame);
  auto own = ch->write({2});
  // Room for two more bytes once the first one is charged.
  ch->sendWindow = 3;
  conn->writes[0].fut.complete();
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 2; }));
  Frame head = frameOf(*conn, 1);
  EXPECT_EQ(head.h, YamuxHeader::data(1, 2, {}));
  EXPECT_EQ(head.payload, Bytes({3, 7}));
  conn->writes[1].fut.complete();
  steps(3);
  EXPECT_EQ(conn->writes.size(), 2u);
  EXPECT_FALSE(shared.finished());
  ch->increaseSendWindow(100);
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 3; }));
  Frame rest = frameOf(*conn, 2);
  EXPECT_EQ(rest.h, YamuxHeader::data(1, 3, {}));
  EXPECT_EQ(rest.payload, Bytes({8, 9, 2}));
  conn->writes[2].fut.complete();
  waitFor(shared);
  waitFor(own);
  EXPECT_TRUE(first.completed());
  EXPECT_EQ(Bytes(frame->wire().begin(), frame->wire().end()), Bytes({3, 7, 8, 9}));
}

TEST_F(YamuxChannelTest, AFailedFrameFailsItsWritersAndResetsTheStream) {
  auto w = ch->write({1, 2, 3});
  auto queued = ch->write({4});
  conn->writes[0].fut.fail(LPStreamLimitError());
  EXPECT_EQ(failureOf(w), "Stream Underlying Connection Closed!");
  try {
    std::rethrow_exception(w.error());
  } catch (const LPStreamConnDownError& e) {
    EXPECT_EQ(errorName(e.parent()), std::string("LPStreamLimitError"));
  }
  EXPECT_EQ(failureOf(queued), "Stream EOF!");
  EXPECT_TRUE(ch->isReset());
  EXPECT_TRUE(ch->remoteReset());
  EXPECT_EQ(conn->writes.size(), 1u);  // no Rst over a failed connection
}

// Sends `n` bytes and lets their frame finish.
void sendAll(YamuxChannelTest& t, size_t n) {
  auto w = t.ch->write(pattern(n));
  t.conn->completeAll();
  waitFor(w);
}

TEST_F(YamuxChannelTest, CancelledWrites) {
  // Not yet framed: dropped, the others go on.
  sendAll(*this, kWindow - 10);
  auto head = ch->write(pattern(20));  // 10 go out now, 10 wait for the window
  conn->completeAll();
  steps(2);
  auto dropped = ch->write({7, 7});
  auto kept = ch->write({8});
  cancelSoon(baseOf(dropped));
  steps(2);
  ch->increaseSendWindow(100);
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 3; }));
  EXPECT_EQ(frameOf(*conn, 2).payload, Bytes({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 8}));
  conn->completeAll();
  waitFor(head);
  waitFor(kept);
  EXPECT_FALSE(ch->isReset());

  // Partly framed: the peer got half a message, so the stream is reset.
  sendAll(*this, 80);  // 9 bytes of window left
  auto half = ch->write(pattern(50));
  conn->completeAll();
  steps(2);
  auto after = ch->write({1});
  cancelSoon(baseOf(half));
  steps(2);
  ch->increaseSendWindow(100);
  EXPECT_EQ(failureOf(after), "Stream EOF!");
  EXPECT_TRUE(ch->isReset());
  EXPECT_FALSE(ch->remoteReset());
  EXPECT_EQ(frameOf(*conn, conn->writes.size() - 1).h, YamuxHeader::data(1, 0, kRst));
}

// The send loop cancelled while its frame is being written (as the session's
// close does): nobody knows whether the frame went out, so its writer is not
// told it did, the window is charged all the same, and the stream is reset.
TEST_F(YamuxChannelTest, ACancelledFrameIsNotTakenForAWrittenOne) {
  auto w = ch->write(pattern(1000));
  auto queued = ch->write(pattern(10));
  ASSERT_EQ(conn->writes.size(), 1u);
  auto loop = ch->sendLoopFuture();
  cancelSoon(baseOf(loop));
  steps(3);
  EXPECT_TRUE(conn->writes[0].fut.cancelled());
  EXPECT_EQ(failureOf(w), "Stream EOF!");
  EXPECT_EQ(failureOf(queued), "Stream EOF!");
  conn->completeAll();  // the Rst
  ASSERT_TRUE(stepUntil([&] { return loop.finished(); }));
  EXPECT_TRUE(loop.cancelled());
  EXPECT_EQ(ch->sendWindow, 0);
  EXPECT_TRUE(ch->isReset());
  EXPECT_FALSE(ch->remoteReset());
  EXPECT_EQ(frameOf(*conn, conn->writes.size() - 1).h, YamuxHeader::data(1, 0, kRst));
}

TEST_F(YamuxChannelTest, WriteOutcomes) {
  struct Case {
    const char* name;
    void (*prepare)(YamuxChannelTest&);
    Bytes data;
    std::string error;
    size_t frames;
  } cases[] = {
      {"empty write sends nothing", [](YamuxChannelTest&) {}, {}, "", 0},
      {"after a local close",
       [](YamuxChannelTest& t) { waitFor(t.ch->close()); },
       {1},
       "Stream Closed!",
       1},
      {"empty write after a local close",
       [](YamuxChannelTest& t) { waitFor(t.ch->close()); },
       {},
       "Stream Closed!",
       1},
      {"after a local reset",
       [](YamuxChannelTest& t) { waitFor(t.ch->reset(true)); },
       {1},
       "Stream Closed!",
       1},
      {"after the peer's reset",
       [](YamuxChannelTest& t) { waitFor(t.ch->reset(false)); },
       {1},
       "Stream Reset!",
       0},
      {"after the peer's Fin",
       [](YamuxChannelTest& t) { waitFor(t.ch->remoteClosed()); },
       {1},
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    conn->autoComplete = true;
    c.prepare(*this);
    auto w = ch->write(c.data);
    EXPECT_EQ(failureOf(w), c.error);
    EXPECT_EQ(conn->writes.size(), c.frames);
  }
}

TEST_F(YamuxChannelTest, CloseSendsFinOnce) {
  conn->autoComplete = true;
  waitFor(ch->close());
  waitFor(ch->close());
  waitFor(ch->closeWrite());
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(frameOf(*conn, 0).h, YamuxHeader::data(1, 0, kFin));
  EXPECT_TRUE(ch->isClosed);
  EXPECT_FALSE(ch->join().finished());  // the peer has not finished yet
  waitFor(ch->remoteClosed());
  waitFor(ch->join());
}

// The stream is finished only once the frame with its last bytes is written.
TEST_F(YamuxChannelTest, TheStreamFinishesWhenItsLastFrameIsWritten) {
  waitFor(ch->remoteClosed());
  auto w = ch->write({1, 2});
  auto closing = ch->close();
  ASSERT_EQ(conn->writes.size(), 2u);
  EXPECT_EQ(frameOf(*conn, 0).h, YamuxHeader::data(1, 2, {}));
  EXPECT_EQ(frameOf(*conn, 1).h, YamuxHeader::data(1, 0, kFin));
  conn->writes[1].fut.complete();
  waitFor(closing);
  steps(3);
  EXPECT_FALSE(ch->join().finished());
  conn->writes[0].fut.complete();
  waitFor(w);
  waitFor(ch->join());
}

// Both ends closed while data waits for window: a reset (the idle timeout's)
// must still finish the stream, or the session would hold it for good.
TEST_F(YamuxChannelTest, AResetFinishesAStreamWhoseEndsAreBothClosed) {
  conn->autoComplete = true;
  ch->sendWindow = 0;
  auto w = ch->write({1, 2});
  waitFor(ch->close());
  waitFor(ch->remoteClosed());
  EXPECT_EQ(ch->state(), YamuxStreamState::Closed);
  EXPECT_FALSE(ch->join().finished());
  waitFor(ch->reset(true));
  EXPECT_EQ(failureOf(w), "Stream EOF!");
  EXPECT_TRUE(stepUntil([&] { return ch->join().finished(); }));
}

TEST_F(YamuxChannelTest, AFailedWindowUpdateKeepsTheBytesRead) {
  waitFor(ch->gotDataFromRemote(pattern(200000)));
  Bytes buf(200000);
  auto r = ch->readOnce(buf.data(), 200000);
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 1; }));
  EXPECT_EQ(frameOf(*conn, 0).h, YamuxHeader::windowUpdate(1, 200000, {}));
  conn->writes[0].fut.fail(LPStreamClosedError());
  EXPECT_EQ(waitFor(r), 200000);
  EXPECT_EQ(buf, pattern(200000));
}

// A read cancelled while its window update is being written: the update has
// been counted as granted, so it must still reach the peer; the reader keeps
// its bytes and no longer waits.
TEST_F(YamuxChannelTest, ACancelledReadStillSendsItsWindowUpdate) {
  waitFor(ch->gotDataFromRemote(pattern(200000)));
  Bytes buf(200000);
  auto r = ch->readOnce(buf.data(), 200000);
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 1; }));
  cancelSoon(baseOf(r));
  EXPECT_EQ(waitFor(r), 200000);
  EXPECT_FALSE(conn->writes[0].fut.finished());
  EXPECT_FALSE(conn->closed());
  conn->writes[0].fut.complete();
  EXPECT_EQ(frameOf(*conn, 0).h, YamuxHeader::windowUpdate(1, 200000, {}));
  EXPECT_EQ(ch->recvWindow, kWindow);
}

// A peer that takes none of our frames leaves the window update of a read
// unwritten: past the limit the connection is closed and the reader has its
// bytes, instead of waiting on the peer for good.
TEST_F(YamuxChannelTest, AWindowUpdateThePeerNeverTakesClosesTheConnection) {
  ch->closeWriteTimeout = milliseconds(50);
  waitFor(ch->gotDataFromRemote(pattern(200000)));
  Bytes buf(200000);
  auto started = now();
  auto r = ch->readOnce(buf.data(), 200000);
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 1; }));
  EXPECT_EQ(waitFor(r), 200000);
  EXPECT_GE(now() - started, milliseconds(50));
  EXPECT_EQ(buf, pattern(200000));
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(conn->writes[0].fut.finished());  // never cancelled
}

TEST_F(YamuxChannelTest, ReadsAfterTheEnd) {
  conn->autoComplete = true;
  struct Case {
    const char* name;
    void (*prepare)(YamuxChannelTest&);
    std::vector<std::string> reads;
  } cases[] = {
      {"after the peer's Fin",
       [](YamuxChannelTest& t) { waitFor(t.ch->remoteClosed()); },
       {"0", "Stream Remotely Closed!", "Stream Remotely Closed!"}},
      {"after a local reset",
       [](YamuxChannelTest& t) { waitFor(t.ch->reset(true)); },
       {"Stream Closed!"}},
      {"after the peer's reset",
       [](YamuxChannelTest& t) { waitFor(t.ch->reset(false)); },
       {"Stream Reset!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    conn->autoComplete = true;
    c.prepare(*this);
    std::vector<std::string> got;
    uint8_t b = 0;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      auto r = ch->readOnce(&b, 1);
      pollFor(baseOf(r));
      got.push_back(r.completed() ? std::to_string(r.value()) : errorMsg(r.error()));
    }
    EXPECT_EQ(got, c.reads);
  }
}

// Two reads waiting on one stream at once (a relayed connection's reader and
// the handler that served the stream, reading for its end) both learn of the
// end, as a lone waiting reader does; a byte goes to one of them; and a
// reader that gives up leaves the other waiting.
TEST_F(YamuxChannelTest, EveryWaitingReaderLearnsOfTheEnd) {
  struct Case {
    const char* name;
    void (*end)(YamuxChannelTest&);
    std::vector<std::string> reads;  // sorted
  } cases[] = {
      {"the peer's Fin", [](YamuxChannelTest& t) { waitFor(t.ch->remoteClosed()); }, {"0", "0"}},
      {"the peer's reset", [](YamuxChannelTest& t) { waitFor(t.ch->reset(false)); }, {"0", "0"}},
      {"a local reset", [](YamuxChannelTest& t) { waitFor(t.ch->reset(true)); }, {"0", "0"}},
      {"the session's close",
       [](YamuxChannelTest& t) { waitFor(t.ch->sessionClosed()); },
       {"0", "0"}},
      {"a byte, then the peer's Fin",
       [](YamuxChannelTest& t) {
         waitFor(t.ch->gotDataFromRemote(Bytes{7}));
         waitFor(t.ch->remoteClosed());
       },
       {"0", "1"}},
  };
  auto outcome = [](const Future<int64_t, LPStreamErrors>& r) {
    return r.completed() ? std::to_string(r.value()) : errorMsg(r.error());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    conn->autoComplete = true;
    uint8_t bytes[2] = {};
    std::vector<Future<int64_t, LPStreamErrors>> reads;
    for (uint8_t& b : bytes) reads.push_back(ch->readOnce(&b, 1));
    steps(10);
    for (const auto& r : reads) ASSERT_FALSE(r.finished()) << "before the end";
    c.end(*this);
    std::vector<std::string> got;
    for (const auto& r : reads) {
      ASSERT_TRUE(stepUntil([&] { return r.finished(); })) << "a reader missed the end";
      got.push_back(outcome(r));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.reads);
  }

  TearDown();
  SetUp();
  conn->autoComplete = true;
  uint8_t b[2] = {};
  auto leaving = ch->readOnce(&b[0], 1);
  auto staying = ch->readOnce(&b[1], 1);
  steps(10);
  cancelSoon(baseOf(leaving));
  ASSERT_TRUE(stepUntil([&] { return leaving.finished(); }));
  EXPECT_TRUE(leaving.cancelled());
  EXPECT_FALSE(staying.finished());
  waitFor(ch->remoteClosed());
  ASSERT_TRUE(stepUntil([&] { return staying.finished(); }));
  EXPECT_EQ(outcome(staying), "0");
}

TEST_F(YamuxChannelTest, ALocalResetKeepsTheCreditARemoteOneDropsIt) {
  conn->autoComplete = true;
  waitFor(ch->gotDataFromRemote(pattern(1000)));
  waitFor(ch->reset(true));
  EXPECT_EQ(ch->recvWindow, kWindow - 1000);
  EXPECT_EQ(frameOf(*conn, conn->writes.size() - 1).h, YamuxHeader::data(1, 0, kRst));
  TearDown();
  SetUp();
  conn->autoComplete = true;
  waitFor(ch->gotDataFromRemote(pattern(1000)));
  waitFor(ch->reset(false));
  EXPECT_EQ(ch->recvWindow, 0);
  EXPECT_TRUE(conn->writes.empty());
}

TEST_F(YamuxChannelTest, OpenTwiceSendsOnce) {
  conn->autoComplete = true;
  waitFor(ch->open());
  EXPECT_TRUE(conn->writes.empty());
}

TEST(YamuxStreamState, Transitions) {
  using S = YamuxStreamState;
  using E = YamuxStreamEvent;
  struct Case {
    S from;
    E event;
    S to;
  } cases[] = {
      {S::Open, E::LocalEnd, S::LocalEndSent},
      {S::Open, E::RemoteEnd, S::RemoteEndSeen},
      {S::LocalEndSent, E::RemoteEnd, S::Closed},
      {S::RemoteEndSeen, E::LocalEnd, S::Closed},
      {S::LocalEndSent, E::LocalEnd, S::LocalEndSent},
      {S::RemoteEndSeen, E::RemoteEnd, S::RemoteEndSeen},
      {S::Closed, E::LocalEnd, S::Closed},
      {S::Closed, E::RemoteEnd, S::Closed},
      {S::Open, E::Reset, S::Reset},
      {S::Closed, E::Reset, S::Reset},
      {S::Reset, E::LocalEnd, S::Reset},
      {S::Reset, E::RemoteEnd, S::Reset},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next(c.from, c.event), c.to) << toString(c.from) << " + " << toString(c.event);
}

TEST_F(YamuxChannelTest, TextForm) {
  EXPECT_EQ(toString(*ch), "=> 1");
  conn->autoComplete = true;
  waitFor(ch->remoteClosed());
  EXPECT_EQ(toString(*ch), "=> 1 {ClosedRemotely}");
  waitFor(ch->reset(true));
  EXPECT_EQ(toString(*ch), "=> 1 {ClosedRemotely, ClosedLocally, Reset}");
}

TEST_F(YamuxChannelTest, IdleStreamsAreReset) {
  TearDown();
  setUpWith(1024000, milliseconds(30));
  conn->autoComplete = true;
  waitFor(sleepAsync(milliseconds(100)));
  ASSERT_TRUE(ch->isReset());
  EXPECT_FALSE(ch->remoteReset());
  EXPECT_EQ(frameOf(*conn, conn->writes.size() - 1).h, YamuxHeader::data(1, 0, kRst));
}

// The read loop opens the peer's stream (its Ack is on its way) when the
// stream is closed and cleaned up: the frame's payload is then dropped and the
// session goes on.
TEST_F(YamuxChannelTest, AFrameForAStreamCleanedUpMeanwhileIsDropped) {
  y->handler = y->handle();
  auto frame = [](YamuxHeader h, Bytes payload) {
    auto wire = encode(h);
    Bytes b(wire.begin(), wire.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  waitFor(conn->inbox->pushData(frame(YamuxHeader::data(2, 3, {MsgFlags::Syn}), {7, 8, 9})));
  ASSERT_TRUE(stepUntil([&] { return y->channels.contains(2); }));
  auto theirs = y->channels[2];
  ASSERT_EQ(conn->writes.size(), 1u);  // the Ack, not yet written
  auto resetting = theirs->reset(true);
  ASSERT_EQ(conn->writes.size(), 2u);  // the Rst
  conn->writes[1].fut.complete();
  waitFor(resetting);
  ASSERT_TRUE(stepUntil([&] { return !y->channels.contains(2); }));
  conn->completeAll();
  waitFor(conn->inbox->pushData(frame(YamuxHeader::ping(MsgFlags::Syn, 3), {})));
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 3; }));
  conn->completeAll();
  EXPECT_EQ(frameOf(*conn, 2).h, YamuxHeader::ping(MsgFlags::Ack, 3));
  EXPECT_FALSE(y->isClosed);
}

}  // namespace
}  // namespace ravo

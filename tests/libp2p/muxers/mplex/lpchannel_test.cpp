// One mplex channel over a connection whose writes the test finishes by hand:
// the in-flight limit, opening, failed and cancelled writes and reads, closing
// and resetting, and the idle timeout.
#include "libp2p/muxers/mplex/lpchannel.h"

#include <gtest/gtest.h>

#include "libp2p/muxers/mplex/mplex.h"
#include "libp2p/muxers/mplex/mplex_support.h"

namespace ravo {
namespace {

using namespace testing;
using MT = MessageType;

// The frame of write `i` as "type id payload-hex".
std::string frameText(const ManualConn& c, size_t i) {
  auto s = ScriptedStream::make({bytesStep(toHex(c.writes.at(i).data))});
  auto msg = waitFor(readMsg(s));
  waitFor(s->close());
  return toString(msg.msgType) + " " + std::to_string(msg.id) + " " + toHex(msg.data);
}

class LPChannelTest : public MuxerTest {
 public:
  void SetUp() override { setUpWith(ZeroDuration); }
  void setUpWith(Duration timeout) {
    conn = ManualConn::make(Direction::Out);
    m = makeRc<Mplex>(conn, timeout, timeout, 200);
    mine = m->newStreamInternal(true, 0, "", timeout);
    theirs = m->newStreamInternal(false, 7, "theirs", timeout);
  }
  void TearDown() override {
    conn->autoComplete = true;
    conn->completeAll();
    waitFor(m->close());
    mine.reset();
    theirs.reset();
    m.reset();
    MuxerTest::TearDown();
  }
  Rc<ManualConn> conn;
  Rc<Mplex> m;
  Rc<LPChannel> mine, theirs;
};

TEST_F(LPChannelTest, CreationAndShortLog) {
  EXPECT_EQ(mine->id, 1u);
  EXPECT_TRUE(mine->initiator);
  EXPECT_FALSE(mine->isOpen);
  EXPECT_EQ(mine->dir, Direction::Out);
  EXPECT_EQ(mine->msgCode, MT::MsgOut);
  EXPECT_EQ(mine->name, toString(mine->oid));
  EXPECT_EQ(mine->objName, "LPChannel");
  EXPECT_TRUE(theirs->isOpen);
  EXPECT_EQ(theirs->dir, Direction::In);
  EXPECT_EQ(theirs->resetCode, MT::ResetIn);
  std::string pid = shortLog(conn->peerId);
  EXPECT_EQ(shortLog(mine.get()), pid + ":" + toString(mine->oid));
  EXPECT_EQ(shortLog(theirs.get()), pid + ":" + toString(theirs->oid) + ":theirs");
  EXPECT_EQ(shortLog(static_cast<const LPChannel*>(nullptr)), "LPChannel(nil)");
}

TEST_F(LPChannelTest, AReceiverWritesWithoutNew) {
  conn->autoComplete = true;
  waitFor(theirs->write({1, 2}));
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(frameText(*conn, 0), "MsgIn 7 0102");
}

TEST_F(LPChannelTest, WriteOutcomes) {
  struct Case {
    const char* name;
    void (*prepare)(LPChannelTest&);
    Bytes data;
    std::string error;
    size_t frames;
  } cases[] = {
      {"empty write", [](LPChannelTest&) {}, {}, "", 0},
      {"after close",
       [](LPChannelTest& t) { waitFor(t.theirs->close()); },
       {1},
       "Stream Closed!",
       1},
      {"empty write after close",
       [](LPChannelTest& t) { waitFor(t.theirs->close()); },
       {},
       "Stream Closed!",
       1},
      {"after the peer's reset",
       [](LPChannelTest& t) {
         t.theirs->remoteReset = true;
         waitFor(t.theirs->reset());
       },
       {1},
       "Stream Reset!",
       1},
      {"connection closed",
       [](LPChannelTest& t) { waitFor(t.conn->close()); },
       {1},
       "Stream Underlying Connection Closed!",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    conn->autoComplete = true;
    c.prepare(*this);
    EXPECT_EQ(failureOf(theirs->write(c.data)), c.error);
    EXPECT_EQ(conn->writes.size(), c.frames);
  }
}

TEST_F(LPChannelTest, TheWriteOverTheInFlightLimitFails) {
  std::vector<Future<void, LPStreamErrors>> inFlight;
  for (int i = 0; i < MaxInFlightWrites; ++i) inFlight.push_back(theirs->write({1}));
  EXPECT_EQ(conn->writes.size(), static_cast<size_t>(MaxInFlightWrites));
  auto over = theirs->write({2});
  // The connection is closed with it, so the error says that, caused by the limit.
  EXPECT_EQ(failureOf(over), "Stream Underlying Connection Closed!");
  try {
    std::rethrow_exception(over.error());
  } catch (const LPStreamConnDownError& e) {
    EXPECT_STREQ(errorName(e.parent()), "LPStreamLimitError");
  }
  EXPECT_TRUE(theirs->localReset);
  EXPECT_TRUE(conn->closed());
  conn->completeAll();
  for (auto& f : inFlight) waitFor(f);
}

TEST_F(LPChannelTest, FailedWrites) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string reported;
    bool resets;
  } cases[] = {
      {"end of stream passes unchanged", std::make_exception_ptr(LPStreamClosedError()),
       "Stream Closed!", false},
      {"connection down resets", std::make_exception_ptr(LPStreamConnDownError()),
       "Stream Underlying Connection Closed!", true},
      {"other errors become connection down", std::make_exception_ptr(LPStreamLimitError()),
       "Stream Underlying Connection Closed!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto w = theirs->write({1});
    conn->writes[0].fut.fail(c.error);
    EXPECT_EQ(failureOf(w), c.reported);
    EXPECT_EQ(theirs->localReset, c.resets);
    EXPECT_EQ(conn->closed(), c.resets);
  }
}

TEST_F(LPChannelTest, CancelledWriteAndRead) {
  auto w = theirs->write({1});
  cancelSoon(baseOf(w));
  pollFor(baseOf(w));
  EXPECT_TRUE(w.cancelled());
  EXPECT_FALSE(theirs->localReset);
  uint8_t b;
  auto r = theirs->readOnce(&b, 1);
  cancelSoon(baseOf(r));
  pollFor(baseOf(r));
  EXPECT_TRUE(r.cancelled());
  EXPECT_TRUE(theirs->localReset);
}

TEST_F(LPChannelTest, Opening) {
  // A lazily created channel opens once, however many writes want it open.
  auto a = mine->write({1});
  auto b = mine->write({2});
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(frameText(*conn, 0), "New 1 " + toHex(byteView(mine->name)));
  conn->writes[0].fut.complete();
  ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 3; }));
  conn->completeAll();
  waitFor(a);
  waitFor(b);
  EXPECT_EQ(frameText(*conn, 1), "MsgOut 1 01");
  EXPECT_EQ(frameText(*conn, 2), "MsgOut 1 02");
  waitFor(mine->open());
  EXPECT_EQ(conn->writes.size(), 3u);

  // A New that cannot be sent closes the connection.
  auto other = m->newStreamInternal(true, 0, "", ZeroDuration);
  auto opening = other->open();
  conn->writes.back().fut.fail(LPStreamLimitError());
  EXPECT_EQ(failureOf(opening), "Opening LPChannel failed: Buffer limit reached");
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(other->isOpen);
}

TEST_F(LPChannelTest, Closing) {
  conn->autoComplete = true;
  // Never opened: no frame; only a reset finishes it.
  waitFor(mine->close());
  EXPECT_TRUE(mine->closed());
  EXPECT_TRUE(conn->writes.empty());
  EXPECT_FALSE(mine->join().finished());
  waitFor(mine->reset());
  waitFor(mine->join());
  EXPECT_TRUE(conn->writes.empty());

  waitFor(theirs->close());
  waitFor(theirs->close());
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(frameText(*conn, 0), "CloseIn 7 ");
  EXPECT_TRUE(theirs->closed());
  EXPECT_FALSE(theirs->isClosed);  // reading goes on until the peer's end
  waitFor(theirs->pushData({4}));
  waitFor(theirs->pushEof());
  Bytes buf(4);
  EXPECT_EQ(waitFor(theirs->readOnce(buf.data(), 4)), 1);
  EXPECT_EQ(waitFor(theirs->readOnce(buf.data(), 4)), 0);
  waitFor(theirs->join());
  // A reset after the full close only logs.
  waitFor(theirs->reset());
  EXPECT_EQ(conn->writes.size(), 1u);
}

// A peer that takes none of our frames leaves the Close frame unwritten: past
// the limit the connection is closed, which ends the channel's close and the
// session's, instead of letting them wait on the peer for good.
TEST_F(LPChannelTest, ACloseFrameThePeerNeverTakesClosesTheConnection) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "session close" : "channel close");
    TearDown();
    SetUp();
    mine->closeWriteTimeout = theirs->closeWriteTimeout = milliseconds(50);
    auto started = now();
    waitFor(session ? m->close() : theirs->close());
    EXPECT_GE(now() - started, milliseconds(50));
    EXPECT_TRUE(conn->closed());
    ASSERT_EQ(conn->writes.size(), 1u);
    EXPECT_EQ(frameText(*conn, 0), "CloseIn 7 ");
    EXPECT_FALSE(conn->writes[0].fut.finished());  // never cancelled
  }
}

// The read that takes the last bytes may already see the end behind them; the
// end is still reported as one 0, which finishes a channel closed on our side.
TEST_F(LPChannelTest, TheEndBehindTheLastBytes) {
  conn->autoComplete = true;
  waitFor(theirs->close());
  waitFor(theirs->pushData({1, 2, 3}));
  Bytes buf(4);
  EXPECT_EQ(waitFor(theirs->readOnce(buf.data(), 1)), 1);
  waitFor(theirs->pushEof());
  EXPECT_EQ(waitFor(theirs->readOnce(buf.data(), 4)), 2);
  EXPECT_FALSE(theirs->join().finished());
  EXPECT_EQ(waitFor(theirs->readOnce(buf.data(), 4)), 0);
  waitFor(theirs->join());
  EXPECT_EQ(failureOf(theirs->readOnce(buf.data(), 4)), "Stream Remotely Closed!");
}

TEST_F(LPChannelTest, AReaderWaitingWhenTheChannelIsReset) {
  conn->autoComplete = true;
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "peer's reset" : "local reset");
    TearDown();
    SetUp();
    conn->autoComplete = true;
    uint8_t b;
    auto r = theirs->readOnce(&b, 1);
    steps(2);
    theirs->remoteReset = remote;
    waitFor(theirs->reset());
    EXPECT_EQ(waitFor(r), 0);
    EXPECT_EQ(failureOf(theirs->readOnce(&b, 1)), remote ? "Stream Reset!" : "Stream Closed!");
    // The reset frame goes out either way.
    ASSERT_TRUE(stepUntil([&] { return conn->writes.size() == 1u; }));
    EXPECT_EQ(frameText(*conn, 0), "ResetIn 7 ");
  }
}

// A reset posted to the loop, to land between two callbacks of one step.
struct PostedReset {
  Rc<LPChannel> ch;
  bool remote = false;
  Future<void, Raises<>> done;
  static void run(RcObject*, void* p) {
    auto& r = *static_cast<PostedReset*>(p);
    r.ch->remoteReset = r.remote;
    r.done = r.ch->reset();
  }
};

// A reset drops the bytes the reader has not taken, the part of a chunk it
// holds included, and ends the read that waits for more. Whenever the reset
// comes while chunks are on their way to that reader (handed over before it
// began to wait, and kept back by the buffer stream's one slot, or handed
// over while it waits), the read must end, and with nothing that follows the
// dropped bytes.
TEST_F(LPChannelTest, AResetWhileChunksReachTheReaderEndsItsReadWithoutAGap) {
  const Bytes sent{1, 2, 3, 4, 5, 6, 7, 8};
  auto push = [&](int from, int to) {
    waitFor(theirs->pushData({sent.begin() + from, sent.begin() + to}));
  };
  for (bool early : {false, true}) {
    for (int chunks : {1, 2}) {
      for (bool remote : {false, true}) {
        for (int before = 0; before < 10; ++before) {
          SCOPED_TRACE(std::to_string(chunks) + (early ? " chunks before" : " chunks while") +
                       " the reader waits, " + (remote ? "peer's reset" : "local reset") +
                       " posted after " + std::to_string(before) + " steps");
          TearDown();
          SetUp();
          conn->autoComplete = true;
          push(0, 4);
          if (early) {
            for (int i = 0; i < chunks; ++i) push(4 + 2 * i, 6 + 2 * i);
            steps(5);
          }
          Bytes got(16);
          ASSERT_EQ(waitFor(theirs->readOnce(got.data(), 2)), 2);
          // Two bytes stay in the buffer while the reader waits for more.
          auto r = theirs->readOnce(got.data() + 2, 14);
          if (!early) {
            steps(2);
            for (int i = 0; i < chunks; ++i) push(4 + 2 * i, 6 + 2 * i);
          }
          steps(before);
          PostedReset reset{theirs, remote, {}};
          callSoon(CallbackFunc(&PostedReset::run), &reset);
          ASSERT_TRUE(stepUntil([&] { return reset.done && reset.done.finished(); }, 100));
          ASSERT_TRUE(stepUntil([&] { return r.finished(); }, 100));
          int64_t n = 2 + waitFor(r);
          EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, sent.begin()));
          EXPECT_EQ(theirs->unread(), 0);
        }
      }
    }
  }
}

TEST_F(LPChannelTest, IdleChannelsAreReset) {
  TearDown();
  setUpWith(milliseconds(30));
  conn->autoComplete = true;
  waitFor(sleepAsync(milliseconds(100)));
  EXPECT_TRUE(theirs->localReset);
  EXPECT_TRUE(mine->localReset);
}

}  // namespace
}  // namespace ravo

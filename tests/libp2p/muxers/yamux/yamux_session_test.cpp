// The yamux session against a peer that speaks raw frames: stream ids, limits
// in both directions, windows, Fin/Rst combinations, pings, go-away, absorbed
// data after a local reset, and closing with pending writes.
#include <gtest/gtest.h>

#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/muxers/yamux/yamux_support.h"
#include "libp2p/utils/heap_support.h"

namespace ravo {
namespace {

using namespace testing;

using Flags = EnumSet<MsgFlags>;
constexpr Flags kSyn{MsgFlags::Syn};
constexpr Flags kAck{MsgFlags::Ack};
constexpr Flags kFin{MsgFlags::Fin};
constexpr Flags kRst{MsgFlags::Rst};

// A session on one end of a pair and a raw peer on the other.
class YamuxSessionTest : public MuxerTest {
 protected:
  void start(Direction dir, SessionOptions o = {}) {
    auto [local, remote] = rawPeerPair(dir);
    conn = local;
    peer.end = remote;
    accepted = makeRc<Accepted>();
    y = startYamux(local, o, keepStreams(accepted));
  }
  void TearDown() override {
    finish();
    MuxerTest::TearDown();
  }
  // Closes the peer's end first: the session's queued frames then no longer
  // wait for a reader.
  void finish() {
    if (peer.end) waitFor(peer.end->close());
    if (y) {
      waitFor(y->close());
      waitFor(y->handler);
    }
    y.reset();
    peer.end.reset();
  }
  // The peer opens stream `id` and the session accepts it.
  Rc<YamuxChannel> peerOpens(uint32_t id) {
    peer.send(YamuxHeader::windowUpdate(id, 0, kSyn));
    Frame ack = peer.next();
    EXPECT_EQ(ack.h, YamuxHeader::windowUpdate(id, 0, kAck));
    EXPECT_TRUE(stepUntil([&] { return !accepted->streams.empty(); }));
    if (accepted->streams.empty()) return nullptr;
    auto ch = accepted->streams.back();
    EXPECT_EQ(ch->id, id);
    return ch;
  }
  Rc<YamuxChannel> open() {
    auto s = waitFor(y->newStream());
    return Rc<YamuxChannel>(static_cast<YamuxChannel*>(s.get()));
  }
  // The session has ended: its handler finished after sending `code`.
  void expectGoAway(uint32_t code) {
    Frame f = peer.until([](const Frame& x) { return x.h.msgType == MsgType::GoAway; });
    EXPECT_EQ(f.h, YamuxHeader::goAway(static_cast<GoAwayStatus>(code)));
    EXPECT_TRUE(stepUntil([&] { return y->handler.finished(); }));
    EXPECT_TRUE(y->isClosed);
  }

  Rc<QueuedConn> conn;
  RawPeer peer;
  Rc<Accepted> accepted;
  Rc<Yamux> y;
};

TEST_F(YamuxSessionTest, StreamIdsFollowTheConnectionsDirection) {
  struct Case {
    Direction dir;
    int64_t windowSize;
    uint32_t ids[3];
    uint32_t announced;
  } cases[] = {
      {Direction::Out, kWindow, {1, 3, 5}, 0},
      {Direction::In, kWindow, {2, 4, 6}, 0},
      {Direction::Out, 1048576, {1, 3, 5}, 792576},
      {Direction::In, 100000, {2, 4, 6}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ids[0]) + " " + std::to_string(c.windowSize));
    start(c.dir, {.windowSize = c.windowSize});
    for (uint32_t id : c.ids) {
      auto ch = open();
      EXPECT_EQ(ch->id, id);
      EXPECT_EQ(ch->dir, Direction::Out);
      EXPECT_EQ(ch->objName, "YamuxStream");
      EXPECT_EQ(ch->recvWindow, std::max(c.windowSize, kWindow));
      EXPECT_EQ(peer.next().h, YamuxHeader::windowUpdate(id, c.announced, kSyn));
    }
    EXPECT_EQ(y->getStreams().size(), 3u);
    auto closing = y->close();
    EXPECT_EQ(peer.until([](const Frame& f) { return f.h.msgType == MsgType::GoAway; }).h,
              YamuxHeader::goAway(GoAwayStatus::NormalTermination));
    waitFor(closing);
    EXPECT_TRUE(y->getStreams().empty());
    finish();
  }
}

TEST_F(YamuxSessionTest, OutboundLimit) {
  start(Direction::Out, {.maxChannCount = 3});
  auto a = open();
  open();
  open();
  auto fourth = y->newStream();
  EXPECT_EQ(failureOf(fourth), "max allowed channel count exceeded");
  EXPECT_EQ(errorName(fourth), "TooManyChannels");
  // Inbound streams count alike, and a fully closed stream frees its place.
  waitFor(a->close());
  peer.data(1, {}, kFin);
  ASSERT_TRUE(stepUntil([&] { return y->getStreams().size() == 2; }));
  EXPECT_EQ(open()->id, 7u);
}

TEST_F(YamuxSessionTest, InboundLimitRefusesWithReset) {
  start(Direction::Out, {.maxChannCount = 3});
  open();
  EXPECT_EQ(peer.next().h, YamuxHeader::windowUpdate(1, 0, kSyn));
  peerOpens(2);
  // A third stream would reach the limit: refused, and its payload skipped.
  peer.send(YamuxHeader::data(4, 5, kSyn), {1, 2, 3, 4, 5});
  auto before = peer.sync();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].h, YamuxHeader::data(4, 0, kRst));
  EXPECT_EQ(y->getStreams().size(), 2u);
  EXPECT_EQ(accepted->streams.size(), 1u);
}

TEST_F(YamuxSessionTest, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    Direction dir;
    std::vector<Frame> frames;
  } cases[] = {
      {"our parity (odd)", Direction::Out, {{YamuxHeader::windowUpdate(3, 0, kSyn), {}}}},
      {"our parity (even)", Direction::In, {{YamuxHeader::windowUpdate(8, 0, kSyn), {}}}},
      {"bad type", Direction::Out, {{{0, static_cast<MsgType>(4), {}, 0, 0}, {}}}},
      {"window exceeded",
       Direction::Out,
       {{YamuxHeader::windowUpdate(2, 0, kSyn), {}},
        {YamuxHeader::data(2, 262145, {}), Bytes(262145)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.dir);
    for (const auto& f : c.frames) peer.send(f.h, f.payload);
    expectGoAway(1);
    finish();
  }
}

TEST_F(YamuxSessionTest, PingsAreAnswered) {
  start(Direction::Out);
  peer.send(YamuxHeader::ping(MsgFlags::Ack, 5));  // an answer: ignored
  peer.send(YamuxHeader::ping(MsgFlags::Syn, 77));
  EXPECT_EQ(peer.next().h, YamuxHeader::ping(MsgFlags::Ack, 77));
  EXPECT_TRUE(peer.sync().empty());
}

TEST_F(YamuxSessionTest, PeersGoAwayClosesTheSession) {
  for (uint32_t code : {0u, 2u, 5u}) {
    SCOPED_TRACE(code);
    start(Direction::In);
    auto ch = open();
    uint8_t byte = 0;
    auto pending = ch->readOnce(&byte, 1);
    EXPECT_EQ(peer.next().h.streamId, 2u);
    peer.send({0, MsgType::GoAway, {}, 0, code});
    expectGoAway(0);
    EXPECT_TRUE(ch->isReset());
    EXPECT_TRUE(y->getStreams().empty());
    EXPECT_TRUE(conn->closed());
    EXPECT_EQ(waitFor(pending), 0);
    finish();
  }
}

// Reads until the stream fails (at most `max` reads of up to 16 bytes): each
// result as hex ("" for the 0 of the end), the failure as its message.
std::vector<std::string> drain(Future<int64_t, LPStreamErrors> first, Bytes& buf,
                               const Rc<YamuxChannel>& ch, int max = 4) {
  std::vector<std::string> out;
  auto f = first;
  for (int i = 0; i < max; ++i) {
    pollFor(baseOf(f));
    if (!f.completed()) {
      out.push_back(errorMsg(f.error()));
      break;
    }
    out.push_back(toHex(ByteView(buf).first(static_cast<size_t>(f.value()))));
    f = ch->readOnce(buf.data(), 16);
  }
  return out;
}

TEST_F(YamuxSessionTest, FrameFlagsOnAnOpenStream) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::string> reads;
    bool remoteEnd, reset;
  } cases[] = {
      {"empty Fin",
       {{YamuxHeader::data(2, 0, kFin), {}}},
       {"", "Stream Remotely Closed!"},
       true,
       false},
      {"data then Fin",
       {{YamuxHeader::data(2, 3, {}), {1, 2, 3}}, {YamuxHeader::data(2, 0, kFin), {}}},
       {"010203", "", "Stream Remotely Closed!"},
       true,
       false},
      {"data with Fin", {{YamuxHeader::data(2, 2, kFin), {7, 8}}}, {"0708", ""}, true, false},
      {"empty frames do not end a read",
       {{YamuxHeader::data(2, 0, {}), {}},
        {YamuxHeader::data(2, 0, kAck), {}},
        {YamuxHeader::data(2, 1, {}), {9}}},
       {"09"},
       false,
       false},
      {"Rst wakes the reader with 0",
       {{YamuxHeader::data(2, 0, kRst), {}}},
       {"", "Stream Reset!"},
       true,
       true},
      {"Fin and Rst: closed remotely, then reset",
       {{YamuxHeader::data(2, 1, {MsgFlags::Fin, MsgFlags::Rst}), {5}}},
       {"", "Stream Reset!"},
       true,
       true},
      {"Rst on a window update",
       {{YamuxHeader::windowUpdate(2, 0, kRst), {}}},
       {"", "Stream Reset!"},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(Direction::Out);
    auto ch = peerOpens(2);
    ASSERT_TRUE(ch);
    Bytes buf(16);
    auto first = ch->readOnce(buf.data(), 16);
    for (const auto& f : c.frames) peer.send(f.h, f.payload);
    peer.sync();
    auto reads = drain(first, buf, ch, static_cast<int>(c.reads.size()));
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(ch->isReset(), c.reset);
    EXPECT_EQ(ch->remoteReset(), c.reset);
    EXPECT_EQ(ch->closedRemotely(), c.remoteEnd);
    if (c.reset) {
      EXPECT_EQ(ch->recvWindow, 0);
      EXPECT_EQ(failureOf(ch->write({1})), "Stream Reset!");
    }
    waitFor(ch->close());
    finish();
  }
}

TEST_F(YamuxSessionTest, FramesForUnknownStreamsAreSkipped) {
  start(Direction::Out);
  peer.send(YamuxHeader::data(40, 100, {}), pattern(100));
  peer.send(YamuxHeader::windowUpdate(42, 1000, {}));
  peer.send(YamuxHeader::data(44, 0, kFin));
  EXPECT_TRUE(peer.sync().empty());
  EXPECT_TRUE(y->getStreams().empty());
  EXPECT_FALSE(y->isClosed);
}

// A stream reset here with credit left: what the peer may still have sent is
// absorbed, up to that credit (and the slack of peers that start from 256 KiB).
TEST_F(YamuxSessionTest, DataAfterALocalResetIsAbsorbedUpToTheCredit) {
  constexpr int64_t kCredit = 1000 + YamuxPeerWindowSlack;
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;  // data frames on the reset stream
    bool ends;
  } cases[] = {
      {"within the credit", {500, 6000}, false},
      {"exactly the credit, then more is unknown", {kCredit, 10}, false},
      {"one byte over", {7000, kCredit - 7000 + 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(Direction::Out);
    auto ch = peerOpens(2);
    ASSERT_TRUE(ch);
    peer.data(2, pattern(255000));
    peer.sync();
    EXPECT_EQ(ch->recvWindow, 1000);
    waitFor(ch->reset(true));
    EXPECT_EQ(peer.next().h, YamuxHeader::data(2, 0, kRst));
    ASSERT_TRUE(stepUntil([&] { return y->flushed.peek(2).isOk(); }));
    EXPECT_EQ(y->flushed.peek(2).value(), kCredit);
    peer.send(YamuxHeader::windowUpdate(2, 5000, {}));
    for (int64_t n : c.sizes) peer.data(2, pattern(static_cast<size_t>(n)));
    if (c.ends) {
      expectGoAway(1);
    } else {
      EXPECT_TRUE(peer.sync().empty());
      EXPECT_FALSE(y->isClosed);
    }
    finish();
  }
}

// The room counts what each stream the peer opened holds, from the frame's
// arrival until it is read, dropped by a reset, or goes with the stream; past
// the connection's share the stream holding the most is reset, and the peer
// told so.
TEST_F(YamuxSessionTest, TheRoomCountsUnreadBytesAndResetsTheFullestStream) {
  constexpr int64_t kShare = 2 * MuxerStreamOverhead + 3000;
  SessionOptions o;
  o.room = makeRc<MuxerRoom>(MuxerRoomLimits{kShare, kShare, kShare, 8, 8});
  start(Direction::Out, o);
  const MuxerRoom& room = *o.room;
  auto a = peerOpens(2);
  auto b = peerOpens(4);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(room.total().streams, 2);
  EXPECT_EQ(room.total().bytes, 2 * MuxerStreamOverhead);
  peer.data(2, pattern(1000));
  peer.data(4, pattern(1200));
  peer.sync();
  EXPECT_EQ(room.total().bytes, 2 * MuxerStreamOverhead + 2200);
  EXPECT_EQ(readBytes(a, 400), pattern(400));
  EXPECT_EQ(room.total().bytes, 2 * MuxerStreamOverhead + 1800);
  // 600 + 2700 unread: past the share, the second stream goes.
  peer.data(4, pattern(1500));
  EXPECT_EQ(peer.until([](const Frame& f) { return f.h.flags.contains(MsgFlags::Rst); }).h,
            YamuxHeader::data(4, 0, kRst));
  EXPECT_TRUE(b->isReset());
  EXPECT_FALSE(a->isReset());
  ASSERT_TRUE(stepUntil([&] { return room.total().streams == 1; }));
  EXPECT_EQ(room.total().bytes, MuxerStreamOverhead + 600);
  // A stream that has ended both ways leaves the session, and its unread
  // bytes stay counted for its reader until it reads them.
  peer.data(2, {}, kFin);
  peer.sync();
  waitFor(a->close());
  ASSERT_TRUE(stepUntil([&] { return y->getStreams().empty(); }));
  EXPECT_EQ(room.total().streams, 0);
  EXPECT_EQ(room.total().bytes, 600);
  const Bytes sent = pattern(1000);
  EXPECT_EQ(readBytes(a, 600), Bytes(sent.begin() + 400, sent.end()));
  EXPECT_EQ(room.total().bytes, 0);
  finish();
}

// A peer that resets nothing and never sends again on the streams we reset
// must not grow the session's records of them for its whole life.
TEST_F(YamuxSessionTest, RecordsOfResetStreamsAreBounded) {
  constexpr int64_t kStreams = 1000;
  start(Direction::Out, {.maxChannCount = 50});
  for (uint32_t i = 0; i < kStreams; ++i) {
    uint32_t id = 2 + 2 * i;
    auto ch = peerOpens(id);
    ASSERT_TRUE(ch);
    waitFor(ch->reset(true));
    ASSERT_EQ(peer.next().h, YamuxHeader::data(id, 0, kRst));
    ASSERT_TRUE(stepUntil([&] { return !y->channels.contains(id); }));
    accepted->streams.clear();
  }
  steps(5);
  EXPECT_LE(y->flushed.len(), 50u);
  // The most recent ones are kept: data in flight on them is still absorbed.
  uint32_t last = 2 * kStreams;
  ASSERT_TRUE(y->flushed.peek(last).isOk());
  peer.data(last, pattern(1000));
  EXPECT_TRUE(peer.sync().empty());
  EXPECT_EQ(y->flushed.peek(last).value(), kWindow + YamuxPeerWindowSlack - 1000);
  // The peer's end of a stream ends its record.
  peer.data(last, {}, kFin);
  EXPECT_TRUE(peer.sync().empty());
  EXPECT_FALSE(y->flushed.peek(last).isOk());
  EXPECT_FALSE(y->isClosed);
}

// A flood of one-byte frames up to the window: what the stream holds for the
// unread bytes stays close to the bytes themselves, and the frames are taken
// one after the other without rescanning what is queued.
TEST_F(YamuxSessionTest, AFloodOfOneByteFramesIsHeldCompactly) {
  constexpr int64_t kFrames = kWindow + YamuxPeerWindowSlack;
  start(Direction::Out);
  auto ch = peerOpens(2);
  ASSERT_TRUE(ch);
  Bytes expected = pattern(kFrames);
  Bytes flood;
  flood.reserve(static_cast<size_t>(kFrames) * (YamuxHeaderSize + 1));
  for (int64_t i = 0; i < kFrames; ++i) {
    auto wire = encode(YamuxHeader::data(2, 1));
    flood.insert(flood.end(), wire.begin(), wire.end());
    flood.push_back(expected[i]);
  }
  size_t before = testing::heapInUse();
  for (size_t at = 0; at < flood.size(); at += 1 << 16) {
    size_t n = std::min<size_t>(1 << 16, flood.size() - at);
    waitFor(peer.end->write(Bytes(flood.begin() + at, flood.begin() + at + n)));
  }
  EXPECT_TRUE(peer.sync().empty());
  EXPECT_EQ(ch->recvQueue.len(), kFrames);
  size_t held = testing::heapInUse() - before;
  EXPECT_LT(held, 2 * static_cast<size_t>(kFrames)) << "bytes held for " << kFrames << " bytes";
  EXPECT_EQ(readBytes(ch, static_cast<size_t>(kFrames)), expected);
  EXPECT_FALSE(y->isClosed);
}

TEST_F(YamuxSessionTest, WindowUpdateAtHalfTheWindow) {
  start(Direction::Out);
  auto ch = peerOpens(2);
  ASSERT_TRUE(ch);
  peer.data(2, pattern(kWindow));
  peer.sync();
  EXPECT_EQ(readBytes(ch, 127999), Bytes(pattern(127999)));
  EXPECT_TRUE(peer.sync().empty());
  readBytes(ch, 1);
  auto before = peer.sync();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].h, YamuxHeader::windowUpdate(2, 128000, {}));
  EXPECT_EQ(ch->recvWindow + ch->recvQueue.len(), kWindow);
}

// A peer that starts from a window of 256 KiB sends that much at once.
TEST_F(YamuxSessionTest, BurstOfAPeerThatAssumes256KiB) {
  start(Direction::Out);
  constexpr int64_t kTotal = 1 << 20;
  peer.send(YamuxHeader::data(2, 0, kSyn));
  Bytes expected = pattern(kTotal);
  int64_t peerWindow = 262144, sent = 0;
  Rc<YamuxChannel> ch;
  Bytes got(kTotal);
  Future<void, LPStreamErrors> reading;
  while (sent < kTotal) {
    if (!ch && !accepted->streams.empty()) {
      ch = accepted->streams[0];
      reading = ch->readExactly(got.data(), kTotal);
    }
    if (peerWindow > 0) {
      int64_t n = std::min({peerWindow, kTotal - sent, int64_t{100000}});
      peer.data(2, Bytes(expected.begin() + sent, expected.begin() + sent + n));
      sent += n;
      peerWindow -= n;
      continue;
    }
    Frame f = peer.next();
    ASSERT_NE(f.h.length, 0xffffffffu) << "no window update";
    if (f.h.msgType == MsgType::WindowUpdate && f.h.streamId == 2) peerWindow += f.h.length;
  }
  ASSERT_TRUE(ch);
  waitFor(reading);
  EXPECT_EQ(got, expected);
  peer.sync();
  EXPECT_FALSE(y->isClosed);
}

TEST_F(YamuxSessionTest, WritesFollowTheSendWindow) {
  start(Direction::Out);
  auto ch = open();
  EXPECT_EQ(peer.next().h, YamuxHeader::windowUpdate(1, 0, kSyn));
  auto big = ch->write(pattern(300000));
  Frame first = peer.next();
  EXPECT_EQ(first.h, YamuxHeader::data(1, kWindow, {}));
  steps(5);
  EXPECT_FALSE(big.finished());
  auto small = ch->write({1, 2, 3});
  auto closing = ch->close();
  peer.send(YamuxHeader::windowUpdate(1, 50000, {}));
  Frame rest = peer.next();
  // The tail of the big write and the small one share a frame, which carries
  // Fin: the close left it to the last data frame.
  EXPECT_EQ(rest.h, YamuxHeader::data(1, 44003, kFin));
  Bytes all = first.payload;
  all.insert(all.end(), rest.payload.begin(), rest.payload.end());
  Bytes expected = pattern(300000);
  expected.insert(expected.end(), {1, 2, 3});
  EXPECT_EQ(all, expected);
  waitFor(big);
  waitFor(small);
  waitFor(closing);
  EXPECT_EQ(ch->sendWindow, 50000 - 44003);
  EXPECT_TRUE(peer.sync().empty());
  waitFor(ch->close());
  EXPECT_TRUE(peer.sync().empty());
}

TEST_F(YamuxSessionTest, AnOverfullQueueResetsTheStream) {
  start(Direction::Out, {.maxSendQueueSize = 300});
  auto ch = open();
  EXPECT_EQ(peer.next().h, YamuxHeader::windowUpdate(1, 0, kSyn));
  waitFor(ch->write(pattern(kWindow)));
  EXPECT_EQ(peer.next().h, YamuxHeader::data(1, kWindow, {}));
  // Each write counts for at most a third of the limit.
  std::vector<Future<void, LPStreamErrors>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(ch->write(pattern(200)));
  steps(3);
  EXPECT_FALSE(ch->isReset());
  queued.push_back(ch->write({1}));
  for (auto& f : queued) EXPECT_EQ(failureOf(f), "Stream EOF!");
  EXPECT_TRUE(ch->isReset());
  EXPECT_FALSE(ch->remoteReset());
  EXPECT_EQ(peer.next().h, YamuxHeader::data(1, 0, kRst));
  EXPECT_EQ(failureOf(ch->write({1})), "Stream Closed!");
}

TEST_F(YamuxSessionTest, CloseFailsPendingWritesAndSaysGoAway) {
  start(Direction::Out);
  auto mine = open();
  EXPECT_EQ(peer.next().h, YamuxHeader::windowUpdate(1, 0, kSyn));
  auto theirs = peerOpens(2);
  ASSERT_TRUE(theirs);
  waitFor(mine->write(pattern(kWindow)));
  auto pending = mine->write({1, 2});
  Bytes buf(4);
  auto reading = theirs->readOnce(buf.data(), 4);
  auto closing = y->close();
  Frame f = peer.until([](const Frame& x) { return x.h.msgType == MsgType::GoAway; });
  EXPECT_EQ(f.h, YamuxHeader::goAway(GoAwayStatus::NormalTermination));
  waitFor(closing);
  EXPECT_EQ(failureOf(pending), "Stream EOF!");
  EXPECT_EQ(waitFor(reading), 0);
  EXPECT_EQ(failureOf(theirs->readOnce(buf.data(), 4)), "Stream Closed!");
  EXPECT_TRUE(mine->isReset() && theirs->isReset());
  EXPECT_TRUE(y->getStreams().empty());
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(y->isClosed);
  // Closing again does nothing more.
  waitFor(y->close());
  EXPECT_TRUE(stepUntil([&] { return y->handler.finished(); }));
}

TEST_F(YamuxSessionTest, TheEndOfTheConnectionEndsTheSession) {
  start(Direction::Out);
  auto ch = open();
  EXPECT_EQ(peer.next().h, YamuxHeader::windowUpdate(1, 0, kSyn));
  waitFor(ch->write(pattern(kWindow)));
  auto pending = ch->write({1});
  waitFor(peer.end->close());
  EXPECT_TRUE(stepUntil([&] { return y->handler.finished(); }));
  EXPECT_EQ(failureOf(pending), "Stream EOF!");
  EXPECT_TRUE(y->isClosed);
  EXPECT_TRUE(y->getStreams().empty());
}

// A close that waits for its go-away to leave gives other tasks their turn: a
// stream opened then, by this side or by the peer, would be missed by the
// close and stay open for good.
TEST_F(YamuxSessionTest, NoStreamOpensWhileTheSessionCloses) {
  for (bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "ours" : "the peer's");
    auto held = ManualConn::make(Direction::Out);
    auto kept = makeRc<Accepted>();
    auto session = startYamux(held, {}, keepStreams(kept));
    auto closing = session->close();
    ASSERT_EQ(held->writes.size(), 1u);
    EXPECT_EQ(frameOf(*held, 0).h, YamuxHeader::goAway(GoAwayStatus::NormalTermination));
    Future<Rc<Connection>, NewStreamErrors> opening;
    if (ours) {
      opening = session->newStream();
    } else {
      auto syn = encode(YamuxHeader::windowUpdate(2, 0, kSyn));
      waitFor(held->inbox->pushData(Bytes(syn.begin(), syn.end())));
    }
    steps(10);
    EXPECT_EQ(held->writes.size(), 1u) << "no frame of a new stream";
    held->autoComplete = true;
    held->completeAll();
    waitFor(closing);
    waitFor(session->handler);
    if (ours) {
      EXPECT_EQ(failureOf(opening), "Stream Closed!");
    }
    EXPECT_TRUE(kept->streams.empty());
    EXPECT_TRUE(session->getStreams().empty());
  }
}

}  // namespace
}  // namespace ravo

// The mplex muxer against a peer that speaks raw frames: channel ids and
// tables, the limit on the peer's channels, routing by frame type, half-close
// and reset from the peer, unread channels, and closing.
#include "libp2p/muxers/mplex/mplex.h"

#include <gtest/gtest.h>

#include "libp2p/muxers/mplex/mplex_support.h"

namespace ravo {
namespace {

using namespace testing;
using MT = MessageType;

class MplexTest : public MuxerTest {
 protected:
  void start(int64_t maxChannCount = 200, bool withHandler = true, Rc<MuxerRoom> room = nullptr) {
    auto [local, remote] = rawPeerPair(Direction::Out);
    conn = local;
    peer.end = remote;
    accepted = makeRc<MplexAccepted>();
    m = startMplex(local, maxChannCount, withHandler ? keepChannels(accepted) : StreamHandler(),
                   ZeroDuration, std::move(room));
  }
  void TearDown() override {
    finish();
    MuxerTest::TearDown();
  }
  void finish() {
    if (peer.end) waitFor(peer.end->close());
    if (m) {
      waitFor(m->close());
      waitFor(m->handler);
    }
    m.reset();
    peer.end.reset();
  }
  Rc<LPChannel> open(bool lazy = false) {
    auto s = waitFor(m->newStream("ignored", lazy));
    return Rc<LPChannel>(static_cast<LPChannel*>(s.get()));
  }
  // The peer opens channel `id`.
  Rc<LPChannel> peerOpens(uint64_t id, std::string_view name = "") {
    size_t before = accepted->streams.size();
    peer.sendName(id, name);
    EXPECT_TRUE(stepUntil([&] { return accepted->streams.size() > before; }));
    return accepted->streams.empty() ? nullptr : accepted->streams.back();
  }
  // The muxer's loop has ended; the frames it sends meanwhile are read and dropped.
  bool ended() {
    for (int i = 0; i < 100 && !m->handler.finished(); ++i) {
      (void)peer.next(milliseconds(10));
      steps(3);
    }
    return m->handler.finished() && m->isClosed;
  }
  Rc<QueuedConn> conn;
  MplexPeer peer;
  Rc<MplexAccepted> accepted;
  Rc<Mplex> m;
};

std::string text(const Opt<Msg>& msg) {
  if (msg.isErr()) return "none";
  return toString(msg.value().msgType) + " " + std::to_string(msg.value().id) + " " +
         toHex(msg.value().data);
}

TEST_F(MplexTest, IdsAndTables) {
  start();
  auto first = open();
  EXPECT_EQ(first->id, 1u);
  // The name given is not used: the New frame carries the object id's text.
  EXPECT_EQ(first->name, toString(first->oid));
  EXPECT_EQ(text(peer.next()), "New 1 " + toHex(byteView(first->name)));
  auto second = open();
  EXPECT_EQ(second->id, 2u);
  peer.skip();
  // The peer's channel 1 is another channel than ours.
  auto theirs = peerOpens(1, "named");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->id, 1u);
  EXPECT_EQ(theirs->name, "named");
  EXPECT_FALSE(theirs->initiator);
  EXPECT_EQ(m->getStreams().size(), 3u);
  EXPECT_EQ(m->getStreams()[0].get(), theirs.get());

  peer.send(1, MT::MsgIn, {0x01});   // to our channel 1
  peer.send(1, MT::MsgOut, {0x02});  // to theirs
  EXPECT_EQ(readBytes(first, 1), Bytes{0x01});
  EXPECT_EQ(readBytes(theirs, 1), Bytes{0x02});
  // Each side writes its own type: ours MsgOut, theirs MsgIn, no New for theirs.
  waitFor(first->write({0xaa}));
  waitFor(theirs->write({0xbb}));
  EXPECT_EQ(text(peer.next()), "MsgOut 1 aa");
  EXPECT_EQ(text(peer.next()), "MsgIn 1 bb");
}

TEST_F(MplexTest, LazyChannelsOpenOnTheirFirstWrite) {
  start();
  auto ch = open(true);
  EXPECT_FALSE(ch->isOpen);
  auto a = ch->write({1});
  auto b = ch->write({2});
  waitFor(a);
  waitFor(b);
  EXPECT_EQ(text(peer.next()), "New 1 " + toHex(byteView(toString(ch->oid))));
  EXPECT_EQ(text(peer.next()), "MsgOut 1 01");
  EXPECT_EQ(text(peer.next()), "MsgOut 1 02");
  EXPECT_EQ(text(peer.next(milliseconds(50))), "none");
}

TEST_F(MplexTest, LimitOnThePeersChannels) {
  struct Case {
    int64_t limit;
    int accepted;  // New frames accepted before the one that ends the muxer
  } cases[] = {{2, 2}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    start(c.limit);
    for (int i = 1; i <= c.accepted; ++i) ASSERT_TRUE(peerOpens(static_cast<uint64_t>(i)));
    // Our own channels are not limited.
    open();
    peer.skip();
    peer.sendName(100, "");
    EXPECT_TRUE(ended());
    finish();
  }
}

TEST_F(MplexTest, AFullyClosedChannelFreesItsPlace) {
  start(1);
  auto ch = peerOpens(5);
  ASSERT_TRUE(ch);
  waitFor(ch->close());
  peer.send(5, MT::CloseOut);
  uint8_t b;
  EXPECT_EQ(waitFor(ch->readOnce(&b, 1)), 0);
  ASSERT_TRUE(stepUntil([&] { return m->getStreams().empty(); }));
  ASSERT_TRUE(peerOpens(6));
  EXPECT_FALSE(m->isClosed);
}

TEST_F(MplexTest, NoChannelOpensOnceTheMuxerIsClosed) {
  start();
  waitFor(m->close());
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy);
    EXPECT_THROW(waitFor(m->newStream("", lazy)), LPStreamClosedError);
    EXPECT_TRUE(m->getStreams().empty());
  }
}

TEST_F(MplexTest, FramesThatEndTheMuxer) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, MT>> news;  // New frames first
    Bytes raw;                                  // then these bytes
  } cases[] = {
      {"New for an open id", {{3, MT::New}}, encodeMsg(3, MT::New)},
      {"data over 1 MiB",
       {{3, MT::New}},
       [] {
         Bytes b = hexToSeqByte("1a818040");
         b.resize(b.size() + 1048577);
         return b;
       }()},
      {"type 7", {}, hexToSeqByte("0f00")},
      {"bad varint", {}, hexToSeqByte("ffffffffffffffffffff01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    for (auto [id, type] : c.news) peer.send(id, type);
    waitFor(peer.end->write(c.raw));
    EXPECT_TRUE(ended());
    finish();
  }
}

TEST_F(MplexTest, TheLargestDataFrameIsDelivered) {
  start();
  auto ch = peerOpens(3);
  ASSERT_TRUE(ch);
  Bytes big = pattern(1048576);
  peer.send(3, MT::MsgOut, big);
  EXPECT_EQ(readBytes(ch, big.size()), big);
  EXPECT_FALSE(m->isClosed);
}

TEST_F(MplexTest, FramesForUnknownChannelsAreDropped) {
  start();
  auto mine = open();
  peer.skip();
  auto theirs = peerOpens(2);
  ASSERT_TRUE(theirs);
  // In-type frames name our channels (only 1 exists), out-type ones the peer's
  // (only 2 exists).
  for (MT t : {MT::MsgIn, MT::CloseIn, MT::ResetIn}) peer.send(2, t, {});
  for (MT t : {MT::MsgOut, MT::CloseOut, MT::ResetOut}) peer.send(1, t, {});
  peer.send(7, MT::MsgOut, {9});
  steps(20);
  EXPECT_FALSE(mine->isClosed || theirs->isClosed);
  EXPECT_FALSE(mine->remoteReset || theirs->remoteReset);
  EXPECT_EQ(m->getStreams().size(), 2u);
  EXPECT_FALSE(m->isClosed);
}

TEST_F(MplexTest, ThePeersCloseAndReset) {
  struct Case {
    const char* name;
    MT frame;
    bool closeFirst;
    std::vector<std::string> reads;
    std::string write;
  } cases[] = {
      {"close: drain, then 0, then remotely closed",
       MT::CloseOut,
       false,
       {"0102", "", "Stream Remotely Closed!"},
       ""},
      {"close after ours: the 0 closes the channel",
       MT::CloseOut,
       true,
       {"0102", ""},
       "Stream Closed!"},
      {"reset", MT::ResetOut, false, {"Stream Reset!"}, "Stream Reset!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    auto ch = peerOpens(4);
    ASSERT_TRUE(ch);
    if (c.closeFirst) waitFor(ch->close());
    peer.send(4, MT::MsgOut, {1, 2});
    peer.send(4, c.frame);
    peer.send(4, MT::MsgOut, {3});  // after the end: dropped
    steps(20);
    std::vector<std::string> reads;
    Bytes buf(8);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      auto r = ch->readOnce(buf.data(), 8);
      pollFor(baseOf(r));
      reads.push_back(r.completed() ? toHex(ByteView(buf).first(static_cast<size_t>(r.value())))
                                    : errorMsg(r.error()));
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(failureOf(ch->write({1})), c.write);
    EXPECT_EQ(ch->remoteReset, c.frame == MT::ResetOut);
    if (c.closeFirst) {
      waitFor(ch->join());
      EXPECT_TRUE(stepUntil([&] { return m->getStreams().empty(); }));
    }
    waitFor(ch->close());
    finish();
  }
}

// Mplex has no flow control: a channel that nobody reads must not hold up the
// connection's read loop, so it is reset once its backlog is full.
TEST_F(MplexTest, AnUnreadChannelIsResetAndTheOthersGoOn) {
  start(200, false);
  peer.sendName(1, "");
  peer.sendName(2, "");
  ASSERT_TRUE(stepUntil([&] { return m->getStreams().size() == 2; }));
  Rc<LPChannel> keepUnread = m->channels[false][1];
  Rc<LPChannel> keepOther = m->channels[false][2];
  for (int i = 0; i < 4; ++i) peer.send(1, MT::MsgOut, pattern(700000));
  EXPECT_TRUE(stepUntil([&] { return keepUnread->localReset; }));
  EXPECT_EQ(text(peer.next()), "ResetIn 1 ");
  peer.send(2, MT::MsgOut, {5, 6});
  EXPECT_EQ(readBytes(keepOther, 2), Bytes({5, 6}));
  EXPECT_FALSE(m->isClosed);
  waitFor(keepOther->close());
}

// The name is only logged: a channel keeps a short prefix of it, however
// long the New frame.
TEST_F(MplexTest, AChannelKeepsAShortPrefixOfItsName) {
  start();
  const std::string longest(static_cast<size_t>(MaxPayloadSize), 'n');
  const std::string prefix(MaxChannelNameBytes, 'n');
  struct Case {
    std::string given, kept;
  } cases[] = {
      {"named", "named"},
      {prefix, prefix},
      {prefix + "x", prefix},
      {longest, prefix},
  };
  uint64_t id = 1;
  for (const auto& c : cases) {
    auto ch = peerOpens(id++, c.given);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->name, c.kept);
  }
}

// The room counts what each channel the peer opened holds, from the frame's
// arrival until it is read or dropped; past the connection's share the
// channel holding the most is reset, and past the address's share of
// streams a new channel is refused, the peer told so either way.
TEST_F(MplexTest, TheRoomCountsWhatChannelsHoldAndResetsTheFullest) {
  constexpr int64_t kChannel = MuxerStreamOverhead + 1;  // named with one letter
  constexpr int64_t kShare = 2 * kChannel + 3000;
  auto room = makeRc<MuxerRoom>(MuxerRoomLimits{kShare, kShare, kShare, 2, 8});
  start(200, true, room);
  auto a = peerOpens(1, "a");
  auto b = peerOpens(2, "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(room->total().streams, 2);
  EXPECT_EQ(room->total().bytes, 2 * kChannel);
  peer.send(1, MT::MsgOut, pattern(1000));
  peer.send(2, MT::MsgOut, pattern(1200));
  ASSERT_TRUE(stepUntil([&] { return room->total().bytes == 2 * kChannel + 2200; }));
  EXPECT_EQ(readBytes(a, 400), pattern(400));
  EXPECT_EQ(room->total().bytes, 2 * kChannel + 1800);
  // 600 + 2700 unread: past the share, the second channel goes.
  peer.send(2, MT::MsgOut, pattern(1500));
  EXPECT_EQ(text(peer.next()), "ResetIn 2 ");
  EXPECT_TRUE(b->localReset);
  EXPECT_FALSE(a->localReset);
  ASSERT_TRUE(stepUntil([&] { return room->total().streams == 1; }));
  EXPECT_EQ(room->total().bytes, kChannel + 600);
  // Two streams are the address's share: the third is refused.
  ASSERT_TRUE(peerOpens(3, "c"));
  peer.sendName(4, "d");
  EXPECT_EQ(text(peer.next()), "ResetIn 4 ");
  EXPECT_EQ(room->total().streams, 2);
  EXPECT_EQ(m->getStreams().size(), 2u);
  EXPECT_FALSE(m->isClosed);
}

TEST_F(MplexTest, CloseClosesThenResetsEveryChannel) {
  start();
  auto mine = open();
  peer.skip();
  auto theirs = peerOpens(1);
  ASSERT_TRUE(theirs);
  Bytes buf(4);
  auto pending = mine->readOnce(buf.data(), 4);
  auto closing = m->close();
  // Close frames for both, theirs first, then the connection goes.
  EXPECT_EQ(text(peer.next()), "CloseIn 1 ");
  EXPECT_EQ(text(peer.next()), "CloseOut 1 ");
  waitFor(closing);
  EXPECT_EQ(waitFor(pending), 0);
  EXPECT_EQ(failureOf(mine->readOnce(buf.data(), 4)), "Stream Closed!");
  EXPECT_TRUE(m->getStreams().empty());
  EXPECT_TRUE(conn->closed());
  waitFor(m->close());
  EXPECT_TRUE(stepUntil([&] { return m->handler.finished(); }));
}

TEST_F(MplexTest, EndOfTheConnectionClosesTheMuxer) {
  start();
  auto mine = open();
  peer.skip();
  waitFor(peer.end->close());
  EXPECT_TRUE(ended());
  EXPECT_TRUE(mine->isClosed);
  EXPECT_TRUE(m->getStreams().empty());
}

TEST(MplexErrors, Texts) {
  EXPECT_STREQ(newTooManyChannels().what(), "max allowed channel count exceeded");
  EXPECT_STREQ(newInvalidChannelIdError().what(), "channel id already in use");
  EXPECT_STREQ(newInvalidChannelIdError().name(), "InvalidChannelIdError");
  EXPECT_EQ(MplexCodec, "/mplex/6.7.0");
}

}  // namespace
}  // namespace ravo

// The rooms of a router's peers. The send room, over streams whose writes
// stay in flight: which peer a full share or a full whole cuts off, what the
// cut-off gives back, a frame of any size taken below the bounds, and a
// peer's frames moving with it to a new address. The reading room, over
// bridged streams: a frame is counted at its bytes from its length until its
// handler ends, another stream's frame the share has no room for is read once
// room comes back, a frame whose decoding finds too little room is decoded
// once there is room or nothing else to wait for, and a frame whose rest does
// not come ends its stream and gives its room back.
#include "libp2p/protocols/pubsub/peer_rooms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/protocols/pubsub/pubsubpeer.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/varint.h"

namespace ravo {
namespace {

// Peers the send room cut off, by either bound.
double sendCutoffs() {
  auto& c = peerRoomMetrics().sendCutoffs;
  return testing::metricSample(c, "address") + testing::metricSample(c, "total");
}

constexpr int64_t Frame = 1000;

// Peers of a router's rooms, each with a send stream that keeps every write
// in flight, under the addresses the test gives them.
class SendRoomTest : public testing::StreamTest {
 protected:
  Rc<PeerRooms> rooms;
  std::map<std::string, Rc<PubSubPeer>> peers;
  std::vector<Rc<testing::HeldWrites>> streams;

  void SetUp() override {
    PeerRoomLimits limits;
    limits.sending = {1000, 10 * Frame, 1000, 4 * Frame};
    rooms = makeRc<PeerRooms>(limits);
  }

  PubSubPeer& peer(const std::string& name, const std::string& address) {
    auto p = PubSubPeer::create(
        testing::testPeerId(name),
        [] {
          auto f = Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>>::init("dial");
          f.fail(std::make_exception_ptr(GetConnDialError("no dial")));
          return f;
        },
        {}, "/meshsub/1.1.0", 1 << 20, 1000, nullptr, std::nullopt);
    p->useRooms(rooms);
    p->source = address;
    auto stream = testing::HeldWrites::make();
    p->sendConn = stream;
    streams.push_back(stream);
    peers[name] = p;
    return *p;
  }

  // `frames` frames of `Frame` bytes, which the stream takes and never writes.
  void send(PubSubPeer& p, int frames) {
    for (int i = 0; i < frames; ++i) (void)p.sendEncoded(Bytes(Frame, 0x01), true);
  }

  std::vector<std::string> cutOff() const {
    std::vector<std::string> out;
    for (const auto& [name, p] : peers)
      if (p->disconnected) out.push_back(name);
    return out;
  }

  void TearDown() override {
    for (auto& [name, p] : peers) waitFor(p->stop());
    EXPECT_EQ(rooms->sending.total().entries, 0);
    EXPECT_EQ(rooms->sending.total().bytes, 0);
    EXPECT_EQ(rooms->members(), 0u);
    for (auto& s : streams) waitFor(s->close());
    testing::StreamTest::TearDown();
  }
};

TEST_F(SendRoomTest, AFullShareOrWholeCutsOffThePeerThatHoldsTheMost) {
  struct Row {
    const char* name;
    // Peer, its address and the frames it sends, in order.
    std::vector<std::tuple<std::string, std::string, int>> sends;
    std::vector<std::string> cut;
    const char* bound;
  };
  const Row rows[] = {
      // a1 holds the most of A's share of four frames when a2 asks for more.
      {"the address's share",
       {{"a1", "A", 3}, {"b1", "B", 3}, {"a2", "A", 2}},
       {"a1"},
       "address"},
      // The asker itself holds the most: its frame is dropped with it.
      {"the asker holds the most of its address",
       {{"a1", "A", 1}, {"a2", "A", 3}, {"a2", "A", 1}},
       {"a2"},
       "address"},
      // Ten frames in all: C's fourth frame finds the whole full, though C's
      // share has room; A holds the most, and a1 the most of A.
      {"the whole",
       {{"a1", "A", 3}, {"a2", "A", 1}, {"b1", "B", 3}, {"c1", "C", 4}},
       {"a1"},
       "total"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    peers.clear();
    const double before = sendCutoffs();
    const double bound = testing::metricSample(peerRoomMetrics().sendCutoffs, std::string_view(row.bound));
    for (const auto& [name, address, frames] : row.sends) {
      PubSubPeer& p = peers.contains(name) ? *peers[name] : peer(name, address);
      send(p, frames);
    }
    testing::steps(5);
    EXPECT_EQ(cutOff(), row.cut);
    EXPECT_EQ(sendCutoffs() - before, 1);
    EXPECT_EQ(testing::metricSample(peerRoomMetrics().sendCutoffs, std::string_view(row.bound)) - bound, 1);
    // What is held is what the peers not cut off hold, within the bounds.
    int64_t held = 0;
    for (const auto& [name, p] : peers)
      if (!p->disconnected) held += p->sendHeld().bytes;
    EXPECT_EQ(rooms->sending.total().bytes, held);
    EXPECT_LE(rooms->sending.total().bytes, 10 * Frame);
    for (const char* address : {"A", "B", "C", "D"})
      EXPECT_LE(rooms->sending.of(address).bytes, 4 * Frame) << address;
    for (auto& [name, p] : peers) waitFor(p->stop());
    EXPECT_EQ(rooms->sending.total().bytes, 0);
  }
}

TEST_F(SendRoomTest, APeerThatHoldsNothingOrWasCutOffIsNotChosen) {
  PubSubPeer& idle = peer("idle", "A");
  PubSubPeer& full = peer("full", "A");
  send(full, 4);
  // The share is full of `full`'s frames: `idle`'s first frame cuts `full`
  // off, and fits.
  send(idle, 1);
  testing::steps(5);
  EXPECT_TRUE(full.disconnected);
  EXPECT_FALSE(idle.disconnected);
  EXPECT_EQ(rooms->sending.of("A").bytes, Frame);
  EXPECT_EQ(idle.sendHeld().bytes, Frame);
  // A cut-off peer takes no room, and is not chosen again.
  send(full, 3);
  EXPECT_EQ(rooms->sending.of("A").bytes, Frame);
  send(idle, 3);
  EXPECT_FALSE(idle.disconnected);
  EXPECT_EQ(rooms->sending.of("A").bytes, 4 * Frame);
}

// A large message queued behind others cuts off no peer that reads: below
// its share and the whole, the room takes a frame of any size, and cuts off
// only once one of them holds its bound.
TEST_F(SendRoomTest, BelowTheShareAndTheWholeAFrameOfAnySizeIsTaken) {
  PubSubPeer& a1 = peer("a1", "A");
  PubSubPeer& a2 = peer("a2", "A");
  PubSubPeer& b1 = peer("b1", "B");
  send(a1, 3);
  // Three of A's four, then a frame of three more.
  (void)a1.sendEncoded(Bytes(3 * Frame, 0x02), true);
  testing::steps(5);
  EXPECT_EQ(cutOff(), std::vector<std::string>{});
  EXPECT_EQ(rooms->sending.of("A").bytes, 6 * Frame);
  // Past A's share, A's next frame cuts off the peer that holds the most.
  send(a2, 1);
  testing::steps(5);
  EXPECT_EQ(cutOff(), std::vector<std::string>{"a1"});
  EXPECT_EQ(rooms->sending.of("A").bytes, Frame);
  // Nine of the ten in all, then a frame of four more from B.
  send(a2, 3);
  send(b1, 2);
  peer("c1", "C");
  send(*peers["c1"], 3);
  EXPECT_EQ(rooms->sending.total().bytes, 9 * Frame);
  (void)b1.sendEncoded(Bytes(4 * Frame, 0x02), true);
  testing::steps(5);
  EXPECT_EQ(cutOff(), std::vector<std::string>{"a1"});
  EXPECT_EQ(rooms->sending.total().bytes, 13 * Frame);
  // Past the whole, the peer that holds the most of the address that holds
  // the most is cut off.
  send(*peers["c1"], 1);
  testing::steps(5);
  EXPECT_EQ(cutOff(), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(rooms->sending.total().bytes, 8 * Frame);
}

TEST_F(SendRoomTest, WhatAPeerHoldsMovesWithItToItsNewAddress) {
  PubSubPeer& p = peer("mover", "A");
  send(p, 3);
  EXPECT_EQ(rooms->sending.of("A").bytes, 3 * Frame);
  auto stream = testing::HeldWrites::make();
  stream->observedAddr = some(MultiAddress::init("/ip4/127.0.0.9/tcp/1").value());
  streams.push_back(stream);
  p.setSource(*stream);
  EXPECT_EQ(p.source, "/ip4/127.0.0.9");
  EXPECT_EQ(rooms->sending.of("A").bytes, 0);
  EXPECT_EQ(rooms->sending.of("/ip4/127.0.0.9").bytes, 3 * Frame);
  EXPECT_EQ(rooms->sending.total().bytes, 3 * Frame);
  // Its writes end under the new share.
  for (auto& w : streams.front()->pending) w.complete();
  testing::steps(5);
  EXPECT_EQ(rooms->sending.total().bytes, 0);
  EXPECT_EQ(rooms->sending.of("/ip4/127.0.0.9").entries, 0);
}

class ReadRoomTest : public testing::StreamTest {
 protected:
  Rc<PeerRooms> rooms;
  // The handler's calls, each held until the test ends it.
  std::vector<Future<void>> handling;
  // With `decoding`: the first message's payload of each frame decoded, by
  // the address of its peer, in order.
  std::vector<std::pair<std::string, Bytes>> decoded;

  Rc<PubSubPeer> reader(int64_t sharedBytes) {
    PeerRoomLimits limits;
    limits.reading = {100, 100 * sharedBytes, 100, sharedBytes};
    rooms = makeRc<PeerRooms>(limits);
    return peerOf("reader", false);
  }

  // A peer of `rooms` whose handler holds every frame it is handed; with
  // `decoding`, once the peer decoded it, as a router does.
  Rc<PubSubPeer> peerOf(const std::string& name, bool decoding) {
    auto p = PubSubPeer::create(
        testing::testPeerId(name),
        [] {
          auto f = Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>>::init("dial");
          f.fail(std::make_exception_ptr(GetConnDialError("no dial")));
          return f;
        },
        {}, "/meshsub/1.1.0", 1 << 20, 16, nullptr, std::nullopt);
    p->useRooms(rooms);
    p->handler = [this, decoding](Rc<PubSubPeer> peer, Bytes data) {
      if (decoding) {
        auto rpc = peer->decodeFrame(data);
        if (!rpc) return Future<void>::completedVoid();
        EXPECT_TRUE(rpc->isOk());
        if (rpc->isOk() && !rpc->value().messages.empty())
          decoded.emplace_back(peer->source, rpc->value().messages[0].data);
      }
      handling.push_back(Future<void>::init("held frame"));
      return handling.back();
    };
    return p;
  }

  // Streams from other addresses, each read by a decoding peer of its own.
  std::vector<Rc<PubSubPeer>> senders;
  std::vector<Rc<Connection>> fars;
  std::vector<Future<void>> loops;

  // A stream from `ip`, read; its far end, to write on.
  Rc<Connection> streamFrom(const std::string& ip) {
    auto p = peerOf("sender " + ip + " " + std::to_string(senders.size()), true);
    auto [near, far] = bridgedConnections(true, Direction::In, Direction::Out);
    near->observedAddr = some(MultiAddress::init("/ip4/" + ip + "/tcp/1").value());
    loops.push_back(p->handle(near));
    senders.push_back(p);
    fars.push_back(far);
    return far;
  }
  // Ends every handler and stream of `streamFrom`: the room is then empty.
  void endStreams() {
    for (auto& h : handling)
      if (!h.finished()) h.complete();
    ASSERT_TRUE(testing::eventually([&] { return rooms->reading.total().entries == 0; }));
    EXPECT_EQ(rooms->reading.total().bytes, 0);
    for (auto& far : fars) waitFor(far->close());
    ASSERT_TRUE(testing::eventually([&] {
      return std::all_of(loops.begin(), loops.end(), [](auto& l) { return l.finished(); });
    }));
    for (auto& p : senders) waitFor(p->stop());
    senders.clear();
    fars.clear();
    loops.clear();
  }
};

// Frames of other streams wait while the first's handler runs; once it
// ends, one of them is read and the others wait on: the room each found
// free is taken in the same turn, before another waiting loop finds it.
TEST_F(ReadRoomTest, AFrameIsCountedUntilItsHandlerEndsAndOtherStreamsFramesWaitForRoom) {
  constexpr int64_t FrameBytes = 1000;
  constexpr int Streams = 3;
  // Room for one frame of the address at a time.
  auto p = reader(FrameBytes + FrameHandlingOverhead);
  std::vector<Rc<Connection>> fars;
  std::vector<Future<void>> loops;
  for (int i = 0; i < Streams; ++i) {
    auto [near, far] = bridgedConnections(true, Direction::In, Direction::Out);
    loops.push_back(p->handle(near));
    fars.push_back(far);
  }
  const double waitsBefore = testing::counterTotal(peerRoomMetrics().frameRoomWaits);
  waitFor(fars[0]->writeLp(Bytes(FrameBytes, 1)));
  ASSERT_TRUE(testing::eventually([&] { return handling.size() == 1; }));
  // The other streams' frames find the share taken by the first's, whose
  // handler has not ended: they are not read.
  for (int i = 1; i < Streams; ++i) waitFor(fars[i]->writeLp(Bytes(FrameBytes, 2)));
  ASSERT_TRUE(testing::eventually([&] {
    return testing::counterTotal(peerRoomMetrics().frameRoomWaits) - waitsBefore == Streams - 1;
  }));
  testing::steps(10);
  EXPECT_EQ(handling.size(), 1u);
  EXPECT_EQ(rooms->reading.of(p->source).entries, 1);
  EXPECT_EQ(rooms->reading.of(p->source).bytes, FrameBytes + FrameHandlingOverhead);
  for (size_t i = 0; i < Streams; ++i) {
    handling[i].complete();
    if (i + 1 < Streams) {
      ASSERT_TRUE(testing::eventually([&] { return handling.size() == i + 2; }));
    }
    testing::steps(10);
    EXPECT_EQ(handling.size(), i + 2 < Streams ? i + 2 : Streams);
    EXPECT_LE(rooms->reading.of(p->source).entries, 1);
    EXPECT_LE(rooms->reading.of(p->source).bytes, FrameBytes + FrameHandlingOverhead);
  }
  ASSERT_TRUE(testing::eventually([&] { return rooms->reading.total().entries == 0; }));
  for (auto& far : fars) waitFor(far->close());
  ASSERT_TRUE(testing::eventually([&] {
    return std::all_of(loops.begin(), loops.end(), [](auto& l) { return l.finished(); });
  }));
  waitFor(p->stop());
}

TEST_F(ReadRoomTest, AFrameWhoseRestDoesNotComeEndsItsStreamAndGivesItsRoomBack) {
  auto p = reader(int64_t{1} << 20);
  p->frameReadTimeout = milliseconds(100);
  auto [near, far] = bridgedConnections(true, Direction::In, Direction::Out);
  auto loop = p->handle(near);
  const double before = testing::counterTotal(peerRoomMetrics().frameReadTimeouts);
  // A length of 1000 and 10 bytes of it.
  Bytes part = {0xe8, 0x07};
  part.resize(12, 0x05);
  waitFor(far->write(part));
  ASSERT_TRUE(testing::eventually([&] { return rooms->reading.total().entries == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return loop.finished(); }, seconds(5)));
  EXPECT_TRUE(loop.completed());
  EXPECT_TRUE(near->closed());
  EXPECT_EQ(testing::counterTotal(peerRoomMetrics().frameReadTimeouts) - before, 1);
  EXPECT_EQ(rooms->reading.total().entries, 0);
  EXPECT_TRUE(handling.empty());
  waitFor(far->close());
  waitFor(p->stop());
}

// A frame of one message whose payload is `size` bytes of `fill`.
Bytes messageFrame(size_t size, uint8_t fill) {
  RPCMsg rpc;
  rpc.messages.push_back(Message{{}, Bytes(size, fill), {}, "t", {}, {}});
  return encodeRpcMsg(rpc, false);
}

// Frames read, each counted at its bytes, whose decoding finds too little
// room: each is decoded once the room has enough for it, whole, whether room
// is given back by a frame whose handler ends or by none, when the frames
// short of room are all the room holds and would otherwise wait for each
// other for ever.
TEST_F(ReadRoomTest, AFrameShortOfRoomToDecodeIntoIsDecodedOnceThereIsRoomOrNothingElseToWaitFor) {
  constexpr size_t Payload = 20000;
  const int64_t frame = static_cast<int64_t>(messageFrame(Payload, 0).size());
  const int64_t inHand = frame + FrameHandlingOverhead;
  struct Row {
    const char* name;
    // Whether a third address holds a decoded frame until the others wait.
    bool holder;
    int64_t whole;
  };
  const Row rows[] = {
      // The holder's decoded frame and two frames being read leave less
      // than a decoding of one.
      {"room given back by another address", true, 3 * inHand + 8000},
      // Two frames being read leave less than a decoding of one.
      {"only frames short of room", false, 2 * inHand + 8000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    handling.clear();
    decoded.clear();
    PeerRoomLimits limits;
    limits.reading = {100, row.whole, 100, row.whole};
    rooms = makeRc<PeerRooms>(limits);
    if (row.holder) {
      waitFor(streamFrom("127.0.0.9")->writeLp(messageFrame(Payload, 9)));
      ASSERT_TRUE(testing::eventually([&] { return decoded.size() == 1; }));
    }
    const double waitsBefore = testing::counterTotal(peerRoomMetrics().frameRoomWaits);
    // Both frames are in hand, counted at their bytes, before either is
    // decoded: their lengths and the first bytes of their payloads.
    const Bytes a = messageFrame(Payload, 1), b = messageFrame(Payload, 2);
    auto farA = streamFrom("127.0.0.2");
    auto farB = streamFrom("127.0.0.3");
    const auto prefix = [](const Bytes& f) {
      auto length = Leb128<uint64_t>::toBytes(f.size());
      Bytes out(length.data.begin(), length.data.begin() + length.len);
      out.insert(out.end(), f.begin(), f.begin() + 100);
      return out;
    };
    waitFor(farA->write(prefix(a)));
    waitFor(farB->write(prefix(b)));
    const int64_t held = row.holder ? 1 : 0;
    ASSERT_TRUE(testing::eventually([&] { return rooms->reading.total().entries == 2 + held; }));
    EXPECT_EQ(rooms->reading.total().bytes - rooms->reading.of("/ip4/127.0.0.9").bytes, 2 * inHand);
    waitFor(farA->write(Bytes(a.begin() + 100, a.end())));
    waitFor(farB->write(Bytes(b.begin() + 100, b.end())));
    const auto waits = [&] {
      return testing::counterTotal(peerRoomMetrics().frameRoomWaits) - waitsBefore;
    };
    if (row.holder) {
      // Both wait for the holder's frame, and are decoded once its handler
      // ends, the room then having enough for both.
      ASSERT_TRUE(testing::eventually([&] { return waits() >= 2; }));
      testing::steps(10);
      EXPECT_EQ(decoded.size(), 1u);
      handling[0].complete();
      ASSERT_TRUE(testing::eventually([&] { return decoded.size() == 3; }));
    } else {
      // The last to find too little room finds only frames short of room:
      // it is decoded at once, and the other waits for its handler to end.
      ASSERT_TRUE(testing::eventually([&] { return decoded.size() == 1 && waits() >= 1; }));
      testing::steps(10);
      EXPECT_EQ(decoded.size(), 1u);
      EXPECT_GT(rooms->shortOfRoom, 0);
      handling[0].complete();
      ASSERT_TRUE(testing::eventually([&] { return decoded.size() == 2; }));
    }
    std::map<std::string, Bytes> got(decoded.begin(), decoded.end());
    EXPECT_TRUE(got["/ip4/127.0.0.2"] == Bytes(Payload, 1));
    EXPECT_TRUE(got["/ip4/127.0.0.3"] == Bytes(Payload, 2));
    EXPECT_EQ(rooms->shortOfRoom, 0);
    endStreams();
  }
}

// A frame whose records need more than the room has left is measured once
// and waits for just that much: as another address's frames are given back
// one by one, it is decoded when the room first has what it needs, once,
// and not before; it counts one wait.
TEST_F(ReadRoomTest, AFrameShortOfRoomWaitsForWhatItsRecordsNeedAndIsDecodedOnce) {
  // Relayed messages of 24 bytes each: records that need about six times
  // their bytes.
  RPCMsg dense;
  while (encodedSize(dense, false) < 100000)
    dense.messages.push_back(
        Message{{}, Bytes(24, static_cast<uint8_t>(dense.messages.size())), {}, "t", {}, {}});
  const Bytes frame = encodeRpcMsg(dense, false);
  const auto length = static_cast<int64_t>(frame.size());
  const int64_t needs = measureRpcMsg(frame, decodeBudget(length)).value();
  // Eight frames of another address, each counted at about an eighth of
  // that once decoded.
  constexpr int Held = 8;
  const Bytes heldFrame = messageFrame(static_cast<size_t>(needs / Held), 9);
  const int64_t heldCounted =
      measureRpcMsg(heldFrame, decodeBudget(static_cast<int64_t>(heldFrame.size()))).value() +
      FrameHandlingOverhead;
  ASSERT_LT(Held * heldCounted, needs + heldCounted);
  // The room: the held frames, the frame in hand at its bytes, and what is
  // left of its records' need once seven held frames are given back.
  const int64_t whole =
      Held * heldCounted + length + FrameHandlingOverhead + needs - (Held - 1) * heldCounted;
  PeerRoomLimits limits;
  limits.reading = {100, whole, 100, whole};
  rooms = makeRc<PeerRooms>(limits);
  for (int i = 0; i < Held; ++i) waitFor(streamFrom("127.0.0.9")->writeLp(heldFrame));
  ASSERT_TRUE(testing::eventually([&] { return decoded.size() == Held; }));
  ASSERT_EQ(rooms->reading.total().bytes, Held * heldCounted);
  const double waitsBefore = testing::counterTotal(peerRoomMetrics().frameRoomWaits);
  waitFor(streamFrom("127.0.0.2")->writeLp(frame));
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::counterTotal(peerRoomMetrics().frameRoomWaits) - waitsBefore == 1; }));
  for (int i = 0; i < Held - 1; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded.size(), static_cast<size_t>(Held));
    handling[i].complete();
    testing::steps(20);
  }
  ASSERT_TRUE(testing::eventually([&] { return decoded.size() == Held + 1; }));
  EXPECT_EQ(decoded.back().first, "/ip4/127.0.0.2");
  EXPECT_TRUE(decoded.back().second == dense.messages[0].data);
  EXPECT_EQ(testing::counterTotal(peerRoomMetrics().frameRoomWaits) - waitsBefore, 1);
  EXPECT_EQ(rooms->reading.of("/ip4/127.0.0.2").bytes, needs + FrameHandlingOverhead);
  endStreams();
}

}  // namespace
}  // namespace ravo

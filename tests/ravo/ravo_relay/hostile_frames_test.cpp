// A host writes large frames on many streams of a relay of ours, from its own
// 127.0.0.2 under fresh keys over TCP, Noise and yamux, while the relay's
// deliveries to its handler do not end: every frame read waits, whole and
// decoded, for delivery room. A frame of records that cost two to five bytes
// each is refused before it is decoded; frames of relayed messages as dense
// as the decoder lets in are held no more than the address's share of frames
// in hand, the rest left unread or undecoded. Honest pings from 127.0.0.3 are
// answered meanwhile.
//
// RAVO_FRAME_ATTACK set: eight peers of the address with ten streams each,
// printing the process's resident memory.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "libp2p/protocols/pubsub/peer_rooms.h"
#include "libp2p/utils/heap_support.h"
#include "test_support.h"
#include "ravo/ravo_relay/relay_attack_support.h"

namespace ravo::testing {
namespace {

const std::string Followed = "/ravo/2/rs/42/0";
constexpr int64_t FrameLimit = 153600;

// A relayed message of the followed topic whose payload is `seq`'s 8 bytes:
// about 45 bytes on the wire and 200 decoded, about as dense as relayed
// messages come.
Message dense(uint64_t seq) {
  RavoMessage m;
  m.payload.resize(8);
  for (size_t i = 0; i < m.payload.size(); ++i) m.payload[i] = static_cast<uint8_t>(seq >> (8 * i));
  m.contentTopic = "/a/1/b/c";
  m.timestamp = 1;
  return pubsubMessage(m, Followed);
}

// Relayed messages as many as a frame holds.
Bytes denseFrame(uint64_t first) {
  RPCMsg rpc;
  for (uint64_t seq = first; encodedSize(rpc, false) + 32 < FrameLimit; ++seq)
    rpc.messages.push_back(dense(seq));
  return encodeRpcMsg(rpc, false);
}

// Two relayed messages around messages of a one-byte topic the relay does not
// follow, 5 bytes each: the second relayed message waits for delivery room
// with the rest of the frame decoded.
Bytes nothingFrame(uint64_t first) {
  auto alone = [](uint64_t seq) {
    RPCMsg rpc;
    rpc.messages = {dense(seq)};
    return encodeRpcMsg(rpc, false);
  };
  // An RPC's fields may come in any number of pieces: the frame is the first
  // message's, the padding's and the last message's, one after the other.
  Bytes frame = alone(first);
  const Bytes last = alone(first + 1);
  const uint8_t oneByteTopic[] = {0x12, 0x03, 0x22, 0x01, 0x74};
  while (frame.size() + sizeof oneByteTopic + last.size() <= static_cast<size_t>(FrameLimit))
    frame.insert(frame.end(), std::begin(oneByteTopic), std::end(oneByteTopic));
  frame.insert(frame.end(), last.begin(), last.end());
  return frame;
}

struct Row {
  const char* name;
  Bytes (*frame)(uint64_t first);
  bool refused;
};

class HostileFramesTest : public RelayTest {};

TEST_F(HostileFramesTest, FramesWaitingForDeliveryHoldNoMoreThanTheAddressShare) {
  const bool full = fullSizeBy("RAVO_FRAME_ATTACK");
  // Past the address's share with the frames counted at their decoding:
  // about 450 KiB each, 24 of them.
  const int hostsCount = full ? 8 : 4;
  // A peer's streams of one protocol are at most 10, one of them its first.
  const int streamsPerHost = full ? 9 : 6;
  const Row rows[] = {
      {"records of nothing around two relayed messages", nothingFrame, true},
      {"short relayed messages", denseFrame, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RelayNode relay("parking relay", true, FrameLimit);
    std::vector<Future<void>> pending;
    bool holding = true;
    relay.relay->subscribe(Followed, [&](PubsubTopic, RavoMessage) {
      if (!holding) return Future<void>::completedVoid();
      auto f = Future<void>::init("held delivery");
      pending.push_back(f);
      return f;
    });
    // One delivery that does not end fills the address's share: every frame
    // read after it waits.
    MessagePathLimits limits;
    limits.delivering = {16, int64_t{1} << 30, 1, int64_t{1} << 30};
    relay.relay->setMessagePathLimits(limits);
    waitFor(relay.sw->start());
    waitFor(relay.relay->startRelay());
    SwitchOptions o;
    o.label = "pinging host";
    o.tcp = true;
    o.host = "127.0.0.3";
    auto honest = testSwitch(o);
    waitFor(honest->start());
    waitFor(honest->connect(relay.id(), relay.sw->peerInfo->listenAddrs, false));
    // The honest pings before the attack, on this machine and build.
    const Pings quiet = quietPings(honest, relay.id());
    ASSERT_EQ(quiet.failed, 0);

    std::vector<Rc<HostilePeer>> hosts;
    std::vector<Rc<Connection>> streams;
    for (int h = 0; h < hostsCount; ++h) {
      hosts.push_back(waitFor(HostilePeer::join(relay.sw->peerInfo->listenAddrs[0], "127.0.0.2",
                                                "framing host " + std::to_string(h))));
      for (int s = 0; s < streamsPerHost; ++s) streams.push_back(waitFor(hosts.back()->openStream()));
    }
    // Made before the heap is read and the pings start: the hosts share the
    // node's loop, and encoding thousands of records is their work, not the
    // node's.
    std::vector<Bytes> made;
    int64_t written = 0;
    for (size_t s = 0; s < streams.size(); ++s) {
      made.push_back(row.frame(s << 20));
      ASSERT_LE(static_cast<int64_t>(made.back().size()), FrameLimit);
      written += static_cast<int64_t>(made.back().size());
    }
    auto& m = peerRoomMetrics();
    auto& waits = messagePathMetrics().deliveryFullWaits;
    const double before = boundsTotal(waits) + counterTotal(m.frameRoomWaits) +
                          counterTotal(m.framesOverDecodeBudget);
    const double refusedBefore = counterTotal(m.framesOverDecodeBudget);
    const double roomWaitsBefore = counterTotal(m.frameRoomWaits);
    const size_t heapBefore = heapInUse();
    const int64_t rssBefore = residentBytes();

    bool pinging = true;
    Pings pings;
    auto pinger = pingWhile(honest, relay.id(), &pinging, &pings);
    for (size_t s = 0; s < streams.size(); ++s)
      (void)waitFor(withTimeout(streams[s]->writeLp(made[s]), seconds(10)));
    // Refused frames: every one has been read and refused, those that
    // waited for room to be read too. Else every frame but the first has
    // been refused, waits for delivery room or waits for room to be read.
    const auto frames = static_cast<double>(streams.size());
    ASSERT_TRUE(eventually([&] {
      if (row.refused) return counterTotal(m.framesOverDecodeBudget) - refusedBefore >= frames;
      return boundsTotal(waits) + counterTotal(m.frameRoomWaits) +
                 counterTotal(m.framesOverDecodeBudget) - before >=
             frames - 1;
    }, seconds(30)));
    steps(20);
    const int64_t heapGrew = static_cast<int64_t>(heapInUse()) - static_cast<int64_t>(heapBefore);
    const HeldRoom::Held inHand = relay.relay->peerRooms->reading.of("/ip4/127.0.0.2");
    std::cout << "[ figures  ] " << row.name << ": " << streams.size() << " frames of "
              << written / static_cast<int64_t>(streams.size()) / 1024 << " KiB, "
              << inHand.entries << " in hand counted at " << inHand.bytes / 1024 << " KiB, "
              << counterTotal(m.framesOverDecodeBudget) - refusedBefore << " refused; heap +"
              << heapGrew / 1024 << " KiB, RSS " << rssBefore / (1 << 20) << " -> "
              << residentBytes() / (1 << 20) << " MiB\n";
    // The frames in hand take no more than they are counted at, besides
    // what the muxer holds of the frames written (each stream's one frame,
    // unread) and a little.
    const int64_t slack = written + (int64_t{1} << 20);
    EXPECT_LE(heapGrew, inHand.bytes + slack);
    EXPECT_LE(inHand.bytes, FrameBytesInHandPerAddress);
    if (row.refused) {
      EXPECT_EQ(counterTotal(m.framesOverDecodeBudget) - refusedBefore, frames);
      EXPECT_EQ(inHand.entries, 0);
    } else {
      // Frames decoded aside are read while others are decoded: those the
      // share has no room for wait to be read, or in hand at their bytes to
      // be decoded into.
      EXPECT_GT(inHand.entries, 0);
      EXPECT_GT(counterTotal(m.frameRoomWaits) - roomWaitsBefore, 0);
    }
    pinging = false;
    waitFor(pinger);
    std::cout << "[ figures  ] " << row.name << ": " << pings.answered
              << " honest pings, the slowest " << milliseconds(pings.longest)
              << " ms; before the attack " << milliseconds(quiet.longest) << " ms\n";
    EXPECT_GT(pings.answered, 0);
    EXPECT_EQ(pings.failed, 0);
    EXPECT_LE(pings.longest, latencyBound(quiet.longest));

    holding = false;
    for (auto& p : pending) p.complete();
    pending.clear();
    for (auto& s : streams) waitFor(s->close());
    for (auto& h : hosts) waitFor(h->leave());
    waitFor(honest->stop());
    finish(relay);
    EXPECT_EQ(relay.relay->peerRooms->reading.total().entries, 0);
  }
}

}  // namespace
}  // namespace ravo::testing

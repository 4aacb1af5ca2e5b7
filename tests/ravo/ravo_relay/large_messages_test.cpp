// Messages of megabytes between two relays of ours over TCP, Noise and yamux,
// each from a host of its own, both with their own bounds:
// - a message of up to the relay's `maxMessageSize`, the only thing its
//   sender's address has the receiver hold, is read, decoded and delivered
//   whole, and the streams it came on live on. What the receiver charges the
//   sender's address for it is what the message holds, never what a frame of
//   its size could decode into (nine times its length), which put every
//   message past 2.7 MB over the address's share of the source account and
//   had the muxer reset the sender's streams;
// - a message of 7.5 MB is delivered while a host of four other addresses
//   keeps frames in hand in the receiver's reading room: the room counts a
//   frame at what it holds, not at what it could decode into, which for a
//   frame past 7 MB was more than the room's whole and waited for a moment
//   when the room held nothing.
#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/protocols/pubsub/peer_rooms.h"
#include "libp2p/source_account.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo::testing {
namespace {

const std::string Topic = "/ravo/2/rs/7/0";
constexpr int64_t MiB = 1 << 20;

struct Row {
  const char* name;
  int64_t maxMessageSize;
  size_t payload;
};

// A payload no two rows share and no byte of which repeats its neighbour's
// pattern, so that a message cut or shifted anywhere is told apart.
Bytes payloadOf(size_t size) {
  Bytes b(size);
  uint32_t x = static_cast<uint32_t>(size);
  for (auto& byte : b) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Streams the receiver's muxer reset for what their address held, whatever
// the bound.
double resetsOverShare() {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_muxer_streams_reset_over_share") return counterTotal(*c);
  return 0;
}

// Starts both nodes on `Topic`, connects them, and tells whether each then
// has the other in its mesh.
bool meshed(RelayNode& sender, RelayNode& receiver) {
  for (RelayNode* n : {&sender, &receiver}) {
    n->subscribe(Topic);
    waitFor(n->sw->start());
    waitFor(n->relay->startRelay());
  }
  waitFor(sender.sw->connect(receiver.id(), receiver.sw->peerInfo->listenAddrs, false));
  return eventually([&] {
    return sender.relay->getNumPeersInMesh(Topic).value() == 1 &&
           receiver.relay->getNumPeersInMesh(Topic).value() == 1;
  });
}

class LargeMessages : public RelayTest {};

TEST_F(LargeMessages, ALoneMessageUpToTheMaximumIsDeliveredWholeAndItsStreamsLiveOn) {
  const Row rows[] = {
      {"4 MB under 8192KiB", 8192 * 1024, 4'000'000},
      {"7.5 MB under 8192KiB", 8192 * 1024, 7'500'000},
      // Within a share of the source account, but not twice: the frame it
      // came in and the stage it is in must not each count it.
      {"20 MiB under the largest maximum", std::numeric_limits<int64_t>::max(),
       static_cast<size_t>(20 * MiB)},
      // Past what the source account lets an address hold over all rooms.
      {"30 MiB under the largest maximum", std::numeric_limits<int64_t>::max(),
       static_cast<size_t>(30 * MiB)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RelayNode sender("large sender", true, row.maxMessageSize, "127.0.0.41");
    RelayNode receiver("large receiver", true, row.maxMessageSize, "127.0.0.42");
    ASSERT_TRUE(meshed(sender, receiver));
    const double resetsBefore = resetsOverShare();
    const Rc<SourceAccount>& account = receiver.sw->sourceAccount;
    const std::string source = "/ip4/127.0.0.41";

    RavoMessage large;
    large.payload = payloadOf(row.payload);
    large.contentTopic = "/test/1/large/proto";
    large.timestamp = 5;
    ASSERT_EQ(waitFor(sender.relay->publish(Topic, large)).value(), 1);
    ASSERT_TRUE(eventually([&] { return !receiver.received.empty(); }, seconds(60)))
        << "the muxer reset " << resetsOverShare() - resetsBefore << " streams";
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_TRUE(receiver.received[0].second.payload == large.payload);
    EXPECT_EQ(resetsOverShare(), resetsBefore);
    // Once handled, the message is nothing the address holds: the account
    // keeps only what the muxer counts for the sender's streams.
    EXPECT_TRUE(eventually([&] { return account->of(source) < MiB; }))
        << account->of(source) << " bytes held";

    // The streams the message came on carry the next one.
    ASSERT_EQ(waitFor(sender.relay->publish(Topic, ravoMessage("after the large one"))).value(), 1);
    ASSERT_TRUE(eventually([&] { return receiver.received.size() == 2; }));
    EXPECT_EQ(receiver.payloads(Topic).back(), "after the large one");
    finish(sender);
    finish(receiver);
  }
}

TEST_F(LargeMessages, AMessageOf7_5MBIsDeliveredWhileAnotherHostKeepsFramesInHand) {
  const std::string Parked = "/ravo/2/rs/7/1";
  constexpr int64_t MaxMessageSize = 8192 * 1024;
  RelayNode sender("large sender", true, MaxMessageSize, "127.0.0.41");
  RelayNode receiver("busy receiver", true, MaxMessageSize, "127.0.0.42");
  // The host's messages are delivered to a handler that does not end until
  // the test ends, one at a time for each address: its further frames wait
  // in hand, decoded, for delivery room, and others for room to be read.
  std::vector<Future<void>> parked;
  bool parking = true;
  receiver.relay->subscribe(Parked, [&](PubsubTopic, RavoMessage) {
    if (!parking) return Future<void>::completedVoid();
    parked.push_back(Future<void>::init("parked delivery"));
    return parked.back();
  });
  MessagePathLimits limits;
  limits.validating = {1 << 16, int64_t{1} << 30, 1 << 16, int64_t{1} << 30};
  limits.delivering = {1 << 16, int64_t{1} << 30, 1, int64_t{1} << 30};
  receiver.relay->setMessagePathLimits(limits);
  ASSERT_TRUE(meshed(sender, receiver));

  // One host of four addresses, seven streams each, a frame of one message
  // of 1 MiB on each.
  const std::vector<std::string> addresses = {"127.0.0.51", "127.0.0.52", "127.0.0.53",
                                              "127.0.0.54"};
  constexpr int StreamsPerAddress = 7;
  std::vector<Rc<HostilePeer>> hosts;
  std::vector<Rc<Connection>> streams;
  for (const auto& address : addresses) {
    hosts.push_back(waitFor(
        HostilePeer::join(receiver.sw->peerInfo->listenAddrs[0], address, "framing " + address)));
    for (int s = 0; s < StreamsPerAddress; ++s)
      streams.push_back(waitFor(hosts.back()->openStream()));
  }
  auto& rooms = peerRoomMetrics();
  auto& deliveryWaits = messagePathMetrics().deliveryFullWaits;
  const double waitsBefore = boundsTotal(deliveryWaits) + counterTotal(rooms.frameRoomWaits);
  for (size_t s = 0; s < streams.size(); ++s) {
    RavoMessage m;
    m.payload = payloadOf(static_cast<size_t>(MiB) + s);
    m.contentTopic = "/test/1/parked/proto";
    m.timestamp = 5;
    RPCMsg rpc;
    rpc.messages = {pubsubMessage(m, Parked)};
    (void)waitFor(withTimeout(streams[s]->writeLp(encodeRpcMsg(rpc, false)), seconds(30)));
  }
  // The checks run apart, so that a failed one still ends the parked
  // deliveries, without which the nodes would never stop.
  [&] {
    // The first frame of each address is delivered and parked; every other
    // one waits, in hand or for room to be read or decoded.
    const auto others = static_cast<double>(streams.size() - addresses.size());
    ASSERT_TRUE(eventually(
        [&] {
          return parked.size() == addresses.size() &&
                 boundsTotal(deliveryWaits) + counterTotal(rooms.frameRoomWaits) - waitsBefore >=
                     others;
        },
        seconds(60)));
    auto hostHolds = [&] {
      int64_t bytes = 0;
      for (const auto& address : addresses)
        bytes += receiver.relay->peerRooms->reading.of("/ip4/" + address).bytes;
      return bytes;
    };
    const int64_t busy = hostHolds();
    std::cout << "[ figures  ] the host holds " << busy / 1024
              << " KiB of frames in hand, the room "
              << receiver.relay->peerRooms->reading.total().bytes / 1024 << " KiB\n";
    ASSERT_GT(busy, 0);

    const double resetsBefore = resetsOverShare();
    RavoMessage large;
    large.payload = payloadOf(7'500'000);
    large.contentTopic = "/test/1/large/proto";
    large.timestamp = 5;
    ASSERT_EQ(waitFor(sender.relay->publish(Topic, large)).value(), 1);
    ASSERT_TRUE(eventually([&] { return !receiver.payloads(Topic).empty(); }, seconds(120)))
        << "the room holds " << receiver.relay->peerRooms->reading.total().bytes / 1024
        << " KiB, of them the host " << hostHolds() / 1024 << " KiB";
    ASSERT_EQ(receiver.payloads(Topic).size(), 1u);
    for (const auto& [topic, m] : receiver.received)
      if (topic == Topic) EXPECT_TRUE(m.payload == large.payload);
    // Delivered while the host still held a frame in hand for each address.
    EXPECT_GE(hostHolds(), static_cast<int64_t>(addresses.size()) * MiB);
    EXPECT_EQ(parked.size(), addresses.size());
    EXPECT_EQ(resetsOverShare(), resetsBefore);
  }();

  parking = false;
  for (auto& p : parked) p.complete();
  for (auto& s : streams) waitFor(s->close());
  for (auto& h : hosts) waitFor(h->leave());
  finish(sender);
  finish(receiver);
  EXPECT_EQ(receiver.relay->peerRooms->reading.total().entries, 0);
}

}  // namespace
}  // namespace ravo::testing

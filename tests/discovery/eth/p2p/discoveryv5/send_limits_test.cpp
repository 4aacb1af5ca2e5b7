// What waits to be sent: each destination's share and the total, in datagrams
// and bytes, held and given back; over real datagrams, one address with a
// session flooding FINDNODE at full speed while an honest node on another
// pings the node and asks it for nodes.
#include "discovery/eth/p2p/discoveryv5/send_limits.h"

#include <chrono>
#include <cstdio>

#include "discovery/eth/p2p/discoveryv5/encoding.h"
#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "flood_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "protocol_support.h"
#include "test_support.h"

namespace ravo {
namespace {

using discv5::DiscoveryConfig;
using discv5::FindNodeResultLimit;
using discv5::Protocol;
using testing::envOr;
using testing::Flooder;
using testing::makeProtocol;
using testing::metricSample;
using testing::ProtocolOptions;
using testing::spinFor;
using testing::threadCpuSeconds;
using Outcome = SendLimits::Outcome;

// ---- the shares and the total ----

TEST(SendLimits, EachDestinationHoldsItsShareWithinTheTotal) {
  // 5 datagrams and 4000 bytes in all; 3 and 2000 for one destination.
  SendLimits limits({5, 4000}, {3, 2000});
  struct Step {
    const char* name;
    const char* destination;
    // Datagrams held (released when negative: one of `bytes`).
    int datagrams;
    size_t bytes;
    Outcome outcome;
    size_t totalDatagrams;
    size_t totalBytes;
  } steps[] = {
      {"one datagram", "a", 1, 500, Outcome::Held, 1, 500},
      {"an answer of two", "a", 2, 1000, Outcome::Held, 3, 1500},
      {"past the share's datagrams", "a", 1, 10, Outcome::ShareFull, 3, 1500},
      {"another destination has its own share", "b", 2, 1500, Outcome::Held, 5, 3000},
      {"past the total's datagrams", "c", 1, 100, Outcome::QueueFull, 5, 3000},
      {"a datagram leaves", "a", -1, 500, Outcome::Held, 4, 2500},
      {"past the share's bytes", "b", 1, 600, Outcome::ShareFull, 4, 2500},
      {"room again in the total", "c", 1, 100, Outcome::Held, 5, 2600},
      {"an answer larger than a share is refused whole", "d", 4, 100, Outcome::ShareFull, 5, 2600},
      {"the others leave", "b", -1, 700, Outcome::Held, 4, 1900},
      {"", "b", -1, 800, Outcome::Held, 3, 1100},
      {"", "a", -1, 500, Outcome::Held, 2, 600},
      {"", "a", -1, 500, Outcome::Held, 1, 100},
      {"large datagrams", "e", 2, 1900, Outcome::Held, 3, 2000},
      {"", "f", 1, 1990, Outcome::Held, 4, 3990},
      {"past the total's bytes", "g", 1, 20, Outcome::QueueFull, 4, 3990},
  };
  for (const Step& s : steps) {
    if (s.datagrams < 0) {
      limits.release(s.destination, s.bytes);
    } else {
      EXPECT_EQ(limits.check(s.destination, s.datagrams, s.bytes), s.outcome) << s.name;
      const size_t held = limits.datagramsHeldBy(s.destination);
      EXPECT_EQ(limits.tryHold(s.destination, s.datagrams, s.bytes), s.outcome) << s.name;
      if (s.outcome != Outcome::Held) {
        EXPECT_EQ(limits.datagramsHeldBy(s.destination), held) << s.name;
      }
    }
    EXPECT_EQ(limits.datagrams(), s.totalDatagrams) << s.name;
    EXPECT_EQ(limits.bytes(), s.totalBytes) << s.name;
  }
  // A destination that has nothing left is forgotten.
  EXPECT_EQ(limits.datagramsHeldBy("a"), 0u);
  EXPECT_EQ(limits.bytesHeldBy("e"), 1900u);
  EXPECT_EQ(limits.destinations(), 3u);
  for (auto [destination, bytes] : {std::pair("c", 100), {"e", 950}, {"e", 950}, {"f", 1990}})
    limits.release(destination, static_cast<size_t>(bytes));
  EXPECT_EQ(limits.destinations(), 0u);
  EXPECT_EQ(limits.bytes(), 0u);

  // Bounds below one datagram of the largest size are raised to it.
  SendLimits least({0, 0}, {0, 0});
  EXPECT_EQ(least.tryHold("a", 1, maxPacketSize), Outcome::Held);
  EXPECT_EQ(least.tryHold("a", 1, 1), Outcome::ShareFull);
}

// ---- a flood of requests on a session ----

// The most waiting to be sent, sampled every millisecond.
struct QueuePeak {
  size_t bytes = 0;
  size_t datagrams = 0;
  size_t flooderBytes = 0;
};

Future<void, Raises<>> watchSendQueue(Rc<Protocol> node, std::string flooder, QueuePeak* peak) {
  while (true) {
    peak->bytes = std::max(peak->bytes, node->sendLimits.bytes());
    peak->datagrams = std::max(peak->datagrams, node->transp->queue.size());
    peak->flooderBytes = std::max(peak->flooderBytes, node->sendLimits.bytesHeldBy(flooder));
    co_await sleepAsync(milliseconds(1));
  }
}

// Seen nodes at distance 256 of `node`, each on its own loopback address: a
// FINDNODE for that distance is answered with all 16, three to a datagram.
void seedFullDistance(Protocol& node) {
  auto rng = testing::seededRng(71);
  for (size_t added = 0; added < FindNodeResultLimit;) {
    Rc<Node> n = testing::makeNode(rng, "127.1.0." + std::to_string(added + 1), 9000);
    if (logDistance(n->id, node.localNode->id) != 256) continue;
    ASSERT_TRUE(node.addNode(n));
    node.routingTable.setJustSeen(n);
    ++added;
  }
}

// A peer on `ip` sets up a session with `node`, then seals `count` FINDNODE
// for distance 256 on it, to be sent blind from its address (free again when
// this returns) without reading the answers.
std::vector<Bytes> findNodesOnASession(Protocol& node, const std::string& ip, uint64_t seed,
                                       int count, Address& from) {
  auto peer = makeRc<testing::ScriptedPeer>(ip, seed);
  from = peer->address;
  std::vector<Bytes> packets;
  peer->handshake(node, encodeMessage(PingMessage{1}, RequestId{{1}}));
  auto pong = peer->next(node);
  const bool session =
      pong.isOk() && pong.value().flag == Flag::OrdinaryMessage && pong.value().messageOpt();
  EXPECT_TRUE(session) << ip << " has no session";
  for (int i = 0; session && i < count; ++i) {
    const Bytes request = encodeMessage(
        FindNodeMessage{{256}}, RequestId{{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}});
    packets.push_back(
        peer->codec
            .encodeMessagePacket(peer->rng, node.localNode->id, peer->addressOf(node), request)
            .packet);
  }
  peer->close();
  return packets;
}

// One address (127.0.0.2) sets up a session with the node, then floods it with
// FINDNODE, each worth six NODES datagrams, while an honest node on 127.0.0.3
// pings it and asks it for nodes ten times. What waits to be sent stays within
// the flooder's share and the honest answers beside it, the flooder is answered
// no more often than its rate of requests allows, and nine honest requests in
// ten or more are answered.
//
// The flood's rate is half as much again as a node without the bounds can
// answer, measured first on such a node on this machine and build (its thread's
// time per FINDNODE answered in full). Such a node falls behind: its socket,
// which writes one datagram a turn of the loop, falls further behind with every
// request read, the queue grows with the flood (hundreds of megabytes within
// seconds), the honest answers wait behind all of it past their timeout, and
// the kernel drops the honest requests it has no room for. With the bounds the
// node reads the flood and leaves the requests past the flooder's rate
// unanswered, which costs its thread a fraction of answering them. Without the
// rate of requests, the flooder's share of the queue refills as fast as it
// drains and the node answers thousands of its requests. The node's socket
// holds a second of the flood, so that a thread waiting for a core on a busy
// machine loses no honest datagram; an honest request whose answer was lost is
// tried once more all the same, as a client would. When the kernel dropped
// datagrams even so while the node's thread waited for a core for most of as
// long as that room lasts, the machine rather than the bounds decided the run,
// and the flood runs once more. RAVO_DISCV5_FLOOD_RATE (requests a second, 0
// for as fast as the thread can) sizes it by hand.
TEST(SendFlood, HonestRequestsAreAnsweredWhileOneAddressFloodsFindNode) {
  ProtocolOptions unboundedOptions;
  unboundedOptions.config = DiscoveryConfig{};
  unboundedOptions.config.requestsPerAddressPerSecond = int64_t{1} << 40;
  unboundedOptions.config.sendQueueDatagrams = unboundedOptions.config.sendDatagramsPerAddress =
      1 << 30;
  unboundedOptions.config.sendQueueBytes = unboundedOptions.config.sendBytesPerAddress = 1 << 30;
  Rc<Protocol> unbounded = makeProtocol("127.0.0.5", unboundedOptions);
  unbounded->open();
  seedFullDistance(*unbounded);
  Address asker;
  const std::vector<Bytes> asks = findNodesOnASession(*unbounded, "127.0.0.6", 73, 64, asker);
  const double perAnswer =
      asks.empty() ? 0 : testing::threadSecondsPerDatagram(*unbounded, asker, asks, 512);
  waitFor(unbounded->closeWait());
  ASSERT_GT(perAnswer, 0) << "what answering a FINDNODE takes was not measured";
  const double rate = envOr("RAVO_DISCV5_FLOOD_RATE", 1.5 / perAnswer);

  ProtocolOptions nodeOptions;
  nodeOptions.config = DiscoveryConfig{};
  Rc<Protocol> node = makeProtocol("127.0.0.4", nodeOptions);
  node->open();
  const Address nodeAddress = *node->localNode->address;
  seedFullDistance(*node);
  Address flooder;
  const std::vector<Bytes> findNodes = findNodesOnASession(*node, "127.0.0.2", 72, 1024, flooder);
  ASSERT_FALSE(findNodes.empty());
  const double roomRate = rate > 0 ? rate : 1e6;
  const double room = testing::roomForFlood(node->transp->fd, roomRate);

  ProtocolOptions honestOptions;
  honestOptions.config = DiscoveryConfig::init(10, 2, 5, seconds(2), seconds(1), 256);
  Rc<Protocol> honest = makeProtocol("127.0.0.3", honestOptions);
  honest->open();
  Rc<Node> target = Node::fromRecord(node->localNode->record);
  int retried = 0;
  // Pings answered and FINDNODEs answered in full, of `rounds` each.
  auto honestRounds = [&](int rounds) {
    int pongs = 0, nodes = 0;
    for (int i = 0; i < rounds; ++i) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (waitFor(honest->ping(target)).isOk()) {
          ++pongs;
          break;
        }
        retried += attempt == 0 ? 1 : 0;
      }
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto found = waitFor(honest->findNode(target, {256}));
        if (found.isOk() && found.value().size() == FindNodeResultLimit) {
          ++nodes;
          break;
        }
        retried += attempt == 0 ? 1 : 0;
      }
    }
    return std::pair(pongs, nodes);
  };
  ASSERT_EQ(honestRounds(2), std::pair(2, 2)) << "no answers without a flood";

  testing::LogCapture capture;
  // The flood is held back by its rate of requests, and by its share of the
  // send queue when a burst within the rate fills it.
  auto heldBack = [] {
    double n = 0;
    for (const char* reason : {"request_rate", "send_share", "send_queue"})
      n += metricSample(discoveryAddressLimits(), reason);
    return n;
  };
  // Requests the node answered, from anyone.
  auto answered = [] {
    return metricSample(discv5::discoveryMessageRequestsIncoming()) -
           metricSample(discv5::discoveryMessageRequestsIncoming(), "no_response");
  };
  const int fd = node->transp->fd;
  QueuePeak peak;
  int pongs = 0, nodes = 0;
  double refused = 0, answeredFlood = 0;
  std::chrono::duration<double> wall{};
  for (int run = 1;; ++run) {
    const double heldBack0 = heldBack();
    const double answered0 = answered();
    peak = {};
    auto watch = watchSendQueue(node, sourceOf(flooder), &peak);
    const uint32_t drops0 = testing::socketFigures(fd).drops;
    const double cpu0 = threadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    testing::CoreWaitWatch coreWait(room / roomRate);
    Flooder flood(flooder, nodeAddress, findNodes, rate);
    // Under way: as much sent as the node's socket holds.
    ASSERT_TRUE(testing::spinUntil([&] { return flood.sent() >= room; }, seconds(60)));
    retried = 0;
    std::tie(pongs, nodes) = honestRounds(10);
    const uint64_t sent = flood.stop();
    const double waited = coreWait.stop();
    wall = std::chrono::steady_clock::now() - t0;
    const double busy = 100 * (threadCpuSeconds() - cpu0) / wall.count();
    const uint32_t drops = testing::socketFigures(fd).drops - drops0;
    waitFor(cancelAndWait(watch));
    refused = heldBack() - heldBack0;
    // Every honest request tried was answered, at most.
    answeredFlood = answered() - answered0 - (20 + retried);
    std::printf(
        "[ figures  ] a FINDNODE answered in full takes the node's thread %.1f us; flood of "
        "%.0f/s into room for %.0f datagrams\n"
        "[ figures  ] most waiting to be sent: %zu bytes, %zu datagrams (%zu bytes for the "
        "flooder); honest %d of 10 pings, %d of 10 FINDNODEs answered (%d tried twice); %llu "
        "requests in %.2f s (%.0f/s), %.0f refused, %.0f answered; %u dropped by the kernel; "
        "node thread %.0f%% busy, waiting for a core at most %.2f s of any %.2f s\n",
        1e6 * perAnswer, rate, room, peak.bytes, peak.datagrams, peak.flooderBytes, pongs, nodes,
        retried, static_cast<unsigned long long>(sent), wall.count(),
        static_cast<double>(sent) / wall.count(), refused, answeredFlood, drops, busy, waited,
        room / roomRate);
    if (run == 2 || !testing::starvedByTheMachine(drops, waited, room / roomRate)) break;
    std::printf("[ figures  ] the machine starved the node's thread: the flood again\n");
  }
  EXPECT_GE(pongs, 9);
  EXPECT_GE(nodes, 9);
  EXPECT_LE(peak.flooderBytes, DefaultSendBytesPerAddress);
  // The flooder's share, and the honest node's answers beside it.
  EXPECT_LE(peak.bytes, 2 * DefaultSendBytesPerAddress);
  EXPECT_LE(peak.datagrams, 2 * DefaultSendDatagramsPerAddress);
  EXPECT_GT(refused, 0);
  // A second's worth held, what refilled while the flood lasted, and a second
  // more for the rounding of two clocks.
  EXPECT_LE(answeredFlood, DefaultRequestsPerAddressPerSecond * (2 + wall.count()));
  // A line per reason for the flooder, however often it was refused; none
  // for the honest node.
  const auto lines = capture.text();
  auto linesWith = [&](std::string_view what) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  EXPECT_GE(linesWith("address=/ip4/127.0.0.2 "), 1);
  EXPECT_LE(linesWith("address=/ip4/127.0.0.2 "), 3);
  EXPECT_EQ(linesWith("address=/ip4/127.0.0.3 "), 0);
  waitFor(honest->closeWait());
  waitFor(node->closeWait());
  EXPECT_EQ(node->sendLimits.datagrams(), 0u);
}

}  // namespace
}  // namespace ravo

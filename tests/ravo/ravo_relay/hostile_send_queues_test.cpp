// Hosts whose peers stop reading what a relay of ours sends them and ask by
// IWANT for its large cached messages, each over TCP, Noise and yamux from a
// 127.0.0.N of its own under a fresh key: each peer's send queue fills with
// answers encoded for it alone. What one address's peers, and all peers, hold
// of queued and unwritten frames stays within the address's share and the
// whole, the peers that held the most being cut off; an honest subscriber on
// another address gets every message published meanwhile, and its pings are
// answered. The peers that leave with frames still waiting for them end, and
// give back what they held.
//
// With no share of the incoming connections per address, as a node whose
// colocation limit was lifted had, twelve peers of one address hold no more.
//
// RAVO_SEND_QUEUE_ATTACK set: 20 peers over four addresses against the
// relay's own bounds, and 38 peers of one address
// without a share of the connections, printing the process's resident
// memory.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "libp2p/protocols/pubsub/gossipsub/behavior.h"
#include "libp2p/protocols/pubsub/peer_rooms.h"
#include "libp2p/utils/heap_support.h"
#include "ravo/ravo_relay/relay_attack_support.h"

namespace ravo::testing {
namespace {

// Peers the send room cut off, by either bound.
double sendCutoffs() {
  auto& c = peerRoomMetrics().sendCutoffs;
  return testing::metricSample(c, "address") + testing::metricSample(c, "total");
}

const std::string Followed = "/ravo/2/rs/42/0";
constexpr size_t MessageBytes = 100 * 1024;
constexpr int64_t FrameLimit = 153600;
// Each IWANT asks for 30 new messages, all answered (3,000 KiB, within the
// answer's bound); two of them make 6 MB for each peer, within its own bound,
// which it holds as long as it stays.
constexpr int PerIWant = 30;
constexpr int IWantsPerPeer = 2;
constexpr int Cached = PerIWant * IWantsPerPeer;

// What a peer holds to be sent: queued, and handed to its stream unwritten.
int64_t heldFor(const PubSubPeer& peer) {
  const auto& q = *peer.rpcmessagequeue;
  return q.queuedBytes + q.unwrittenBytes;
}

struct Row {
  const char* name;
  std::vector<std::string> addresses;
  int peersPerAddress;
  PeerRoomLimits limits;
  // The switch's share of incoming connections per address; 0: none, as a
  // node whose colocation limit was lifted once had.
  int64_t connectionsPerAddress = MaxIncomingPerAddress;
};

PeerRoomLimits smallerWhole() {
  PeerRoomLimits l;
  l.sending.bytes = int64_t{24} << 20;
  return l;
}

class HostileSendQueuesTest : public RelayTest {};

TEST_F(HostileSendQueuesTest, PeersThatStopReadingHoldTheirAddressShareAndNoMoreThanTheWhole) {
  std::vector<Row> rows = {
      {"one address", {"127.0.0.2"}, 4, {}},
      // The shares hold whatever number of connections an address has.
      {"twelve peers of an address without a share of the connections",
       {"127.0.0.2"},
       12,
       {},
       0},
      {"four addresses and a smaller whole",
       {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       2,
       smallerWhole()},
  };
  if (fullSizeBy("RAVO_SEND_QUEUE_ATTACK"))
    rows = {{"20 peers over four addresses",
             {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
             5,
             {}},
            {"38 peers of an address without a share of the connections",
             {"127.0.0.2"},
             38,
             {},
             0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RelayNode relay("queueing relay", true, FrameLimit);
    relay.relay->setPeerRoomLimits(row.limits);
    relay.sw->connManager->maxIncomingPerAddress = row.connectionsPerAddress;
    relay.subscribe(Followed);
    waitFor(relay.sw->start());
    waitFor(relay.relay->startRelay());
    RelayNode honest("reading host", true, FrameLimit, "127.0.0.3");
    honest.subscribe(Followed);
    waitFor(honest.sw->start());
    waitFor(honest.relay->startRelay());
    waitFor(honest.sw->connect(relay.id(), relay.sw->peerInfo->listenAddrs, false));
    // The honest pings before the attack, on this machine and build.
    const Pings quiet = quietPings(honest.sw, relay.id());
    ASSERT_EQ(quiet.failed, 0);

    // The cached messages every hostile peer will ask for.
    std::vector<MessageId> ids;
    for (int i = 0; i < Cached; ++i) {
      ids.push_back(toBytes("large " + std::to_string(i)));
      relay.relay->mcache.put(ids.back(), Message{{}, Bytes(MessageBytes, static_cast<uint8_t>(i)),
                                                  {}, Followed, {}, {}});
    }
    std::map<PeerId, int> iwantsFrom;
    auto observer = makeRc<PubSubObserver>();
    observer->onRecv = [&](PubSubPeer& from, RPCMsg& rpc) {
      if (rpc.control) iwantsFrom[from.peerId] += static_cast<int>(rpc.control->iwant.size());
    };
    relay.relay->addObserver(observer);

    std::vector<Rc<HostilePeer>> hosts;
    for (const auto& address : row.addresses)
      for (int k = 0; k < row.peersPerAddress; ++k)
        hosts.push_back(waitFor(HostilePeer::join(relay.sw->peerInfo->listenAddrs[0], address,
                                                  address + " asker " + std::to_string(k), true)));
    ASSERT_TRUE(eventually([&] {
      for (const auto& h : hosts)
        if (!relay.relay->peers.contains(h->id) || h->heldStreams() == 0) return false;
      auto subscribers = relay.relay->getNumConnectedPeers(Followed);
      return subscribers.isOk() && subscribers.value() >= 1;
    }));
    const size_t heapBefore = heapInUse();
    const int64_t rssBefore = residentBytes();
    const double cutBefore = counterTotal(disconnectsOverNonPriorityQueueLimit());
    const double roomCutsBefore = sendCutoffs();

    bool pinging = true;
    Pings pings;
    auto pinger = pingWhile(honest.sw, relay.id(), &pinging, &pings);
    // Each peer asks for what was offered to it, in two IWANTs; a peer cut
    // off meanwhile asks no more.
    std::map<PeerId, int> sentBy;
    for (int w = 0; w < IWantsPerPeer; ++w)
      for (size_t h = 0; h < hosts.size(); ++h) {
        Rc<PubSubPeer>* known = relay.relay->peers.find(hosts[h]->id);
        if (known == nullptr || (*known)->disconnected) continue;
        Rc<PubSubPeer> asker = *known;
        ControlIWant iwant;
        for (int i = w * PerIWant; i < (w + 1) * PerIWant; ++i) {
          asker->sentIHaves.front().insert(ids[static_cast<size_t>(i)]);
          iwant.messageIDs.push_back(ids[static_cast<size_t>(i)]);
        }
        RPCMsg asking;
        asking.control = ControlMessage{};
        asking.control->iwant = {iwant};
        auto written = hosts[h]->send(asking);
        ++sentBy[asker->peerId];
        (void)waitFor(withTimeout(written, seconds(10)));
        // Answered before the next: the order of cut-offs is the test's.
        ASSERT_TRUE(eventually([&] {
          return iwantsFrom[asker->peerId] == sentBy[asker->peerId] || asker->disconnected ||
                 !relay.relay->peers.contains(asker->peerId);
        }, seconds(30)));
      }
    steps(20);

    // What each address's peers hold: those cut off hold nothing more.
    std::map<std::string, int64_t> byAddress;
    int64_t total = 0;
    int cut = 0;
    for (const auto& h : hosts) {
      Rc<PubSubPeer>* p = relay.relay->peers.find(h->id);
      if (p == nullptr) {
        ++cut;
        continue;
      }
      if ((*p)->disconnected) ++cut;
      byAddress[(*p)->source] += heldFor(**p);
      total += heldFor(**p);
    }
    const int64_t heapGrew = static_cast<int64_t>(heapInUse()) - static_cast<int64_t>(heapBefore);
    std::cout << "[ figures  ] " << row.name << ": " << hosts.size() << " peers hold " << total / 1024
              << " KiB to be sent, " << cut << " cut off; heap +" << heapGrew / 1024
              << " KiB, RSS " << rssBefore / (1 << 20) << " -> " << residentBytes() / (1 << 20)
              << " MiB\n";
    // Each bound, and the one frame that found its share or the whole below
    // it.
    for (const auto& [address, bytes] : byAddress) {
      std::cout << "[ figures  ]   " << address << ": " << bytes / 1024 << " KiB\n";
      EXPECT_LE(bytes, row.limits.sending.bytesPerAddress + FrameLimit) << address;
    }
    EXPECT_LE(total, row.limits.sending.bytes + FrameLimit);
    EXPECT_GT(cut, 0);
    // Every peer cut off is counted as a full queue, those the shared bounds
    // cut off by their bound too.
    const double roomCuts = sendCutoffs() - roomCutsBefore;
    EXPECT_GT(roomCuts, 0);
    EXPECT_GE(counterTotal(disconnectsOverNonPriorityQueueLimit()) - cutBefore, roomCuts);
    EXPECT_EQ(counterTotal(disconnectsOverNonPriorityQueueLimit()) - cutBefore, cut);

    // The honest subscriber reads on and is sent everything.
    constexpr int Published = 20;
    for (int i = 0; i < Published; ++i) {
      auto published = waitFor(relay.relay->publish(
          Followed, ravoMessage(std::string(MessageBytes, 'a' + i % 26) + std::to_string(i))));
      EXPECT_TRUE(published.isOk()) << i;
    }
    EXPECT_TRUE(eventually(
        [&] { return honest.received.size() == static_cast<size_t>(Published); }, seconds(30)))
        << honest.received.size();
    Rc<PubSubPeer>* reader = relay.relay->peers.find(honest.id());
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE((*reader)->disconnected);
    pinging = false;
    waitFor(pinger);
    std::cout << "[ figures  ] " << pings.answered << " honest pings, the slowest "
              << milliseconds(pings.longest) << " ms; before the attack "
              << milliseconds(quiet.longest) << " ms\n";
    EXPECT_GT(pings.answered, 0);
    EXPECT_EQ(pings.failed, 0);
    EXPECT_LE(pings.longest, latencyBound(quiet.longest));

    for (auto& h : hosts) waitFor(h->leave());
    hosts.clear();
    // The peers that left with frames still waiting end, and what they held
    // goes with them.
    EXPECT_TRUE(eventually([&] {
      return relay.relay->peers.size() == 1 && relay.relay->stoppingPeers() == 0;
    }, seconds(10)));
    EXPECT_EQ(relay.relay->peerRooms->sending.total().bytes, 0);
    waitFor(honest.relay->stopRelay());
    waitFor(honest.sw->stop());
    finish(relay);
  }
}

}  // namespace
}  // namespace ravo::testing

// One host of four addresses (127.0.0.1–4) holds a node's inbound relay
// places with fresh keys: each of its 24 keys connects over TCP, Noise and
// yamux, tells the node's cluster, opens a relay stream and holds it, and
// once the node drops it the next key of that address takes its turn. Then
// ten honest relay peers join from five other addresses (two each), and an
// honest pub/sub pair from two more, one publishing 20 messages that the node
// relays to the other. The host's keys keep trying all along. The control is
// the same node and the same honest peers without the host.
//
// The test waits for what only grows: the keys the node dropped since the
// honest peers joined. Forty-eight of them (two for each of the host's keys)
// are forty-eight decisions of the node between the honest peers' places and
// the host's, whatever the machine's speed.
#include <gmock/gmock.h>

#include <iostream>

#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_peers.h"
#include "ravo/node/peers_at_addresses.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo::testing {
namespace {

const std::string Topic = "/ravo/2/rs/1/0";
// The keys a host address keeps trying at once: more than its share of the
// places, fewer than the connection manager lets one address hold.
constexpr int KeysPerAddress = 6;
// The node's decisions the test waits for after the honest peers joined.
constexpr int64_t DecisionsAfterJoins = 2 * 4 * KeysPerAddress;
constexpr int PairMessages = 20;

// A relay peer of ours at `host`: it answers the node's metadata check with
// cluster 1, and serves the relay by holding what is sent to it.
Rc<Switch> relayPeerAt(const std::string& label, const std::string& host) {
  auto sw = switchAt(label, host, false);
  auto metadata = RavoMetadata::create(1, [] { return std::vector<uint16_t>{0}; });
  waitFor(metadata->start());
  sw->mount(metadata);
  sw->mount(makeRc<HoldProtocol>(std::string(RavoRelayCodec)));
  waitFor(sw->start());
  return sw;
}

// The host's keys, on the test's loop: each address keeps `KeysPerAddress`
// keys trying, a dropped key's turn going to a fresh one.
class HostKeys {
 public:
  HostKeys(PeerId node, std::vector<MultiAddress> addrs) : node_(node), addrs_(std::move(addrs)) {}
  ~HostKeys() { stop(); }

  void start(const std::vector<std::string>& hosts) {
    for (const auto& host : hosts)
      for (int k = 0; k < KeysPerAddress; ++k) tasks_.add(turns(host, k));
  }
  void stop() {
    stopping_ = true;
    waitFor(tasks_.cancelAndWaitAll());
  }
  // Keys that were connected and that the node then dropped.
  int64_t dropped = 0;

 private:
  Future<void, Raises<>> turns(std::string host, int slot) {
    for (int n = 0; !stopping_; ++n) {
      auto once = oneKey(host + " key " + std::to_string(slot) + "." + std::to_string(n), host);
      co_await awaitFinished(once);
      if (once.cancelled()) co_return;
      auto pause = sleepAsync(milliseconds(20));
      co_await awaitFinished(pause);
      if (pause.cancelled()) co_return;
    }
  }

  Future<void> oneKey(std::string label, std::string host) {
    auto sw = switchAt(label, host, false);
    auto metadata = RavoMetadata::create(1, [] { return std::vector<uint16_t>{0}; });
    co_await metadata->start();
    sw->mount(metadata);
    sw->mount(makeRc<HoldProtocol>(std::string(RavoRelayCodec)));
    co_await sw->start();
    auto held = holdPlace(sw);
    co_await awaitFinished(held);
    co_await sw->stop();
    if (held.cancelled()) throw CancelledError();
  }

  Future<void> holdPlace(Rc<Switch> sw) {
    auto connecting = sw->connect(node_, addrs_, false);
    co_await awaitFinished(connecting);
    if (!connecting.completed()) co_return;
    auto stream = sw->dial(node_, std::string(RavoRelayCodec));
    co_await awaitFinished(stream);
    while (!stopping_ && sw->isConnected(node_)) co_await sleepAsync(milliseconds(20));
    if (!stopping_) ++dropped;
    if (stream.completed()) co_await stream.value()->close();
  }

  PeerId node_;
  std::vector<MultiAddress> addrs_;
  bool stopping_ = false;
  TaskSet tasks_;
};

// A relay of ours following `Topic`, at `host`, that tells cluster 1.
struct PairPeer {
  Rc<Switch> sw;
  Rc<RavoRelay> relay;
  int64_t received = 0;

  PairPeer(const std::string& label, const std::string& host) : sw(switchAt(label, host, false)) {
    relay = RavoRelay::create(*sw, 150 * 1024).value();
    sw->mount(relay);
    auto metadata = RavoMetadata::create(1, [] { return std::vector<uint16_t>{0}; });
    waitFor(metadata->start());
    sw->mount(metadata);
    waitFor(sw->start());
    waitFor(relay->startRelay());
    relay->subscribe(Topic, [this](PubsubTopic, RavoMessage) {
      ++received;
      return Future<void>::completedVoid();
    });
  }
  void stop() {
    waitFor(relay->stopRelay());
    waitFor(sw->stop());
  }
};

class InboundRelayPlaces : public NodeTest {};

TEST_F(InboundRelayPlaces, AHostOfFourAddressesLeavesHonestRelayPeersTheirPlaces) {
  struct Row {
    const char* name;
    bool attack;
  } rows[] = {{"control", false}, {"one host of four addresses", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& victim = makeNode(std::string("victim ") + row.name, "127.0.0.60");
    ASSERT_TRUE(mountMetadata(*victim.node, 1).isOk());
    ASSERT_TRUE(waitFor(mountRelay(victim.node, std::nullopt, 150 * 1024)).isOk());
    ASSERT_TRUE(
        subscribe(*victim.node, {SubscriptionKind::PubsubSub, Topic}, [](PubsubTopic, RavoMessage) {
          return Future<void>::completedVoid();
        }).isOk());
    waitFor(start(victim.node));
    // Its loops too, the pruning of relay places among them, as a node runs.
    victim->peerManager->start();
    const int64_t target = victim->peerManager->inRelayPeersTarget;
    ASSERT_EQ(target, 20);
    const PeerId victimId = peerId(*victim.node);
    const auto victimAddrs = victim->sw->peerInfo->listenAddrs;
    auto inRelay = [&] { return victim->peerManager->connectedPeers(RavoRelayCodec).first.size(); };

    HostKeys host(victimId, victimAddrs);
    if (row.attack) {
      host.start({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"});
      ASSERT_TRUE(
          eventually([&] { return static_cast<int64_t>(inRelay()) >= target; }, seconds(120)))
          << "the host took every place: " << inRelay();
    }

    // The honest relay peers and the pair join.
    std::vector<Rc<Switch>> honest;
    for (int i = 0; i < 10; ++i) {
      honest.push_back(relayPeerAt(std::string(row.name) + " honest " + std::to_string(i),
                                   "127.0.0." + std::to_string(5 + i / 2)));
      auto connecting = honest.back()->connect(victimId, victimAddrs, false);
      pollFor(baseOf(connecting));
      if (connecting.completed()) {
        auto stream = honest.back()->dial(victimId, std::string(RavoRelayCodec));
        pollFor(baseOf(stream));
      }
    }
    PairPeer publisher(std::string(row.name) + " publisher", "127.0.0.41");
    PairPeer subscriber(std::string(row.name) + " subscriber", "127.0.0.42");
    for (auto* p : {&publisher, &subscriber}) {
      auto connecting = p->sw->connect(victimId, victimAddrs, false);
      pollFor(baseOf(connecting));
    }

    // What the node decides while the host keeps trying.
    const int64_t droppedAtJoins = host.dropped;
    auto decided = [&](int64_t since) { return host.dropped >= since + DecisionsAfterJoins; };
    auto honestKept = [&] {
      int kept = 0;
      for (const auto& h : honest) kept += victim->sw->isConnected(h->peerInfo->peerId);
      return kept;
    };
    if (row.attack)
      EXPECT_TRUE(eventually([&] { return decided(droppedAtJoins); }, seconds(300)))
          << host.dropped - droppedAtJoins << " keys dropped since the honest peers joined";
    else
      EXPECT_TRUE(eventually([&] { return honestKept() == 10; }, seconds(30)));
    const int kept = honestKept();

    // The pair: its mesh through the node, then the messages.
    auto meshed = [&] {
      return victim->ravoRelay->getNumPeersInMesh(Topic).value() >= 2 &&
             publisher.relay->getNumPeersInMesh(Topic).value() >= 1 &&
             subscriber.relay->getNumPeersInMesh(Topic).value() >= 1;
    };
    const int64_t droppedBeforeMesh = host.dropped;
    eventually([&] { return meshed() || (row.attack && decided(droppedBeforeMesh)); }, seconds(60));
    int published = 0;
    for (int i = 0; i < PairMessages; ++i) {
      RavoMessage m;
      m.contentTopic = "/pair/1/chat/proto";
      m.payload = toBytes("pair message " + std::to_string(i));
      m.timestamp = i + 1;
      published += waitFor(publisher.relay->publish(Topic, m)).isOk();
    }
    const int64_t droppedAfterPublish = host.dropped;
    eventually(
        [&] {
          return subscriber.received == PairMessages ||
                 (row.attack && decided(droppedAfterPublish));
        },
        seconds(60));
    const int64_t delivered = subscriber.received;

    std::cout << "[ " << row.name << " ] relay places " << inRelay() << " of " << target
              << "; honest relay peers connected " << kept << " of 10; pair: " << published
              << " published, " << delivered << " of " << PairMessages << " delivered; "
              << host.dropped << " host keys dropped, "
              << sampleOf("ravo_in_relay_peers_displaced", "ravo_in_relay_peers_displaced_total")
              << " displaced in all\n";
    EXPECT_GE(kept, 8);
    EXPECT_GE(delivered, 18);

    host.stop();
    publisher.stop();
    subscriber.stop();
    for (auto& h : honest) waitFor(h->stop());
    waitFor(stop(victim.node));
  }
}

}  // namespace
}  // namespace ravo::testing

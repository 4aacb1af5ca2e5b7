// One host of four addresses (127.0.0.2 to .5, fresh keys, real sockets)
// filling the rooms of a node's connections and of its gossip router at once,
// from every address: mplex channels that carry 1 MiB nobody reads, pub/sub
// peers that stop reading and ask by IWANT for large cached messages, and
// large messages on the followed topic that the message cache keeps. Each
// room keeps its own shares; what the node's heap grows by over all of them
// stays within 200 MiB less the seen cache's bound, which is fixed memory
// whoever fills it and which this test does not spend the time to fill.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "libp2p/muxers/hostile_muxer_peer.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/source_account.h"
#include "libp2p/utils/heap_support.h"

namespace ravo::testing {
namespace {

const std::string Followed = "/ravo/2/rs/42/0";
const std::vector<std::string> Hosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr int64_t MiB = 1 << 20;
constexpr size_t LargeBytes = 100 * 1024;
// Per address: mplex channels past the muxer's share of an address, askers
// past its share of the send room, and messages past an eighth of the cache.
constexpr int MuxerConnections = 2;
constexpr int ChannelsPerConnection = 30;
constexpr int Askers = 3;
constexpr int AnsweredPerIWant = 30;
constexpr int IWantsPerAsker = 2;
constexpr int CachedPerAddress = 200;
// The whole the test holds the node to.
constexpr int64_t OneHostBound = 200 * MiB;

Message large(const std::string& tag, int i) {
  Bytes data = toBytes(tag + " " + std::to_string(i) + " ");
  data.resize(data.size() + LargeBytes, static_cast<uint8_t>(i));
  return Message{{}, std::move(data), {}, Followed, {}, {}};
}

class HostileRoomsTest : public SwitchTest {};

TEST_F(HostileRoomsTest, OneHostOfFourAddressesHoldsAtMostItsShareOverAllRooms) {
  SwitchOptions o;
  o.label = "rooms victim";
  o.tcp = true;
  o.muxers = {"yamux", "mplex"};
  auto sw = testSwitch(o);
  PubSubSettings settings = relaySettings();
  settings.maxMessageSize = 153600;
  settings.rng = testRng("rooms victim router");
  // No heartbeat while the test runs: the cache keeps what it took.
  GossipSubParams params = relayParams();
  params.heartbeatInterval = minutes(10);
  auto router = PubSub::create<GossipSub>(*sw, std::move(settings), params);
  sw->mount(router);
  ASSERT_TRUE(router->setTopicParams(Followed, relayTopicParams()).isOk());
  router->subscribe(Followed,
                    TopicHandler{[](std::string, Bytes) { return Future<void>::completedVoid(); }});
  waitFor(sw->start());
  const MultiAddress target = sw->peerInfo->listenAddrs[0];

  // What the askers will ask for, cached as the node's own.
  std::vector<MessageId> offered;
  for (int i = 0; i < AnsweredPerIWant * IWantsPerAsker; ++i) {
    offered.push_back(toBytes("offered " + std::to_string(i)));
    router->mcache.put(offered.back(), large("offered", i));
  }
  const int64_t heapBefore = static_cast<int64_t>(heapInUse());
  const int64_t rssBefore = residentBytes();

  std::vector<Rc<HostileMuxerPeer>> channels;
  std::vector<Rc<HostilePeer>> askers, publishers;
  for (const auto& host : Hosts) {
    for (int c = 0; c < MuxerConnections; ++c)
      channels.push_back(waitFor(HostileMuxerPeer::join(
          target, host, host + " channels " + std::to_string(c), HostileMuxer::Mplex)));
    for (int k = 0; k < Askers; ++k)
      askers.push_back(
          waitFor(HostilePeer::join(target, host, host + " asker " + std::to_string(k), true)));
    publishers.push_back(waitFor(HostilePeer::join(target, host, host + " publisher")));
  }
  std::vector<Future<void>> flooding;
  for (auto& p : channels) flooding.push_back(p->flood(ChannelsPerConnection, 8, MiB));
  for (size_t h = 0; h < publishers.size(); ++h)
    for (int i = 0; i < CachedPerAddress; ++i) {
      RPCMsg rpc;
      rpc.messages.push_back(large(Hosts[h], i));
      (void)waitFor(withTimeout(publishers[h]->send(rpc), seconds(30)));
    }
  for (int w = 0; w < IWantsPerAsker; ++w)
    for (auto& host : askers) {
      Rc<PubSubPeer>* known = router->peers.find(host->id);
      if (known == nullptr || (*known)->disconnected) continue;
      ControlIWant iwant;
      for (int i = w * AnsweredPerIWant; i < (w + 1) * AnsweredPerIWant; ++i) {
        (*known)->sentIHaves.front().insert(offered[static_cast<size_t>(i)]);
        iwant.messageIDs.push_back(offered[static_cast<size_t>(i)]);
      }
      RPCMsg asking;
      asking.control = ControlMessage{};
      asking.control->iwant = {iwant};
      (void)waitFor(withTimeout(host->send(asking), seconds(30)));
    }
  for (auto& f : flooding) waitFor(f);
  for (auto& p : channels) waitFor(p->sync());
  for (auto& p : publishers) waitFor(withTimeout(p->send(RPCMsg{}), seconds(30)));
  steps(50);

  const int64_t heapGrew = static_cast<int64_t>(heapInUse()) - heapBefore;
  const Rc<SourceAccount>& account = sw->sourceAccount;
  ASSERT_TRUE(account);
  int64_t heldByHost = 0;
  for (const auto& host : Hosts) {
    const std::string source = "/ip4/" + host;
    std::cout << "[ figures  ] " << source << ": muxer " << sw->muxerRoom->of(source).bytes / MiB
              << " MiB, send room " << router->peerRooms->sending.of(source).bytes / MiB
              << " MiB, message cache " << router->mcache.bytesOf(source) / MiB
              << " MiB; over all rooms " << account->of(source) / MiB << " MiB\n";
    EXPECT_LE(account->of(source), SourceBytesPerAddress + 2 * MiB) << source;
    EXPECT_LE(router->mcache.bytesOf(source), MessageCacheBytesPerAddress) << source;
    heldByHost += account->of(source) + router->mcache.bytesOf(source);
  }
  const int64_t seenBound = SeenCacheEntries * SeenEntryBytes;
  std::cout << "[ figures  ] one host of four addresses: rooms " << heldByHost / MiB
            << " MiB; heap +" << heapGrew / MiB << " MiB (+ the seen cache's " << seenBound / MiB
            << " MiB at most), RSS " << rssBefore / MiB << " -> " << residentBytes() / MiB
            << " MiB\n";
  EXPECT_LE(heapGrew + seenBound, OneHostBound);
  // Every room was filled: each address's muxer streams were reset past its
  // share, askers cut off, and messages left out of the cache.
  EXPECT_GT(router->mcache.evicted(), 0u);

  for (auto& p : channels) waitFor(p->leave());
  for (auto& p : askers) waitFor(p->leave());
  for (auto& p : publishers) waitFor(p->leave());
  EXPECT_TRUE(eventually([&] { return sw->connManager->getConnections().empty(); }, seconds(30)));
  EXPECT_TRUE(eventually([&] { return router->peers.size() == 0 && router->stoppingPeers() == 0; },
                         seconds(30)));
  EXPECT_TRUE(eventually([&] { return account->total() == 0; }, seconds(30))) << account->total();
  waitFor(sw->stop());
}

}  // namespace
}  // namespace ravo::testing

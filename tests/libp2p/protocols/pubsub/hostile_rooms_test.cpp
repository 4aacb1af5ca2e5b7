// One host of four addresses (127.0.0.2 to .5, fresh keys, real sockets)
// filling the rooms of a node's connections and of its gossip router at once,
// from every address: mplex channels that carry 1 MiB nobody reads, pub/sub
// peers that stop reading and ask by IWANT for large cached messages, and
// large messages on the followed topic that the message cache keeps. Each
// room keeps its own shares; what the node's heap grows by over all of them
// stays within 200 MiB less the host's share of the seen cache, which this
// test does not spend the time to fill.
//
// Then the seen cache itself, made small: the same host floods fresh messages
// past its share from every address, and the ids an honest peer sent before
// are still remembered, so that its messages sent again are not taken anew.
//
// And an address whose share of the source account other rooms of the node
// hold: each room's own exception for an item alone (the address holds
// nothing of that room) never takes the item past the account's share, so
// the address's large message is not read until its share has room, and a
// frame of the send room is not queued for it past its share; an honest
// address's message of the same size is delivered meanwhile.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/muxers/hostile_muxer_peer.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/source_account.h"
#include "libp2p/source_account_support.h"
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
  askByIWant(*router, askers, offered, IWantsPerAsker, AnsweredPerIWant);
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
  const int64_t seenBound =
      static_cast<int64_t>(Hosts.size()) * SeenCacheEntriesPerAddress * SeenEntryBytes;
  std::cout << "[ figures  ] one host of four addresses: rooms " << heldByHost / MiB
            << " MiB; heap +" << heapGrew / MiB << " MiB (+ its shares of the seen cache, "
            << seenBound / MiB << " MiB at most), RSS " << rssBefore / MiB << " -> "
            << residentBytes() / MiB << " MiB\n";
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

// Small messages, many to a frame: the flood is sized by the ids it sends.
RPCMsg fresh(const std::string& tag, int from, int count) {
  RPCMsg rpc;
  for (int i = from; i < from + count; ++i)
    rpc.messages.push_back(
        Message{{}, toBytes(tag + " " + std::to_string(i)), {}, Followed, {}, {}});
  return rpc;
}

TEST_F(HostileRoomsTest, OneHostFloodingFreshIdsLeavesTheIdsAnHonestPeerSentBeforeSeen) {
  constexpr int64_t SeenIds = 4096;
  constexpr int HonestIds = 200;
  constexpr int PerFrame = 50;
  // Each address sends its share three times over, and some: the four
  // together more than the whole cache.
  constexpr int FloodPerAddress = 1600;
  RelayAt victim("seen victim", "127.0.0.1");
  std::map<std::string, int> delivered;
  int64_t deliveries = 0;
  victim.handler = TopicHandler{[&](std::string, Bytes data) {
    ++deliveries;
    const std::string text(data.begin(), data.end());
    if (text.starts_with("honest")) ++delivered[text];
    return Future<void>::completedVoid();
  }};
  victim.subscribe(Followed);
  MessagePathLimits limits;
  limits.seenEntries = SeenIds;
  limits.seenEntriesPerAddress = SeenIds / 8;
  victim.router->setMessagePathLimits(limits);
  waitFor(victim.sw->start());
  const MultiAddress target = victim.sw->peerInfo->listenAddrs[0];
  auto& byShare = messagePathMetrics().seenShareEvicted;
  const double byShareBefore = counterTotal(byShare);

  auto honest = waitFor(HostilePeer::join(target, "127.0.0.6", "seen honest"));
  for (int i = 0; i < HonestIds; i += PerFrame)
    waitFor(withTimeout(honest->send(fresh("honest", i, PerFrame)), seconds(30)));
  ASSERT_TRUE(eventually([&] { return deliveries == HonestIds; }, seconds(30))) << deliveries;

  std::vector<Rc<HostilePeer>> flooders;
  for (const auto& host : Hosts)
    flooders.push_back(waitFor(HostilePeer::join(target, host, host + " seen flooder")));
  for (int i = 0; i < FloodPerAddress; i += PerFrame)
    for (size_t h = 0; h < Hosts.size(); ++h)
      waitFor(withTimeout(flooders[h]->send(fresh(Hosts[h], i, PerFrame)), seconds(30)));
  const int64_t flood = static_cast<int64_t>(Hosts.size()) * FloodPerAddress;
  ASSERT_TRUE(eventually([&] { return deliveries == HonestIds + flood; }, seconds(60)))
      << deliveries;

  // The honest messages again, then one more that shows they were all read.
  for (int i = 0; i < HonestIds; i += PerFrame)
    waitFor(withTimeout(honest->send(fresh("honest", i, PerFrame)), seconds(30)));
  waitFor(withTimeout(honest->send(fresh("honest last", 0, 1)), seconds(30)));
  ASSERT_TRUE(eventually([&] { return delivered.contains("honest last 0"); }, seconds(30)));

  int again = 0;
  for (const auto& [text, times] : delivered) again += times > 1;
  std::cout << "[ figures  ] " << flood << " fresh ids from four addresses into a seen cache of "
            << SeenIds << ": " << again << " of " << HonestIds
            << " honest messages taken again; the host holds";
  for (const auto& host : Hosts) std::cout << " " << victim.router->seen.heldBy("/ip4/" + host);
  std::cout << " ids\n";
  EXPECT_EQ(again, 0);
  for (const auto& host : Hosts)
    EXPECT_LE(victim.router->seen.heldBy("/ip4/" + host), SeenIds / 8) << host;
  EXPECT_EQ(victim.router->seen.heldBy("/ip4/127.0.0.6"), HonestIds + 1);
  EXPECT_GT(counterTotal(byShare), byShareBefore);

  for (auto& p : flooders) waitFor(p->leave());
  waitFor(honest->leave());
  waitFor(victim.sw->stop());
}

// What the node's muxer may hold of a stream of a yamux peer that writes
// what the node does not read, and the task that handles a frame: what the
// account may count past an address's share while its next frame waits.
constexpr int64_t UnreadOnAStream = YamuxDefaultWindow + FrameHandlingOverhead;

TEST_F(HostileRoomsTest, AMessageAloneWaitsWhileItsAddressHoldsItsShareElsewhere) {
  constexpr int64_t MaxMessageSize = 8192 * 1024;
  constexpr size_t MessageBytes = 7'500'000;
  const std::string full = "127.0.0.6", honestHost = "127.0.0.7";
  RelayAt victim("alone victim", "127.0.0.1", relayParams(), MaxMessageSize);
  std::vector<Bytes> delivered;
  victim.handler = TopicHandler{[&](std::string, Bytes data) {
    delivered.push_back(std::move(data));
    return Future<void>::completedVoid();
  }};
  victim.subscribe(Followed);
  // The full address's message waits in validation until the test lets it.
  int validated = 0;
  auto letThrough = Future<void>::init("let the message through");
  victim.router->addValidator(
      {Followed}, ValidatorHandler{[&](std::string, Message msg) -> Future<ValidationResult> {
        ++validated;
        if (msg.data.front() == 'f') co_await awaitFinished(letThrough);
        co_return ValidationResult::Accept;
      }});
  waitFor(victim.sw->start());
  const MultiAddress target = victim.sw->peerInfo->listenAddrs[0];
  const Rc<SourceAccount>& account = victim.sw->sourceAccount;
  ASSERT_TRUE(account);

  // What the address holds in the node's other rooms (its registrations, its
  // pages, its unread streams) leaves a mebibyte of its share.
  const std::string source = "/ip4/" + full;
  Rc<SourceAccount::Share> elsewhere = account->shareOf(source);
  const int64_t heldElsewhere = SourceBytesPerAddress - MiB;
  account->charge(*elsewhere, heldElsewhere);
  auto message = [](char tag, size_t size) {
    RPCMsg rpc;
    rpc.messages.push_back(
        Message{{}, Bytes(size, static_cast<uint8_t>(tag)), {}, Followed, {}, {}});
    return rpc;
  };
  auto sender = waitFor(HostilePeer::join(target, full, "alone full address"));
  const double refusedBefore = refusedBy("pubsub_reading");
  // Taken past the share, the frame would take the address past it, and the
  // muxer would reset the stream it comes on.
  auto resets = [] {
    for (const auto& c : defaultRegistry().collectors)
      if (c->name == "libp2p_muxer_streams_reset_over_share")
        return boundsTotal(*c) + counterTotal(*c, "connection");
    return 0.0;
  };
  const double resetsBefore = resets();
  auto sending = sender->send(message('f', MessageBytes));
  ASSERT_TRUE(eventually(
      [&] {
        return refusedBy("pubsub_reading") > refusedBefore || validated > 0 ||
               resets() > resetsBefore;
      },
      seconds(30)));
  steps(50);
  std::cout << "[ figures  ] an address holding " << heldElsewhere / MiB
            << " MiB elsewhere sent one message of " << MessageBytes / 1000
            << " kB: the account counts " << account->of(source) / 1024 << " KiB for it (share "
            << SourceBytesPerAddress / MiB << " MiB), validated " << validated << ", "
            << resets() - resetsBefore << " streams reset\n";
  EXPECT_EQ(validated, 0) << "the full address's message was taken past its share";
  EXPECT_EQ(resets(), resetsBefore) << "the full address's frame was taken past its share";
  EXPECT_LE(account->of(source), SourceBytesPerAddress + UnreadOnAStream);
  // Meanwhile an honest address's message of the same size.
  auto honest = waitFor(HostilePeer::join(target, honestHost, "alone honest address"));
  waitFor(withTimeout(honest->send(message('h', MessageBytes)), seconds(30)));
  ASSERT_TRUE(eventually([&] { return !delivered.empty(); }, seconds(30)));
  EXPECT_EQ(delivered.front(), Bytes(MessageBytes, 'h'));

  // Its share has room again: the frame waiting for it is read, and the
  // message delivered whole.
  account->charge(*elsewhere, -heldElsewhere);
  ASSERT_TRUE(eventually([&] { return validated == 2; }, seconds(30)));
  letThrough.complete();
  ASSERT_TRUE(eventually([&] { return delivered.size() == 2; }, seconds(30)));
  EXPECT_EQ(delivered.back(), Bytes(MessageBytes, 'f'));
  waitFor(withTimeout(sending, seconds(30)));

  waitFor(sender->leave());
  waitFor(honest->leave());
  EXPECT_TRUE(eventually([&] { return account->total() == 0; }, seconds(30))) << account->total();
  waitFor(victim.sw->stop());
}

TEST_F(HostileRoomsTest, AFrameAloneIsNotQueuedForAnAddressPastItsShare) {
  RelayAt victim("queued victim", "127.0.0.1");
  victim.subscribe(Followed);
  waitFor(victim.sw->start());
  const Rc<SourceAccount>& account = victim.sw->sourceAccount;
  ASSERT_TRUE(account);
  // A subscriber of the topic that takes the node's stream and reads none of it.
  auto subscriber = waitFor(HostilePeer::join(victim.sw->peerInfo->listenAddrs[0], "127.0.0.6",
                                              "queued subscriber", true));
  waitFor(withTimeout(subscriber->subscribe(
                          1, [](int) { return Followed; }, 1024),
                      seconds(30)));
  ASSERT_TRUE(eventually(
      [&] {
        const PeerSet* subscribed = victim.router->gossipsub.find(Followed);
        return subscriber->heldStreams() > 0 && subscribed && subscribed->size() == 1;
      },
      seconds(30)));
  // Past its share elsewhere: bytes a muxer took from the wire, a frame that
  // crossed the share of a room that takes one of any size below it.
  const std::string source = "/ip4/127.0.0.6";
  Rc<SourceAccount::Share> elsewhere = account->shareOf(source);
  const int64_t heldElsewhere = SourceBytesPerAddress + MiB;
  account->charge(*elsewhere, heldElsewhere);
  auto& cutoffs = peerRoomMetrics().sendCutoffs;
  const double cutBefore = metricSample(cutoffs, "address");

  Message published = large("queued", 0);
  ASSERT_EQ(waitFor(victim.router->publish(Followed, published.data)), 1);
  steps(50);
  std::cout << "[ figures  ] the node published a message of " << LargeBytes / 1024
            << " KiB to an address past its share: the send room holds "
            << victim.router->peerRooms->sending.of(source).bytes / 1024 << " KiB for it\n";
  EXPECT_EQ(victim.router->peerRooms->sending.of(source).bytes, 0);
  EXPECT_GT(metricSample(cutoffs, "address"), cutBefore);

  account->charge(*elsewhere, -heldElsewhere);
  waitFor(subscriber->leave());
  EXPECT_TRUE(eventually([&] { return account->total() == 0; }, seconds(30))) << account->total();
  waitFor(victim.sw->stop());
}

}  // namespace
}  // namespace ravo::testing

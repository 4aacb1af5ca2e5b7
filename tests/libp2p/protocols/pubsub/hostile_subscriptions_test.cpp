// Hosts that subscribe to topics of their own making. Over real sockets, fresh
// keys from 127.0.0.2 and 127.0.0.3 each announce 1,100 topics whose names
// they make as long as they like, to a node with the relay's router: what the
// node records of them stays within a name's length, a peer's and an
// address's share of names, and goes when they leave, while an honest peer
// from 127.0.0.9 is still recorded and meshed with.
//
// The attack's size comes from RAVO_TOPIC_ATTACK, "addresses,keys per
// address,topics per key,name bytes" (default "2,5,1100,1000"); the full-size
// run by hand is "1,5,1100,145000". Each run prints what the node held and
// the process's resident size.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "libp2p/protocols/pubsub/gossipsub_support.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/protocols/pubsub/subscription_ledger.h"
#include "libp2p/source_address.h"
#include "libp2p/utils/heap_support.h"

namespace ravo {
namespace {

const std::string kFollowed = "/ravo/2/rs/42/0";
// The relay's frame limit.
constexpr int64_t kRelayFrame = 150 * 1024;

struct AttackSize {
  int addresses = 2;
  int keysPerAddress = 5;
  int topicsPerKey = 1100;
  int nameBytes = 1000;
};

AttackSize attackSize() {
  AttackSize a;
  if (const char* v = std::getenv("RAVO_TOPIC_ATTACK"))
    std::sscanf(v, "%d,%d,%d,%d", &a.addresses, &a.keysPerAddress, &a.topicsPerKey, &a.nameBytes);
  return a;
}

using testing::RelayAt;

// The bytes of the topic names the router records for its remote peers, per
// peer and per source address of the peer's connection.
struct Recorded {
  std::map<PeerId, int64_t> byPeer;
  std::map<std::string, int64_t> bySource;
  int64_t longest = 0;
};

Recorded recorded(const RelayAt& n) {
  std::map<PeerId, std::string> sources;
  for (const auto& [id, muxers] : n.sw->connManager->getConnections())
    for (const auto& m : muxers)
      if (m->connection) sources[id] = sourceAddressOf(*m->connection);
  Recorded r;
  for (const auto& [topic, set] : n.router->gossipsub)
    for (const auto& [id, peer] : set) {
      const auto size = static_cast<int64_t>(topic.size());
      r.byPeer[id] += size;
      r.bySource[sources.count(id) ? sources[id] : std::string(NoIpSource)] += size;
      r.longest = std::max(r.longest, size);
    }
  return r;
}

// Topic `i` of a hostile key: unique to the key, `bytes` long, and every
// tenth four times that, as long as a frame allows.
std::string hostileTopic(const std::string& key, int i, int bytes) {
  std::string name = "/hostile/" + key + "/" + std::to_string(i) + "/";
  const int64_t length =
      i % 10 == 0 ? std::min<int64_t>(4 * int64_t{bytes}, kRelayFrame - 256) : int64_t{bytes};
  name.resize(static_cast<size_t>(length), 'x');
  return name;
}

std::vector<std::string> hostileHosts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(2 + i));
  return out;
}

// The subscriptions the node refused for `reason`; 0 while it refuses none.
double refusals(std::string_view reason) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_pubsub_subscriptions_refused") return testing::counterTotal(*c, reason);
  return 0;
}

double receivedSubscriptions() {
  return testing::counterTotal(pubSubMetrics().receivedSubscriptions, "generic");
}

using HostileSubscriptionsTest = testing::SwitchTest;

TEST_F(HostileSubscriptionsTest, FreshKeysWithLongTopicNamesLeaveTheNodeWithinItsShares) {
  const AttackSize size = attackSize();
  RelayAt victim("topics victim", "127.0.0.1", testing::relayParams(), kRelayFrame);
  victim.subscribe(kFollowed);
  waitFor(victim.sw->start());
  RelayAt honest("topics honest", "127.0.0.9");
  honest.subscribe(kFollowed);
  honest.subscribe("/ravo/2/rs/42/1");
  waitFor(honest.sw->start());
  // Dialled by the victim, so that its connection counts as 127.0.0.9.
  waitFor(victim.sw->connect(honest.id(), honest.sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(testing::eventually([&] {
    return victim.router->gossipsub.peers("/ravo/2/rs/42/1") == 1 &&
           victim.router->mesh.peers(kFollowed) == 1;
  }));
  const int64_t heapBefore = static_cast<int64_t>(testing::heapInUse());
  const int64_t rssBefore = testing::residentBytes();
  const double entriesBefore = receivedSubscriptions();
  std::map<std::string, double> refusedBefore;
  for (const char* reason :
       {"topic_length", "peer_topics", "peer_bytes", "address_topics", "address_bytes"})
    refusedBefore[reason] = refusals(reason);

  std::vector<Rc<testing::HostilePeer>> hostile;
  int64_t entries = 0;
  for (const std::string& host : hostileHosts(size.addresses)) {
    std::vector<Future<Rc<testing::HostilePeer>>> joining;
    for (int k = 0; k < size.keysPerAddress; ++k)
      joining.push_back(testing::HostilePeer::join(victim.sw->peerInfo->listenAddrs[0], host,
                                                   host + " key " + std::to_string(k)));
    for (auto& j : joining) hostile.push_back(waitFor(j));
  }
  std::vector<Future<void>> sending;
  for (size_t k = 0; k < hostile.size(); ++k) {
    entries += size.topicsPerKey;
    sending.push_back(hostile[k]->subscribe(
        size.topicsPerKey,
        [key = std::to_string(k), size](int i) { return hostileTopic(key, i, size.nameBytes); },
        kRelayFrame));
  }
  for (auto& s : sending) waitFor(s);
  ASSERT_TRUE(testing::eventually(
      [&] { return receivedSubscriptions() - entriesBefore >= static_cast<double>(entries); },
      seconds(60)));
  // The honest peer is still heard, during the attack.
  honest.subscribe("/ravo/2/rs/42/2");
  ASSERT_TRUE(
      testing::eventually([&] { return victim.router->gossipsub.peers("/ravo/2/rs/42/2") == 1; }));
  const int64_t heapDuring = static_cast<int64_t>(testing::heapInUse());
  const int64_t rssDuring = testing::residentBytes();

  Recorded during = recorded(victim);
  EXPECT_LE(during.longest, MaxTopicNameBytes);
  for (const auto& h : hostile) EXPECT_LE(during.byPeer[h->id], MaxTopicBytesPerPeer);
  int64_t hostileBytes = 0;
  for (const std::string& host : hostileHosts(size.addresses)) {
    EXPECT_LE(during.bySource["/ip4/" + host], MaxTopicBytesPerAddress) << host;
    hostileBytes += during.bySource["/ip4/" + host];
  }
  const int64_t honestBytes =
      static_cast<int64_t>(kFollowed.size() + std::string("/ravo/2/rs/42/1").size() +
                           std::string("/ravo/2/rs/42/2").size());
  EXPECT_EQ(during.bySource["/ip4/127.0.0.9"], honestBytes);
  EXPECT_TRUE(victim.router->mesh.hasPeer(kFollowed, *victim.router->peers[honest.id()]));
  // Counted, each under its reason.
  double refused = 0;
  for (const char* reason :
       {"topic_length", "peer_topics", "peer_bytes", "address_topics", "address_bytes"})
    refused += refusals(reason) - refusedBefore.at(reason);
  EXPECT_GT(refused, 0);
  if (hostileTopic("", 0, size.nameBytes).size() > static_cast<size_t>(MaxTopicNameBytes)) {
    EXPECT_GT(refusals("topic_length") - refusedBefore.at("topic_length"), 0);
  }

  for (auto& h : hostile) waitFor(h->leave());
  ASSERT_TRUE(testing::eventually([&] { return victim.router->peers.size() == 1; }));
  Recorded after = recorded(victim);
  EXPECT_EQ(after.bySource.size(), 1u);
  EXPECT_EQ(after.bySource["/ip4/127.0.0.9"], honestBytes);
  const int64_t heapAfter = static_cast<int64_t>(testing::heapInUse());
  // Given back, give or take the loop's and the sockets' own buffers.
  EXPECT_LT(heapAfter - heapBefore, 4 << 20);
  std::printf(
      "%d keys from each of %d addresses, %d topics of %d bytes each: hostile names recorded "
      "%lld bytes; heap %+lld MiB during, %+lld MiB after they left; resident %lld -> %lld MB "
      "-> %lld MB\n",
      size.keysPerAddress, size.addresses, size.topicsPerKey, size.nameBytes,
      static_cast<long long>(hostileBytes), static_cast<long long>((heapDuring - heapBefore) >> 20),
      static_cast<long long>((heapAfter - heapBefore) >> 20),
      static_cast<long long>(rssBefore / 1000000), static_cast<long long>(rssDuring / 1000000),
      static_cast<long long>(testing::residentBytes() / 1000000));
  waitFor(victim.sw->stop());
  waitFor(honest.sw->stop());
}

}  // namespace
}  // namespace ravo

// What fresh keys leave behind. Over real sockets, keys from 127.0.0.2 and
// 127.0.0.3 join a node with the relay's router one after the other, each
// pruning it from the topic it follows with the longest backoff and a
// hundred peer-exchange records, and leave: the backoffs and the score
// records they leave stay within their bounds in all (the oldest out first),
// and the records taken from their PRUNEs within theirs, while an honest peer
// from 127.0.0.9 keeps its place in the mesh and its records are taken. Then
// the edges of the backoff table, the retained scores and the peer-exchange
// budgets.
#include <gtest/gtest.h>

#include <map>

#include "libp2p/protocols/pubsub/gossipsub_support.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"

namespace ravo {
namespace {

const std::string kFollowed = "/ravo/2/rs/42/0";

// The relay's parameters, with a heartbeat that runs once, at the start:
// what a test counts per heartbeat is then counted over the whole test.
GossipSubParams oneHeartbeat(bool enablePX = false) {
  GossipSubParams params = testing::relayParams();
  params.heartbeatInterval = hours(1);
  params.enablePX = enablePX;
  return params;
}

// A PRUNE of `topic` with the longest backoff and `offered` peers, each with
// a record that does not decode.
RPCMsg pruneOffering(const std::string& topic, int offered) {
  ControlPrune prune{topic, {}, std::numeric_limits<uint64_t>::max()};
  for (int i = 0; i < offered; ++i)
    prune.peers.push_back(
        PeerInfoMsg{testing::testPeerId("offered " + std::to_string(i)), Bytes(64, 7)});
  RPCMsg rpc = withSubs({topic}, true);
  rpc.control = ControlMessage{};
  rpc.control->prune = {std::move(prune)};
  return rpc;
}

using HostileDeparturesTest = testing::SwitchTest;

TEST_F(HostileDeparturesTest, FreshKeysThatPruneAndLeaveLeaveBoundedState) {
  constexpr int kKeysPerAddress = 20;
  constexpr size_t kBound = 16;
  testing::RelayAt victim("departures victim", "127.0.0.1", oneHeartbeat());
  victim.router->backingOff = BackoffTable(kBound);
  victim.router->maxRetainedScores = kBound;
  std::map<PeerId, int64_t> taken;
  victim.router->routingRecordsHandler.push_back(
      [&](const PeerId& from, const std::string&, const std::vector<RoutingRecord>& records) {
        taken[from] += static_cast<int64_t>(records.size());
      });
  victim.subscribe(kFollowed);
  waitFor(victim.sw->start());
  testing::RelayAt honest("departures honest", "127.0.0.9", oneHeartbeat(true));
  honest.subscribe(kFollowed);
  waitFor(honest.sw->start());
  waitFor(victim.sw->connect(honest.id(), honest.sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(testing::eventually([&] { return victim.router->mesh.peers(kFollowed) == 1; }));

  std::map<std::string, std::vector<PeerId>> keysOf;
  std::vector<PeerId> order;
  for (int k = 0; k < kKeysPerAddress; ++k)
    for (const std::string host : {"127.0.0.2", "127.0.0.3"}) {
      auto key = waitFor(testing::HostilePeer::join(victim.sw->peerInfo->listenAddrs[0], host,
                                                    host + " departing " + std::to_string(k)));
      keysOf[host].push_back(key->id);
      order.push_back(key->id);
      waitFor(key->send(pruneOffering(kFollowed, 100)));
      ASSERT_TRUE(testing::eventually(
          [&] { return victim.router->backingOff.contains(kFollowed, key->id); }));
      waitFor(key->leave());
      ASSERT_TRUE(testing::eventually([&] { return !victim.router->peers.contains(key->id); }));
    }

  // Backoffs and score records: the newest within the bound, the oldest gone.
  EXPECT_LE(victim.router->backingOff.size(), kBound);
  EXPECT_TRUE(victim.router->backingOff.contains(kFollowed, order.back()));
  EXPECT_FALSE(victim.router->backingOff.contains(kFollowed, order.front()));
  EXPECT_LE(victim.router->peerStats.size(), kBound + 1);  // and the honest peer's
  EXPECT_TRUE(victim.router->peerStats.contains(order.back()));
  EXPECT_FALSE(victim.router->peerStats.contains(order.front()));
  EXPECT_TRUE(victim.router->peerStats.contains(honest.id()));
  // Peer exchange: at most a PRUNE's share from each PRUNE, and an address's
  // share from each address.
  for (const auto& [host, keys] : keysOf) {
    int64_t fromHost = 0;
    for (const auto& id : keys) {
      EXPECT_LE(taken[id], static_cast<int64_t>(MaxPeerExchangePerPrune));
      fromHost += taken[id];
    }
    EXPECT_LE(fromHost, PeerExchangePerAddress) << host;
  }

  // The honest peer keeps its place, and what it offers is taken.
  EXPECT_TRUE(victim.router->mesh.hasPeer(kFollowed, *victim.router->peers[honest.id()]));
  honest.router->unsubscribe(kFollowed, honest.handler);
  ASSERT_TRUE(testing::eventually([&] { return taken[honest.id()] > 0; }));
  waitFor(victim.sw->stop());
  waitFor(honest.sw->stop());
}

}  // namespace
}  // namespace ravo

// The bounds on what departed peers leave in the gossip router: the backoff
// table's entries (set, lengthened, the oldest out first, expiry at its end),
// the score records of departed peers (the one gone longest out first; a peer
// that returns is no longer counted), and the peer-exchange records taken
// per PRUNE, per address and per heartbeat.
#include "libp2p/protocols/pubsub/gossipsub/backoff.h"

#include <gtest/gtest.h>

#include "libp2p/protocols/pubsub/gossipsub_support.h"

namespace ravo {
namespace {

using testing::GossipNode;

TEST(BackoffTable, EntriesAndTheirBound) {
  const Moment t0 = Moment::fromNanos(1'000'000'000);
  const PeerId a = testing::testPeerId("a"), b = testing::testPeerId("b"),
               c = testing::testPeerId("c"), d = testing::testPeerId("d");
  struct Case {
    const char* name;
    std::function<void(BackoffTable&)> writes;
    std::vector<std::pair<PeerId, std::optional<Moment>>> expected;
  };
  const Case cases[] = {
      {"a set replaces, also with an earlier end",
       [&](BackoffTable& t) {
         t.set("t", a, t0 + seconds(60));
         t.set("t", a, t0 + seconds(5));
       },
       {{a, t0 + seconds(5)}}},
      {"an extension never shortens",
       [&](BackoffTable& t) {
         t.set("t", a, t0 + seconds(60));
         t.extend("t", a, t0 + seconds(5));
         t.extend("t", b, t0 + seconds(5));
       },
       {{a, t0 + seconds(60)}, {b, t0 + seconds(5)}}},
      {"past the bound the one set longest ago goes",
       [&](BackoffTable& t) {
         for (const auto& p : {a, b, c, d}) t.set("t", p, t0 + seconds(60));
       },
       {{a, std::nullopt}, {b, t0 + seconds(60)}, {c, t0 + seconds(60)}, {d, t0 + seconds(60)}}},
      {"a write that changes an entry sets it anew",
       [&](BackoffTable& t) {
         for (const auto& p : {a, b, c}) t.set("t", p, t0 + seconds(60));
         t.extend("t", a, t0 + seconds(90));
         t.set("t", d, t0 + seconds(60));
       },
       {{a, t0 + seconds(90)}, {b, std::nullopt}, {c, t0 + seconds(60)}, {d, t0 + seconds(60)}}},
      {"a write that changes nothing does not",
       [&](BackoffTable& t) {
         for (const auto& p : {a, b, c}) t.set("t", p, t0 + seconds(60));
         t.extend("t", a, t0 + seconds(30));
         t.set("t", d, t0 + seconds(60));
       },
       {{a, std::nullopt}, {b, t0 + seconds(60)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackoffTable table(3);
    c.writes(table);
    EXPECT_LE(table.size(), 3u);
    for (const auto& [peer, until] : c.expected) EXPECT_EQ(table.until("t", peer), until);
  }

  // Expiry: an entry whose end is now goes, one a nanosecond later stays, and
  // a topic goes with its last entry.
  BackoffTable table;
  table.set("t", a, t0);
  table.set("t", b, t0 + Duration::fromNanos(1));
  table.set("u", a, t0);
  table.expire("u", t0);
  EXPECT_FALSE(table.hasTopic("u"));
  EXPECT_EQ(table.size(), 2u);
  table.expire(t0);
  EXPECT_FALSE(table.contains("t", a));
  EXPECT_TRUE(table.contains("t", b));
  EXPECT_EQ(table.entriesOf("t"), 1u);
  table.expire(t0 + Duration::fromNanos(1));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.topics(), 0u);
}

class DepartedStateTest : public testing::GossipTest {};

TEST_F(DepartedStateTest, TheScoresOfDepartedPeersWithinTheirBound) {
  GossipNode node("retained scores");
  node.subscribe("t");
  node.router->maxRetainedScores = 2;
  const double evicted = testing::counterTotal(scoresEvicted());
  auto p = remotes(node, "p", 4, {"t"});
  for (int i = 0; i < 3; ++i) node.router->unsubscribePeer(p[i].peer->peerId);
  // The first to go is the first out.
  EXPECT_FALSE(node.router->peerStats.contains(p[0].peer->peerId));
  EXPECT_TRUE(node.router->peerStats.contains(p[1].peer->peerId));
  EXPECT_TRUE(node.router->peerStats.contains(p[2].peer->peerId));
  EXPECT_EQ(testing::counterTotal(scoresEvicted()) - evicted, 1);
  // A peer that returns keeps its record and is no longer counted among them.
  auto back = remote(node, "p1");
  EXPECT_EQ(node.router->retainedStats.size(), 1u);
  // A record made for a peer already gone (a delivery validated after it
  // left) is counted among them; a connected peer's never is.
  rewardDelivered(*node.router, *p[0].peer, "t", true);
  node.router->unsubscribePeer(p[3].peer->peerId);
  EXPECT_EQ(node.router->retainedStats.size(), 2u);
  EXPECT_FALSE(node.router->peerStats.contains(p[2].peer->peerId));
  EXPECT_TRUE(node.router->peerStats.contains(back.peer->peerId));
  EXPECT_TRUE(node.router->peerStats.contains(p[0].peer->peerId));
  EXPECT_TRUE(node.router->peerStats.contains(p[3].peer->peerId));
  // Expired records leave the count with the table.
  node.clock->advance(node.router->parameters.retainScore + seconds(1));
  updateScores(*node.router);
  EXPECT_TRUE(node.router->retainedStats.empty());
  EXPECT_EQ(node.router->peerStats.size(), 1u);
  finish(node);
}

TEST_F(DepartedStateTest, PeerExchangeRecordsTakenPerPruneAddressAndHeartbeat) {
  GossipNode node("px budgets");
  node.subscribe("t");
  std::vector<size_t> got;
  node.router->routingRecordsHandler.push_back(
      [&](const PeerId&, const std::string&, const std::vector<RoutingRecord>& records) {
        got.push_back(records.size());
      });
  ControlPrune offering{"t", {}, 0};
  for (int i = 0; i < 100; ++i)
    offering.peers.push_back(PeerInfoMsg{testing::testPeerId("o" + std::to_string(i)), {}});
  auto p = remotes(node, "pruner", 4, {"t"});
  const double dropped = testing::counterTotal(peerExchangeDropped());
  // Scripted peers have no connection: they share one source, "no IP address".
  for (int i = 0; i < 3; ++i) handlePrune(*node.router, p[i].peer, {offering});
  EXPECT_EQ(got, (std::vector<size_t>{MaxPeerExchangePerPrune, MaxPeerExchangePerPrune}));
  EXPECT_EQ(testing::counterTotal(peerExchangeDropped()) - dropped,
            300 - 2 * static_cast<double>(MaxPeerExchangePerPrune));
  // A new heartbeat, a new budget.
  onHeartbeat(*node.router);
  handlePrune(*node.router, p[3].peer, {offering});
  EXPECT_EQ(got.back(), MaxPeerExchangePerPrune);
  // What all addresses together may take.
  node.router->peerExchangeTaken.clear();
  node.router->peerExchangeTakenTotal = PeerExchangePerHeartbeat - 5;
  handlePrune(*node.router, p[0].peer, {offering});
  EXPECT_EQ(got.back(), 5u);
  finish(node);
}

}  // namespace
}  // namespace ravo

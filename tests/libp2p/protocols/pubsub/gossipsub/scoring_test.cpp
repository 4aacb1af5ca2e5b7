// The peer score under the injected clock: the worked example of -96.95, the
// edges of each term and of decay and expiry, colocation by IP address, the
// rewards and penalties, the disconnection of bad peers, the restored score of
// a returning peer.
#include "libp2p/protocols/pubsub/gossipsub/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libp2p/protocols/pubsub/gossipsub_support.h"

namespace ravo {
namespace {

using testing::GossipNode;
using testing::Remote;

// The tests put a peer into a chosen state, by writing counters into its record or calling the
// reward and penalty functions, then run updateScores and compare the score with what is left of
// the counters. A score is held both on the peer and in the router's record under its id, and that
// record outlives the peer. One update scores before it decays, so the score reflects the values
// written while counters read afterwards are the decayed ones. Time moves through the node's
// clock, which lets an edge be hit to the nanosecond.
class ScoringTest : public testing::GossipTest {
 protected:
  // Creates the topic entry when there is none, so a test that expects an entry to be absent must
  // ask topicInfos.contains instead.
  TopicInfo& info(GossipNode& node, const Remote& r, const std::string& topic) {
    return node.router->peerStats[r.peer->peerId].topicInfos.getOrPut(topic);
  }
};

TEST_F(ScoringTest, TheWorkedExampleScoresMinus96_95) {
  GossipNode node("worked example", testing::relayParams());
  node.subscribe("t");
  ASSERT_TRUE(node.router->setTopicParams("t", testing::relayTopicParams()).isOk());
  auto r = remote(node, "peer", {"t"});
  grafted(*node.router, r.peer, "t");
  // The clock moves after the graft, so the peer has been in the mesh for exactly the 5 s that
  // meshTime shows below.
  node.clock->advance(seconds(5));
  info(node, r, "t").firstMessageDeliveries = 3;
  info(node, r, "t").invalidMessageDeliveries = 1;
  updateScores(*node.router);
  EXPECT_NEAR(r.peer->score, -96.95, 1e-9);
  // The record needs its own copy of the score: it is what remains once the peer has left.
  EXPECT_EQ(node.router->peerStats[r.peer->peerId].score, r.peer->score);
  // The update halves both counters, 3 to 1.5 and 1 to 0.5, but only after the score was taken
  // from 3 and 1.
  EXPECT_EQ(info(node, r, "t").firstMessageDeliveries, 1.5);
  EXPECT_EQ(info(node, r, "t").invalidMessageDeliveries, 0.5);
  EXPECT_EQ(info(node, r, "t").meshTime, seconds(5));
  // The gauges hold what was scored, before decay.
  auto& m = gossipSubMetrics();
  EXPECT_NEAR(testing::sampleValue(m.peersScores, "unknown"), -96.95, 1e-9);
  EXPECT_EQ(testing::sampleValue(m.scoreFirstMessageDeliveries, "unknown"), 3);
  finish(node);
}

TEST_F(ScoringTest, TermEdges) {
  struct Row {
    const char* name;
    TopicParams tp;
    Duration inMesh;  // zero: not in the mesh
    TopicInfo counters;
    double score;
  };
  TopicParams p3;  // only the delivery deficit counts
  // The other weights are zeroed so that the score is the deficit squared times -1. With 0.5
  // deliveries against a threshold of 2 that is -(1.5 * 1.5) = -2.25. In the first row nothing was
  // delivered, so an active term would give -4; the expected 0 shows that the activation time
  // itself is still excluded.
  p3.topicWeight = 1, p3.timeInMeshWeight = 0, p3.firstMessageDeliveriesWeight = 0;
  p3.meshMessageDeliveriesWeight = -1, p3.meshMessageDeliveriesThreshold = 2;
  p3.meshMessageDeliveriesActivation = seconds(10);
  TopicParams p1;  // only the time in the mesh counts
  // At weight 1 a second in the mesh is worth one point, fractions included: 2.5 s gives 2.5, and
  // 25 s is cut to 10.
  p1.topicWeight = 1, p1.timeInMeshWeight = 1, p1.meshMessageDeliveriesWeight = 0;
  TopicParams off = p1;
  // A topic weight of 0 must silence the whole topic, although 5 s in the mesh and three first
  // deliveries would otherwise score.
  off.topicWeight = 0;
  std::vector<Row> rows = {
      {"P3 not active at exactly the activation", p3, seconds(10), {}, 0},
      {"P3 active one nanosecond later", p3, seconds(10) + nanoseconds(1),
       TopicInfo{.meshMessageDeliveries = 0.5}, -(1.5 * 1.5)},
      {"no deficit at the threshold", p3, seconds(11), TopicInfo{.meshMessageDeliveries = 2}, 0},
      {"P1 capped at 10", p1, seconds(25), {}, 10},
      {"P1 below the cap", p1, milliseconds(2500), {}, 2.5},
      {"weight 0 scores nothing", off, seconds(5), TopicInfo{.firstMessageDeliveries = 3}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh node per row keeps counters and mesh time from carrying over.
    GossipNode node(row.name);
    node.subscribe("t");
    ASSERT_TRUE(node.router->setTopicParams("t", row.tp).isOk());
    auto r = remote(node, "peer", {"t"});
    if (row.inMesh > ZeroDuration) {
      grafted(*node.router, r.peer, "t");
      node.clock->advance(row.inMesh);
    }
    // The two counters are copied one by one, after the graft. Assigning the row's whole TopicInfo
    // would overwrite the mesh state the entry holds by then.
    TopicInfo& i = info(node, r, "t");
    i.firstMessageDeliveries = row.counters.firstMessageDeliveries;
    i.meshMessageDeliveries = row.counters.meshMessageDeliveries;
    updateScores(*node.router);
    EXPECT_DOUBLE_EQ(r.peer->score, row.score);
    finish(node);
  }
}

TEST_F(ScoringTest, DecayToZeroAndEviction) {
  GossipSubParams params;
  params.decayToZero = 0.25;
  params.retainScore = seconds(30);
  GossipNode node("decay", params);
  node.subscribe("t");
  // Parameters must be set, if only the defaults, because a topic without them is not decayed.
  // Their weight of 0 keeps these counters out of the score.
  ASSERT_TRUE(node.router->setTopicParams("t", TopicParams{}).isOk());  // weight 0
  auto r = remote(node, "peer", {"t"});
  info(node, r, "t").firstMessageDeliveries = 0.5;     // decays to exactly 0.25: kept
  info(node, r, "t").invalidMessageDeliveries = 0.49;  // below 0.25: zero
  r.peer->behaviourPenalty = 0.2;                      // 0.1998 < 0.25: zero
  updateScores(*node.router);
  EXPECT_EQ(info(node, r, "t").firstMessageDeliveries, 0.25);
  EXPECT_EQ(info(node, r, "t").invalidMessageDeliveries, 0);
  EXPECT_EQ(r.peer->behaviourPenalty, 0);
  // The score is P7 only, from the penalty before its decay.
  EXPECT_DOUBLE_EQ(r.peer->score, -0.04);

  // Gone: kept untouched until `expire`, dropped after it.
  const Moment expire = node.router->peerStats[r.peer->peerId].expire;
  node.router->unsubscribePeer(r.peer->peerId);
  // The clock is put on the record's own expire, the last instant at which the record is still
  // kept; one nanosecond more removes it.
  node.clock->at = expire;
  updateScores(*node.router);
  EXPECT_TRUE(node.router->peerStats.contains(r.peer->peerId));
  node.clock->advance(nanoseconds(1));
  updateScores(*node.router);
  // This has to be contains: indexing peerStats would put a new record in place of the one
  // dropped.
  EXPECT_FALSE(node.router->peerStats.contains(r.peer->peerId));
  finish(node);
}

TEST_F(ScoringTest, ATopicWithoutParametersIsNeitherScoredNorDecayed) {
  GossipSubParams params;
  params.appSpecificWeight = 2;
  GossipNode node("no parameters", params);
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  // The penalty creates the topic entry without installing parameters. rewardDelivered would
  // install the defaults, and the next update would then decay the count.
  waitFor(punishInvalidMessage(node.router, r.peer, testing::anonymous("bad", "t")));
  EXPECT_EQ(info(node, r, "t").invalidMessageDeliveries, 1);
  r.peer->appScore = 3;
  r.peer->behaviourPenalty = 2;
  updateScores(*node.router);
  // The application score counts linearly and the behaviour penalty squared: 6 - 4 = 2. The
  // invalid message adds nothing.
  EXPECT_DOUBLE_EQ(r.peer->score, 3 * 2 + 2 * 2 * -1.0);
  EXPECT_EQ(info(node, r, "t").invalidMessageDeliveries, 1);
  finish(node);
}

TEST_F(ScoringTest, ColocationGroupsPeersByIpAddress) {
  GossipSubParams params;
  params.ipColocationFactorWeight = -1;
  params.ipColocationFactorThreshold = 1;
  GossipNode node("colocation", params);
  auto a = remote(node, "a"), b = remote(node, "b"), c = remote(node, "c"),
       lone = remote(node, "lone");
  a.peer->address = some(testing::ma("/ip4/10.0.0.1/tcp/1000"));
  b.peer->address = some(testing::ma("/ip4/10.0.0.1/tcp/2000"));  // another port
  // An update records a peer's address as it reaches that peer, so whichever of the two is scored
  // first does not yet see the other. The second update finds both, one above the threshold of 1:
  // -(1 * 1).
  updateScores(*node.router);
  // Each counts fully once both have been through an update.
  updateScores(*node.router);
  EXPECT_DOUBLE_EQ(a.peer->score, -1);
  EXPECT_DOUBLE_EQ(b.peer->score, -1);
  EXPECT_EQ(lone.peer->score, 0);  // no address: not recorded
  c.peer->address = some(testing::ma("/ip4/10.0.0.1/tcp/3000"));
  updateScores(*node.router);
  // One update is enough for c, since a and b are already recorded and c is added before it is
  // scored: three peers, two above the threshold, -(2 * 2). The scores of a and b could still
  // depend on the order here, so they are not checked.
  EXPECT_DOUBLE_EQ(c.peer->score, -4);
  // A peer that moves leaves its old address.
  c.peer->address = some(testing::ma("/ip4/10.0.0.2/tcp/3000"));
  updateScores(*node.router);
  // The second update is needed because a or b may be scored before c has been taken off the old
  // address.
  updateScores(*node.router);
  EXPECT_DOUBLE_EQ(a.peer->score, -1);
  EXPECT_EQ(c.peer->score, 0);
  EXPECT_EQ(node.router->peersInIP.size(), 2u);
  node.router->unsubscribePeer(c.peer->peerId);
  // The address goes with its last peer, so the table does not keep empty entries for peers that
  // left.
  EXPECT_EQ(node.router->peersInIP.size(), 1u);
  finish(node);
}

// Under the relay's colocation setting (weight -50, threshold 5), nodes that
// share 127.0.0.1 penalise each other once more than five of them meet, and
// drop each other beyond nineteen.
TEST_F(ScoringTest, ManyPeersOnOneAddressPenaliseAndThenDropEachOther) {
  GossipNode node("loopback crowd", testing::relayParams());
  auto& dropped = gossipSubMetrics().badScoreDisconnection;
  std::vector<Remote> crowd;
  // Tops the crowd up to n peers in total, not by n more. The two updates let the peers scored
  // first see those added after them.
  auto grow = [&](int n) {
    while (static_cast<int>(crowd.size()) < n) {
      crowd.push_back(remote(node, "crowd " + std::to_string(crowd.size())));
      crowd.back().peer->address =
          some(testing::ma("/ip4/127.0.0.1/tcp/" + std::to_string(40000 + crowd.size())));
    }
    updateScores(*node.router);
    updateScores(*node.router);
  };
  grow(5);
  EXPECT_EQ(crowd[0].peer->score, 0);
  grow(7);
  // Seven peers are two above the threshold of 5, and the excess is squared: -50 * 4 = -200.
  EXPECT_DOUBLE_EQ(crowd[0].peer->score, -50.0 * 2 * 2);
  const double before = testing::counterTotal(dropped, "unknown");
  grow(20);
  // Twenty peers give -50 * 225 = -11250. Nineteen would give -50 * 196 = -9800, which is why the
  // twentieth tips them over.
  EXPECT_DOUBLE_EQ(crowd[0].peer->score, -50.0 * 15 * 15);
  // A lower bound, because grow runs two updates and a peer may be counted in both.
  EXPECT_GE(testing::counterTotal(dropped, "unknown") - before, 20);
  finish(node);
}

TEST_F(ScoringTest, Rewards) {
  GossipNode node("rewards");
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  // A first delivery from a peer without an entry counts as a first one, and
  // installs the default parameters of the topic.
  rewardDelivered(*node.router, *r.peer, "t", true);
  EXPECT_TRUE(node.router->topicParams.contains("t"));
  EXPECT_EQ(info(node, r, "t").firstMessageDeliveries, 1);
  // The peer is not in the mesh yet, so the delivery counts as a first one only.
  EXPECT_EQ(info(node, r, "t").meshMessageDeliveries, 0);
  // Duplicates count for the mesh within the window, to the nanosecond.
  info(node, r, "t").inMesh = true;
  const Duration window = node.router->topicParams["t"].meshMessageDeliveriesWindow;
  // False marks a duplicate, which can raise the mesh count but not the first-delivery count. A
  // delay of exactly the window still counts.
  rewardDelivered(*node.router, *r.peer, "t", false, window);
  EXPECT_EQ(info(node, r, "t").meshMessageDeliveries, 1);
  rewardDelivered(*node.router, *r.peer, "t", false, window + nanoseconds(1));
  EXPECT_EQ(info(node, r, "t").meshMessageDeliveries, 1);
  EXPECT_EQ(info(node, r, "t").firstMessageDeliveries, 1);
  // Nothing at all in a topic not subscribed.
  rewardDelivered(*node.router, *r.peer, "other", true);
  EXPECT_FALSE(node.router->topicParams.contains("other"));
  // Checked without info, which would create the entry it looks for.
  EXPECT_FALSE(node.router->peerStats[r.peer->peerId].topicInfos.contains("other"));

  struct Row {
    double stat, diff, cap, expected;
  } rows[] = {{9.5, 1, 10, 10},
              {12, 1, 10, 10},
              {0, 1, 10, 1},
              {0, 1, std::numeric_limits<double>::quiet_NaN(), 1}};
  for (const auto& row : rows) {
    double s = row.stat;
    // The sum is limited, not just the step: 9.5 + 1 stops at 10, and 12, already above the cap,
    // comes down to 10. A NaN cap limits nothing, so 0 + 1 stays 1.
    addCapped(s, row.diff, row.cap);
    EXPECT_EQ(s, row.expected);
  }
  finish(node);
}

TEST_F(ScoringTest, PenaltiesAndTheRateLimit) {
  GossipSubParams params;
  params.overheadRateLimit = OverheadRateLimit{10, seconds(1)};
  GossipNode node("penalties", params);
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  auto& hits = gossipSubMetrics().peersRateLimitHits;
  const double before = testing::counterTotal(hits, "unknown");
  // Spends tokens in a topic not followed, without a score change.
  EXPECT_EQ(testing::outcome(
                punishInvalidMessage(node.router, r.peer, testing::anonymous("12345678", "x"))),
            "");
  // The 8-byte payload cost 8 of the 10 tokens. The next message of that size finds only 2 left
  // and is over the limit.
  EXPECT_EQ(r.peer->overheadRateLimitOpt->budget(), 2);
  EXPECT_FALSE(node.router->peerStats[r.peer->peerId].topicInfos.contains("x"));
  // Over the budget without the disconnect setting: counted, and the message
  // still counted as invalid.
  EXPECT_EQ(testing::outcome(
                punishInvalidMessage(node.router, r.peer, testing::anonymous("12345678", "t"))),
            "");
  EXPECT_EQ(testing::counterTotal(hits, "unknown"), before + 1);
  EXPECT_EQ(info(node, r, "t").invalidMessageDeliveries, 1);
  // With it: the error, and the message not counted.
  node.router->parameters.disconnectPeerAboveRateLimit = true;
  EXPECT_EQ(testing::outcome(
                punishInvalidMessage(node.router, r.peer, testing::anonymous("12345678", "t"))),
            "PeerRateLimitError: Peer disconnected because it's above rate limit.");
  // Still 1, because the error ends the call before the message is counted.
  EXPECT_EQ(info(node, r, "t").invalidMessageDeliveries, 1);
  finish(node);
}

TEST_F(ScoringTest, BadScorePeersAreDisconnected) {
  GossipSubParams params;
  params.disconnectBadPeers = true;
  GossipNode node("bad peers", params);
  auto& disconnections = gossipSubMetrics().badScoreDisconnection;
  auto r = remote(node, "peer");
  struct Row {
    const char* name;
    bool disconnect;
    bool direct;
    double score;
    bool counted;
  } rows[] = {
      {"at the threshold", true, false, -10000, false},
      {"below it", true, false, -10000.5, true},
      {"not a number", true, false, std::numeric_limits<double>::quiet_NaN(), false},
      {"a direct peer", true, true, -20000, false},
      {"setting off", false, false, -20000, false},
  };
  // The rows share one router and peer, so both the setting and the direct-peer entry are written
  // anew in each, or the direct peer would stay exempt in the last row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    node.router->parameters.disconnectBadPeers = row.disconnect;
    if (row.direct)
      node.router->parameters.directPeers.getOrPut(r.peer->peerId);
    else
      node.router->parameters.directPeers.erase(r.peer->peerId);
    const double before = testing::counterTotal(disconnections, "unknown");
    // The score is passed in and r.peer->score is not touched. The limit itself is tolerated, and
    // NaN is not below it, so neither disconnects.
    disconnectIfBadScorePeer(*node.router, r.peer, row.score);
    EXPECT_EQ(testing::counterTotal(disconnections, "unknown") - before, row.counted ? 1 : 0);
  }
  finish(node);
}

TEST_F(ScoringTest, APeerThatReturnsWithinRetainScoreGetsItsStandingBack) {
  GossipNode node("returning");
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  rewardDelivered(*node.router, *r.peer, "t", true);
  r.peer->appScore = 2;
  r.peer->behaviourPenalty = 1;
  updateScores(*node.router);
  // Read after the update, which decays the penalty, so these are the values the record holds when
  // the peer leaves.
  const double score = r.peer->score;
  const double penalty = r.peer->behaviourPenalty;
  node.router->unsubscribePeer(r.peer->peerId);
  // Leaving clears the first-delivery count, so a peer cannot carry that credit over, while its
  // score and penalty remain.
  EXPECT_EQ(node.router->peerStats[r.peer->peerId].topicInfos["t"].firstMessageDeliveries, 0);
  auto back = node.router->getOrCreatePeer(r.peer->peerId, {}, "/meshsub/1.2.0");
  EXPECT_EQ(back->score, score);
  EXPECT_EQ(back->appScore, 2);
  EXPECT_EQ(back->behaviourPenalty, penalty);
  // The budgets are not part of the restored standing; they start full.
  EXPECT_EQ(back->iHaveBudget, 10);
  EXPECT_EQ(back->pingBudget, 100);
  finish(node);
}

TEST(ScoreOrderTest, NanSortsLowestAndByScoreIsNotAnOrdering) {
  auto peer = [](double s) {
    auto p = PubSubPeer::create(testing::testPeerId(std::to_string(s)), {}, {}, "", 1024, 16,
                                nullptr, std::nullopt);
    p->score = s;
    return p;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto a = peer(1), b = peer(1), c = peer(nan), d = peer(3);
  EXPECT_EQ(byScore(*a, *b), 0);
  EXPECT_EQ(byScore(*a, *d), -1);
  EXPECT_EQ(byScore(*d, *a), 1);
  // With NaN on either side byScore answers 1, so both orders claim to be the greater. Such a
  // comparison must not be given to a standard sort, which needs a consistent order; sortByScore
  // places NaN below all numbers instead.
  EXPECT_EQ(byScore(*a, *c), 1);
  EXPECT_EQ(byScore(*c, *a), 1);
  std::vector<Rc<PubSubPeer>> v = {a, c, d, b};
  sortByScore(v, true);
  // The vectors compare pointers, which tells a from b although their scores are equal.
  EXPECT_EQ(v, (std::vector<Rc<PubSubPeer>>{d, a, b, c}));  // stable among equals
  sortByScore(v, false);
  // Sorts the previous result, not the first input. Because equals keep their order, a stays
  // before b and the outcome is not simply the descending list reversed.
  EXPECT_EQ(v, (std::vector<Rc<PubSubPeer>>{c, a, b, d}));
  // These peers belong to no router, so the test has to stop them itself.
  for (auto& p : {a, b, c, d}) waitFor(p->stop());
}

}  // namespace
}  // namespace ravo

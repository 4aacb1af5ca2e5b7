/*
 * Keeps a running score for each peer the gossip router knows and acts on it. Deliveries and
 * invalid messages raise counters in the per-topic statistics of a peer; a periodic pass turns
 * these counters, the application score, the behaviour penalty and the number of peers sharing an
 * address into one number, then decays them. The pass stores the score on the peer and in its
 * record, publishes gauges, drops expired records of departed peers and disconnects peers that
 * scored too low. Records are kept by peer id, so they outlast a connection, within a time limit
 * and a size limit.
 */
#include "libp2p/protocols/pubsub/gossipsub/scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "dravent/heartbeat.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p gossipsub");

namespace {

// Both counts become doubles before the division, so the fraction survives: 1500 ms over 1 s gives
// 1.5, not 1.
double ratio(Duration a, Duration b) {
  return static_cast<double>(a.nanos()) / static_cast<double>(b.nanos());
}

// Multiplying alone would leave an ever smaller remainder, so a value below `decayToZero` is cut
// to zero. With a factor of 0.5 and a limit of 0.1, a counter of 4 goes 2, 1, 0.5, 0.25, 0.125,
// and then 0 in place of 0.0625.
void decay(double& counter, double factor, double decayToZero) {
  counter *= factor;
  if (counter < decayToZero) counter = 0;
}

// The values the per-peer gauges are set to: those of the last peer scored.
struct GaugeValues {
  double firstMessageDeliveries = 0, meshMessageDeliveries = 0, meshFailurePenalty = 0,
         invalidMessageDeliveries = 0;
  // Stays false when no connected peer was scored on a topic; the topic gauges then keep their
  // earlier values instead of dropping to zero. `peers` does the same for the other gauges.
  bool topics = false;
  double appScore = 0, behaviourPenalty = 0, colocationFactor = 0, score = 0;
  bool peers = false;
  std::string agent;
};

void setScoreGauges(const GaugeValues& v) {
  const std::string_view agent = v.agent;
  auto& m = gossipSubMetrics();
  if (v.topics) {
    setGauge(m.scoreFirstMessageDeliveries, {agent}, v.firstMessageDeliveries);
    setGauge(m.scoreMeshMessageDeliveries, {agent}, v.meshMessageDeliveries);
    setGauge(m.scoreMeshFailurePenalty, {agent}, v.meshFailurePenalty);
    setGauge(m.scoreInvalidMessageDeliveries, {agent}, v.invalidMessageDeliveries);
  }
  if (v.peers) {
    setGauge(m.scoreAppScore, {agent}, v.appScore);
    setGauge(m.scoreBehaviourPenalty, {agent}, v.behaviourPenalty);
    setGauge(m.scoreColocationFactor, {agent}, v.colocationFactor);
    setGauge(m.peersScores, {agent}, v.score);
  }
}

}  // namespace

Counter& scoresEvicted() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_gossipsub_scores_evicted",
                 "score records of departed peers dropped before their time to make room");
  return *c;
}

void retainStats(GossipSub& g, const PeerId& peerId) {
  if (!g.peerStats.contains(peerId)) return;
  // Erasing first moves a peer that is already listed to the back, since the loop below takes
  // `begin()` as the oldest. With room for two and A, B listed, retaining A again gives B, A, so a
  // later C pushes out B. With a limit of 0 the peer just added is itself dropped at once.
  g.retainedStats.erase(peerId);
  g.retainedStats.getOrPut(peerId);
  while (g.retainedStats.size() > g.maxRetainedScores) {
    // A copy, because the key is still needed after its entry is erased.
    const PeerId oldest = g.retainedStats.begin()->first;
    g.retainedStats.erase(oldest);
    g.peerStats.erase(oldest);
    incCounter(scoresEvicted());
    if (g.scoreEvictionsLogged.first(toString(oldest)))
      RAVO_DEBUG("dropping the score record of a departed peer to make room",
                 (peer, shortLog(oldest)), (retained, g.maxRetainedScores));
  }
}

// A NaN on either side gives 1 whichever way round the two are passed, so the result is no
// consistent order then; `sortByScore` compares by its own key instead.
int byScore(const PubSubPeer& x, const PubSubPeer& y) {
  if (std::isnan(x.score) || std::isnan(y.score)) return 1;
  if (x.score < y.score) return -1;
  if (x.score > y.score) return 1;
  return 0;
}

void sortByScore(std::vector<Rc<PubSubPeer>>& peers, bool highestFirst) {
  // NaN compares false with everything, which would break the strict ordering `std::stable_sort`
  // requires. As negative infinity such peers come last with `highestFirst` and first without it.
  // The stable sort leaves peers of equal score in the order the caller gave them.
  auto key = [](const PubSubPeer& p) {
    return std::isnan(p.score) ? -std::numeric_limits<double>::infinity() : p.score;
  };
  if (highestFirst)
    std::stable_sort(
        peers.begin(), peers.end(),
        [&](const Rc<PubSubPeer>& a, const Rc<PubSubPeer>& b) { return key(*a) > key(*b); });
  else
    std::stable_sort(
        peers.begin(), peers.end(),
        [&](const Rc<PubSubPeer>& a, const Rc<PubSubPeer>& b) { return key(*a) < key(*b); });
}

// Adds only what fits under the cap: 9.5 plus 1 with a cap of 10 gives 10. A value already above
// the cap has negative room and is brought down to it. The room is NaN when both cap and value are
// infinite, and the plain addition then keeps the value infinite.
void addCapped(double& stat, double diff, double cap) {
  double room = cap - stat;
  if (room >= diff || std::isnan(room))
    stat += diff;
  else
    stat += room;
}

// Registers the peer under its address as well as counting, so the result covers the peers
// recorded there so far, this one included. Only the excess counts, squared: 13 peers with a
// threshold of 10 give 9, and 10 peers give 0. A peer without a usable address gives 0 and is not
// registered.
double colocationFactor(GossipSub& g, const PubSubPeer& peer) {
  if (!peer.address.isOk()) return 0.0;
  MultiAddress key = GossipSub::ipKey(peer.address.value());
  // `try_emplace` leaves an existing entry alone, so for a known peer `recorded` still holds the
  // earlier address to compare with.
  auto [recorded, isNew] = g.addressOfPeer.try_emplace(peer.peerId, key);
  if (!isNew && !(recorded->second == key)) {
    // The peer moved: it no longer counts at its old address.
    auto old = g.peersInIP.find(recorded->second);
    if (old != g.peersInIP.end()) {
      old->second.erase(peer.peerId);
      if (old->second.empty()) g.peersInIP.erase(old);
    }
    recorded->second = key;
  }
  auto& set = g.peersInIP[key];
  set.insert(peer.peerId);
  const auto ipPeers = static_cast<double>(set.size());
  const double threshold = g.parameters.ipColocationFactorThreshold;
  if (ipPeers > threshold) {
    RAVO_TRACE("colocationFactor over threshold", (peer, shortLog(&peer)), (address, toString(key)),
               (ipPeers, ipPeers));
    double over = ipPeers - threshold;
    return over * over;
  }
  return 0.0;
}

void updateScores(GossipSub& g) {
  RAVO_TRACE("updating scores", (peers, g.peers.size()));
  // Read once, so mesh times and expiries of the whole pass are measured from the same moment.
  const Moment now = g.clock();
  const GossipSubParams& p = g.parameters;
  std::vector<PeerId> evicted;
  std::vector<std::pair<Rc<PubSubPeer>, double>> scored;
  GaugeValues gauges;
  // Nothing below inserts into or erases from `peerStats` or `topicParams`:
  // evictions and disconnections are applied after the walk.
  // Named references, not structured bindings: the log statements capture
  // them, which clang refuses for bindings.
  for (auto& entry : g.peerStats) {
    const PeerId& peerId = entry.first;
    PeerStats& stats = entry.second;
    Rc<PubSubPeer>* found = g.peers.find(peerId);
    // A peer that is gone or not connected is not scored. Each scoring pushed `expire` ahead by
    // `retainScore`, so its counters stay undecayed until then and are there if it returns in
    // time.
    if (found == nullptr || !(*found)->connected()) {
      if (now > stats.expire) {
        evicted.push_back(peerId);
        RAVO_TRACE("evicted peer from memory", (peer, shortLog(peerId)));
      }
      continue;
    }
    PubSubPeer& peer = **found;
    RAVO_TRACE("updating peer score", (peer, shortLog(&peer)));
    double score = 0.0;
    int64_t nTopics = 0, isGrafted = 0;
    for (const auto& topicEntry : g.topicParams) {
      const std::string& topic = topicEntry.first;
      const TopicParams& tp = topicEntry.second;
      // Nothing inserts into this peer's table before the info is stored
      // back, so the slot found stays valid.
      TopicInfo* known = stats.topicInfos.find(topic);
      // Works on a copy that is stored back after the decay; a peer without an entry for the topic
      // starts from zero and has one afterwards.
      TopicInfo info = known ? *known : TopicInfo{};
      ++nTopics;
      // A topic of weight 0 adds nothing to the score and skips the mesh time update, but its
      // counters still decay below.
      if (tp.topicWeight != 0.0) {
        double topicScore = 0.0;
        if (info.inMesh) {
          ++isGrafted;
          info.meshTime = now - info.graftTime;
          // The delivery deficit counts only once the peer has been in the mesh longer than the
          // activation time, which gives a new member time to deliver. The flag falls again when a
          // pass finds the peer outside the mesh.
          if (info.meshTime > tp.meshMessageDeliveriesActivation)
            info.meshMessageDeliveriesActive = true;
          double p1 = ratio(info.meshTime, tp.timeInMeshQuantum);
          if (tp.timeInMeshCap < p1) p1 = tp.timeInMeshCap;
          RAVO_TRACE("p1", (peer, shortLog(&peer)), (p1, p1), (topic, topic),
                     (topicScore, topicScore));
          topicScore += p1 * tp.timeInMeshWeight;
        } else {
          info.meshMessageDeliveriesActive = false;
        }
        topicScore += info.firstMessageDeliveries * tp.firstMessageDeliveriesWeight;
        RAVO_TRACE("p2", (peer, shortLog(&peer)), (p2, info.firstMessageDeliveries), (topic, topic),
                   (topicScore, topicScore));
        // Only a shortfall counts, and it is squared: 14 deliveries against a threshold of 20 give
        // 36. Deliveries beyond the threshold earn nothing here. The sign comes from the weight,
        // as with the other parts.
        if (info.meshMessageDeliveriesActive &&
            info.meshMessageDeliveries < tp.meshMessageDeliveriesThreshold) {
          double deficit = tp.meshMessageDeliveriesThreshold - info.meshMessageDeliveries;
          double p3 = deficit * deficit;
          RAVO_TRACE("p3", (peer, shortLog(&peer)), (p3, p3), (topic, topic),
                     (topicScore, topicScore));
          topicScore += p3 * tp.meshMessageDeliveriesWeight;
        }
        topicScore += info.meshFailurePenalty * tp.meshFailurePenaltyWeight;
        RAVO_TRACE("p3b", (peer, shortLog(&peer)), (p3b, info.meshFailurePenalty), (topic, topic),
                   (topicScore, topicScore));
        double p4 = info.invalidMessageDeliveries * info.invalidMessageDeliveries;
        topicScore += p4 * tp.invalidMessageDeliveriesWeight;
        RAVO_TRACE("p4", (peer, shortLog(&peer)), (p4, p4), (topic, topic),
                   (topicScore, topicScore));
        score += tp.topicWeight * topicScore;
        RAVO_TRACE("updated peer topic's scores", (peer, shortLog(&peer)), (scoreAcc, score),
                   (topic, topic), (topicScore, topicScore), (topicWeight, tp.topicWeight));
      }
      // The gauges take the counters as they entered the score, so this has to come before the
      // decay.
      gauges.firstMessageDeliveries = info.firstMessageDeliveries;
      gauges.meshMessageDeliveries = info.meshMessageDeliveries;
      gauges.meshFailurePenalty = info.meshFailurePenalty;
      gauges.invalidMessageDeliveries = info.invalidMessageDeliveries;
      gauges.topics = true;
      // Decay is applied once per pass, not by elapsed time, so the factors are tied to the
      // interval at which the passes run.
      decay(info.firstMessageDeliveries, tp.firstMessageDeliveriesDecay, p.decayToZero);
      decay(info.meshMessageDeliveries, tp.meshMessageDeliveriesDecay, p.decayToZero);
      decay(info.meshFailurePenalty, tp.meshFailurePenaltyDecay, p.decayToZero);
      decay(info.invalidMessageDeliveries, tp.invalidMessageDeliveriesDecay, p.decayToZero);
      if (known)
        *known = info;
      else
        stats.topicInfos.getOrPut(topic) = info;
    }
    score += peer.appScore * p.appSpecificWeight;
    RAVO_TRACE("appScore", (peer, shortLog(&peer)), (scoreAcc, score), (appScore, peer.appScore),
               (appSpecificWeight, p.appSpecificWeight));
    score += peer.behaviourPenalty * peer.behaviourPenalty * p.behaviourPenaltyWeight;
    RAVO_TRACE("behaviourPenalty", (peer, shortLog(&peer)), (scoreAcc, score),
               (behaviourPenalty, peer.behaviourPenalty),
               (behaviourPenaltyWeight, p.behaviourPenaltyWeight));
    double colocation = colocationFactor(g, peer);
    score += colocation * p.ipColocationFactorWeight;
    RAVO_TRACE("colocationFactor", (peer, shortLog(&peer)), (scoreAcc, score),
               (colocationFactor, colocation),
               (ipColocationFactorWeight, p.ipColocationFactorWeight));
    gauges.appScore = peer.appScore;
    gauges.behaviourPenalty = peer.behaviourPenalty;
    gauges.colocationFactor = colocation;
    gauges.score = score;
    gauges.peers = true;
    gauges.agent = peer.getAgent();
    // Decayed after it was scored and before it is copied into the record, so the record holds the
    // value the next pass starts from.
    decay(peer.behaviourPenalty, p.behaviourPenaltyDecay, p.decayToZero);
    peer.score = score;
    stats.score = score;
    stats.appScore = peer.appScore;
    stats.behaviourPenalty = peer.behaviourPenalty;
    stats.expire = now + p.retainScore;
    RAVO_TRACE("updated (accumulated) peer's score", (peer, shortLog(&peer)), (peerScore, score),
               (n_topics, nTopics), (is_grafted, isGrafted));
    // Holding the `Rc` keeps the peer alive until the disconnections after the walk.
    scored.emplace_back(*found, score);
  }
  for (const auto& id : evicted) {
    g.peerStats.erase(id);
    g.retainedStats.erase(id);
  }
  // Every peer's agent reads "unknown": each gauge holds one series, set to
  // what the last peer scored.
  setScoreGauges(gauges);
  for (const auto& [peer, score] : scored) disconnectIfBadScorePeer(g, peer, score);
  RAVO_TRACE("updated scores", (peers, g.peers.size()));
}

// Scores once before the first sleep and then loops without returning. The clock is read again
// after the pass, so the schedule sees the time the scoring took.
Future<void, Raises<>> scoringHeartbeat(Rc<GossipSub> g) {
  HeartbeatSchedule schedule("Gossipsub scoring", g->parameters.decayInterval, ravoLogTopics);
  schedule.start(g->clock());
  for (;;) {
    RAVO_TRACE("running scoring heartbeat", (instance, g->instance()));
    updateScores(*g);
    co_await sleepAsync(schedule.next(g->clock()));
  }
}

void rewardDelivered(GossipSub& g, PubSubPeer& peer, const std::string& topic, bool first,
                     Duration delay) {
  if (!g.topics.contains(topic)) return;
  // Creates default parameters for a topic that has none, which also brings the topic into later
  // scoring passes.
  const TopicParams tp = *g.topicParams.getOrPut(topic, [] { return TopicParams{}; }).first;
  // A delivery later than the window earns nothing, first or not; one exactly at its end still
  // counts.
  if (delay > tp.meshMessageDeliveriesWindow) return;
  withPeerStats(g, peer.peerId, [&](PeerStats& stats) {
    // A peer without an entry for the topic starts from zero, its first
    // delivery counting as one.
    TopicInfo& info = stats.topicInfos.getOrPut(topic);
    if (first) addCapped(info.firstMessageDeliveries, 1, tp.firstMessageDeliveriesCap);
    // Duplicates count here too, so a first delivery from a mesh member raises both counters.
    if (info.inMesh) addCapped(info.meshMessageDeliveries, 1, tp.meshMessageDeliveriesCap);
  });
}

Future<void, Raises<PeerRateLimitError>> punishInvalidMessage(Rc<GossipSub> g, Rc<PubSubPeer> peer,
                                                              Message msg) {
  const auto uselessAppBytesNum = static_cast<int64_t>(msg.data.size());
  // The bytes are charged before the topic is looked at, so messages on unknown topics use up the
  // allowance too. Over the limit without `disconnectPeerAboveRateLimit`, the hit is counted and
  // the penalty below still applies; with it, the exception comes before the penalty.
  if (peer->overheadRateLimitOpt &&
      !peer->overheadRateLimitOpt->tryConsume(uselessAppBytesNum, g->clock())) {
    RAVO_DEBUG("Peer sent invalid message and it's above rate limit", (peer, shortLog(peer)),
               (uselessAppBytesNum, uselessAppBytesNum));
    incCounter(gossipSubMetrics().peersRateLimitHits, {peer->getAgent()});
    if (g->parameters.disconnectPeerAboveRateLimit) {
      auto disconnected = disconnectPeer(g, peer);
      co_await awaitFinished(disconnected);
      throw PeerRateLimitError("Peer disconnected because it's above rate limit.");
    }
  }
  if (!g->topics.contains(msg.topic)) co_return;
  withPeerStats(*g, peer->peerId, [&](PeerStats& stats) {
    stats.topicInfos.getOrPut(msg.topic).invalidMessageDeliveries += 1;
  });
}

Future<void, Raises<>> disconnectPeer(Rc<GossipSub> g, Rc<PubSubPeer> peer) {
  // The switch's disconnect raises nothing but cancellation.
  co_await g->sw->disconnect(peer->peerId);
}

void disconnectIfBadScorePeer(GossipSub& g, const Rc<PubSubPeer>& peer, double score) {
  const GossipSubParams& p = g.parameters;
  // Written as a negated comparison, so a NaN score does not disconnect, nor does one equal to the
  // threshold. Direct peers are exempt whatever they score.
  if (!p.disconnectBadPeers || !(score < p.graylistThreshold) ||
      p.directPeers.contains(peer->peerId))
    return;
  RAVO_DEBUG("disconnecting bad score peer", (peer, shortLog(peer)), (score, peer->score));
  // Spawned because this function cannot suspend; the task holds its own references to router and
  // peer.
  g.spawn(disconnectPeer(Rc<GossipSub>(&g), peer));
  incCounter(gossipSubMetrics().badScoreDisconnection, {peer->getAgent()});
}

namespace {
// The call creates the counter through the static inside `scoresEvicted`, rather than leaving that
// to the first eviction.
const DeclareAtLoad declared{[] { scoresEvicted(); }};
}  // namespace

}  // namespace ravo

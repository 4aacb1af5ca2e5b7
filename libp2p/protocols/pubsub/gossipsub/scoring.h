// The peer score of the gossip router: the statistics it keeps per peer and
// topic (`PeerStats`, `TopicInfo`), their recomputation into one score per
// connected peer once per decay interval (`updateScores`, run by the scoring
// heartbeat), the reward of deliveries and the penalty of invalid messages,
// and the disconnection of peers whose score falls below the graylist
// threshold. The records of departed peers are kept `retainScore`, and of at
// most `maxRetainedScores` of them (types.h), the one gone longest out first.
//
// Per topic with parameters the score adds P1 (time in mesh), P2 (first
// deliveries), P3 (mesh delivery deficit), P3b (mesh failure penalty) and P4
// (invalid messages), weighted and scaled by the topic's weight; then P5 (the
// application's score), P7 (behaviour penalty) and P6 (IP colocation), in that
// order: the order of the additions fixes the floating-point result, and the
// module is compiled without contracted multiply-adds so that every build
// computes the same bits.
//
// Everything runs on the router's loop; only the heartbeat, the penalty (when
// it disconnects) and `disconnectPeer` suspend. The router must outlive the
// calls; the coroutines hold a reference to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libp2p/protocols/pubsub/gossipsub.h"

namespace ravo {

// The peer's record outlives the peer (it left, or a record was made for a
// peer already gone): it joins the retained ones, pushing the oldest out past
// the bound.
void retainStats(GossipSub& g, const PeerId& peerId);
// "libp2p_gossipsub_scores_evicted"
Counter& scoresEvicted();

// Runs `action` on the peer's statistics, made (zeroed, expiring `retainScore`
// from now) when the peer has none.
template <class F>
void withPeerStats(GossipSub& g, const PeerId& peerId, F&& action) {
  auto [stats, isNew] = g.peerStats.getOrPut(peerId, [&] {
    PeerStats s;
    s.expire = g.clock() + g.parameters.retainScore;
    return s;
  });
  action(*stats);
  // Made for a peer that left meanwhile (a message it sent, validated after).
  if (isNew && !g.peers.contains(peerId)) retainStats(g, peerId);
}

// -1, 0 or 1 as x's score is below, equal to or above y's; 1 when either is
// not a number. No strict weak ordering: never a sort's comparison.
int byScore(const PubSubPeer& x, const PubSubPeer& y);
// Sorts by score, stably; a score that is not a number sorts as the lowest.
void sortByScore(std::vector<Rc<PubSubPeer>>& peers, bool highestFirst);

// Adds `diff` to `stat` without passing `cap`.
void addCapped(double& stat, double diff, double cap);

// P6 of the peer; records the peer at its IP address.
double colocationFactor(GossipSub& g, const PubSubPeer& peer);
// Recomputes every connected peer's score, decays the counters and drops the
// statistics of peers gone longer than `retainScore`.
void updateScores(GossipSub& g);
Future<void, Raises<>> scoringHeartbeat(Rc<GossipSub> g);

// Credits a delivery in a subscribed topic: a first one, or a copy `delay`
// after the first.
void rewardDelivered(GossipSub& g, PubSubPeer& peer, const std::string& topic, bool first,
                     Duration delay = ZeroDuration);
// Counts an invalid message, charging its data to the peer's overhead budget
// first; an overdraw with `disconnectPeerAboveRateLimit` disconnects the peer
// and fails with `PeerRateLimitError` instead.
Future<void, Raises<PeerRateLimitError>> punishInvalidMessage(Rc<GossipSub> g, Rc<PubSubPeer> peer,
                                                              Message msg);
// Closes every connection to the peer; never fails.
Future<void, Raises<>> disconnectPeer(Rc<GossipSub> g, Rc<PubSubPeer> peer);
// Starts a disconnection of a peer (not a direct one) whose score is below the
// graylist threshold, when `disconnectBadPeers` is set.
void disconnectIfBadScorePeer(GossipSub& g, const Rc<PubSubPeer>& peer, double score);

}  // namespace ravo

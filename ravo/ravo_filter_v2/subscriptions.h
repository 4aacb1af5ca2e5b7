// `FilterSubscriptions`: the filter service's record of which peer wants which
// (pubsub topic, content topic) pairs. It answers the push path's question
// (who is subscribed to this pair, `findSubscribedPeers`: one criterion lookup,
// then one peer lookup per subscriber) and the request side's (is this peer
// still subscribed), enforces the peer and per-peer criteria limits, and lets a
// peer lapse once it has not been seen for the subscription time-out.
//
// Two indexes: per peer (`peersSubscribed`) and per criterion
// (`subscriptions`). Subscribing and unsubscribing keep both; `removePeer`
// drops only the peer's entry, and `cleanUp` sweeps the criterion sets of
// peers without a live entry. A peer's `criteriaCount` is the number of sets
// holding it. A peer removed and admitted again before the next `cleanUp`
// would find its old set entries uncounted, so it is swept out of every set
// first (`removePeer` remembers such peers until `cleanUp`).
//
// Times come from the injected monotonic clock. Belongs to the loop of its
// service; no operation suspends, and the sequences returned are in no order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dravent/timer.h"
#include "foundation/fields.h"
#include "foundation/quillspire/properties.h"
#include "foundation/results.h"
#include "libp2p/peerid.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

struct FilterCriterion {
  PubsubTopic pubsubTopic;
  ContentTopic contentTopic;
  friend bool operator==(const FilterCriterion&, const FilterCriterion&) = default;
};
RAVO_FIELDS(FilterCriterion, pubsubTopic, contentTopic)

struct FilterCriterionHash {
  size_t operator()(const FilterCriterion& c) const noexcept;
};

using FilterCriteria = std::unordered_set<FilterCriterion, FilterCriterionHash>;
using SubscribedPeers = std::unordered_set<PeerId>;
using CriteriaIndex = std::unordered_map<FilterCriterion, SubscribedPeers, FilterCriterionHash>;

struct PeerData {
  Moment lastSeen;
  uint64_t criteriaCount = 0;
};

// The monotonic clock the table and its service read.
using MonoClock = std::function<Moment()>;

// Log forms: `{(pubsubTopic: "p", contentTopic: "c"): ["16U…"], …}` ("{:}" when
// empty), and a criteria set as `{(pubsubTopic: …, contentTopic: …), …}`.
void logText(OutputStream& out, const CriteriaIndex& index, LogTextMode mode);
void logJson(LogJsonWriter& w, const CriteriaIndex& index);
void logText(OutputStream& out, const FilterCriteria& criteria, LogTextMode mode);
void logJson(LogJsonWriter& w, const FilterCriteria& criteria);

class FilterSubscriptions {
 public:
  FilterSubscriptions(
      Duration subscriptionTimeout, uint32_t maxFilterPeers, uint32_t maxFilterCriteriaPerPeer,
      MonoClock clock = [] { return now(); });

  // An entry whose last sighting is at most the time-out ago.
  bool isSubscribed(const PeerId& peer) const;
  // Moves a known peer's last sighting to now.
  void refreshSubscription(const PeerId& peer);
  // Admits the peer (within `maxPeers`) and adds the criteria, keeping the
  // peer within `maxCriteriaPerPeer` on every call; on an error nothing
  // changes. Errors: "node has reached maximum number of subscriptions: <max>",
  // "peer has reached maximum number of filter criteria".
  Result<void, std::string> addSubscription(const PeerId& peer, const FilterCriteria& criteria);
  // "Peer has no subscriptions", or "Peer was not subscribed to criterion" at
  // the first criterion nobody holds (removals before it stay made).
  Result<void, std::string> removeSubscription(const PeerId& peer, const FilterCriteria& criteria);
  // Drops the peer's entry; its set entries go at the next `cleanUp`.
  void removePeer(const PeerId& peer);
  void removePeers(std::span<const PeerId> peers);
  // Drops expired entries, then every set entry of a peer that is not
  // subscribed, then the sets left empty.
  void cleanUp();
  std::vector<PeerId> findSubscribedPeers(std::string_view pubsubTopic,
                                          std::string_view contentTopic) const;
  // Every criterion holding the peer, expired or not.
  std::vector<FilterCriterion> getPeerSubscriptions(const PeerId& peer) const;

  const std::unordered_map<PeerId, PeerData>& peersSubscribed() const { return peersSubscribed_; }
  const CriteriaIndex& subscriptions() const { return subscriptions_; }
  Duration subscriptionTimeout() const { return subscriptionTimeout_; }
  uint64_t maxPeers() const { return maxPeers_; }
  uint64_t maxCriteriaPerPeer() const { return maxCriteriaPerPeer_; }
  Moment clockNow() const { return clock_(); }

 private:
  bool isLive(const PeerData& data, Moment at) const;
  std::vector<std::string> currentPeerIds() const;
  void sweepOut(const PeerId& peer);

  std::unordered_map<PeerId, PeerData> peersSubscribed_;
  CriteriaIndex subscriptions_;
  Duration subscriptionTimeout_;
  uint64_t maxPeers_;
  uint64_t maxCriteriaPerPeer_;
  MonoClock clock_;
  // Peers `removePeer` took out whose set entries wait for `cleanUp`.
  std::unordered_set<PeerId> removedPeers_;
};

}  // namespace ravo

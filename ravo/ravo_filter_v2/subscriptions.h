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
// What the table holds is bounded by its limits: at most `maxPeers` entries of
// at most `maxCriteriaPerPeer` criteria and `maxBytesPerPeer` bytes of topic
// texts each (a criterion's two topics counted whole, shared or not: a count
// alone would let a peer's thousand criteria hold a large request's bytes
// each). The criterion index keeps each pubsub topic once, however many
// content topics go with it, and a request's criteria refer to its one topic,
// so what a subscription adds is about the bytes of the request that made it
// (its topics and a constant per criterion), never its pubsub topic once per
// content topic.
//
// Peer ids cost nothing, so a host with a thousand keys would hold a thousand
// peers' bytes and every subscriber place: the entries admitted from one
// source address (`sourceAddressOf`) hold at most `FilterAddressShare` places
// and bytes between them, whatever their peer ids. An entry counts against the
// address it was admitted from for as long as it is kept.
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
#include <utility>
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

// A criterion by reference to texts its caller keeps: a request's criteria all
// refer to its one pubsub topic.
struct CriterionRef {
  std::string_view pubsubTopic;
  std::string_view contentTopic;
};
// The distinct criteria of one pubsub topic and a list of content topics
// (duplicates collapse), in the order of their first appearance.
std::vector<CriterionRef> criteriaOf(std::string_view pubsubTopic,
                                     std::span<const ContentTopic> contentTopics);

// Hashes texts and their views alike, so that a lookup by view makes no copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// The criterion index: per pubsub topic, per content topic, the peers holding
// that criterion. Read like a map from `FilterCriterion` to its peers
// (`contains`, `at`, iteration over (criterion, peers) pairs, which copies the
// two texts of each); changed by the table only.
class CriteriaIndex {
 public:
  using ByContentTopic =
      std::unordered_map<ContentTopic, SubscribedPeers, TextHash, std::equal_to<>>;
  using ByPubsubTopic = std::unordered_map<PubsubTopic, ByContentTopic, TextHash, std::equal_to<>>;

  class Iterator {
   public:
    std::pair<FilterCriterion, const SubscribedPeers&> operator*() const {
      return {FilterCriterion{outer_->first, inner_->first}, inner_->second};
    }
    Iterator& operator++();
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.outer_ == b.outer_ && (a.outer_ == a.end_ || a.inner_ == b.inner_);
    }

   private:
    friend class CriteriaIndex;
    Iterator(ByPubsubTopic::const_iterator outer, ByPubsubTopic::const_iterator end);
    ByPubsubTopic::const_iterator outer_, end_;
    ByContentTopic::const_iterator inner_;
  };

  // Criteria, not pubsub topics.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const SubscribedPeers* find(std::string_view pubsubTopic, std::string_view contentTopic) const;
  bool contains(const FilterCriterion& c) const { return find(c.pubsubTopic, c.contentTopic); }
  // `std::out_of_range` for a criterion nobody holds.
  const SubscribedPeers& at(const FilterCriterion& c) const;
  Iterator begin() const { return Iterator(topics_.begin(), topics_.end()); }
  Iterator end() const { return Iterator(topics_.end(), topics_.end()); }
  const ByPubsubTopic& byPubsubTopic() const { return topics_; }

 private:
  friend class FilterSubscriptions;
  // The criterion's set, made empty when missing.
  SubscribedPeers& setOf(std::string_view pubsubTopic, std::string_view contentTopic);
  SubscribedPeers* findSet(std::string_view pubsubTopic, std::string_view contentTopic);
  void erase(std::string_view pubsubTopic, std::string_view contentTopic);
  // Removes from every set the peers `drop` names, then the sets left empty.
  void eraseFromAll(const std::function<bool(const PeerId&)>& drop);

  ByPubsubTopic topics_;
  size_t size_ = 0;
};

struct PeerData {
  Moment lastSeen;
  uint64_t criteriaCount = 0;
  // The topic bytes of those criteria.
  uint64_t criteriaBytes = 0;
  // The source address the entry was admitted from; empty for an entry made
  // without one (the table's own callers), which counts against no address.
  std::string source;
};

// What the entries admitted from one source address may hold together.
struct FilterAddressShare {
  // A light client that cannot be dialled stays connected to be pushed to,
  // and the peer manager keeps a few connections per address: three times
  // its default leaves room for a crowded NAT.
  static constexpr uint64_t DefaultPeers = 16;
  // Four peers at their whole byte bound, or hundreds of ordinary ones.
  static constexpr uint64_t DefaultBytes = 1024 * 1024;
  uint64_t peers = DefaultPeers;
  uint64_t bytes = DefaultBytes;
};

// The monotonic clock the table and its service read.
using MonoClock = std::function<Moment()>;

// Log forms: `{(pubsubTopic: "p", contentTopic: "c"): ["16U…"], …}` ("{:}" when
// empty), and a request's criteria as `{(pubsubTopic: …, contentTopic: …), …}`.
void logText(OutputStream& out, const CriteriaIndex& index, LogTextMode mode);
void logJson(LogJsonWriter& w, const CriteriaIndex& index);
void logText(OutputStream& out, const std::vector<CriterionRef>& criteria, LogTextMode mode);
void logJson(LogJsonWriter& w, const std::vector<CriterionRef>& criteria);

class FilterSubscriptions {
 public:
  // A thousand criteria of topics of a few hundred bytes, or one of the
  // longest topic the relay carries by default (150 KiB) with its content
  // topics.
  static constexpr uint64_t DefaultMaxBytesPerPeer = 256 * 1024;

  FilterSubscriptions(
      Duration subscriptionTimeout, uint32_t maxFilterPeers, uint32_t maxFilterCriteriaPerPeer,
      MonoClock clock = [] { return now(); }, uint64_t maxBytesPerPeer = DefaultMaxBytesPerPeer,
      FilterAddressShare addressShare = {});

  // An entry whose last sighting is at most the time-out ago.
  bool isSubscribed(const PeerId& peer) const;
  // Moves a known peer's last sighting to now.
  void refreshSubscription(const PeerId& peer);
  // Admits the peer (within `maxPeers`, and as a new entry from `source`
  // within the address's places) and adds the criteria (distinct ones, as
  // `criteriaOf` gives them), keeping the peer within `maxCriteriaPerPeer` and
  // `maxBytesPerPeer`, and the address it was admitted from within its bytes,
  // on every call (criteria it holds count again, as they do against the
  // count); on an error nothing changes. Errors: "node has reached maximum
  // number of subscriptions: <max>", "source address has reached maximum
  // number of subscriptions: <max>" (counted in `ravo_filter_errors` as
  // "address_subscriptions_limit"), "peer has reached maximum number of filter
  // criteria", "peer has reached maximum size of filter criteria: <max> bytes"
  // ("criteria_size_limit"), "source address has reached maximum size of
  // filter criteria: <max> bytes" ("address_criteria_size_limit").
  Result<void, std::string> addCriteria(const PeerId& peer, std::span<const CriterionRef> criteria,
                                        const std::string& source = {});
  Result<void, std::string> addSubscription(const PeerId& peer, const FilterCriteria& criteria);
  // "Peer has no subscriptions", or "Peer was not subscribed to criterion" at
  // the first criterion nobody holds (removals before it stay made).
  Result<void, std::string> removeCriteria(const PeerId& peer,
                                           std::span<const CriterionRef> criteria);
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
  uint64_t maxBytesPerPeer() const { return maxBytesPerPeer_; }
  const FilterAddressShare& addressShare() const { return addressShare_; }
  // The entries kept now that were admitted from the source address, and the
  // topic bytes of their criteria.
  uint64_t peersFrom(const std::string& source) const;
  uint64_t bytesFrom(const std::string& source) const;
  Moment clockNow() const { return clock_(); }

 private:
  struct Held {
    uint64_t peers = 0;
    uint64_t bytes = 0;
  };
  bool isLive(const PeerData& data, Moment at) const;
  std::vector<std::string> currentPeerIds() const;
  void sweepOut(const PeerId& peer);
  // Drops the entry and what it held of its address's share.
  void erasePeer(std::unordered_map<PeerId, PeerData>::iterator entry);

  std::unordered_map<PeerId, PeerData> peersSubscribed_;
  CriteriaIndex subscriptions_;
  Duration subscriptionTimeout_;
  uint64_t maxPeers_;
  uint64_t maxCriteriaPerPeer_;
  uint64_t maxBytesPerPeer_;
  FilterAddressShare addressShare_;
  // Per source address with entries, what they hold.
  std::unordered_map<std::string, Held> heldFrom_;
  MonoClock clock_;
  // Peers `removePeer` took out whose set entries wait for `cleanUp`.
  std::unordered_set<PeerId> removedPeers_;
};

}  // namespace ravo

// `BackoffTable`: the gossip router's backoffs, per topic the moment until
// which a peer may not be grafted there (nor graft us). They are written by
// our own prunes, by refused GRAFTs and by the PRUNEs peers send (up to a
// day), and stay after their peer leaves, so that a peer that reconnects at
// once is not grafted back before its backoff ends; the heartbeat drops those
// that ended.
//
// Peer ids cost nothing: fresh keys that each prune us, or leave our mesh,
// would otherwise add entries that stay a minute to a day each. The table
// holds at most `MaxBackoffs` entries in all; a new one past it takes the
// place of the entry set longest ago (a write that changes an entry counts as
// setting it anew). Entries are only ever kept for topics the node follows
// (the router's callers see to that), so one entry is a peer id, one of our
// topic names and a moment. Each eviction is counted in
// "libp2p_gossipsub_backoffs_evicted", and logged once per peer whose entry
// pushed another out.
//
// A value of the router; belongs to its loop.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "dravent/timer.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/pubsub/peertable.h"

namespace ravo {

// Room for every peer of a busy node in each of a few dozen topics, at about
// 300 bytes an entry: under 2.5 MB. 0: no bound.
inline constexpr size_t MaxBackoffs = 8192;

class BackoffTable {
 public:
  explicit BackoffTable(size_t most = MaxBackoffs) : most_(most) {}

  // The peer's backoff in the topic ends at `until`, earlier or later than
  // before.
  void set(const std::string& topic, const PeerId& peer, Moment until);
  // The peer's backoff in the topic ends no earlier than `until`.
  void extend(const std::string& topic, const PeerId& peer, Moment until);
  // The end of the peer's backoff in the topic; none without one.
  std::optional<Moment> until(const std::string& topic, const PeerId& peer) const;
  bool contains(const std::string& topic, const PeerId& peer) const {
    return until(topic, peer).has_value();
  }
  // Drops the backoffs (of the topic) that ended at or before `now`.
  void expire(Moment now);
  void expire(const std::string& topic, Moment now);

  // Whether the topic has an entry.
  bool hasTopic(const std::string& topic) const { return byTopic_.contains(topic); }
  size_t entriesOf(const std::string& topic) const;
  size_t topics() const { return byTopic_.size(); }
  size_t size() const { return age_.size(); }
  bool empty() const { return age_.empty(); }
  size_t most() const { return most_; }

 private:
  struct Key {
    std::string topic;
    PeerId peer;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>{}(k.topic) * 31 + std::hash<PeerId>{}(k.peer);
    }
  };

  void put(const std::string& topic, const PeerId& peer, Moment until);
  void drop(const std::string& topic, const PeerId& peer);

  size_t most_;
  // Looked up without making a key: the mesh upkeep asks for every candidate.
  std::unordered_map<std::string, std::unordered_map<PeerId, Moment>> byTopic_;
  // The same entries in the order they were set, oldest first.
  OrderedMap<Key, char, KeyHash> age_;
  OncePerPeer evictionsLogged_;
};

// "libp2p_gossipsub_backoffs_evicted"
Counter& backoffsEvicted();

}  // namespace ravo

// `SubscriptionLedger`: what the subscriptions of remote peers make a router
// hold. A router records every topic a peer announces (the flood router's
// `floodsub` table, the gossip router's `gossipsub` table), and the topic
// names are the peers' to choose: bounded only by the RPC frame, a name can
// be as long as the frame (150 KiB for the relay), and peer ids cost nothing.
// A count of topics per peer alone let a few fresh keys from one host make a
// node hold gigabytes of names. So a topic is recorded for a peer only while
//
// - its name is at most `MaxTopicNameBytes` long (a topic the node follows
//   itself, whose name it chose, is never too long);
// - the peer is recorded under fewer than its router's count of topics per
//   peer, and its names take at most `MaxTopicBytesPerPeer`;
// - the peers of its source address (`sourceAddressOf`, through the switch's
//   connections of the peer) are recorded under at most `MaxTopicsPerAddress`
//   topics, whose names take at most `MaxTopicBytesPerAddress`.
//
// A subscription past them is ignored as the count cap ignores it: the peer is
// not recorded under the topic, nothing is sent back. Each refusal is counted
// in "libp2p_pubsub_subscriptions_refused" {reason} and logged once per peer
// (or once per address, for the address's share); the bytes of names recorded
// are the gauge "libp2p_pubsub_subscription_name_bytes", summed over the
// routers of the process. A peer that leaves takes its share with it.
//
// The ledger counts, the router's tables hold: the router asks before it
// records a peer under a topic and tells it when the peer leaves the topic or
// the router. The ledger itself holds, per recorded peer, its address and two
// counts, and per address two counts.
//
// Belongs to the router's loop, as the router does; the function that finds a
// peer's address must outlive it (the router's own switch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "foundation/enums.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/peerid.h"

namespace ravo {

// Far above any topic of the relay ("/ravo/2/rs/<cluster>/<shard>", some 20
// bytes) or of the gossip networks we know, and 150 times below a frame.
inline constexpr int64_t MaxTopicNameBytes = 1024;
// A peer recorded under the router's full count of topics (1024), each with a
// name of 64 bytes.
inline constexpr int64_t MaxTopicBytesPerPeer = 64 * 1024;
// Two such peers per address, or many that announce a few topics each (the
// switch lets an address hold 8 incoming connections). A topic recorded for a
// peer costs the tables some 150 bytes, and about 550 when the topic is new to
// them, besides its name: an address holds at most some 1.3 MB.
inline constexpr int64_t MaxTopicsPerAddress = 2 * 1024;
inline constexpr int64_t MaxTopicBytesPerAddress = 2 * MaxTopicBytesPerPeer;

// Why a subscription was not recorded; the label of the refusals counter.
enum class SubscriptionRefusal : uint8_t {
  none,
  topic_length,
  peer_topics,
  peer_bytes,
  address_topics,
  address_bytes
};
RAVO_ENUM_NAMES(SubscriptionRefusal, none, topic_length, peer_topics, peer_bytes, address_topics,
                address_bytes)

struct SubscriptionLimits {
  int64_t nameBytes = MaxTopicNameBytes;
  int64_t bytesPerPeer = MaxTopicBytesPerPeer;
  int64_t topicsPerAddress = MaxTopicsPerAddress;
  int64_t bytesPerAddress = MaxTopicBytesPerAddress;
};

class SubscriptionLedger {
 public:
  // `sourceOf` names a peer's source address; it is asked once per peer, when
  // the peer's first topic is recorded.
  explicit SubscriptionLedger(std::function<std::string(const PeerId&)> sourceOf = {},
                              SubscriptionLimits limits = {});
  ~SubscriptionLedger();
  SubscriptionLedger(const SubscriptionLedger&) = delete;
  SubscriptionLedger& operator=(const SubscriptionLedger&) = delete;

  // Counts `peer` under one more topic of `nameBytes` bytes and answers
  // `none`, or answers why not (counted and logged) and counts nothing.
  // `mostTopics` is the router's count of topics per peer; `followed`: the
  // node subscribes to the topic itself.
  SubscriptionRefusal admit(const PeerId& peer, size_t nameBytes, int64_t mostTopics,
                            bool followed);
  // The peer left one topic it was counted under.
  void release(const PeerId& peer, size_t nameBytes);
  // The peer left the router: every topic it was counted under goes.
  void forget(const PeerId& peer);

  int64_t topicsOf(const PeerId& peer) const;
  int64_t bytesOf(const PeerId& peer) const;
  int64_t topicsFrom(const std::string& source) const;
  int64_t bytesFrom(const std::string& source) const;
  // The bytes of names counted, over every peer.
  int64_t bytes() const { return bytes_; }
  size_t peers() const { return peers_.size(); }
  size_t addresses() const { return addresses_.size(); }

  const SubscriptionLimits limits;

 private:
  struct Share {
    int64_t topics = 0;
    int64_t bytes = 0;
  };
  struct PeerShare : Share {
    std::string source;
  };

  void refused(SubscriptionRefusal why, const PeerId& peer, const std::string& source,
               size_t nameBytes, int64_t limit);
  void change(int64_t bytes);

  std::function<std::string(const PeerId&)> sourceOf_;
  std::unordered_map<PeerId, PeerShare> peers_;
  std::unordered_map<std::string, Share> addresses_;
  int64_t bytes_ = 0;
  OncePerPeer logged_;
};

// "libp2p_pubsub_subscriptions_refused" {reason}
Counter& subscriptionsRefused();
// "libp2p_pubsub_subscription_name_bytes"
Gauge& subscriptionNameBytes();

}  // namespace ravo

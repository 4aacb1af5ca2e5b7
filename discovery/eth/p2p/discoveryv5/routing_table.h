// The Kademlia routing table of Node Discovery v5: the other nodes this node
// knows, in buckets over the 256-bit id space, and the answer to "which known
// nodes are closest to this id". A bucket holds at most 16 nodes, most recently
// seen first, and a replacement cache of at most 8 newcomers, oldest first. A
// full bucket splits when it covers the local node's id or when its depth is not
// a multiple of `bitsPerHop`; otherwise newcomers wait in its replacement cache.
//
// Hostile peers are bounded here: two IP limits keep one address from filling a
// bucket or the table (the replacement caches count too; a limit of 0 refuses
// every address), and a ban keeps a node id out for a period. Bans never
// shorten and leave the replacement caches alone.
//
// Every ordering by closeness goes through the `DistanceCalculator` the table
// was made with; the clock (ban expiry) and the random source (the pick of a
// node to revalidate) are injected, so every rule can be checked on a test clock
// with scripted draws. The gauge "routing_table_nodes" counts the nodes held in
// buckets (unlabelled) and those among them marked seen ("seen").
//
// Synchronous and single-threaded: it belongs to the protocol object's
// event-loop thread. `Node` objects are shared with requests in flight; a caller
// may pass an object the table has since replaced by a newer one of the same
// key, and the operations act on the stored entry found by equality.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/eth/net/utils.h"
#include "discovery/eth/p2p/discoveryv5/node.h"
#include "dravent/timer.h"
#include "foundation/errors.h"
#include "foundation/metrics.h"
#include "foundation/results.h"
#include "libp2p/crypto/secp.h"

namespace ravo {

inline constexpr size_t BUCKET_SIZE = 16;
inline constexpr size_t REPLACEMENT_CACHE_SIZE = 8;
inline constexpr uint16_t ID_SIZE = 256;

// A vector of at most N entries kept inline: a bucket's lists never allocate.
template <class T, size_t N>
class InlineVec {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == N; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + size_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }
  T& back() { return items_[size_ - 1]; }
  const T& back() const { return items_[size_ - 1]; }

  void push_back(T v) {
    RAVO_ASSERT(size_ < N, "InlineVec is full");
    items_[size_++] = std::move(v);
  }
  void pop_back() { items_[--size_] = T(); }
  // Keeps the order of the rest.
  void erase(size_t i) {
    for (; i + 1 < size_; ++i) items_[i] = std::move(items_[i + 1]);
    pop_back();
  }

 private:
  std::array<T, N> items_{};
  size_t size_ = 0;
};

enum class AddNodeOutcome : uint8_t {
  Added,
  IsLocalNode,
  AlreadyPresent,
  IpLimitExceeded,
  ReplacementCached,
  ReplacementKnown,
  Unaddressed,
  IsBanned,
};
RAVO_ENUM_NAMES(AddNodeOutcome, Added, IsLocalNode, AlreadyPresent, IpLimitExceeded,
                ReplacementCached, ReplacementKnown, Unaddressed, IsBanned)

struct TableIpLimits {
  uint64_t tableIpLimit = 10;
  uint64_t bucketIpLimit = 2;
};

struct KBucket {
  // The inclusive range of ids.
  NodeId istart;
  NodeId iend;
  // Most recently seen first; newcomers are appended.
  InlineVec<Rc<Node>, BUCKET_SIZE> nodes;
  // Oldest first.
  InlineVec<Rc<Node>, REPLACEMENT_CACHE_SIZE> replacementCache;
  // The addresses of `nodes` and `replacementCache` together.
  IpLimits ipLimits;

  // istart + (iend - istart) / 2, rounded down.
  NodeId midpoint() const;
  bool inRange(const NodeId& id) const { return istart <= id && id <= iend; }
};

using MonotonicClock = std::function<Moment()>;
using NodeFilter = std::function<bool(const Node&)>;

// The gauge of the table's nodes, registered by the first table.
Gauge& routingTableNodes();

class RoutingTable {
 public:
  // One bucket over the whole id space. "bitsPerHop must be at least 1" for a
  // smaller value: the split rule divides by it.
  static Result<RoutingTable, std::string> init(
      Rc<Node> localNode, int bitsPerHop, TableIpLimits ipLimits, SkRngFill rng,
      DistanceCalculator distanceCalculator = XorDistanceCalculator, MonotonicClock clock = now);

  // The checks in order: no address, the local node, a banned id; then the
  // node's bucket, which may split first.
  AddNodeOutcome addNode(const Rc<Node>& node);
  // Only the buckets' nodes, not the replacement caches.
  Rc<Node> getNode(const NodeId& id) const;
  // At most `k` nodes, closest to `id` first.
  std::vector<Rc<Node>> neighbours(const NodeId& id, size_t k = BUCKET_SIZE, bool onlySeen = false,
                                   const NodeFilter& filter = {}) const;
  // Nodes at the listed log distances from the local node, at most `k`, all
  // from the neighbourhood of the id at the first distance. Each distance must
  // lie in 1 to 256.
  std::vector<Rc<Node>> neighboursAtDistances(const std::vector<uint16_t>& distances,
                                              size_t k = BUCKET_SIZE, bool onlySeen = false) const;
  // Moves the stored entry to the front of its bucket and marks it seen.
  void setJustSeen(const Rc<Node>& node);
  // Removes the stored entry and promotes the newest replacement; a node that
  // is not in its bucket's nodes changes nothing.
  void replaceNode(const Rc<Node>& node);
  // Until now + period, or later if already banned; a newly banned id's node
  // leaves the table.
  void banNode(const NodeId& id, Duration period);
  // False from the expiry on, even before the entry is cleaned up.
  bool isBanned(const NodeId& id) const;
  void cleanupExpiredBans();
  // The least recently seen node of the first non-empty bucket in a random
  // order of the buckets; none when the table is empty.
  Rc<Node> nodeToRevalidate();

  // A uniform integer from 0 to max from the table's random source, by
  // rejection of 8-byte little-endian draws.
  uint64_t rand(uint64_t max);

  const Rc<Node>& localNode() const { return localNode_; }
  const std::vector<KBucket>& buckets() const { return buckets_; }
  int bitsPerHop() const { return bitsPerHop_; }
  const IpLimits& ipLimits() const { return ipLimits_; }
  const std::unordered_map<NodeId, Moment, NodeIdHash>& bannedNodes() const { return bannedNodes_; }

 private:
  RoutingTable() = default;

  size_t bucketIndexForNode(const NodeId& id) const;
  KBucket& bucketForNode(const NodeId& id) { return buckets_[bucketIndexForNode(id)]; }
  const KBucket& bucketForNode(const NodeId& id) const { return buckets_[bucketIndexForNode(id)]; }
  void splitBucket(size_t index);
  AddNodeOutcome addReplacement(KBucket& bucket, const Rc<Node>& node);
  bool ipLimitInc(KBucket& bucket, const Node& node);
  void ipLimitDec(KBucket& bucket, const Node& node);
  void add(KBucket& bucket, const Rc<Node>& node);
  // The stored entry, or none.
  Rc<Node> remove(KBucket& bucket, const Node& node);

  Rc<Node> localNode_;
  std::vector<KBucket> buckets_;
  int bitsPerHop_ = 5;
  uint64_t bucketIpLimit_ = 0;
  IpLimits ipLimits_;
  DistanceCalculator distanceCalculator_;
  SkRngFill rng_;
  MonotonicClock clock_;
  std::unordered_map<NodeId, Moment, NodeIdHash> bannedNodes_;
};

}  // namespace ravo

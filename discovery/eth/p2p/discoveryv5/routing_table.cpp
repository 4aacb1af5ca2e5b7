/*
 * Keeps the buckets sorted by id range with no gaps, so a binary search on the upper bounds finds
 * the one bucket for an id. An insertion updates a known entry, appends to a bucket with room,
 * splits a full one and tries again, or ends in the replacement cache. An entry in either list
 * holds one count in its bucket's IP limits and one in the table's, so code that drops an entry
 * must release both. Lookups sort copies of the pointers and leave the buckets' order alone. A
 * split changes the bucket vector, so references to buckets must not be used after it.
 */
#include "discovery/eth/p2p/discoveryv5/routing_table.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <utility>

namespace ravo {

namespace {

constexpr std::string_view kSeen = "seen";

NodeId shiftRightOne(const NodeId& v) {
  NodeId out;
  for (size_t i = 0; i < 4; ++i) {
    // Word 0 is the least significant, so the lowest bit of the word above becomes the top bit of
    // this one: 2^64 (words[1] = 1) gives words[0] = 2^63.
    uint64_t hi = i + 1 < 4 ? v.words[i + 1] : 0;
    out.words[i] = v.words[i] >> 1 | hi << 63;
  }
  return out;
}

// The number of leading bits the two bounds share.
unsigned computeSharedPrefixBits(const NodeId& a, const NodeId& b) {
  // Starts at the most significant word. For the upper half of the id space, 2^255 to 2^256 - 1,
  // the top words differ from their second bit on, which gives 64 * 0 + 1 = 1; the whole space
  // gives 0.
  for (size_t w = 4; w-- > 0;) {
    uint64_t x = a.words[w] ^ b.words[w];
    if (x != 0) return static_cast<unsigned>(64 * (3 - w) + std::countl_zero(x));
  }
  raiseAssert("Unable to calculate number of shared prefix bits");
}

// Indices of `items` in a stable ascending order of `key`.
template <class T, class Key>
void stableSortBy(std::vector<T>& items, Key&& key) {
  // Sorts `items` itself. Each key is computed once, before its item is moved into the pair, so
  // the distance function runs once per item and not once per comparison.
  std::vector<std::pair<UInt256, T>> keyed;
  keyed.reserve(items.size());
  for (auto& it : items) keyed.emplace_back(key(it), std::move(it));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

// Compares nodes by value and not by pointer, so another object for the same node still finds the
// stored entry. SIZE_MAX means absent.
template <class List>
size_t indexOf(const List& list, const Node& node) {
  for (size_t i = 0; i < list.size(); ++i)
    if (*list[i] == node) return i;
  return SIZE_MAX;
}

}  // namespace

NodeId KBucket::midpoint() const {
  // Halving the difference avoids the overflow that istart + iend could cause in 256 bits. The
  // range 4 to 7 gives 4 + 1 = 5, and so the halves 4 to 5 and 6 to 7.
  return istart + shiftRightOne(iend - istart);
}

Gauge& routingTableNodes() {
  static std::shared_ptr<Gauge> g =
      newGauge("routing_table_nodes", "Discovery routing table nodes", {"state"});
  return *g;
}

Result<RoutingTable, std::string> RoutingTable::init(Rc<Node> localNode, int bitsPerHop,
                                                     TableIpLimits ipLimits, SkRngFill rng,
                                                     DistanceCalculator distanceCalculator,
                                                     MonotonicClock clock) {
  if (bitsPerHop < 1) return err(std::string("bitsPerHop must be at least 1"));
  routingTableNodes();
  RoutingTable t;
  t.localNode_ = std::move(localNode);
  t.bitsPerHop_ = bitsPerHop;
  t.bucketIpLimit_ = ipLimits.bucketIpLimit;
  t.ipLimits_.limit = ipLimits.tableIpLimit;
  t.distanceCalculator_ = std::move(distanceCalculator);
  t.rng_ = std::move(rng);
  t.clock_ = std::move(clock);
  KBucket all;
  all.istart = u256(0);
  // Wraps around to 2^256 - 1, the highest id.
  all.iend = u256(0) - u256(1);
  all.ipLimits.limit = ipLimits.bucketIpLimit;
  t.buckets_.push_back(std::move(all));
  return ok(std::move(t));
}

size_t RoutingTable::bucketIndexForNode(const NodeId& id) const {
  // Finds the first bucket whose upper bound is not below the id. With the buckets 0 to 3 and 4 to
  // 7, id 4 skips the first, as 3 < 4, and lands in the second.
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), id,
                             [](const KBucket& b, const NodeId& x) { return b.iend < x; });
  RAVO_ASSERT(it != buckets_.end() && it->inRange(id),
              "Routing table should always cover the full id space");
  return static_cast<size_t>(it - buckets_.begin());
}

bool RoutingTable::ipLimitInc(KBucket& bucket, const Node& node) {
  const IpAddress& ip = node.address->ip;
  if (!bucket.ipLimits.inc(ip)) return false;
  if (!ipLimits_.inc(ip)) {
    // Takes the bucket's count back, so a refusal by the table's limit leaves both counters as
    // they were.
    bucket.ipLimits.dec(ip);
    return false;
  }
  return true;
}

void RoutingTable::ipLimitDec(KBucket& bucket, const Node& node) {
  bucket.ipLimits.dec(node.address->ip);
  ipLimits_.dec(node.address->ip);
}

// Does not touch the IP limits: the caller must already have counted the node's address.
void RoutingTable::add(KBucket& bucket, const Rc<Node>& node) {
  bucket.nodes.push_back(node);
  incGauge(routingTableNodes());
}

// Leaves the IP counts to the caller, who needs the returned entry to release the address that was
// counted.
Rc<Node> RoutingTable::remove(KBucket& bucket, const Node& node) {
  size_t i = indexOf(bucket.nodes, node);
  if (i == SIZE_MAX) return nullptr;
  Rc<Node> stored = bucket.nodes[i];
  incGauge(routingTableNodes(), {}, -1);
  if (stored->seen) incGauge(routingTableNodes(), {kSeen}, -1);
  bucket.nodes.erase(i);
  return stored;
}

AddNodeOutcome RoutingTable::addNode(const Rc<Node>& node) {
  if (!node->address) return AddNodeOutcome::Unaddressed;
  if (*node == *localNode_) return AddNodeOutcome::IsLocalNode;
  if (isBanned(node->id)) return AddNodeOutcome::IsBanned;
  size_t index = bucketIndexForNode(node->id);
  KBucket& bucket = buckets_[index];
  if (size_t i = indexOf(bucket.nodes, *node); i != SIZE_MAX) {
    Rc<Node>& stored = bucket.nodes[i];
    if (stored->record.seqNum < node->record.seqNum) {
      if (stored->address->ip != node->address->ip) {
        // The new address is counted before the old one is released, so a refused update leaves
        // the stored entry and its counts unchanged.
        if (!ipLimitInc(bucket, *node)) return AddNodeOutcome::IpLimitExceeded;
        ipLimitDec(bucket, *stored);
      }
      // The mark moves to the new object because the "seen" gauge has already counted this entry.
      node->seen = stored->seen;
      stored = node;
    }
    return AddNodeOutcome::AlreadyPresent;
  }
  if (!bucket.nodes.full()) {
    if (!ipLimitInc(bucket, *node)) return AddNodeOutcome::IpLimitExceeded;
    add(bucket, node);
    return AddNodeOutcome::Added;
  }
  unsigned depth = computeSharedPrefixBits(bucket.istart, bucket.iend);
  // With bitsPerHop 5, a full bucket at depth 3 splits, while one at depth 5 splits only if it
  // covers the local node's id.
  if (bucket.inRange(localNode_->id) ||
      (depth % static_cast<unsigned>(bitsPerHop_) != 0 && depth != ID_SIZE)) {
    splitBucket(index);
    // Starts over because the split invalidated `bucket` and `index`. If all the entries fell into
    // the same half as the newcomer, that half is still full and may split again.
    return addNode(node);
  }
  return addReplacement(bucket, node);
}

void RoutingTable::splitBucket(size_t index) {
  KBucket old = std::move(buckets_[index]);
  NodeId mid = old.midpoint();
  KBucket lower, upper;
  lower.istart = old.istart;
  lower.iend = mid;
  upper.istart = mid + u256(1);
  upper.iend = old.iend;
  lower.ipLimits.limit = upper.ipLimits.limit = bucketIpLimit_;
  auto place = [&](const Rc<Node>& n) -> KBucket& {
    KBucket& to = n->id <= mid ? lower : upper;
    // This counts the address in the new bucket. It stays within the limit because each half
    // receives a subset of what the old bucket held under the same limit. The table's own counts
    // don't change, as no entry enters or leaves.
    RAVO_ASSERT(to.ipLimits.inc(n->address->ip),
                "IpLimit increment should work as all buckets have the same limits");
    return to;
  };
  // Appending from front to back keeps both lists in their order of recency and age.
  for (const auto& n : old.nodes) place(n).nodes.push_back(n);
  for (const auto& n : old.replacementCache) place(n).replacementCache.push_back(n);
  buckets_[index] = std::move(lower);
  // The upper half goes directly after the lower one, which keeps the buckets sorted for the
  // binary search.
  buckets_.insert(buckets_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
}

AddNodeOutcome RoutingTable::addReplacement(KBucket& bucket, const Rc<Node>& node) {
  auto& cache = bucket.replacementCache;
  if (size_t i = indexOf(cache, *node); i != SIZE_MAX) {
    const Rc<Node> stored = cache[i];
    // An equal sequence number also counts here, unlike in `addNode`: hearing of the node again
    // makes it the newest candidate. An older record leaves the entry and its place alone.
    if (node->record.seqNum >= stored->record.seqNum) {
      if (stored->address->ip != node->address->ip) {
        if (!ipLimitInc(bucket, *node)) return AddNodeOutcome::IpLimitExceeded;
        ipLimitDec(bucket, *stored);
      }
      cache.erase(i);
      cache.push_back(node);
    }
    return AddNodeOutcome::ReplacementKnown;
  }
  // Checked before the eviction below, so a refused newcomer pushes nobody out; the oldest entry
  // still counts at this point.
  if (!ipLimitInc(bucket, *node)) return AddNodeOutcome::IpLimitExceeded;
  if (cache.full()) {
    ipLimitDec(bucket, *cache[0]);
    cache.erase(0);
  }
  cache.push_back(node);
  return AddNodeOutcome::ReplacementCached;
}

Rc<Node> RoutingTable::getNode(const NodeId& id) const {
  for (const auto& n : bucketForNode(id).nodes)
    if (n->id == id) return n;
  return nullptr;
}

std::vector<Rc<Node>> RoutingTable::neighbours(const NodeId& id, size_t k, bool onlySeen,
                                               const NodeFilter& filter) const {
  std::vector<Rc<Node>> taken;
  if (k == 0) return taken;
  const auto& dist = distanceCalculator_.calculateDistance;
  std::vector<const KBucket*> order;
  order.reserve(buckets_.size());
  for (const auto& b : buckets_) order.push_back(&b);
  // The distance to a midpoint only approximates how close a bucket's nodes are. That is why up to
  // 2 * k candidates are gathered (32 for k = 16), then sorted by their own distance and cut to k.
  stableSortBy(order, [&](const KBucket* b) { return dist(b->midpoint(), id); });
  taken.reserve(2 * k);
  std::vector<Rc<Node>> inBucket;
  for (const KBucket* b : order) {
    // Copies the pointers, so sorting by distance does not disturb the bucket's order of recency.
    inBucket.assign(b->nodes.begin(), b->nodes.end());
    stableSortBy(inBucket, [&](const Rc<Node>& n) { return dist(n->id, id); });
    for (auto& n : inBucket) {
      if ((onlySeen && !n->seen) || (filter && !filter(*n))) continue;
      taken.push_back(std::move(n));
      if (taken.size() == 2 * k) break;
    }
    if (taken.size() == 2 * k) break;
  }
  stableSortBy(taken, [&](const Rc<Node>& n) { return dist(n->id, id); });
  if (taken.size() > k) taken.resize(k);
  return taken;
}

std::vector<Rc<Node>> RoutingTable::neighboursAtDistances(const std::vector<uint16_t>& distances,
                                                          size_t k, bool onlySeen) const {
  if (distances.empty()) return {};
  NodeId target = distanceCalculator_.calculateIdAtDistance(localNode_->id, distances[0]);
  std::vector<Rc<Node>> out = neighbours(target, k, onlySeen);
  // Runs after the cut to k, so the result may hold fewer than k nodes.
  std::erase_if(out, [&](const Rc<Node>& n) {
    uint16_t d = distanceCalculator_.calculateLogDistance(n->id, localNode_->id);
    return std::find(distances.begin(), distances.end(), d) == distances.end();
  });
  return out;
}

void RoutingTable::setJustSeen(const Rc<Node>& node) {
  KBucket& bucket = bucketForNode(node->id);
  size_t i = indexOf(bucket.nodes, *node);
  if (i == SIZE_MAX) return;
  // Moves entry i to the front and the ones before it back by one: a, b, c, d with i = 2 becomes
  // c, a, b, d.
  std::rotate(bucket.nodes.begin(), bucket.nodes.begin() + i, bucket.nodes.begin() + i + 1);
  // The stored entry's mark decides, so that a stale copy passed in cannot count
  // one node twice.
  Node& stored = *bucket.nodes[0];
  if (!stored.seen) {
    stored.seen = true;
    incGauge(routingTableNodes(), {kSeen});
  }
}

void RoutingTable::replaceNode(const Rc<Node>& node) {
  KBucket& bucket = bucketForNode(node->id);
  Rc<Node> stored = remove(bucket, *node);
  if (!stored) return;
  // The stored entry is what was counted; a stale copy may carry another IP.
  ipLimitDec(bucket, *stored);
  if (!bucket.replacementCache.empty()) {
    // The promoted node's address was counted when it entered the cache, so only the gauge
    // changes. It must be added before the pop, which clears the slot.
    add(bucket, bucket.replacementCache.back());
    bucket.replacementCache.pop_back();
  }
}

void RoutingTable::banNode(const NodeId& id, Duration period) {
  Moment expiry = clock_() + period;
  if (auto it = bannedNodes_.find(id); it != bannedNodes_.end()) {
    if (expiry > it->second) it->second = expiry;
    return;
  }
  bannedNodes_.emplace(id, expiry);
  if (Rc<Node> n = getNode(id)) replaceNode(n);
}

bool RoutingTable::isBanned(const NodeId& id) const {
  auto it = bannedNodes_.find(id);
  return it != bannedNodes_.end() && clock_() < it->second;
}

void RoutingTable::cleanupExpiredBans() {
  Moment t = clock_();
  // The exact complement of the test in `isBanned`, so erasing an entry changes no answer there.
  std::erase_if(bannedNodes_, [t](const auto& entry) { return entry.second <= t; });
}

uint64_t RoutingTable::rand(uint64_t max) {
  if (max == 0) return 0;
  constexpr uint64_t all = std::numeric_limits<uint64_t>::max();
  auto draw = [this] {
    std::array<uint8_t, 8> b;
    rng_(b);
    uint64_t x = 0;
    for (size_t i = 0; i < 8; ++i) x |= uint64_t{b[i]} << (8 * i);
    return x;
  };
  // Handled apart because max + 1 would wrap to 0 and the remainder below would divide by it.
  if (max == all) return draw();
  uint64_t n = max + 1;
  // The largest multiple of n that fits. In 8 bits with n = 10 it would be 255 - 5 = 250: draws
  // from 250 up are rejected, and each remainder keeps 25 draws. At least half of all draws pass.
  uint64_t limit = all - all % n;
  uint64_t x;
  do x = draw();
  while (x >= limit);
  return x % n;
}

Rc<Node> RoutingTable::nodeToRevalidate() {
  std::vector<size_t> order(buckets_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // A Fisher-Yates shuffle: `rand` includes its upper bound, so an element may stay in place. It
  // uses the random source once per bucket after the first, plus any rejected draws.
  for (size_t i = order.size(); i-- > 1;) std::swap(order[i], order[rand(i)]);
  for (size_t i : order)
    if (!buckets_[i].nodes.empty()) return buckets_[i].nodes.back();
  return nullptr;
}

namespace {
// Goes through the same function-local static as `init`, so the gauge is created once whichever
// runs first.
const DeclareAtLoad declared{[] { routingTableNodes(); }};
}  // namespace

}  // namespace ravo

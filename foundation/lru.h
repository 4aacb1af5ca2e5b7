// `LruCache`: a bounded key-value table that evicts the least recently used entry
// when it is full (node discovery keeps its sessions in one). All entries live in one
// flat array of slots linked into a recency list by 32-bit indices, and an
// open-addressing index with Robin Hood probing maps key hashes to slots, so nothing
// is allocated per entry: the arrays grow in a few steps up to the capacity and are
// never released.
//
// Not thread-safe: a table belongs to the objects of one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/errors.h"
#include "foundation/results.h"

namespace ravo {

namespace lru_detail {
// A 64-bit hash folded to 32 bits: low half plus high half, modulo 2^32.
constexpr uint32_t foldHash(uint64_t h) {
  return static_cast<uint32_t>(h) + static_cast<uint32_t>(h >> 32);
}
// The slot count that a put grows to when `used` entries are live.
size_t growthTarget(size_t used, size_t capacity);
// The index size for `slots` slots: the next power of two of ceil(slots / 0.8).
size_t indexSize(size_t slots);
}  // namespace lru_detail

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  // `init`: an empty table; slots and index are allocated by the first `put`.
  explicit LruCache(size_t capacity = 0) : capacity_(capacity) {
    RAVO_ASSERT(capacity < UINT32_MAX, "LRU capacity must fit 32-bit slot indices");
  }

  // The value of `key`, which becomes the most recently used entry.
  Opt<V> get(const K& key) {
    auto [found, slot] = tableGet(key);
    if (!found) return none();
    moveToFront(slot);
    return some(nodes_[slot].value);
  }

  // The value of `key`, leaving the recency order as it is.
  Opt<V> peek(const K& key) const {
    auto [found, slot] = tableGet(key);
    if (!found) return none();
    return some(nodes_[slot].value);
  }

  // Inserts or replaces; when the table is full the least recently used entry goes.
  void put(const K& key, V value) {
    if (used_ + 1 >= nodes_.size()) grow(lru_detail::growthTarget(used_, capacity_) + 1);
    if (nodes_.empty()) return;  // capacity 0
    uint32_t hash = keyHash(key);
    auto [found, b] = tableBucket(hash, key);
    if (found) {
      uint32_t slot = buckets_[b].slot;
      nodes_[slot].value = std::move(value);
      moveToFront(slot);
      return;
    }
    uint32_t s = nodes_[0].prev;
    auto old = tableBucket(keyHash(nodes_[s].key), nodes_[s].key);
    if (old.found && buckets_[old.index].slot == s) {
      tableDel(old.index);  // evicts the least recently used entry
    } else {
      ++used_;
    }
    nodes_[s].key = key;
    nodes_[s].value = std::move(value);
    tablePut(hash, s);
    moveToFront(s);
  }

  // Removes `key` when present; its slot is reused before anything is evicted.
  void del(const K& key) {
    if (buckets_.empty() || used_ == 0) return;
    auto [found, b] = tableBucket(keyHash(key), key);
    if (!found) return;
    uint32_t slot = buckets_[b].slot;
    tableDel(b);
    resetPayload(slot);
    moveToBack(slot);
    --used_;
  }

  // The key that a `put` of a new key would push out: the least recently used
  // one, while the table is full; none otherwise.
  Opt<K> evictee() const {
    if (capacity_ == 0 || used_ < capacity_) return none();
    return some(nodes_[nodes_[0].prev].key);
  }

  // Live entries (`used`).
  size_t len() const { return used_; }
  size_t capacity() const { return capacity_; }
  // The slot array, the sentinel slot 0 included, and the index size.
  size_t slotCount() const { return nodes_.size(); }
  size_t bucketCount() const { return buckets_.size(); }

 private:
  struct LruNode {
    uint32_t next = 0;
    uint32_t prev = 0;
    K key{};
    V value{};
  };
  // A bucket with slot 0 is empty.
  struct LruBucket {
    uint32_t hash = 0;
    uint32_t slot = 0;
  };
  struct Found {
    bool found;
    size_t index;
  };

  static uint32_t keyHash(const K& key) {
    return lru_detail::foldHash(static_cast<uint64_t>(Hash{}(key)));
  }
  size_t mask() const { return buckets_.size() - 1; }
  size_t distance(size_t j) const { return (j - buckets_[j].hash) & mask(); }

  Found tableBucket(uint32_t hash, const K& key) const {
    if (buckets_.empty()) return {false, 0};
    size_t j = hash & mask();
    for (size_t i = 0;; ++i, j = (j + 1) & mask()) {
      // Robin Hood order: a bucket nearer its home than we are to ours ends the run.
      if (buckets_[j].slot == 0 || distance(j) < i) return {false, 0};
      if (buckets_[j].hash == hash && nodes_[buckets_[j].slot].key == key) return {true, j};
    }
  }

  Found tableGet(const K& key) const {
    auto [found, b] = tableBucket(keyHash(key), key);
    return found ? Found{true, buckets_[b].slot} : Found{false, 0};
  }

  void tablePut(uint32_t hash, uint32_t slot) {
    LruBucket entry{hash, slot};
    size_t j = hash & mask();
    for (size_t i = 0;; ++i, j = (j + 1) & mask()) {
      if (buckets_[j].slot == 0) {
        buckets_[j] = entry;
        return;
      }
      size_t d = distance(j);
      if (d < i) {
        std::swap(entry, buckets_[j]);
        i = d;
      }
    }
  }

  // Backward shift instead of tombstones: every later key of the run stays reachable.
  void tableDel(size_t b) {
    for (size_t c = (b + 1) & mask(); buckets_[c].slot != 0 && distance(c) != 0;
         b = c, c = (c + 1) & mask())
      buckets_[b] = buckets_[c];
    buckets_[b] = LruBucket{};
  }

  void moveToFront(uint32_t s) { moveToEnd(s, &LruNode::next, &LruNode::prev); }
  void moveToBack(uint32_t s) { moveToEnd(s, &LruNode::prev, &LruNode::next); }

  // Relinks s beside the sentinel on its `toward` side (next: the front, prev: the
  // back).
  void moveToEnd(uint32_t s, uint32_t LruNode::*toward, uint32_t LruNode::*away) {
    LruNode& sentinel = nodes_[0];
    if (sentinel.*toward == s) return;
    nodes_[nodes_[s].prev].next = nodes_[s].next;
    nodes_[nodes_[s].next].prev = nodes_[s].prev;
    nodes_[s].*away = 0;
    nodes_[s].*toward = sentinel.*toward;
    nodes_[sentinel.*toward].*away = s;
    sentinel.*toward = s;
  }

  void grow(size_t n) {
    size_t k = nodes_.size();
    if (k >= n || n == 1) return;
    uint32_t oldBack = k > 0 ? nodes_[0].prev : 0;
    nodes_.resize(n);
    for (size_t i = k; i < n; ++i) {
      nodes_[i].next = static_cast<uint32_t>((i + 1) % n);
      nodes_[i].prev = static_cast<uint32_t>((n + i - 1) % n);
    }
    if (k > 0) {
      // The new run hangs after the old back, so the free slots stay at the back.
      nodes_[k].prev = oldBack;
      nodes_[oldBack].next = static_cast<uint32_t>(k);
      nodes_[0].prev = static_cast<uint32_t>(n - 1);
    }
    size_t t = lru_detail::indexSize(n);
    if (buckets_.size() < t) {
      std::vector<LruBucket> old(t);
      old.swap(buckets_);
      for (const auto& b : old)
        if (b.slot != 0) tablePut(b.hash, b.slot);
    }
  }

  void resetPayload(uint32_t s) {
    nodes_[s].key = K{};
    nodes_[s].value = V{};
  }

  std::vector<LruNode> nodes_;
  std::vector<LruBucket> buckets_;
  size_t capacity_;
  size_t used_ = 0;
};

}  // namespace ravo

// Expiring containers: keys (optionally with a value each) remembered for a fixed
// time after they were last put, with the moment each was first put. The routers'
// seen cache is a `TimedCache` of salted message ids; the request limiters keep a
// `TimedMap` from peer to token bucket so that a peer that stopped asking is
// forgotten.
//
// Expiry is lazy: only `put` (and `mgetOrPut`) removes what has expired, and an
// expired entry still answers `contains` and `addedAt` until then. The two uses
// differ in one rule, set by `Expiry`: the seen cache drops an entry once its
// expiry is earlier than the moment given (`Expiry::Before`), the map once it is
// at or before it (`Expiry::AtOrBefore`). An optional bound makes `put` of a new
// key into a full cache evict the entry that expires first.
//
// Entries sit in one hash table and are linked in expiry order, earliest
// first; equal expiries keep the order of their puts. A refresh relinks the
// entry in place. A cache of keys alone keeps up to `MaxSpareNodes` table nodes
// of its expired entries and gives them to its next new keys: a seen cache that
// takes one id and lets one expire per message then allocates nothing. The
// rest is freed, and the table's bucket array is shrunk once it is eight times
// larger than the entries need, so that a flood that once filled the cache
// gives its memory back as its entries expire. Times come from the caller, who
// passes the monotonic clock; an expiry past the largest `Moment` is clamped
// to it.
//
// A value object owned by its user and used from one loop only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravent/timer.h"

namespace ravo {

enum class Expiry {
  Before,      // gone once expiresAt < now
  AtOrBefore,  // gone once expiresAt <= now
};

namespace timedcache_detail {
struct NoValue {
  friend bool operator==(NoValue, NoValue) { return true; }
};
}  // namespace timedcache_detail

// What `del` hands back: the key's entry as it was.
template <class K, class V>
struct TimedEntry {
  K key;
  [[no_unique_address]] V value;
  Moment addedAt;
  Moment expiresAt;
};

template <class K, class V = void, Expiry Rule = Expiry::Before, class Hash = std::hash<K>,
          class Eq = std::equal_to<K>>
class TimedCache {
  static constexpr bool kHasValue = !std::is_void_v<V>;
  using Value = std::conditional_t<kHasValue, V, timedcache_detail::NoValue>;

  struct Node;
  using Table = std::unordered_map<K, Node, Hash, Eq>;
  using Slot = typename Table::value_type;

  struct Node {
    [[no_unique_address]] Value value;
    Moment addedAt;
    Moment expiresAt;
    Slot* prev = nullptr;  // earlier expiry
    Slot* next = nullptr;  // later expiry
  };

 public:
  using Entry = TimedEntry<K, Value>;

  // `maxSize` of 0 or less: no bound.
  explicit TimedCache(Duration timeout, int64_t maxSize = 0)
      : timeout_(timeout), maxSize_(maxSize) {}
  TimedCache(const TimedCache&) = delete;
  TimedCache& operator=(const TimedCache&) = delete;
  TimedCache(TimedCache&& other) noexcept { *this = std::move(other); }
  TimedCache& operator=(TimedCache&& other) noexcept {
    // Nodes do not move with the table (node handles keep their addresses), so
    // the links stay valid.
    entries_ = std::move(other.entries_);
    spare_ = std::move(other.spare_);
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    timeout_ = other.timeout_;
    maxSize_ = other.maxSize_;
    evicted_ = other.evicted_;
    return *this;
  }

  // Puts the key: expires, bounds, then inserts it or refreshes its expiry
  // (keeping its first `addedAt`). True when the key was present and unexpired
  // at `now` before the call.
  bool put(const K& key, Moment now) requires(!kHasValue) {
    return store(key, Value{}, now).second;
  }

  // The value kept for the key, storing `value` first when there is none; the
  // entry's expiry is refreshed either way and a kept value is never replaced.
  Value& mgetOrPut(const K& key, Value value, Moment now) requires kHasValue {
    return store(key, std::move(value), now).first->second.value;
  }

  // Whether the key has an entry, expired or not.
  bool contains(const K& key) const { return entries_.find(key) != entries_.end(); }

  // The value of a present entry (expired or not), or null.
  Value* find(const K& key) requires kHasValue {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  // Removes the key's entry and returns it; nothing when it has none.
  std::optional<Entry> del(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    unlink(&*it);
    Entry e{it->first, std::move(it->second.value), it->second.addedAt, it->second.expiresAt};
    entries_.erase(it);
    return e;
  }

  // The entry's first put, or the zero moment when the key has none.
  Moment addedAt(const K& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? Moment() : it->second.addedAt;
  }

  // The entry's expiry, or nothing when the key has none.
  std::optional<Moment> expiresAt(const K& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.expiresAt;
  }

  // Removes every entry that has expired at `now`.
  void expire(Moment now) {
    if (head_ == nullptr || !expired(head_->second.expiresAt, now)) return;
    while (head_ != nullptr && expired(head_->second.expiresAt, now)) removeHead();
    shrinkTable();
  }

  // The table nodes kept for reuse; at most `MaxSpareNodes`.
  size_t spareNodes() const { return spare_.size(); }
  size_t bucketCount() const { return entries_.bucket_count(); }
  static constexpr size_t MaxSpareNodes = 1024;
  // Entries the bound removed before they expired, since the cache was made.
  uint64_t evicted() const { return evicted_; }
  int64_t maxSize() const { return maxSize_; }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Duration timeout() const { return timeout_; }

  // Visits the entries in expiry order, earliest first: fn(key, addedAt, expiresAt).
  template <class F>
  void forEach(F&& fn) const {
    for (const Slot* s = head_; s != nullptr; s = s->second.next)
      fn(s->first, s->second.addedAt, s->second.expiresAt);
  }

 private:
  static bool expired(Moment expiresAt, Moment now) {
    if constexpr (Rule == Expiry::Before)
      return expiresAt < now;
    else
      return expiresAt <= now;
  }

  Moment expiryFrom(Moment now) const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t at;
    if (__builtin_add_overflow(now.nanos(), timeout_.nanos(), &at)) at = kMax;
    return Moment::fromNanos(at);
  }

  // (slot, whether the key was present before the call)
  std::pair<Slot*, bool> store(const K& key, Value value, Moment now) {
    expire(now);
    auto it = entries_.find(key);
    bool present = it != entries_.end();
    Slot* slot;
    if (present) {
      slot = &*it;
      unlink(slot);
    } else {
      if (maxSize_ > 0 && static_cast<int64_t>(entries_.size()) >= maxSize_ && head_ != nullptr) {
        removeHead();
        ++evicted_;
      }
      slot = insertNew(key, Node{std::move(value), now, now, nullptr, nullptr});
    }
    slot->second.expiresAt = expiryFrom(now);
    link(slot);
    return {slot, present};
  }

  Slot* insertNew(const K& key, Node node) {
    if constexpr (!kHasValue) {
      if (!spare_.empty()) {
        NodeHandle h = std::move(spare_.back());
        spare_.pop_back();
        h.key() = key;
        h.mapped() = node;
        return &*entries_.insert(std::move(h)).position;
      }
    }
    return &*entries_.emplace(key, std::move(node)).first;
  }

  // Links after the last entry that does not expire later, walking from the tail,
  // where a new expiry normally belongs.
  void link(Slot* s) {
    Moment at = s->second.expiresAt;
    Slot* c = tail_;
    while (c != nullptr && c->second.expiresAt > at) c = c->second.prev;
    if (c == nullptr) {
      s->second.prev = nullptr;
      s->second.next = head_;
      if (head_ != nullptr) head_->second.prev = s;
      head_ = s;
      if (tail_ == nullptr) tail_ = s;
      return;
    }
    s->second.prev = c;
    s->second.next = c->second.next;
    if (c->second.next != nullptr)
      c->second.next->second.prev = s;
    else
      tail_ = s;
    c->second.next = s;
  }

  void unlink(Slot* s) {
    Node& n = s->second;
    if (n.prev != nullptr)
      n.prev->second.next = n.next;
    else
      head_ = n.next;
    if (n.next != nullptr)
      n.next->second.prev = n.prev;
    else
      tail_ = n.prev;
    n.prev = n.next = nullptr;
  }

  void removeHead() {
    Slot* h = head_;
    unlink(h);
    if constexpr (!kHasValue) {
      if (spare_.size() < MaxSpareNodes) {
        spare_.push_back(entries_.extract(h->first));
        return;
      }
    }
    entries_.erase(h->first);
  }

  // A table that held many more entries than it does now keeps their bucket
  // array unless asked; halving it at eight times the need costs a rehash
  // only after seven eighths of the entries went.
  void shrinkTable() {
    constexpr size_t kSmallTable = 1024;
    const size_t buckets = entries_.bucket_count();
    if (buckets > kSmallTable && entries_.size() * 8 < buckets) entries_.rehash(entries_.size() * 2);
  }

  using NodeHandle = typename Table::node_type;

  Table entries_;
  std::vector<NodeHandle> spare_;
  Slot* head_ = nullptr;
  Slot* tail_ = nullptr;
  Duration timeout_;
  int64_t maxSize_ = 0;
  uint64_t evicted_ = 0;
};

// The sliding-expiry map of the request limiters.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
using TimedMap = TimedCache<K, V, Expiry::AtOrBefore, Hash, Eq>;

}  // namespace ravo

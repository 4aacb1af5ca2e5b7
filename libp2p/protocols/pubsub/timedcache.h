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
// A new key of `put` may be charged to a source (the address that sent it):
// with a share per source, a source holds at most that many keys, and its new
// key past them takes the place of that source's own earliest expiry, so a
// source that sends without end shortens only the memory of its own keys. A
// key stays charged to the source of its first put; keys put without a source
// are in no share.
//
// Entries sit in one hash table and are linked in expiry order, earliest
// first; equal expiries keep the order of their puts. A charged entry is also
// linked, in the same order, among its source's, so that the source's
// earliest is found at once; a source's record goes with its last key. A
// refresh relinks the entry in place in both orders. A cache of keys alone
// keeps up to `MaxSpareNodes` table nodes of its expired entries and gives
// them to its next new keys: a seen cache that takes one id and lets one
// expire per message then allocates nothing. The rest is freed, and the
// table's bucket array is shrunk once it is eight times larger than the
// entries need, so that a flood that once filled the cache gives its memory
// back as its entries expire. Times come from the caller, who passes the
// monotonic clock; an expiry past the largest `Moment` is clamped to it.
//
// A value object owned by its user and used from one loop only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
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

  struct Links {
    Slot* prev = nullptr;  // earlier expiry
    Slot* next = nullptr;  // later expiry
  };
  struct List {
    Slot* head = nullptr;
    Slot* tail = nullptr;
  };
  // The keys charged to one source; it goes with its last key.
  struct Share {
    List order;
    int64_t held = 0;
    const std::string* source = nullptr;  // the key of `shares_` it sits under
  };

  struct Node {
    [[no_unique_address]] Value value;
    Moment addedAt;
    Moment expiresAt;
    Links byExpiry;
    Share* share = nullptr;
    Links bySource;
  };

 public:
  using Entry = TimedEntry<K, Value>;

  // `maxSize` of 0 or less: no bound; `maxPerSource` of 0 or less: no share,
  // though keys are still charged to their sources.
  explicit TimedCache(Duration timeout, int64_t maxSize = 0, int64_t maxPerSource = 0)
      : timeout_(timeout), maxSize_(maxSize), maxPerSource_(maxPerSource) {}
  TimedCache(const TimedCache&) = delete;
  TimedCache& operator=(const TimedCache&) = delete;
  TimedCache(TimedCache&& other) noexcept { *this = std::move(other); }
  TimedCache& operator=(TimedCache&& other) noexcept {
    // Nodes do not move with the table (node handles keep their addresses), so
    // the links stay valid.
    entries_ = std::move(other.entries_);
    spare_ = std::move(other.spare_);
    shares_ = std::move(other.shares_);
    byExpiry_ = std::exchange(other.byExpiry_, List{});
    timeout_ = other.timeout_;
    maxSize_ = other.maxSize_;
    maxPerSource_ = other.maxPerSource_;
    evicted_ = other.evicted_;
    shareEvicted_ = other.shareEvicted_;
    return *this;
  }

  // Puts the key: expires, bounds, then inserts it or refreshes its expiry
  // (keeping its first `addedAt`). A new key is charged to `source` when one
  // is given. True when the key was present and unexpired at `now` before the
  // call.
  bool put(const K& key, Moment now, const std::string* source = nullptr) requires(!kHasValue) {
    return store(key, Value{}, now, source).second;
  }

  // The value kept for the key, storing `value` first when there is none; the
  // entry's expiry is refreshed either way and a kept value is never replaced.
  Value& mgetOrPut(const K& key, Value value, Moment now) requires kHasValue {
    return store(key, std::move(value), now, nullptr).first->second.value;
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
    unlinkBoth(&*it);
    release(&*it);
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
    if (!headExpired(now)) return;
    while (headExpired(now)) remove(byExpiry_.head);
    shrinkTable();
  }

  // The table nodes kept for reuse; at most `MaxSpareNodes`.
  size_t spareNodes() const { return spare_.size(); }
  size_t bucketCount() const { return entries_.bucket_count(); }
  static constexpr size_t MaxSpareNodes = 1024;
  // Entries the bound removed before they expired, since the cache was made.
  uint64_t evicted() const { return evicted_; }
  // Of those, the ones that went for their source's share.
  uint64_t shareEvicted() const { return shareEvicted_; }
  int64_t maxSize() const { return maxSize_; }
  // The keys charged to `source`.
  int64_t heldBy(const std::string& source) const {
    auto it = shares_.find(source);
    return it == shares_.end() ? 0 : it->second.held;
  }
  // The sources that hold keys.
  size_t sources() const { return shares_.size(); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Duration timeout() const { return timeout_; }

  // Visits the entries in expiry order, earliest first: fn(key, addedAt, expiresAt).
  template <class F>
  void forEach(F&& fn) const {
    for (const Slot* s = byExpiry_.head; s != nullptr; s = s->second.byExpiry.next)
      fn(s->first, s->second.addedAt, s->second.expiresAt);
  }

 private:
  bool headExpired(Moment now) const {
    return byExpiry_.head != nullptr && expired(byExpiry_.head->second.expiresAt, now);
  }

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
  std::pair<Slot*, bool> store(const K& key, Value value, Moment now, const std::string* source) {
    expire(now);
    auto it = entries_.find(key);
    bool present = it != entries_.end();
    Slot* slot;
    if (present) {
      slot = &*it;
      unlinkBoth(slot);
    } else {
      // Counted for the new key first, so that no eviction below empties
      // the share, which would free it.
      Share* share = source == nullptr ? nullptr : chargeTo(*source);
      if (share != nullptr && maxPerSource_ > 0 && share->held > maxPerSource_) {
        remove(share->order.head);
        ++evicted_;
        ++shareEvicted_;
      } else if (maxSize_ > 0 && static_cast<int64_t>(entries_.size()) >= maxSize_ &&
                 byExpiry_.head != nullptr) {
        remove(byExpiry_.head);
        ++evicted_;
      }
      slot = insertNew(key, Node{std::move(value), now, now, {}, share, {}});
    }
    slot->second.expiresAt = expiryFrom(now);
    link<&Node::byExpiry>(byExpiry_, slot);
    if (Share* share = slot->second.share) link<&Node::bySource>(share->order, slot);
    return {slot, present};
  }

  Share* chargeTo(const std::string& source) {
    auto [it, made] = shares_.try_emplace(source);
    if (made) it->second.source = &it->first;
    ++it->second.held;
    return &it->second;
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

  // Links after the last entry of `list` that does not expire later, walking
  // from the tail, where a new expiry normally belongs.
  template <Links Node::*L>
  static void link(List& list, Slot* s) {
    Moment at = s->second.expiresAt;
    Slot* c = list.tail;
    while (c != nullptr && c->second.expiresAt > at) c = (c->second.*L).prev;
    Links& n = s->second.*L;
    if (c == nullptr) {
      n.prev = nullptr;
      n.next = list.head;
      if (list.head != nullptr) (list.head->second.*L).prev = s;
      list.head = s;
      if (list.tail == nullptr) list.tail = s;
      return;
    }
    Links& before = c->second.*L;
    n.prev = c;
    n.next = before.next;
    if (before.next != nullptr)
      (before.next->second.*L).prev = s;
    else
      list.tail = s;
    before.next = s;
  }

  template <Links Node::*L>
  static void unlink(List& list, Slot* s) {
    Links& n = s->second.*L;
    if (n.prev != nullptr)
      (n.prev->second.*L).next = n.next;
    else
      list.head = n.next;
    if (n.next != nullptr)
      (n.next->second.*L).prev = n.prev;
    else
      list.tail = n.prev;
    n.prev = n.next = nullptr;
  }

  void unlinkBoth(Slot* s) {
    unlink<&Node::byExpiry>(byExpiry_, s);
    if (Share* share = s->second.share) unlink<&Node::bySource>(share->order, s);
  }

  // Takes the entry out of its source's share, which goes with its last key.
  void release(Slot* s) {
    Share* share = std::exchange(s->second.share, nullptr);
    if (share == nullptr || --share->held > 0) return;
    shares_.erase(shares_.find(*share->source));
  }

  void remove(Slot* s) {
    unlinkBoth(s);
    release(s);
    if constexpr (!kHasValue) {
      if (spare_.size() < MaxSpareNodes) {
        spare_.push_back(entries_.extract(s->first));
        return;
      }
    }
    entries_.erase(s->first);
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
  std::unordered_map<std::string, Share> shares_;
  List byExpiry_;
  Duration timeout_;
  int64_t maxSize_ = 0;
  int64_t maxPerSource_ = 0;
  uint64_t evicted_ = 0;
  uint64_t shareEvicted_ = 0;
};

// The sliding-expiry map of the request limiters.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
using TimedMap = TimedCache<K, V, Expiry::AtOrBefore, Hash, Eq>;

}  // namespace ravo

// The containers of the pub/sub routers. Every peer set and topic map keeps its
// insertion order, so that a router's choices (which peers a message goes to
// first, which topics a new peer hears of) replay exactly under a seeded test:
//
// - `OrderedMap<K, V>`: a map that iterates in insertion order; an erased key
//   leaves a hole that later insertions compact away, so erasing while
//   iterating is safe (inserting is not). Each key is held once, in its entry
//   (the index points at it): a topic name is a peer's to choose, up to the
//   length the router accepts;
// - `PeerSet`: pub/sub peers, at most one per `PeerId`;
// - `PeerTable`: for each topic the set of peers, as the flood router keeps for
//   the subscribers it was told of and the gossip router for its meshes,
//   fanout and topic tables.
//
// Tables hold references to the peers; the router owns them. Used from the
// node's event loop only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "libp2p/protocols/pubsub/pubsubpeer.h"

namespace ravo {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
  using Entry = std::pair<const K, V>;
  // Each entry lives on its own with its place in `slots_`: the index points
  // at its key and finds its value without the slots, and compacting moves no
  // key. An erased entry leaves an empty slot.
  struct Node {
    template <class... A>
    explicit Node(size_t at, A&&... a) : entry(std::forward<A>(a)...), pos(at) {}
    Entry entry;
    size_t pos;
  };
  using Slot = std::unique_ptr<Node>;
  struct KeyHash {
    size_t operator()(const K* key) const { return Hash{}(*key); }
  };
  struct KeyEq {
    bool operator()(const K* a, const K* b) const { return *a == *b; }
  };

 public:
  template <bool Const>
  class Iter {
    using Vec = std::conditional_t<Const, const std::vector<Slot>, std::vector<Slot>>;
    using Ref = std::conditional_t<Const, const Entry&, Entry&>;

   public:
    Iter(Vec* v, size_t i) : v_(v), i_(i) { skip(); }
    Ref operator*() const { return (*v_)[i_]->entry; }
    auto* operator->() const { return &static_cast<Ref>((*v_)[i_]->entry); }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    void skip() {
      while (i_ < v_->size() && !(*v_)[i_]) ++i_;
    }
    Vec* v_;
    size_t i_;
  };

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) { copyFrom(other); }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      clear();
      copyFrom(other);
    }
    return *this;
  }
  OrderedMap(OrderedMap&& other) noexcept
      : slots_(std::move(other.slots_)),
        index_(std::move(other.index_)),
        holes_(other.holes_),
        head_(other.head_) {
    other.clear();
  }
  OrderedMap& operator=(OrderedMap&& other) noexcept {
    if (this != &other) {
      clear();
      slots_ = std::move(other.slots_);
      index_ = std::move(other.index_);
      holes_ = other.holes_;
      head_ = other.head_;
      other.clear();
    }
    return *this;
  }

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  bool contains(const K& key) const { return index_.count(&key) > 0; }

  V* find(const K& key) {
    auto it = index_.find(&key);
    return it == index_.end() ? nullptr : &it->second->entry.second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(&key);
    return it == index_.end() ? nullptr : &it->second->entry.second;
  }
  // The value of a present key; an absent one is a defect.
  V& operator[](const K& key) {
    V* v = find(key);
    RAVO_ASSERT(v != nullptr, "key not in OrderedMap");
    return *v;
  }

  // The key's value, made from `make()` when the key is new; true when it was.
  template <class Make>
  std::pair<V*, bool> getOrPut(const K& key, Make make) {
    if (V* v = find(key)) return {v, false};
    compactIfSparse();
    Slot& slot = slots_.emplace_back(std::make_unique<Node>(slots_.size(), key, make()));
    index_.emplace(&slot->entry.first, slot.get());
    return {&slot->entry.second, true};
  }
  V& getOrPut(const K& key) {
    return *getOrPut(key, [] { return V{}; }).first;
  }

  bool erase(const K& key) {
    auto it = index_.find(&key);
    if (it == index_.end()) return false;
    const size_t at = it->second->pos;
    // The index's key is the entry's: it goes first.
    index_.erase(it);
    slots_[at].reset();
    ++holes_;
    return true;
  }
  void clear() {
    index_.clear();
    slots_.clear();
    holes_ = 0;
    head_ = 0;
  }

  // From the first entry: a table whose oldest entries go first (erased at
  // the front, added at the back) does not walk their holes each time.
  Iter<false> begin() { return {&slots_, firstLive()}; }
  Iter<false> end() { return {&slots_, slots_.size()}; }
  Iter<true> begin() const { return {&slots_, firstLive()}; }
  Iter<true> end() const { return {&slots_, slots_.size()}; }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(size());
    for (const auto& [k, v] : *this) out.push_back(k);
    return out;
  }

 private:
  void copyFrom(const OrderedMap& other) {
    slots_.reserve(other.size());
    index_.reserve(other.size());
    for (const Entry& e : other) {
      Slot& slot = slots_.emplace_back(std::make_unique<Node>(slots_.size(), e));
      index_.emplace(&slot->entry.first, slot.get());
    }
  }

  size_t firstLive() const {
    while (head_ < slots_.size() && !slots_[head_]) ++head_;
    return head_;
  }

  void compactIfSparse() {
    if (holes_ < 8 || holes_ * 2 < slots_.size()) return;
    std::vector<Slot> kept;
    kept.reserve(index_.size());
    for (auto& s : slots_)
      if (s) {
        s->pos = kept.size();
        kept.emplace_back(std::move(s));
      }
    slots_ = std::move(kept);
    holes_ = 0;
    head_ = 0;
  }

  std::vector<Slot> slots_;
  std::unordered_map<const K*, Node*, KeyHash, KeyEq> index_;
  size_t holes_ = 0;
  // No entry lies before it.
  mutable size_t head_ = 0;
};

// Pub/sub peers in insertion order, one per `PeerId`.
class PeerSet {
 public:
  // True when the peer was not in the set.
  bool add(const Rc<PubSubPeer>& peer) {
    return map_.getOrPut(peer->peerId, [&] { return peer; }).second;
  }
  bool remove(const PubSubPeer& peer) { return map_.erase(peer.peerId); }
  bool remove(const PeerId& id) { return map_.erase(id); }
  bool contains(const PubSubPeer& peer) const { return map_.contains(peer.peerId); }
  bool contains(const PeerId& id) const { return map_.contains(id); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  template <class F>
  void forEach(F&& fn) const {
    for (const auto& [id, peer] : map_) fn(peer);
  }
  // (id, peer) entries in insertion order, for walks that stop early.
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }
  std::vector<Rc<PubSubPeer>> toVector() const {
    std::vector<Rc<PubSubPeer>> out;
    out.reserve(size());
    forEach([&](const Rc<PubSubPeer>& p) { out.push_back(p); });
    return out;
  }

 private:
  OrderedMap<PeerId, Rc<PubSubPeer>> map_;
};

class PeerTable {
 public:
  // True when the peer was not yet in the topic's set.
  bool addPeer(const std::string& topic, const Rc<PubSubPeer>& peer);
  // Drops the topic once its set is empty.
  void removePeer(const std::string& topic, const PubSubPeer& peer);
  bool hasPeer(const std::string& topic, const PubSubPeer& peer) const;
  // The size of the topic's set; 0 for an absent topic.
  int64_t peers(const std::string& topic) const;
  // Peers of the topic whose send stream runs over a connection we dialled.
  int64_t outboundPeers(const std::string& topic) const;

  // The ordinary map operations of the routers.
  PeerSet getOrDefault(const std::string& topic) const;
  PeerSet& mgetOrPut(const std::string& topic) { return topics_.getOrPut(topic); }
  PeerSet* find(const std::string& topic) { return topics_.find(topic); }
  const PeerSet* find(const std::string& topic) const { return topics_.find(topic); }
  bool hasKey(const std::string& topic) const { return topics_.contains(topic); }
  bool contains(const std::string& topic) const { return hasKey(topic); }
  bool del(const std::string& topic) { return topics_.erase(topic); }
  size_t len() const { return topics_.size(); }
  // The set of a present topic; an absent one is a defect.
  PeerSet& operator[](const std::string& topic) { return topics_[topic]; }

  auto begin() { return topics_.begin(); }
  auto end() { return topics_.end(); }
  auto begin() const { return topics_.begin(); }
  auto end() const { return topics_.end(); }

 private:
  OrderedMap<std::string, PeerSet> topics_;
};

}  // namespace ravo

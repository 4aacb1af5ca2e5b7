// `MerkleTree`: a fixed-depth binary Merkle tree whose nodes live in an
// ordered key-value store, generic over the store (`Database`) and the node
// hash (`Hasher`). In memory it keeps only the depth, the next free leaf
// index, the root and the roots of empty subtrees; every written node is in
// the store, so a tree reopens with `load`. A node never written reads as the
// empty subtree of its height, so an empty tree stores one node per level.
//
// Single writer: the caller serialises every call. `batch_insert` recomputes
// on the process's data-parallel pool and returns when its tasks are done;
// the pool's tasks touch only the call's own map. The tree owns its store.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/parallel.h"
#include "foundation/results.h"
#include "jivp2p_pmtree/errors.h"

namespace ravo::pmtree {

// A store key (8 bytes, compared as bytes) and a stored value.
using DbKey = std::array<uint8_t, 8>;
using DbValue = std::vector<uint8_t>;
// Entries applied as one atomic batch; the keys are distinct.
using DbBatch = std::vector<std::pair<DbKey, DbValue>>;

// A node position: depth 0 is the root, the tree's depth the leaf level.
struct Key {
  uint64_t depth = 0;
  uint64_t index = 0;
  friend bool operator==(Key, Key) = default;
};

// (d + i)(d + i + 1)/2 + i in wrapping 64-bit arithmetic, big-endian. Distinct
// for distinct nodes while the tree's depth is at most 31.
DbKey storeKey(Key key);
DbKey bigEndian(uint64_t v);
// The 8-byte value read back; none when it is not 8 bytes long.
std::optional<uint64_t> fromBigEndian(std::span<const uint8_t> bytes);

inline constexpr DbKey TREE_DEPTH_KEY = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
inline constexpr DbKey TREE_NEXT_INDEX_KEY = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The depth a store without a depth entry reopens at.
inline constexpr uint64_t kDefaultDepth = 20;
// Above it the store keys of different nodes collide.
inline constexpr uint64_t kMaxDepth = 31;
inline constexpr const char* kDepthTooLargeText = "depth above 31 is not supported";

using PmtreeResult = Result<void, PmtreeErrorKind>;

// What the tree needs of its store. `Config` is the store's own configuration.
template <class D>
concept Database = std::movable<D> &&
    requires(D& db, const typename D::Config& conf, const DbKey& key, DbValue value, const DbBatch& batch) {
  { D::new_(conf) } -> std::same_as<Result<D, PmtreeErrorKind>>;
  { D::load(conf) } -> std::same_as<Result<D, PmtreeErrorKind>>;
  { db.close() } -> std::same_as<PmtreeResult>;
  { db.get(key) } -> std::same_as<Result<std::optional<DbValue>, PmtreeErrorKind>>;
  { db.put(key, std::move(value)) } -> std::same_as<PmtreeResult>;
  { db.put_batch(batch) } -> std::same_as<PmtreeResult>;
};

// What the tree needs of its node hash: the default leaf, the hash of a left
// and a right child, and a fixed-size byte form.
template <class H>
concept Hasher = requires(std::span<const std::decay_t<decltype(H::default_leaf())>> pair,
                          const std::decay_t<decltype(H::default_leaf())>& e, std::span<const uint8_t> bytes) {
  { H::hash(pair) } -> std::convertible_to<std::decay_t<decltype(H::default_leaf())>>;
  { H::deserialize(bytes) } -> std::convertible_to<std::decay_t<decltype(H::default_leaf())>>;
  std::tuple_size<decltype(H::serialize(e))>::value;
};

template <Hasher H>
using ElementOf = std::decay_t<decltype(H::default_leaf())>;

template <Hasher H>
ElementOf<H> hashPair(const ElementOf<H>& left, const ElementOf<H>& right) {
  const std::array<ElementOf<H>, 2> pair{left, right};
  return H::hash(std::span<const ElementOf<H>>(pair));
}

// A path from a leaf to the root, leaf level first: each entry is the sibling
// and the direction (1 when the path node is a right child).
template <Hasher H>
struct MerkleProof {
  using Element = ElementOf<H>;
  std::vector<std::pair<Element, uint8_t>> entries;

  uint64_t leaf_index() const {
    uint64_t index = 0;
    for (size_t k = 0; k < entries.size() && k < 64; ++k) index |= uint64_t(entries[k].second & 1) << k;
    return index;
  }
  std::vector<Element> get_path_elements() const {
    std::vector<Element> out;
    for (const auto& e : entries) out.push_back(e.first);
    return out;
  }
  std::vector<uint8_t> get_path_index() const {
    std::vector<uint8_t> out;
    for (const auto& e : entries) out.push_back(e.second);
    return out;
  }
  // The root this path implies for `leaf`; the length is not checked.
  Element compute_root_from(const Element& leaf) const {
    Element acc = leaf;
    for (const auto& [sibling, right] : entries) acc = right ? hashPair<H>(sibling, acc) : hashPair<H>(acc, sibling);
    return acc;
  }
};

template <Database D, Hasher H>
class MerkleTree {
 public:
  using Element = ElementOf<H>;
  using Config = typename D::Config;
  using Proof = MerkleProof<H>;
  template <class T>
  using R = Result<T, PmtreeErrorKind>;

  static constexpr size_t kNodeBytes = std::tuple_size<decltype(H::serialize(H::default_leaf()))>::value;

  // A tree of `depth` in a fresh store: the depth, a zero next index and the
  // leftmost node of every level, written as one batch.
  static R<MerkleTree> new_(uint64_t depth, const Config& conf) {
    if (depth > kMaxDepth) return err(PmtreeErrorKind::treeError(TreeErrorKind::CustomError, kDepthTooLargeText));
    auto db = D::new_(conf);
    if (db.isErr()) return err(db.error());
    MerkleTree tree(std::move(db.value()), depth, 0);
    tree.root_ = tree.cache_[0];
    DbBatch batch;
    batch.emplace_back(TREE_DEPTH_KEY, toValue(bigEndian(depth)));
    batch.emplace_back(TREE_NEXT_INDEX_KEY, toValue(bigEndian(0)));
    for (uint64_t d = 0; d <= depth; ++d) batch.emplace_back(storeKey({d, 0}), toValue(H::serialize(tree.cache_[d])));
    auto put = tree.db_.put_batch(batch);
    if (put.isErr()) return err(put.error());
    return ok(std::move(tree));
  }

  // Reopens a tree from a store with earlier content. A missing depth reads as
  // 20, a missing next index as 0, a missing root as the default leaf.
  static R<MerkleTree> load(const Config& conf) {
    auto opened = D::load(conf);
    if (opened.isErr()) return err(opened.error());
    D db = std::move(opened.value());
    auto counter = [&](const DbKey& key, const char* name, uint64_t fallback) -> R<uint64_t> {
      auto v = db.get(key);
      if (v.isErr()) return err(v.error());
      if (!v.value()) return ok(fallback);
      auto n = fromBigEndian(*v.value());
      if (!n)
        return err(PmtreeErrorKind::databaseCustom(std::string("the stored ") + name + " has " +
                                                   std::to_string(v.value()->size()) + " bytes, not 8"));
      return ok(*n);
    };
    auto depth = counter(TREE_DEPTH_KEY, "depth", kDefaultDepth);
    if (depth.isErr()) return err(depth.error());
    if (depth.value() > kMaxDepth)
      return err(PmtreeErrorKind::treeError(TreeErrorKind::CustomError, kDepthTooLargeText));
    auto next = counter(TREE_NEXT_INDEX_KEY, "next index", 0);
    if (next.isErr()) return err(next.error());
    MerkleTree tree(std::move(db), depth.value(), next.value());
    auto root = tree.stored({0, 0});
    if (root.isErr()) return err(root.error());
    tree.root_ = root.value() ? *root.value() : H::default_leaf();
    return ok(std::move(tree));
  }

  // Flushes the store; the tree stays usable.
  PmtreeResult close() { return db_.close(); }

  PmtreeResult set(uint64_t index, const Element& leaf) {
    if (index >= capacity()) return err(PmtreeErrorKind::treeError(TreeErrorKind::IndexOutOfBounds));
    auto put = db_.put(storeKey({depth_, index}), toValue(H::serialize(leaf)));
    if (put.isErr()) return put;
    Element node = leaf;
    for (uint64_t d = depth_, i = index; d > 0; --d, i >>= 1) {
      // The path node itself was just written: only its sibling is read.
      auto sibling = get_elem({d, i ^ 1});
      if (sibling.isErr()) return err(sibling.error());
      node = (i & 1) ? hashPair<H>(sibling.value(), node) : hashPair<H>(node, sibling.value());
      auto up = db_.put(storeKey({d - 1, i >> 1}), toValue(H::serialize(node)));
      if (up.isErr()) return up;
    }
    root_ = node;
    next_index_ = std::max(next_index_, index + 1);
    return db_.put(TREE_NEXT_INDEX_KEY, toValue(bigEndian(next_index_)));
  }

  R<Element> get(uint64_t index) {
    if (index >= capacity()) return err(PmtreeErrorKind::treeError(TreeErrorKind::IndexOutOfBounds));
    return get_elem({depth_, index});
  }

  // Any node: its stored value, or the empty subtree of its height.
  R<Element> get_elem(Key key) {
    auto v = stored(key);
    if (v.isErr()) return err(v.error());
    return ok(v.value() ? *v.value() : cache_[key.depth]);
  }

  // The leaf back to the default leaf; the next index is not lowered.
  PmtreeResult delete_(uint64_t index) {
    if (index >= next_index_) return err(PmtreeErrorKind::treeError(TreeErrorKind::InvalidKey));
    return set(index, H::default_leaf());
  }

  // Writes leaves start, start + 1, … and recomputes the tree once: the
  // siblings on the changed paths are read once, every changed node is
  // computed once on the pool, and all of it lands in one atomic batch with
  // the next index. On a failure neither the store nor the tree changes.
  PmtreeResult batch_insert(uint64_t start, std::span<const Element> leaves) {
    const uint64_t cap = capacity();
    if (start > cap || leaves.size() > cap - start)
      return err(PmtreeErrorKind::treeError(TreeErrorKind::MerkleTreeIsFull));
    if (leaves.empty()) return ok();
    const uint64_t end = start + leaves.size();
    Subtree subtree;
    subtree.nodes.reserve(leaves.size() * 3 + 2 * depth_ + 2);
    subtree.nodes.insert_or_assign(Key{0, 0}, root_);
    auto filled = fill_nodes(subtree, {0, 0}, start, end, leaves, start);
    if (filled.isErr()) return filled;
    const Element root = batch_recalculate(subtree, {0, 0}, forkLevels());

    DbBatch batch;
    batch.reserve(subtree.nodes.size() + 1);
    for (const auto& [key, value] : subtree.nodes) batch.emplace_back(storeKey(key), toValue(H::serialize(value)));
    if (end > next_index_) batch.emplace_back(TREE_NEXT_INDEX_KEY, toValue(bigEndian(end)));
    auto put = db_.put_batch(batch);
    if (put.isErr()) return put;
    next_index_ = std::max(next_index_, end);
    root_ = root;
    return ok();
  }
  PmtreeResult set_range(uint64_t start, std::span<const Element> leaves) { return batch_insert(start, leaves); }

  R<Proof> proof(uint64_t index) {
    if (index >= capacity()) return err(PmtreeErrorKind::treeError(TreeErrorKind::IndexOutOfBounds));
    Proof p;
    p.entries.reserve(depth_);
    for (uint64_t d = depth_, i = index; d > 0; --d, i >>= 1) {
      auto sibling = get_elem({d, i ^ 1});
      if (sibling.isErr()) return err(sibling.error());
      p.entries.emplace_back(sibling.value(), uint8_t(i & 1));
    }
    return ok(std::move(p));
  }

  bool verify(const Element& leaf, const Proof& proof) const { return proof.compute_root_from(leaf) == root_; }

  const Element& root() const { return root_; }
  uint64_t depth() const { return depth_; }
  uint64_t capacity() const { return uint64_t(1) << depth_; }
  uint64_t next_index() const { return next_index_; }
  // The store, for entries kept beside the tree.
  D& database() { return db_; }

 private:
  struct KeyHash {
    size_t operator()(Key k) const { return std::hash<uint64_t>()(k.index << 5 | k.depth); }
  };
  // The nodes of one batch: read shared by the pool's tasks, written under the
  // lock.
  struct Subtree {
    std::unordered_map<Key, Element, KeyHash> nodes;
    std::shared_mutex lock;
  };

  MerkleTree(D db, uint64_t depth, uint64_t next) : db_(std::move(db)), depth_(depth), next_index_(next) {
    cache_.resize(depth + 1);
    cache_[depth] = H::default_leaf();
    for (uint64_t d = depth; d > 0; --d) cache_[d - 1] = hashPair<H>(cache_[d], cache_[d]);
    root_ = cache_[0];
  }

  template <class Bytes>
  static DbValue toValue(const Bytes& b) {
    return DbValue(b.begin(), b.end());
  }

  // The stored node, none when absent; a value too short for a node is an
  // error naming its key.
  R<std::optional<Element>> stored(Key key) {
    auto v = db_.get(storeKey(key));
    if (v.isErr()) return err(v.error());
    if (!v.value()) return ok(std::optional<Element>());
    if (v.value()->size() < kNodeBytes)
      return err(PmtreeErrorKind::databaseCustom("the stored node (" + std::to_string(key.depth) + ", " +
                                                 std::to_string(key.index) + ") has " +
                                                 std::to_string(v.value()->size()) + " bytes, fewer than " +
                                                 std::to_string(kNodeBytes)));
    return ok(std::optional<Element>(H::deserialize(*v.value())));
  }

  // Gathers, for every node on a path from a new leaf to the root, both of
  // its children; the new leaves carry their values. [s, e) is the range of
  // new leaves relative to the first leaf under `key`.
  PmtreeResult fill_nodes(Subtree& subtree, Key key, uint64_t s, uint64_t e, std::span<const Element> leaves,
                          uint64_t start) {
    if (key.depth == depth_) {
      if (key.index >= start) subtree.nodes.insert_or_assign(key, leaves[key.index - start]);
      return ok();
    }
    const Key left{key.depth + 1, key.index * 2}, right{key.depth + 1, key.index * 2 + 1};
    for (Key child : {left, right}) {
      auto v = get_elem(child);
      if (v.isErr()) return err(v.error());
      subtree.nodes.insert_or_assign(child, v.value());
    }
    const uint64_t half = uint64_t(1) << (depth_ - key.depth - 1);
    if (s < half) {
      auto r = fill_nodes(subtree, left, s, std::min(e, half), leaves, start);
      if (r.isErr()) return r;
    }
    if (e > half) return fill_nodes(subtree, right, s > half ? s - half : 0, e - half, leaves, start);
    return ok();
  }

  // Enough forked levels to give each worker a few subtrees; below them a
  // task recomputes its subtree alone.
  static int forkLevels() {
    size_t threads = ParallelPool::instance().threads();
    int levels = 1;
    while ((size_t(1) << levels) < 4 * threads) ++levels;
    return threads > 1 ? levels : 0;
  }

  Element batch_recalculate(Subtree& subtree, Key key, int fork) {
    const Key left{key.depth + 1, key.index * 2}, right{key.depth + 1, key.index * 2 + 1};
    {
      std::shared_lock read(subtree.lock);
      if (key.depth == depth_ || !subtree.nodes.contains(left)) return subtree.nodes.at(key);
    }
    Element l, r;
    if (fork > 0) {
      const std::function<void()> tasks[2] = {[&] { l = batch_recalculate(subtree, left, fork - 1); },
                                              [&] { r = batch_recalculate(subtree, right, fork - 1); }};
      ParallelPool::instance().forkJoin(tasks);
    } else {
      l = batch_recalculate(subtree, left, 0);
      r = batch_recalculate(subtree, right, 0);
    }
    Element node = hashPair<H>(l, r);
    std::unique_lock write(subtree.lock);
    subtree.nodes.insert_or_assign(key, node);
    return node;
  }

  D db_;
  uint64_t depth_;
  uint64_t next_index_;
  std::vector<Element> cache_;  // cache_[d]: the root of an empty subtree whose top is at depth d
  Element root_;
};

}  // namespace ravo::pmtree

// `SortedSet`: an ordered set of items (a key and a data value each) in a red-black
// tree, with lookup by equal key, insertion, deletion and walks in both directions.
// The in-memory message archive keeps its messages in one. Fallible operations return
// a `Result` whose error is an `RbInfo` code; nothing raises.
//
// Walks survive insertions that need no rotation. A rotation or a deletion blocks
// every walk that has moved (`rbWalkBlocked`): such a walk must be destroyed and
// replaced, and a fresh or end-positioned walk restarts with `first` or `last` once
// no open walk has moved.
//
// Not thread-safe: a set belongs to its owner's thread. A walk must not outlive its
// set's use of it; when the set goes first, the walk is closed (`rbWalkClosed`).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/enums.h"
#include "foundation/results.h"
#include "foundation/text.h"

namespace ravo {

enum class RbInfo : uint8_t {
  rbOk,
  rbFail,
  rbEmptyTree,
  rbNotFound,
  rbExists,
  rbEndOfWalk,
  rbWalkClosed,
  rbWalkBlocked,
  // The codes of a tree verification: each names a broken invariant.
  rbVfyRootIsRed,
  rbVfyRedParentRedLeftLink,
  rbVfyRedParentRedRightLink,
  rbVfyRedParentRedBothLinks,
  rbVfyLeftLinkGtParent,
  rbVfyRightLinkLtParent,
  rbVfyBothLinkCmpParentReversed,
  rbVfyBlackChainLevelMismatch,
};
RAVO_ENUM_NAMES(RbInfo, rbOk, rbFail, rbEmptyTree, rbNotFound, rbExists, rbEndOfWalk, rbWalkClosed,
                rbWalkBlocked, rbVfyRootIsRed, rbVfyRedParentRedLeftLink,
                rbVfyRedParentRedRightLink, rbVfyRedParentRedBothLinks, rbVfyLeftLinkGtParent,
                rbVfyRightLinkLtParent, rbVfyBothLinkCmpParentReversed,
                rbVfyBlackChainLevelMismatch)

// Which child: left (index 0) or right (index 1).
enum class RbDirection : uint8_t { left = 0, right = 1 };
constexpr RbDirection operator!(RbDirection d) {
  return d == RbDirection::left ? RbDirection::right : RbDirection::left;
}
constexpr RbDirection toDir(bool b) {
  return b ? RbDirection::right : RbDirection::left;
}

template <class C>
struct RbNode {
  bool redColour = false;
  std::array<RbNode*, 2> link{};
  C casket;

  RbNode*& child(RbDirection d) { return link[static_cast<size_t>(d)]; }
};

// What the tree keeps of a walk, apart from its position.
struct RbWalkBase {
  uint64_t id = 0;
  // Just created or just positioned at an end.
  bool start = true;
  // Ran off an end.
  bool stop = false;
  // The tree's modification count when the walk was positioned.
  uint64_t positionedAt = 0;
};

// The walk bookkeeping of a tree, independent of what it stores.
struct RbTreeBase {
  // Bit 0 is set by every rotation and every deletion.
  uint8_t dirty = 0;
  // Counts the changes that set `dirty`; a walk positioned before the latest one must
  // not move from its (possibly freed) node even after `dirty` was cleared.
  uint64_t modifications = 0;
  uint64_t walkIdGen = 1;
  std::unordered_map<uint64_t, RbWalkBase*> walks;

  void markModified() {
    dirty |= 1;
    ++modifications;
  }
  // Registers a walk under a fresh nonzero identifier.
  void addWalk(RbWalkBase& w);
  // The check before a walk (re)starts at an end: refused while the tree changed
  // under a walk that has moved.
  bool restartAllowed(RbWalkBase& w);
};

template <class C, class K>
struct RbWalk;

// The tree. `cmpFn`(casket, key) compares the casket's key with the key (negative,
// zero, positive); `mkcFn`(key) makes the casket of a new item.
template <class C, class K>
struct RbTree : RbTreeBase {
  using Node = RbNode<C>;

  std::function<int(const C&, const K&)> cmpFn;
  std::function<C(const K&)> mkcFn;
  Node* root = nullptr;
  // The node last inserted or found by an insertion.
  Node* cache = nullptr;
  size_t size = 0;

  RbTree(std::function<int(const C&, const K&)> cmp, std::function<C(const K&)> mkc)
      : cmpFn(std::move(cmp)), mkcFn(std::move(mkc)) {}
  RbTree(const RbTree&) = delete;
  RbTree& operator=(const RbTree&) = delete;
  ~RbTree();
};

template <class C, class K>
struct RbWalk : RbWalkBase {
  using Node = RbNode<C>;
  RbTree<C, K>* tree = nullptr;
  Node* node = nullptr;
  // The ancestors of `node`; `top` of them are in use.
  std::vector<Node*> path;
  size_t top = 0;
};

namespace rb_detail {
template <class C>
bool isRed(RbNode<C>* n) {
  return n != nullptr && n->redColour;
}
}  // namespace rb_detail

// The child on the side opposite to `d` takes the node's place; returns it.
template <class C>
RbNode<C>* rbTreeRotateSingle(RbNode<C>* node, RbDirection d) {
  RbNode<C>* s = node->child(!d);
  node->child(!d) = s->child(d);
  s->child(d) = node;
  node->redColour = true;
  s->redColour = false;
  return s;
}

template <class C>
RbNode<C>* rbTreeRotateDouble(RbNode<C>* node, RbDirection d) {
  node->child(!d) = rbTreeRotateSingle(node->child(!d), !d);
  return rbTreeRotateSingle(node, d);
}

// Top-down insertion in one pass; ok with the new casket, or `rbExists`.
template <class C, class K>
Result<C, RbInfo> rbTreeInsert(RbTree<C, K>& t, const K& key) {
  using Node = RbNode<C>;
  using rb_detail::isRed;
  if (t.root == nullptr) {
    t.root = new Node{false, {}, t.mkcFn(key)};
    t.cache = t.root;
    t.size = 1;
    return ok(t.root->casket);
  }
  Node head{};  // false root
  head.child(RbDirection::right) = t.root;
  Node* gg = &head;  // great-grandparent
  Node* g = nullptr;
  Node* p = nullptr;
  Node* q = t.root;
  RbDirection dir = RbDirection::left, last = RbDirection::left;
  bool inserted = false;
  for (;;) {
    if (q == nullptr) {
      q = new Node{true, {}, t.mkcFn(key)};
      p->child(dir) = q;
      inserted = true;
    } else if (isRed(q->child(RbDirection::left)) && isRed(q->child(RbDirection::right))) {
      q->redColour = true;
      q->child(RbDirection::left)->redColour = false;
      q->child(RbDirection::right)->redColour = false;
    }
    if (isRed(q) && isRed(p)) {
      RbDirection d2 = toDir(gg->child(RbDirection::right) == g);
      gg->child(d2) =
          q == p->child(last) ? rbTreeRotateSingle(g, !last) : rbTreeRotateDouble(g, !last);
      t.markModified();
    }
    int c = t.cmpFn(q->casket, key);
    if (c == 0) break;
    last = dir;
    dir = toDir(c < 0);
    if (g != nullptr) gg = g;
    g = p;
    p = q;
    q = q->child(dir);
  }
  t.root = head.child(RbDirection::right);
  t.root->redColour = false;
  t.cache = q;
  if (!inserted) return err(RbInfo::rbExists);
  ++t.size;
  return ok(q->casket);
}

template <class C, class K>
Result<C, RbInfo> rbTreeFindEq(RbTree<C, K>& t, const K& key) {
  if (t.root == nullptr) return err(RbInfo::rbEmptyTree);
  if (t.cache != nullptr && t.cmpFn(t.cache->casket, key) == 0) return ok(t.cache->casket);
  for (RbNode<C>* n = t.root; n != nullptr;) {
    int c = t.cmpFn(n->casket, key);
    if (c == 0) return ok(n->casket);
    n = n->child(toDir(c < 0));
  }
  return err(RbInfo::rbNotFound);
}

// Top-down deletion in one pass, pushing a red node down; ok with the removed casket.
template <class C, class K>
Result<C, RbInfo> rbTreeDelete(RbTree<C, K>& t, const K& key) {
  using Node = RbNode<C>;
  using rb_detail::isRed;
  if (t.root == nullptr) return err(RbInfo::rbEmptyTree);
  Node head{};
  head.child(RbDirection::right) = t.root;
  Node* q = &head;
  Node *p = nullptr, *g = nullptr, *f = nullptr;
  RbDirection dir = RbDirection::right;
  while (q->child(dir) != nullptr) {
    RbDirection last = dir;
    g = p;
    p = q;
    q = q->child(dir);
    int c = t.cmpFn(q->casket, key);
    if (c == 0) f = q;
    dir = toDir(c < 0);  // equal goes left, on to the in-order predecessor
    if (isRed(q) || isRed(q->child(dir))) continue;
    if (isRed(q->child(!dir))) {
      p = p->child(last) = rbTreeRotateSingle(q, dir);
      t.markModified();
      continue;
    }
    Node* s = p->child(!last);
    if (s == nullptr) continue;
    if (!isRed(s->child(!last)) && !isRed(s->child(last))) {
      p->redColour = false;
      s->redColour = true;
      q->redColour = true;
    } else {
      RbDirection d2 = toDir(g->child(RbDirection::right) == p);
      if (isRed(s->child(last))) {
        g->child(d2) = rbTreeRotateDouble(p, last);
      } else {
        g->child(d2) = rbTreeRotateSingle(p, last);
      }
      t.markModified();
      Node* top = g->child(d2);
      q->redColour = top->redColour = true;
      top->child(RbDirection::left)->redColour = false;
      top->child(RbDirection::right)->redColour = false;
    }
  }
  Result<C, RbInfo> result = err(RbInfo::rbNotFound);
  if (f != nullptr) {
    result = ok(f->casket);
    if (f != q) f->casket = std::move(q->casket);
    p->child(toDir(p->child(RbDirection::right) == q)) =
        q->child(toDir(q->child(RbDirection::left) == nullptr));
    // The cache may name the unlinked node or the removed item; neither may be
    // found through it again.
    t.cache = nullptr;
    delete q;
    t.markModified();
    --t.size;
  }
  t.root = head.child(RbDirection::right);
  if (t.root != nullptr) t.root->redColour = false;
  return result;
}

template <class C, class K>
RbTree<C, K>::~RbTree() {
  for (auto& [id, w] : walks) {
    auto* walk = static_cast<RbWalk<C, K>*>(w);
    walk->tree = nullptr;
    walk->node = nullptr;
    walk->top = 0;
  }
  std::vector<Node*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    for (Node* c : n->link)
      if (c != nullptr) pending.push_back(c);
    delete n;
  }
}

template <class C, class K>
void newRbWalk(RbTree<C, K>& t, RbWalk<C, K>& w) {
  w.tree = &t;
  w.path.reserve(32);
  t.addWalk(w);
}

template <class C, class K>
void rbWalkDestroy(RbWalk<C, K>& w) {
  if (w.tree != nullptr) w.tree->walks.erase(w.id);
  w.tree = nullptr;
  w.node = nullptr;
  w.path.clear();
  w.top = 0;
}

namespace rb_detail {

template <class C, class K>
void push(RbWalk<C, K>& w, RbNode<C>* n) {
  if (w.top == w.path.size()) {
    if (w.path.size() == w.path.capacity()) w.path.reserve(w.path.capacity() + 10);
    w.path.push_back(n);
  } else {
    w.path[w.top] = n;
  }
  ++w.top;
}

// Positions the walk at the extreme node on side d.
template <class C, class K>
Result<C, RbInfo> walkStart(RbWalk<C, K>& w, RbDirection d) {
  if (w.tree == nullptr || !w.tree->restartAllowed(w)) {
    return err(w.tree == nullptr ? RbInfo::rbWalkClosed : RbInfo::rbWalkBlocked);
  }
  w.top = 0;
  w.node = w.tree->root;
  if (w.node == nullptr) return err(RbInfo::rbWalkClosed);
  while (w.node->child(d) != nullptr) {
    push(w, w.node);
    w.node = w.node->child(d);
  }
  w.start = true;
  w.positionedAt = w.tree->modifications;
  return ok(w.node->casket);
}

// Moves the walk to the neighbour on side d.
template <class C, class K>
Result<C, RbInfo> walkMove(RbWalk<C, K>& w, RbDirection d) {
  if (w.node == nullptr) {
    if (w.stop) return err(RbInfo::rbEndOfWalk);
    if (w.tree == nullptr) return err(RbInfo::rbWalkClosed);
    return walkStart(w, !d);
  }
  if (w.tree->dirty != 0 || w.positionedAt != w.tree->modifications)
    return err(RbInfo::rbWalkBlocked);
  w.start = false;
  if (RbNode<C>* c = w.node->child(d)) {
    push(w, w.node);
    w.node = c;
    while (w.node->child(!d) != nullptr) {
      push(w, w.node);
      w.node = w.node->child(!d);
    }
    return ok(w.node->casket);
  }
  for (;;) {
    if (w.top == 0) {
      w.node = nullptr;
      w.stop = true;
      return err(RbInfo::rbEndOfWalk);
    }
    RbNode<C>* parent = w.path[--w.top];
    bool cameFromD = parent->child(d) == w.node;
    w.node = parent;
    if (!cameFromD) return ok(w.node->casket);
  }
}

}  // namespace rb_detail

template <class C, class K>
Result<C, RbInfo> rbWalkFirst(RbWalk<C, K>& w) {
  return rb_detail::walkStart(w, RbDirection::left);
}
template <class C, class K>
Result<C, RbInfo> rbWalkLast(RbWalk<C, K>& w) {
  return rb_detail::walkStart(w, RbDirection::right);
}
template <class C, class K>
Result<C, RbInfo> rbWalkNext(RbWalk<C, K>& w) {
  return rb_detail::walkMove(w, RbDirection::right);
}
template <class C, class K>
Result<C, RbInfo> rbWalkPrev(RbWalk<C, K>& w) {
  return rb_detail::walkMove(w, RbDirection::left);
}

// ---- the set of keyed items ----

template <class K, class V>
struct SortedSetItem {
  K key;
  V data;
};
template <class K, class V>
using SortedSetItemRef = std::shared_ptr<SortedSetItem<K, V>>;
template <class K, class V>
using SortedSetResult = Result<SortedSetItemRef<K, V>, RbInfo>;

template <class K, class V>
class SortedSet {
 public:
  using ItemRef = SortedSetItemRef<K, V>;
  using Tree = RbTree<ItemRef, K>;

  // `init`: ordered by the key type's `<`; new items hold the key and default data.
  SortedSet()
      : tree(std::make_unique<Tree>(
            [](const ItemRef& item, const K& key) {
              return item->key < key ? -1 : key < item->key ? 1 : 0;
            },
            [](const K& key) {
              return std::make_shared<SortedSetItem<K, V>>(SortedSetItem<K, V>{key, V{}});
            })) {}

  // Ok with the new item, whose `data` the caller then fills; `rbExists` when present.
  SortedSetResult<K, V> insert(const K& key) { return rbTreeInsert(*tree, key); }
  // Ok with the item of `key`; `rbEmptyTree`, `rbNotFound`.
  SortedSetResult<K, V> eq(const K& key) { return rbTreeFindEq(*tree, key); }
  // `delete`: ok with the removed item; `rbEmptyTree`, `rbNotFound`.
  SortedSetResult<K, V> del(const K& key) { return rbTreeDelete(*tree, key); }
  size_t len() const { return tree->size; }

  std::unique_ptr<Tree> tree;
};

// A walk over a set, registered in its tree until destroyed (at the latest when the
// walk object goes).
template <class K, class V>
class SortedSetWalk {
 public:
  using Walk = RbWalk<SortedSetItemRef<K, V>, K>;

  explicit SortedSetWalk(SortedSet<K, V>& set) : walk_(std::make_unique<Walk>()) {
    newRbWalk(*set.tree, *walk_);
  }
  ~SortedSetWalk() {
    if (walk_) rbWalkDestroy(*walk_);
  }
  SortedSetWalk(SortedSetWalk&&) noexcept = default;
  SortedSetWalk& operator=(SortedSetWalk&&) = delete;

  // Ok with the smallest or largest item; `rbWalkClosed`, `rbWalkBlocked`.
  SortedSetResult<K, V> first() { return rbWalkFirst(*walk_); }
  SortedSetResult<K, V> last() { return rbWalkLast(*walk_); }
  // Ok with the following or preceding item; `rbEndOfWalk`, `rbWalkClosed`,
  // `rbWalkBlocked`.
  SortedSetResult<K, V> next() { return rbWalkNext(*walk_); }
  SortedSetResult<K, V> prev() { return rbWalkPrev(*walk_); }
  void destroy() { rbWalkDestroy(*walk_); }
  uint64_t id() const { return walk_->id; }

 private:
  std::unique_ptr<Walk> walk_;
};

// "(key,data)", or "nil" for no item.
template <class K, class V>
requires HasTextForm<K> && HasTextForm<V> std::string toString(const SortedSetItemRef<K, V>& item) {
  if (!item) return "nil";
  return "(" + textOf(item->key) + "," + textOf(item->data) + ")";
}

// The item, or the name of the failure code.
template <class K, class V>
requires HasTextForm<K> && HasTextForm<V> std::string toString(const SortedSetResult<K, V>& r) {
  return r.isOk() ? toString(r.value()) : toString(r.error());
}

}  // namespace ravo

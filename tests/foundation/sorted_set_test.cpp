/*
 * Tests a sorted set built on a red-black tree, along with the walks that step through it. verify
 * reports the first broken tree rule as an RbInfo code, and the random test runs it after each
 * change beside a std::set model. The walk tests depend on the order of positioning, moving and
 * modifying: a tree change can block walks that have moved until they are destroyed. Operations
 * return either an item or an RbInfo code, and toString turns both into comparable text.
 */
#include "foundation/sorted_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace ravo {
namespace {

using Set = SortedSet<int, std::string>;
using Node = RbNode<SortedSetItemRef<int, std::string>>;

// Checks the red-black invariants below `n`; returns the black height through `height`.
RbInfo verify(Node* n, int& height) {
  // An empty link counts as one black node, so height starts at 1.
  if (n == nullptr) {
    height = 1;
    return RbInfo::rbOk;
  }
  Node* l = n->child(RbDirection::left);
  Node* r = n->child(RbDirection::right);
  // Colours are tested before keys and before the recursion, so the code returned belongs to the
  // first faulty node met from the top.
  if (n->redColour) {
    bool redL = l != nullptr && l->redColour, redR = r != nullptr && r->redColour;
    if (redL && redR) return RbInfo::rbVfyRedParentRedBothLinks;
    if (redL) return RbInfo::rbVfyRedParentRedLeftLink;
    if (redR) return RbInfo::rbVfyRedParentRedRightLink;
  }
  // Compares direct children only; a key misplaced deeper in a subtree shows up in keysOf instead.
  bool leftBad = l != nullptr && !(l->casket->key < n->casket->key);
  bool rightBad = r != nullptr && !(n->casket->key < r->casket->key);
  if (leftBad && rightBad) return RbInfo::rbVfyBothLinkCmpParentReversed;
  if (leftBad) return RbInfo::rbVfyLeftLinkGtParent;
  if (rightBad) return RbInfo::rbVfyRightLinkLtParent;
  int hl = 0, hr = 0;
  if (RbInfo e = verify(l, hl); e != RbInfo::rbOk) return e;
  if (RbInfo e = verify(r, hr); e != RbInfo::rbOk) return e;
  if (hl != hr) return RbInfo::rbVfyBlackChainLevelMismatch;
  // A red node adds nothing: a red leaf has height 1, a black leaf 2. The height is set only when
  // the result is rbOk.
  height = hl + (n->redColour ? 0 : 1);
  return RbInfo::rbOk;
}

RbInfo verify(Set& s) {
  if (s.tree->root != nullptr && s.tree->root->redColour) return RbInfo::rbVfyRootIsRed;
  int height = 0;
  return verify(s.tree->root, height);
}

void inOrder(Node* n, std::vector<int>& out) {
  if (n == nullptr) return;
  inOrder(n->child(RbDirection::left), out);
  out.push_back(n->casket->key);
  inOrder(n->child(RbDirection::right), out);
}

std::vector<int> keysOf(Set& s) {
  std::vector<int> out;
  inOrder(s.tree->root, out);
  return out;
}

Set setOf(std::initializer_list<int> keys) {
  Set s;
  // insert fails for a key already present and has no value then, so the list must not repeat a
  // key. The data is written through the returned item into the set.
  for (int k : keys) s.insert(k).value()->data = "d" + std::to_string(k);
  return s;
}

// The keys a walk gives with `step` until it stops, and the code that stopped it.
std::pair<std::vector<int>, RbInfo> drain(
    SortedSetWalk<int, std::string>& w, SortedSetResult<int, std::string> start,
    SortedSetResult<int, std::string> (SortedSetWalk<int, std::string>::*step)()) {
  std::vector<int> keys;
  // The caller positions the walk and passes that result as start, so its key is collected before
  // the first step. The loop ends on the first error.
  for (auto r = start;; r = (w.*step)()) {
    if (r.isErr()) return {keys, r.error()};
    keys.push_back(r.value()->key);
  }
}

TEST(SortedSet, VerifierSpotsBrokenTrees) {
  Set s = setOf({2, 1, 3});
  ASSERT_EQ(verify(s), RbInfo::rbOk);
  Node* root = s.tree->root;
  // The tree is a black 2 over red 1 and 3. Turning 1 black makes the left side's height 2 against
  // 1 on the right. Swapping caskets puts 2 below 1 on the left. mendIt undoes the change so the
  // next row starts from a valid tree.
  struct Case {
    const char* what;
    std::function<void()> breakIt, mendIt;
    RbInfo code;
  } cases[] = {
      {"red root", [&] { root->redColour = true; }, [&] { root->redColour = false; },
       RbInfo::rbVfyRootIsRed},
      {"black leaf on one side", [&] { root->child(RbDirection::left)->redColour = false; },
       [&] { root->child(RbDirection::left)->redColour = true; },
       RbInfo::rbVfyBlackChainLevelMismatch},
      {"keys swapped", [&] { std::swap(root->casket, root->child(RbDirection::left)->casket); },
       [&] { std::swap(root->casket, root->child(RbDirection::left)->casket); },
       RbInfo::rbVfyLeftLinkGtParent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    EXPECT_EQ(verify(s), c.code);
    c.mendIt();
    EXPECT_EQ(verify(s), RbInfo::rbOk);
  }
}

TEST(SortedSet, RandomInsertsAndDeletesKeepTheInvariants) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Set s;
    std::set<int> model;
    for (int step = 0; step < 6000; ++step) {
      // Drawing from 400 keys over 6000 steps makes repeated inserts and misses frequent, so the
      // error results are exercised too.
      int k = static_cast<int>(rng() % 400);
      bool insert = rng() % 5 < (step < 3000 ? 3 : 2);  // grow, then shrink
      if (insert) {
        auto r = s.insert(k);
        ASSERT_EQ(r.isOk(), model.insert(k).second);
        if (r.isErr()) {
          ASSERT_EQ(r.error(), RbInfo::rbExists);
        }
      } else {
        auto r = s.del(k);
        bool had = model.erase(k) == 1;
        ASSERT_EQ(r.isOk(), had);
        if (had) {
          ASSERT_EQ(r.value()->key, k);
        } else {
          ASSERT_EQ(r.error(), s.len() == 0 ? RbInfo::rbEmptyTree : RbInfo::rbNotFound);
        }
      }
      ASSERT_EQ(verify(s), RbInfo::rbOk) << "step " << step;
      ASSERT_EQ(s.len(), model.size());
      // Comparing the whole order finds misplaced keys that verify cannot, since it looks at
      // parent and child alone.
      if (step % 97 == 0) {
        ASSERT_EQ(keysOf(s), std::vector<int>(model.begin(), model.end()));
      }
      int probe = static_cast<int>(rng() % 400);
      ASSERT_EQ(s.eq(probe).isOk(), model.contains(probe));
    }
  }
}

TEST(SortedSet, InsertExistingAnswersTheNextFindFromTheCache) {
  Set s = setOf({5, 3, 8, 1, 4});
  auto again = s.insert(4);
  ASSERT_TRUE(again.isErr());
  EXPECT_EQ(again.error(), RbInfo::rbExists);
  EXPECT_EQ(s.len(), 5u);
  int comparisons = 0;
  auto plain = s.tree->cmpFn;
  s.tree->cmpFn = [&](const auto& casket, const int& key) {
    ++comparisons;
    return plain(casket, key);
  };
  EXPECT_EQ(s.eq(4).value()->data, "d4");
  // With 5 at the root and 3 below it, a search for 4 from the top would take three comparisons;
  // the single one shows the failed insert left its node behind for the lookup.
  EXPECT_EQ(comparisons, 1);
}

TEST(SortedSet, Deletes) {
  struct Case {
    std::initializer_list<int> keys;
    int del;
    std::string result;
    std::vector<int> after;
  } cases[] = {
      {{7}, 7, "(7,d7)", {}},
      {{}, 7, "rbEmptyTree", {}},
      {{1, 2, 3}, 9, "rbNotFound", {1, 2, 3}},
      {{4, 2, 6, 1, 3, 5, 7}, 4, "(4,d4)", {1, 2, 3, 5, 6, 7}},  // two children
      {{4, 2, 6, 1, 3, 5, 7}, 2, "(2,d2)", {1, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Set s = setOf(c.keys);
    EXPECT_EQ(toString(s.del(c.del)), c.result);
    EXPECT_EQ(keysOf(s), c.after);
    EXPECT_EQ(s.len(), c.after.size());
    EXPECT_EQ(verify(s), RbInfo::rbOk);
    // Deleting a node with two children rearranges the tree, so each remaining key must still
    // carry its own data.
    for (int k : c.after) EXPECT_EQ(s.eq(k).value()->data, "d" + std::to_string(k));
  }
  Set one = setOf({7});
  (void)one.del(7);
  EXPECT_EQ(one.tree->root, nullptr);
  EXPECT_EQ(toString(one.del(7)), "rbEmptyTree");
  EXPECT_EQ(toString(one.eq(7)), "rbEmptyTree");
}

TEST(SortedSet, WalksInBothDirections) {
  Set s;
  std::vector<int> keys;
  for (int k = 0; k < 50; ++k) {
    // 37 and 50 share no factor, so this yields 0 to 49 once each in mixed order: 0, 37, 24, 11
    // and so on.
    keys.push_back((k * 37) % 50);
    s.insert(keys.back()).value()->data = "x";
  }
  std::sort(keys.begin(), keys.end());
  SortedSetWalk<int, std::string> w(s);
  auto [up, upEnd] = drain(w, w.first(), &SortedSetWalk<int, std::string>::next);
  EXPECT_EQ(up, keys);
  EXPECT_EQ(upEnd, RbInfo::rbEndOfWalk);
  EXPECT_EQ(toString(w.next()), "rbEndOfWalk");
  EXPECT_EQ(toString(w.prev()), "rbEndOfWalk");
  auto [down, downEnd] = drain(w, w.last(), &SortedSetWalk<int, std::string>::prev);
  EXPECT_EQ(down, std::vector<int>(keys.rbegin(), keys.rend()));
  EXPECT_EQ(downEnd, RbInfo::rbEndOfWalk);
  EXPECT_EQ(toString(w.first()), "(0,x)");
}

TEST(SortedSet, UnpositionedWalkStartsAtTheEnd) {
  Set s = setOf({1, 2, 3});
  SortedSetWalk<int, std::string> a(s), b(s);
  EXPECT_NE(a.id(), b.id());
  EXPECT_NE(a.id(), 0u);
  EXPECT_EQ(toString(a.next()), "(1,d1)");
  EXPECT_EQ(toString(b.prev()), "(3,d3)");
  Set empty;
  SortedSetWalk<int, std::string> e(empty);
  EXPECT_EQ(toString(e.first()), "rbWalkClosed");
  EXPECT_EQ(toString(e.next()), "rbWalkClosed");
}

TEST(SortedSet, WalkSeesInsertionsWithoutRotation) {
  Set s = setOf({1, 2, 3});
  SortedSetWalk<int, std::string> w(s);
  EXPECT_EQ(toString(w.first()), "(1,d1)");
  // An insert that leaves dirty alone does not block walks, so this one goes on from 1 and meets
  // the new key 4.
  uint8_t dirty = s.tree->dirty;
  s.insert(4).value()->data = "d4";  // a colour flip, no rotation
  EXPECT_EQ(s.tree->dirty, dirty);
  auto [rest, end] = drain(w, w.next(), &SortedSetWalk<int, std::string>::next);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
}

TEST(SortedSet, ModificationsBlockMovedWalks) {
  Set s = setOf({1, 2, 3, 4, 5});
  SortedSetWalk<int, std::string> moved(s);
  ASSERT_TRUE(moved.first().isOk());
  // next is what counts as a move; first merely positions the walk.
  ASSERT_TRUE(moved.next().isOk());
  (void)s.del(5);
  EXPECT_EQ(toString(moved.next()), "rbWalkBlocked");
  EXPECT_EQ(toString(moved.first()), "rbWalkBlocked");  // it has moved itself
  {
    SortedSetWalk<int, std::string> fresh(s);
    EXPECT_EQ(toString(fresh.first()), "rbWalkBlocked");  // another walk has moved
  }
  // Once the moved walk is gone a new walk may start, and dirty is back to 0 after its first.
  moved.destroy();
  EXPECT_EQ(toString(moved.first()), "rbWalkClosed");
  SortedSetWalk<int, std::string> fresh(s);
  EXPECT_EQ(toString(fresh.first()), "(1,d1)");
  EXPECT_EQ(s.tree->dirty, 0);
  auto [keys, end] = drain(fresh, fresh.next(), &SortedSetWalk<int, std::string>::next);
  EXPECT_EQ(keys, (std::vector<int>{2, 3, 4}));
}

TEST(SortedSet, PositionedWalkDoesNotMoveFromADeletedNode) {
  Set s = setOf({1, 2, 3, 4, 5});
  SortedSetWalk<int, std::string> positioned(s);
  ASSERT_EQ(toString(positioned.first()), "(1,d1)");
  (void)s.del(1);  // frees the node the walk stands on
  SortedSetWalk<int, std::string> other(s);
  EXPECT_EQ(toString(other.first()), "(2,d2)");  // allowed: no walk has moved
  EXPECT_EQ(toString(positioned.next()), "rbWalkBlocked");
  // Having been positioned but not moved, this walk may start over and then advance again.
  EXPECT_EQ(toString(positioned.first()), "(2,d2)");
  EXPECT_EQ(toString(positioned.next()), "(3,d3)");
}

TEST(SortedSet, WalkOutlivingItsSetIsClosed) {
  // Held by pointer so that the set can be destroyed while the walk still exists.
  auto s = std::make_unique<Set>(setOf({1, 2}));
  SortedSetWalk<int, std::string> w(*s);
  ASSERT_TRUE(w.first().isOk());
  s.reset();
  EXPECT_EQ(toString(w.next()), "rbWalkClosed");
  EXPECT_EQ(toString(w.first()), "rbWalkClosed");
}

TEST(SortedSet, TextForms) {
  Set s = setOf({3});
  EXPECT_EQ(toString(s.eq(3)), "(3,d3)");
  EXPECT_EQ(toString(s.eq(4)), "rbNotFound");
  EXPECT_EQ(toString(SortedSetItemRef<int, std::string>()), "nil");
  EXPECT_EQ(toString(RbInfo::rbVfyBlackChainLevelMismatch), "rbVfyBlackChainLevelMismatch");
  // Pins the number, so a code inserted before this one fails here.
  EXPECT_EQ(static_cast<int>(RbInfo::rbVfyBlackChainLevelMismatch), 15);
}

}  // namespace
}  // namespace ravo

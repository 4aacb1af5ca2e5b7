/*
 * Checks a persistent Merkle tree hashed with Poseidon: its store keys, updates, proofs, reopening
 * and error texts. Tests build a tree with made() on a store inside their own TempDir, change it
 * with set, delete_ or batch_insert, then compare root, next index and proofs with a second tree,
 * a JavaScript model or fixed values. Several tests also read or overwrite raw entries through
 * database(), so they depend on the key layout that StoreKeys pins down. Tests that reopen a store
 * first let the tree holding it go, and FaultyDb replaces the store where writes have to fail.
 */
#include "jivp2p_pmtree/tree.h"

#include <gtest/gtest.h>

#include <random>

#include "oracle_support.h"
#include "ravo/common/databases/temp_dir.h"
#include "rln/src/hashers/hashers.h"
#include "test_support.h"
#include "utils/src/pm_tree/persistent_db.h"

namespace ravo::pmtree {
namespace {

using bn254::Fr;
using rln::PoseidonHash;
using utils::PersistentDB;
using utils::StoreConfig;
using Tree = MerkleTree<PersistentDB, PoseidonHash>;

// The store is not temporary, because several tests drop the tree and load it again from the same
// path. Different names give separate stores within one directory.
StoreConfig conf(const testing::TempDir& dir, const std::string& name = "tree") {
  StoreConfig c;
  c.path = dir.file(name);
  c.temporary = false;
  c.cache_capacity = 1 << 20;
  return c;
}

// Fills the whole 256-bit value from the caller's generator, so the fixed seed in a test decides
// its leaves and a failure can be repeated.
Fr randomFr(std::mt19937_64& rng) {
  UInt256 v;
  for (auto& w : v.words) w = rng();
  return Fr::fromReduced(v);
}

// Eight big-endian bytes, the form in which the depth and the next index are stored: be(2) is
// seven zero bytes and then 2.
DbValue be(uint64_t v) {
  auto b = bigEndian(v);
  return DbValue(b.begin(), b.end());
}

// Field elements travel to and from the model as decimal text, so this one form serves both the
// requests and the comparison of answers.
std::string decimal(const Fr& x) {
  return toString(x.value());
}

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns a Tree.
Tree made(uint64_t depth, const StoreConfig& c) {
  auto t = Tree::new_(depth, c);
  EXPECT_TRUE(t.isOk()) << toString(t.error());
  return std::move(t.value());
}

TEST(MerkleTreeKeys, StoreKeys) {
  struct Row {
    Key key;
    DbKey bytes;
  };
  // A node's key is the number (depth + index)(depth + index + 1)/2 + index, which differs for any
  // two nodes. For {1, 1} that is 2·3/2 + 1 = 4.
  const Row rows[] = {
      {{0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{1, 0}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {{1, 1}, {0, 0, 0, 0, 0, 0, 0, 4}},
      {{20, 5}, {0, 0, 0, 0, 0, 0, 0x01, 0x4A}},  // 25·26/2 + 5 = 330
      // The deepest leaf of depth 31 stays below the fixed keys.
      {{31, (1ull << 31) - 1}, bigEndian((31ull + (1ull << 31) - 1) * (31ull + (1ull << 31)) / 2 + (1ull << 31) - 1)},
  };
  for (const auto& r : rows) EXPECT_EQ(storeKey(r.key), r.bytes) << r.key.depth << "," << r.key.index;
  // Big-endian bytes sort in the order of the numbers they hold, so this compares the numbers
  // themselves. The deepest leaf comes to roughly 2^61; a node key that reached a fixed key would
  // overwrite the tree's own bookkeeping.
  EXPECT_LT(storeKey({31, (1ull << 31) - 1}), TREE_DEPTH_KEY);
  EXPECT_EQ(fromBigEndian(bigEndian(0x0102030405060708)), 0x0102030405060708u);
  EXPECT_FALSE(fromBigEndian(std::vector<uint8_t>(7)).has_value());
}

TEST(MerkleTree, NewDepth20) {
  // Declared before the tree, so it is destroyed after it and the directory object outlives the
  // open store.
  testing::TempDir dir;
  Tree t = made(20, conf(dir));
  EXPECT_EQ(t.root(), Fr::fromText("0x2134e76ac5d21aab186c2be1dd8f84ee880a1e46eaf712f9d371b6df22191f3e"));
  EXPECT_EQ(t.get_elem({19, 7}).value(),
            Fr::fromText("0x2098f5fb9e239eab3ceac3f27b81e481dc3124d55ffed523a839ee8446b64864"));
  EXPECT_EQ(t.depth(), 20u);
  EXPECT_EQ(t.capacity(), 1u << 20);
  EXPECT_EQ(t.next_index(), 0u);
  // One node per level, the depth and the next index.
  auto depth = t.database().get(TREE_DEPTH_KEY).value();
  EXPECT_EQ(*depth, DbValue({0, 0, 0, 0, 0, 0, 0, 20}));
  // Depth 0 is the root and depth 20 the leaves, hence 21 nodes. An empty level needs just its
  // node at index 0, since its other nodes have the same value; leaf 1 is therefore readable but
  // not stored.
  for (uint64_t d = 0; d <= 20; ++d) EXPECT_TRUE(t.database().get(storeKey({d, 0})).value().has_value()) << d;
  EXPECT_FALSE(t.database().get(storeKey({20, 1})).value().has_value());
}

TEST(MerkleTree, SetAtAndPastCapacity) {
  testing::TempDir dir;
  Tree t = made(10, conf(dir));
  Fr x = Fr::fromU64(9);
  ASSERT_TRUE(t.set(1023, x).isOk());
  // The next index is one past the highest leaf set, so filling the last of 2^10 = 1024 leaves
  // makes it equal to the capacity, which is itself no valid leaf index.
  EXPECT_EQ(t.next_index(), 1024u);
  EXPECT_EQ(t.get(1023).value(), x);
  auto past = t.set(1024, x);
  ASSERT_TRUE(past.isErr());
  EXPECT_EQ(toString(past.error()), "Tree error: IndexOutOfBounds");
  EXPECT_EQ(toString(t.get(1024).error()), "Tree error: IndexOutOfBounds");
  EXPECT_EQ(toString(t.proof(1024).error()), "Tree error: IndexOutOfBounds");
}

TEST(MerkleTree, NextIndexNeverFalls) {
  testing::TempDir dir;
  Tree t = made(4, conf(dir));
  ASSERT_TRUE(t.set(5, Fr::fromU64(1)).isOk());
  EXPECT_EQ(t.next_index(), 6u);
  ASSERT_TRUE(t.set(2, Fr::fromU64(2)).isOk());
  // The next index becomes the larger of its old value and index + 1: max(6, 3) stays 6.
  EXPECT_EQ(t.next_index(), 6u);
  // Index 6 lies within the capacity of 16 but has not been reached by the next index, so deleting
  // it gives InvalidKey and not IndexOutOfBounds.
  EXPECT_EQ(toString(t.delete_(6).error()), "Tree error: InvalidKey");
  Fr before = t.root();
  ASSERT_TRUE(t.delete_(5).isOk());
  // Deleting writes a zero leaf and rehashes its path. The slot still counts as used, even when it
  // was the last one.
  EXPECT_EQ(t.next_index(), 6u);
  EXPECT_EQ(t.get(5).value(), Fr::zero());
  EXPECT_NE(t.root(), before);
  // The next index is written on every set.
  EXPECT_EQ(*t.database().get(TREE_NEXT_INDEX_KEY).value(), DbValue({0, 0, 0, 0, 0, 0, 0, 6}));
}

TEST(MerkleTree, BatchInsertEqualsSettingOneByOne) {
  std::mt19937_64 rng(50);
  for (int round = 0; round < 12; ++round) {
    testing::TempDir dir;
    const uint64_t depth = 3 + rng() % 6;
    Tree batched = made(depth, conf(dir, "a")), single = made(depth, conf(dir, "b"));
    // Earlier content, so that the batch meets stored siblings.
    for (int k = 0; k < 3; ++k) {
      uint64_t i = rng() % (1u << depth);
      Fr v = randomFr(rng);
      ASSERT_TRUE(batched.set(i, v).isOk());
      ASSERT_TRUE(single.set(i, v).isOk());
    }
    const uint64_t start = rng() % (1u << depth);
    // Keeps the batch within the tree and never empty: at depth 3 with start 6, n is 1 or 2. The
    // range may overlap the earlier leaves or leave a gap after them.
    const uint64_t n = 1 + rng() % ((1u << depth) - start);
    std::vector<Fr> leaves;
    for (uint64_t k = 0; k < n; ++k) leaves.push_back(randomFr(rng));
    ASSERT_TRUE(batched.batch_insert(start, leaves).isOk());
    for (uint64_t k = 0; k < n; ++k) ASSERT_TRUE(single.set(start + k, leaves[k]).isOk());
    SCOPED_TRACE("depth " + std::to_string(depth) + " start " + std::to_string(start) + " n " + std::to_string(n));
    EXPECT_EQ(batched.root(), single.root());
    EXPECT_EQ(batched.next_index(), single.next_index());
    for (uint64_t i : {uint64_t(0), start, start + n - 1, (uint64_t(1) << depth) - 1})
      EXPECT_EQ(batched.proof(i).value().entries, single.proof(i).value().entries) << i;
    // What was written reopens the same.
    batched = made(1, conf(dir, "c"));
    // The assignment above replaced the tree that had store "a" open, so the store is released
    // before it is loaded again.
    auto reopened = Tree::load(conf(dir, "a"));
    ASSERT_TRUE(reopened.isOk());
    EXPECT_EQ(reopened.value().root(), single.root());
  }
}

TEST(MerkleTree, BatchUpToCapacityOnly) {
  testing::TempDir dir;
  Tree t = made(4, conf(dir));
  ASSERT_TRUE(t.set(0, Fr::fromU64(3)).isOk());
  Fr root = t.root();
  // No leaves: nothing changes.
  ASSERT_TRUE(t.batch_insert(2, {}).isOk());
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.next_index(), 1u);

  std::vector<Fr> over(15, Fr::fromU64(7));
  auto full = t.batch_insert(2, over);  // 2 + 15 = capacity + 1
  ASSERT_TRUE(full.isErr());
  EXPECT_EQ(toString(full.error()), "Tree error: MerkleTreeIsFull");
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.next_index(), 1u);
  EXPECT_FALSE(t.database().get(storeKey({4, 2})).value().has_value());
  // Added in 64 bits, UINT64_MAX + 15 wraps to 14, which would pass as being below the capacity of
  // 16. The refusal shows that the bound holds for such a start too.
  EXPECT_EQ(toString(t.batch_insert(UINT64_MAX, over).error()), "Tree error: MerkleTreeIsFull");

  // Fourteen leaves from index 2 end exactly at the capacity, 2 + 14 = 16, which is still
  // accepted.
  over.pop_back();
  ASSERT_TRUE(t.batch_insert(2, over).isOk());
  EXPECT_EQ(t.next_index(), 16u);
  EXPECT_EQ(t.get(15).value(), Fr::fromU64(7));
}

TEST(MerkleTree, ProofOfIndexSixAtDepthThree) {
  testing::TempDir dir;
  Tree t = made(3, conf(dir));
  std::vector<Fr> leaves;
  for (uint64_t i = 0; i < 8; ++i) leaves.push_back(Fr::fromU64(100 + i));
  ASSERT_TRUE(t.batch_insert(0, leaves).isOk());
  auto p = t.proof(6).value();
  // The path index lists the bits of the leaf index from the leaf upwards, 1 meaning that the node
  // is a right child. 6 is 110 in binary, so it reads 0, 1, 1, and leaf_index() adds up 0 + 2 + 4.
  EXPECT_EQ(p.get_path_index(), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(p.leaf_index(), 6u);
  EXPECT_EQ(p.get_path_elements()[0], leaves[7]);
  // One level up the path stands at node 3, whose sibling is node 2, the hash of leaves 4 and 5 in
  // that order.
  EXPECT_EQ(p.get_path_elements()[1], rln::poseidon_hash({leaves[4], leaves[5]}));
  EXPECT_TRUE(t.verify(leaves[6], p));
  EXPECT_FALSE(t.verify(leaves[7], p));
  EXPECT_EQ(p.compute_root_from(leaves[6]), t.root());
}

TEST(MerkleTree, ReopensWithItsContent) {
  testing::TempDir dir;
  Fr root;
  {
    Tree t = made(10, conf(dir));
    ASSERT_TRUE(t.set(7, Fr::fromU64(1)).isOk());
    root = t.root();
  }
  auto t = Tree::load(conf(dir));
  ASSERT_TRUE(t.isOk());
  EXPECT_EQ(t.value().depth(), 10u);
  EXPECT_EQ(t.value().root(), root);
  EXPECT_EQ(t.value().next_index(), 8u);
  EXPECT_EQ(t.value().get(7).value(), Fr::fromU64(1));

  // A store with a root and nothing else: depth 20, next index 0.
  {
    auto db = PersistentDB::new_(conf(dir, "bare"));
    ASSERT_TRUE(db.value().put(storeKey({0, 0}), DbValue(32, 0)).isOk());
    ASSERT_TRUE(db.value().put(storeKey({1, 1}), DbValue(32, 0)).isOk());
  }
  auto bare = Tree::load(conf(dir, "bare"));
  ASSERT_TRUE(bare.isOk());
  // Neither the depth nor the next index was written to this store, so load falls back to 20 and
  // 0. The root is taken from its 32 stored bytes and not computed from the nodes below it.
  EXPECT_EQ(bare.value().depth(), 20u);
  EXPECT_EQ(bare.value().next_index(), 0u);
  EXPECT_EQ(bare.value().root(), Fr::zero());
}

// Damaged stored values are reported with the key they were read from.
TEST(MerkleTree, DamagedStoresAreErrors) {
  testing::TempDir dir;
  struct Row {
    DbKey key;
    DbValue value;
    const char* when;  // "load" or "get"
    std::string text;
  };
  // Load reads the next index, the depth and the root, so damage there stops it. A damaged leaf
  // stays unnoticed until something reads it. A depth of 32 has the right length, so it is
  // reported as a tree error and not as a database error.
  const Row rows[] = {
      {TREE_NEXT_INDEX_KEY, DbValue(7, 0), "load",
       "Database error: CustomError(\"the stored next index has 7 bytes, not 8\")"},
      {TREE_DEPTH_KEY, DbValue(9, 0), "load", "Database error: CustomError(\"the stored depth has 9 bytes, not 8\")"},
      {TREE_DEPTH_KEY, be(32), "load",
       "Tree error: CustomError(\"depth above 31 is not supported\")"},
      {storeKey({0, 0}), DbValue(31, 0), "load",
       "Database error: CustomError(\"the stored node (0, 0) has 31 bytes, fewer than 32\")"},
      {storeKey({3, 1}), DbValue(1, 0), "get",
       "Database error: CustomError(\"the stored node (3, 1) has 1 bytes, fewer than 32\")"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto c = conf(dir, "t" + std::to_string(n++));
    {
      // A sound store is written first and one entry then replaced; the block ends before the load
      // so that the store is closed.
      Tree t = made(3, c);
      ASSERT_TRUE(t.database().put(r.key, r.value).isOk());
    }
    auto t = Tree::load(c);
    if (std::string(r.when) == "load") {
      ASSERT_TRUE(t.isErr());
      EXPECT_EQ(toString(t.error()), r.text);
    } else {
      ASSERT_TRUE(t.isOk());
      EXPECT_EQ(toString(t.value().get(1).error()), r.text);
      // Leaf 1 is the sibling of leaf 0, so both rehashing the path of leaf 0 and proving it have
      // to read the damaged node.
      EXPECT_EQ(toString(t.value().set(0, Fr::one()).error()), r.text);
      EXPECT_EQ(toString(t.value().proof(0).error()), r.text);
    }
  }
}

TEST(MerkleTree, Depth31WorksAndDeeperIsRefused) {
  testing::TempDir dir;
  Tree t = made(31, conf(dir));
  const uint64_t last = (1ull << 31) - 1;
  ASSERT_TRUE(t.set(last, Fr::fromU64(5)).isOk());
  ASSERT_TRUE(t.set(0, Fr::fromU64(6)).isOk());
  EXPECT_EQ(t.get(last).value(), Fr::fromU64(5));
  EXPECT_EQ(t.next_index(), 1ull << 31);
  auto p = t.proof(last).value();
  EXPECT_EQ(p.leaf_index(), last);
  EXPECT_TRUE(t.verify(Fr::fromU64(5), p));
  // The three leaves take the indexes 2^31 - 3 to 2^31 - 1 and so end exactly at the capacity.
  ASSERT_TRUE(t.batch_insert(last - 2, std::vector<Fr>(3, Fr::fromU64(8))).isOk());
  EXPECT_TRUE(t.verify(Fr::fromU64(8), t.proof(last).value()));

  auto deep = Tree::new_(32, conf(dir, "deep"));
  ASSERT_TRUE(deep.isErr());
  EXPECT_EQ(toString(deep.error()), "Tree error: CustomError(\"depth above 31 is not supported\")");
}

TEST(MerkleTree, AgreesWithTheCircomlibjsModel) {
  RAVO_REQUIRE(ravo::testing::oracleAvailable({"circomlibjs"}), "node or circomlibjs missing");
  std::mt19937_64 rng(44);
  struct Case {
    uint64_t depth;
    // Holds the last value written to an index, as the tree does. At depth 1, twelve draws over
    // two leaves are sure to repeat an index.
    std::map<uint64_t, Fr> leaves;
    std::vector<uint64_t> asked;
    Fr root;
    std::vector<MerkleProof<PoseidonHash>> proofs;
  };
  std::vector<Case> cases;
  testing::TempDir dir;
  for (uint64_t depth : {1, 5, 20, 20}) {
    Case c{depth, {}, {}, {}, {}};
    Tree t = made(depth, conf(dir, "m" + std::to_string(cases.size())));
    const uint64_t cap = 1ull << depth;
    for (int k = 0; k < 12; ++k) {
      uint64_t i = rng() % cap;
      c.leaves[i] = randomFr(rng);
      ASSERT_TRUE(t.set(i, c.leaves[i]).isOk());
    }
    uint64_t start = rng() % cap, n = std::min<uint64_t>(cap - start, 1 + rng() % 300);
    std::vector<Fr> run;
    // The same value goes to the model's map and to the batch, replacing any earlier leaf at that
    // index in both.
    for (uint64_t k = 0; k < n; ++k) run.push_back(c.leaves[start + k] = randomFr(rng));
    ASSERT_TRUE(t.batch_insert(start, run).isOk());
    // Covers both ends of the tree and of the batch plus one random leaf. Some may never have been
    // set, so the model must agree on empty leaves as well.
    c.asked = {0, start, start + n - 1, cap - 1, rng() % cap};
    c.root = t.root();
    for (uint64_t i : c.asked) c.proofs.push_back(t.proof(i).value());
    cases.push_back(std::move(c));
  }
  std::vector<std::string> requests;
  for (const auto& c : cases) {
    std::string leaves, asked;
    // Values are quoted because a JavaScript number is exact only up to 2^53. A request looks like
    // {"op":"tree","args":[1,[[0,"7"]],[0,1]]}: depth, leaves, then the indexes to prove.
    for (const auto& [i, v] : c.leaves) leaves += (leaves.empty() ? "" : ",") + ("[" + std::to_string(i) + ",\"" + decimal(v) + "\"]");
    for (uint64_t i : c.asked) asked += (asked.empty() ? "" : ",") + std::to_string(i);
    requests.push_back(R"({"op":"tree","args":[)" + std::to_string(c.depth) + ",[" + leaves + "],[" + asked + "]]}");
  }
  auto answers = ravo::testing::askOracle("pmtree_model.mjs", requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    EXPECT_EQ(decimal(c.root), answers[k]["root"].str) << k;
    for (size_t p = 0; p < c.asked.size(); ++p) {
      const auto& model = answers[k]["proofs"][p];
      ASSERT_EQ(model["siblings"].arr.size(), c.proofs[p].entries.size());
      for (size_t e = 0; e < c.proofs[p].entries.size(); ++e) {
        EXPECT_EQ(decimal(c.proofs[p].entries[e].first), model["siblings"][e].str) << k << " " << p << " " << e;
        EXPECT_EQ(c.proofs[p].entries[e].second, int(model["directions"][e].num));
      }
    }
  }
}

// A store whose writes fail on demand, to see what a failed update leaves.
struct FaultyDb {
  using Config = StoreConfig;
  PersistentDB inner;
  // Both switches are static and so shared by all instances; a test has to reset them right after
  // the call that is meant to fail.
  static inline int putsLeft = -1;  // puts that still succeed; -1 for all
  static inline bool failBatch = false;

  static Result<FaultyDb, PmtreeErrorKind> new_(const Config& c) {
    auto r = PersistentDB::new_(c);
    if (r.isErr()) return err(r.error());
    return ok(FaultyDb{std::move(r.value())});
  }
  static Result<FaultyDb, PmtreeErrorKind> load(const Config& c) {
    auto r = PersistentDB::load(c);
    if (r.isErr()) return err(r.error());
    return ok(FaultyDb{std::move(r.value())});
  }
  PmtreeResult close() { return inner.close(); }
  Result<std::optional<DbValue>, PmtreeErrorKind> get(const DbKey& k) { return inner.get(k); }
  PmtreeResult put(const DbKey& k, DbValue v) {
    if (putsLeft == 0) return err(PmtreeErrorKind::treeError(TreeErrorKind::InvalidKey));
    // With 2 left, two puts pass and the third is refused. The value -1 is never counted down, and
    // batches do not use up the count.
    if (putsLeft > 0) --putsLeft;
    return inner.put(k, std::move(v));
  }
  PmtreeResult put_batch(const DbBatch& b) {
    // Refuses before reaching the inner store, so nothing of the batch is written.
    if (failBatch) return err(PmtreeErrorKind::treeError(TreeErrorKind::InvalidKey));
    return inner.put_batch(b);
  }
};

TEST(MerkleTree, FailedWritesLeaveTheTreeAsItWas) {
  testing::TempDir dir;
  auto made = MerkleTree<FaultyDb, PoseidonHash>::new_(4, conf(dir));
  ASSERT_TRUE(made.isOk());
  auto& t = made.value();
  ASSERT_TRUE(t.set(1, Fr::fromU64(1)).isOk());
  const Fr root = t.root();

  FaultyDb::failBatch = true;
  auto batch = t.batch_insert(2, std::vector<Fr>(5, Fr::fromU64(2)));
  FaultyDb::failBatch = false;
  // The injected error comes back unchanged, which shows that the tree hands on what its store
  // reports.
  EXPECT_EQ(toString(batch.error()), "Tree error: InvalidKey");
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.next_index(), 2u);
  // Neither the leaves nor the next index may reach the store outside the batch, or a reopened
  // tree would differ from the one in memory.
  for (uint64_t i = 2; i < 7; ++i) EXPECT_FALSE(t.database().inner.get(storeKey({4, i})).value().has_value());
  EXPECT_EQ(*t.database().inner.get(TREE_NEXT_INDEX_KEY).value(), be(2));

  // A set that fails half-way keeps the old root in memory.
  FaultyDb::putsLeft = 2;
  auto set = t.set(9, Fr::fromU64(3));
  FaultyDb::putsLeft = -1;
  EXPECT_EQ(toString(set.error()), "Tree error: InvalidKey");
  // Two of the writes have already reached the store here. The root and next index held in memory
  // must change only once the whole update succeeds, so the latter stays 2 and does not become 10.
  EXPECT_EQ(t.root(), root);
  EXPECT_EQ(t.next_index(), 2u);
}

TEST(PmtreeErrorKind, DisplayTexts) {
  const std::pair<PmtreeErrorKind, std::string> rows[] = {
      {PmtreeErrorKind::databaseError(DatabaseErrorKind::CannotLoadDatabase), "Database error: CannotLoadDatabase"},
      {PmtreeErrorKind::databaseError(DatabaseErrorKind::DatabaseExists), "Database error: DatabaseExists"},
      {PmtreeErrorKind::databaseCustom("Cannot flush database"), "Database error: CustomError(\"Cannot flush database\")"},
      {PmtreeErrorKind::treeError(TreeErrorKind::MerkleTreeIsFull), "Tree error: MerkleTreeIsFull"},
      {PmtreeErrorKind::treeError(TreeErrorKind::IndexOutOfBounds), "Tree error: IndexOutOfBounds"},
      {PmtreeErrorKind::customError("a \"b\"\n\\\x01"), "Custom error: \"a \\\"b\\\"\\n\\\\\\u{1}\""},
  };
  for (const auto& [e, text] : rows) EXPECT_EQ(toString(e), text);
}

}  // namespace
}  // namespace ravo::pmtree

/*
 * Exercises a persistent Merkle tree from its JSON configuration down to single leaves. A
 * PmtreeConfig settles the path, the lifetime and the store options, PmTree::new_ opens or creates
 * the store with it, and the tree then tracks leaf values, a next index and a record of which
 * leaves were set. The tests pin where these three part ways, for example after update_next or a
 * reopening. Many of them also depend on scope: closing a block destroys the tree or
 * configuration, and the lines after it look at what is left on disk.
 */
#include "rln/src/pm_tree_adapter/pm_tree_adapter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "ravo/common/databases/temp_dir.h"

namespace ravo::rln {
namespace {

using utils::StoreMode;
using utils::TolvaneMerkleTreeError;

std::string text(const TolvaneMerkleTreeError& e) {
  return utils::toString(e);
}

// A refused text is recorded as a failure, and a plain store configuration is returned in its
// place, so that value() is not called on an error.
PmtreeConfig config(const std::string& json) {
  auto c = PmtreeConfig::from_str(json);
  EXPECT_TRUE(c.isOk()) << json;
  return c.isOk() ? c.value() : PmtreeConfig(utils::StoreConfig{});
}

PmTree tree(uint64_t depth, const PmtreeConfig& c) {
  auto t = PmTree::new_(depth, Fr::zero(), c);
  EXPECT_TRUE(t.isOk()) << text(t.error());
  return std::move(t.value());
}

// The path is pasted into the JSON without escaping, so it must hold no quote or backslash. With
// temporary set to false the store outlives its tree, and the enclosing TempDir owns the place
// where it lies.
std::string kept(const testing::TempDir& dir, const std::string& name = "tree") {
  return R"({"path":")" + dir.file(name) + R"(","temporary":false})";
}

std::vector<Fr> values(std::initializer_list<uint64_t> vs) {
  std::vector<Fr> out;
  for (auto v : vs) out.push_back(Fr::fromU64(v));
  return out;
}

TEST(PmtreeConfig, FromText) {
  struct Row {
    const char* json;
    bool temporary;
    uint64_t cache;
    std::optional<uint64_t> flush;
    StoreMode mode;
    bool compression;
  };
  const auto H = StoreMode::HighThroughput;
  // Valid JSON is accepted whatever its shape: an unknown key, a value of the wrong type or a
  // number that does not fit falls back to the default. The limits show in cache_capacity, where
  // 2^64 falls back to 2^30 but 2^64 - 1 and 0 are kept. Mode names are case-sensitive, and 1e3
  // does not count as an integer.
  const Row rows[] = {
      {"null", true, 1073741824, std::nullopt, H, false},
      {"[1,2]", true, 1073741824, std::nullopt, H, false},
      {R"({"mode":"HighThroughput"})", true, 1073741824, std::nullopt, H, false},
      {R"({"mode":"high_throughput"})", true, 1073741824, std::nullopt, H, false},
      {R"({"mode":"LowSpace"})", true, 1073741824, std::nullopt, StoreMode::LowSpace, false},
      {R"({"mode":"lowspace"})", true, 1073741824, std::nullopt, H, false},
      {R"({"compression":true})", true, 1073741824, std::nullopt, H, false},
      {R"({"use_compression":true})", true, 1073741824, std::nullopt, H, true},
      {R"({"use_compression":1})", true, 1073741824, std::nullopt, H, false},
      {R"({"cache_capacity":-1})", true, 1073741824, std::nullopt, H, false},
      {R"({"cache_capacity":2.5})", true, 1073741824, std::nullopt, H, false},
      {R"({"cache_capacity":"5"})", true, 1073741824, std::nullopt, H, false},
      {R"({"cache_capacity":1e3})", true, 1073741824, std::nullopt, H, false},
      {R"({"cache_capacity":18446744073709551616})", true, 1073741824, std::nullopt, H, false},
      {R"({"cache_capacity":0})", true, 0, std::nullopt, H, false},
      {R"({"cache_capacity":18446744073709551615})", true, UINT64_MAX, std::nullopt, H, false},
      {R"({"flush_every_ms":500})", true, 1073741824, 500, H, false},
      {R"({"flush_every_ms":-5})", true, 1073741824, std::nullopt, H, false},
      {R"({"temporary":"false"})", true, 1073741824, std::nullopt, H, false},
      {R"({"temporary":false})", false, 1073741824, std::nullopt, H, false},
  };
  const std::string tmp = std::filesystem::temp_directory_path().string() + "/pmtree-";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    PmtreeConfig c = config(r.json);
    const auto& s = c.store();
    // A result of 0 from rfind with start 0 means that the path begins with the prefix.
    EXPECT_EQ(s.path.rfind(tmp, 0), 0u) << s.path;
    EXPECT_EQ(s.temporary, r.temporary);
    EXPECT_EQ(s.cache_capacity, r.cache);
    EXPECT_EQ(s.flush_every_ms, r.flush);
    EXPECT_EQ(s.mode, r.mode);
    EXPECT_EQ(s.use_compression, r.compression);
  }
  // Only text that is not exactly one JSON document is an error, so a second document after the
  // first is refused too.
  for (const char* bad : {"", "{", "{\"path\":}", "nul", "{} {}", "{\"path\":\"/some/dir\" x}"}) {
    auto c = PmtreeConfig::from_str(bad);
    ASSERT_TRUE(c.isErr()) << bad;
    const std::string text = toString(c.error());
    EXPECT_EQ(text.rfind("Error while reading pmtree config: ", 0), 0u) << text;
    // The parser's message, not the text quoted back.
    EXPECT_EQ(text.find("/some/dir"), std::string::npos) << text;
  }
}

TEST(PmtreeConfig, Defaults) {
  // These values differ from those of an empty JSON configuration, which has a cache of 2^30 and
  // no flush interval.
  PmtreeConfig c = PmtreeConfig::default_();
  EXPECT_TRUE(c.store().temporary);
  EXPECT_EQ(c.store().cache_capacity, 150000u);
  EXPECT_EQ(c.store().flush_every_ms, 12000u);
  EXPECT_EQ(c.store().mode, StoreMode::HighThroughput);
  EXPECT_FALSE(c.store().use_compression);
  // Copies share one configuration.
  PmtreeConfig copy = c;
  EXPECT_EQ(&copy.store(), &c.store());
}

TEST(PmtreeConfig, ExistingPaths) {
  testing::TempDir dir;
  // The first text leaves temporary out, which reads as true, so both ask for a temporary store in
  // a directory that already exists. That is refused, because such a store is removed at its end
  // and would take the existing contents with it.
  for (const std::string& json : {R"({"path":")" + dir.path() + "\"}",
                                 R"({"path":")" + dir.path() + R"(","temporary":true})"}) {
    auto c = PmtreeConfig::from_str(json);
    ASSERT_TRUE(c.isErr()) << json;
    EXPECT_EQ(toString(c.error()), "Error while creating pmtree config: path already exists");
  }
  // Kept: an existing store is reopened with its leaves.
  {
    // The block ends the first tree, so that its store is closed before the same path is opened
    // again.
    PmTree t = tree(5, config(kept(dir)));
    ASSERT_TRUE(t.set(3, Fr::fromU64(4)).isOk());
    ASSERT_TRUE(t.set_metadata(std::vector<uint8_t>{1, 2, 3}).isOk());
  }
  // The depth asked for is 20, but the stored depth of 5 wins. leaves_set gives the next index and
  // not a count of written leaves: setting only leaf 3 makes it 4.
  PmTree t = tree(20, config(kept(dir)));
  EXPECT_EQ(t.depth(), 5u);
  EXPECT_EQ(t.leaves_set(), 4u);
  EXPECT_EQ(t.get(3).value(), Fr::fromU64(4));
  EXPECT_EQ(t.metadata().value(), (std::vector<uint8_t>{1, 2, 3}));
  // The set record is not kept: every index below the next reads as empty.
  EXPECT_EQ(t.get_empty_leaves_indices(), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(PmtreeConfig, TemporaryDirectories) {
  std::string path;
  {
    PmtreeConfig c = config("null");
    path = c.store().path;
    struct stat st;
    // Reading the configuration already makes the directory, before there is a tree, and gives
    // access to its owner alone.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "an unused configuration leaves its directory";
  {
    PmTree t = tree(4, config("null"));
    auto p = config("null");  // another draw: another directory
    EXPECT_NE(p.store().path, path);
    ASSERT_TRUE(t.set(1, Fr::one()).isOk());
    // The default configuration dies at the end of this statement, while its path lives on in the
    // string for the check after the block.
    path = PmtreeConfig::default_().store().path;
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A temporary directory that cannot be made is an error of the tree, not a
// path left for the store to create with the umask's mode. A system
// temporary directory whose name leaves no room for ours makes the mkdir fail
// even for root.
TEST(PmtreeConfig, ATemporaryDirectoryThatCannotBeMadeRefusesTheTree) {
  testing::TempDir dir;
  std::string deep = dir.path();
  // The chain of directories is built through descriptors, so each call passes one short name
  // instead of the long path, which could itself reach the limit.
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string part(200, 'd');
  // Names of 200 bytes stay within the usual limit of 255 for one component. The loop stops when
  // another full name would reach the target length, and rest fills what is left, so that the path
  // ends at exactly PATH_MAX - 12 bytes. With a PATH_MAX of 4096 that is 4084; "/pmtree-" makes it
  // 4092, and a suffix of four characters or more no longer fits beside the closing null byte.
  while (deep.size() + 1 + part.size() < PATH_MAX - 12) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0700), 0);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + part;
  }
  const std::string rest(PATH_MAX - 12 - deep.size() - 1, 'e');
  ASSERT_EQ(::mkdirat(fd, rest.c_str(), 0700), 0);
  ::close(fd);
  deep += "/" + rest;
  const char* before = std::getenv("TMPDIR");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", deep.c_str(), 1);
  // Both configurations are drawn while TMPDIR is changed, and it is restored before the first
  // check on them, so a failed assertion cannot leave the long path to later tests.
  PmtreeConfig c = PmtreeConfig::default_();
  auto drawn = PmtreeConfig::from_str("null");
  if (before) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(c.pathError().find("cannot create the temporary directory \""), 0u) << c.pathError();
  EXPECT_NE(c.pathError().find("File name too long"), std::string::npos) << c.pathError();
  EXPECT_TRUE(c.store().path.empty());
  // The configuration itself does not fail; it carries the reason in pathError with an empty path,
  // and opening the tree turns that into a database error.
  auto t = PmTree::new_(4, Fr::zero(), c);
  ASSERT_TRUE(t.isErr());
  EXPECT_EQ(toString(t.error()).rfind("Pmtree error: Database error: ", 0), 0u) << toString(t.error());
  ASSERT_TRUE(drawn.isOk());
  EXPECT_FALSE(drawn.value().pathError().empty());
}

TEST(PmtreeConfig, ATemporaryTreeGoesWithItsStore) {
  testing::TempDir dir;
  std::string path = dir.file("tmp-tree");
  {
    // The path is chosen by the caller, yet temporary still defaults to true, so the directory
    // goes when t is destroyed.
    PmTree t = tree(4, config(R"({"path":")" + path + "\"}"));
    ASSERT_TRUE(t.set(1, Fr::one()).isOk());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PmTree, LeafFlagsAfterSetRange) {
  PmTree t = tree(4, config("null"));
  // Leaves 3 and 4 are written and the next index becomes 5. Leaves 0 to 2 lie below it without
  // having been set, so they are listed as empty.
  ASSERT_TRUE(t.set_range(3, values({10, 11})).isOk());
  EXPECT_EQ(t.leaves_set(), 5u);
  EXPECT_EQ(t.get_empty_leaves_indices(), (std::vector<uint64_t>{0, 1, 2}));
  // update_next writes at the next index without marking it.
  ASSERT_TRUE(t.update_next(Fr::fromU64(12)).isOk());
  EXPECT_EQ(t.get(5).value(), Fr::fromU64(12));
  EXPECT_EQ(t.get_empty_leaves_indices(), (std::vector<uint64_t>{0, 1, 2, 5}));
  // delete below the next index of a leaf never set writes zero.
  ASSERT_TRUE(t.delete_(1).isOk());
  EXPECT_EQ(t.get(1).value(), Fr::zero());
  ASSERT_TRUE(t.delete_(3).isOk());
  EXPECT_EQ(t.get_empty_leaves_indices(), (std::vector<uint64_t>{0, 1, 2, 3, 5}));
  // After update_next the next index is 6, and a delete at or above it is refused.
  EXPECT_EQ(text(t.delete_(6).error()), "Pmtree error: Tree error: InvalidKey");
}

TEST(PmTree, OverrideRange) {
  struct Row {
    const char* name;
    uint64_t start;
    std::vector<uint64_t> leaves;
    std::vector<uint64_t> indices;
    std::string error;                    // empty when it succeeds
    std::map<uint64_t, uint64_t> after;   // leaf values after (of leaves 0..9 = 100 + i)
    std::vector<uint64_t> empty;          // the empty-leaf query after
    uint64_t next;
  };
  // Every row starts from ten set leaves. Without new leaves the start is ignored and the whole
  // span between the smallest and largest index is cleared, so {5, 2} also clears 3 and 4. With
  // new leaves only the listed indices are cleared. Writing at 12 leaves 10 and 11 as an empty
  // gap, and clearing does not lower the next index.
  const Row rows[] = {
      {"nothing", 0, {}, {}, "Leaf index out of bounds", {{0, 100}}, {}, 10},
      {"one leaf", 12, {7}, {}, "", {{12, 7}}, {10, 11}, 13},
      {"leaves", 10, {7, 8}, {}, "", {{10, 7}, {11, 8}}, {}, 12},
      {"one index", 3, {}, {7}, "", {{7, 0}, {6, 106}, {8, 108}}, {7}, 10},
      {"indices span", 3, {}, {5, 2}, "", {{1, 101}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 106}}, {2, 3, 4, 5}, 10},
      {"both", 10, {42}, {7, 4}, "",
       {{3, 103}, {4, 0}, {5, 105}, {6, 106}, {7, 0}, {8, 108}, {9, 109}, {10, 42}}, {4, 7}, 11},
      {"index above start", 5, {42}, {6}, "Invalid index", {{5, 105}, {6, 106}}, {}, 10},
      {"index past the next", 3, {}, {12}, "Pmtree error: Tree error: InvalidKey", {}, {}, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PmTree t = tree(4, config("null"));
    std::vector<Fr> first;
    for (uint64_t i = 0; i < 10; ++i) first.push_back(Fr::fromU64(100 + i));
    ASSERT_TRUE(t.set_range(0, first).isOk());
    // The root is kept so that a refused call can be shown to have changed nothing.
    const Fr root = t.root();
    std::vector<Fr> leaves;
    for (auto v : r.leaves) leaves.push_back(Fr::fromU64(v));
    auto result = t.override_range(r.start, leaves, r.indices);
    if (r.error.empty()) {
      ASSERT_TRUE(result.isOk()) << text(result.error());
    } else {
      ASSERT_TRUE(result.isErr());
      EXPECT_EQ(text(result.error()), r.error);
      EXPECT_EQ(t.root(), root);
    }
    for (const auto& [i, v] : r.after) EXPECT_EQ(t.get(i).value(), Fr::fromU64(v)) << i;
    EXPECT_EQ(t.get_empty_leaves_indices(), r.empty);
    EXPECT_EQ(t.leaves_set(), r.next);
  }
}

TEST(PmTree, SubtreeRoots) {
  PmTree t = tree(4, config("null"));
  ASSERT_TRUE(t.set_range(0, values({1, 2, 3, 4, 5})).isOk());
  // Level 0 is the root, so any leaf index gives the same node; level 4, the depth, is the leaf
  // itself.
  EXPECT_EQ(t.get_subtree_root(0, 9).value(), t.root());
  EXPECT_EQ(t.get_subtree_root(4, 3).value(), Fr::fromU64(4));
  // Level 3 above leaf 5: the node over leaves 4 and 5.
  EXPECT_EQ(t.get_subtree_root(3, 5).value(), poseidon_hash({Fr::fromU64(5), Fr::zero()}));
  EXPECT_EQ(t.get_subtree_root(2, 1).value(),
            poseidon_hash({poseidon_hash({Fr::fromU64(1), Fr::fromU64(2)}), poseidon_hash({Fr::fromU64(3), Fr::fromU64(4)})}));
  EXPECT_EQ(text(t.get_subtree_root(5, 0).error()), "Level exceeds tree depth");
  // Both arguments are out of range here, and the level is the one reported.
  EXPECT_EQ(text(t.get_subtree_root(5, 16).error()), "Level exceeds tree depth");
  EXPECT_EQ(text(t.get_subtree_root(1, 16).error()), "Leaf index out of bounds");
  EXPECT_EQ(text(t.get(16).error()), "Pmtree error: Tree error: IndexOutOfBounds");
}

TEST(PmTree, ProofsVerifyOnlyTheirLeaf) {
  PmTree t = tree(4, config("null"));
  ASSERT_TRUE(t.set_range(0, values({1, 2, 3})).isOk());
  auto p = t.proof(2).value();
  EXPECT_EQ(p.leaf_index(), 2u);
  // The path bits run from the leaf upwards, and 1 marks a right child: leaf 2 is binary 0010,
  // which reads 0, 1, 0, 0.
  EXPECT_EQ(p.get_path_index(), (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(p.get_path_elements().size(), 4u);
  EXPECT_EQ(p.compute_root_from(Fr::fromU64(3)), t.root());
  EXPECT_TRUE(t.verify(Fr::fromU64(3), p).value());
  // A leaf that does not match the proof gives an error, not a false value.
  EXPECT_EQ(text(t.verify(Fr::fromU64(2), p).error()), "Invalid witness length (!= tree depth)");
}

TEST(PmTree, Metadata) {
  PmTree t = tree(4, config("null"));
  // Metadata never written and metadata written as an empty list read the same.
  EXPECT_TRUE(t.metadata().value().empty());
  ASSERT_TRUE(t.set_metadata(std::vector<uint8_t>{}).isOk());
  EXPECT_TRUE(t.metadata().value().empty());
  ASSERT_TRUE(t.set_metadata(std::vector<uint8_t>{9, 8}).isOk());
  EXPECT_EQ(t.metadata().value(), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(*t.tree().database().get(kMetadataKey).value(), (std::vector<uint8_t>{9, 8}));
  EXPECT_TRUE(t.close_db_connection().isOk());
  EXPECT_TRUE(t.close_db_connection().isOk());
  // Closing can be repeated, and the tree still accepts a write afterwards.
  EXPECT_TRUE(t.set(0, Fr::one()).isOk());
}

TEST(PmTree, UpdateNextAtCapacity) {
  PmTree t = tree(2, config("null"));
  // Depth 2 has four leaves, so setting leaf 3 moves the next index to 4, past the last position.
  ASSERT_TRUE(t.set(3, Fr::one()).isOk());
  auto r = t.update_next(Fr::one());
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(text(r.error()), "Pmtree error: Tree error: IndexOutOfBounds");
}

TEST(PmTree, DeepTreesCostNothingUntilSet) {
  PmTree t = tree(31, config("null"));
  // This is the rightmost leaf, 2147483647. Setting it moves the next index to 2^31 in one step,
  // which would be impractical if the leaves below had to be written first.
  const uint64_t last = (uint64_t(1) << 31) - 1;
  ASSERT_TRUE(t.set(last, Fr::one()).isOk());
  EXPECT_EQ(t.leaves_set(), last + 1);
  ASSERT_TRUE(t.delete_(last).isOk());
  EXPECT_EQ(text(PmTree::new_(32, Fr::zero(), config("null")).error()),
            "Pmtree error: Tree error: CustomError(\"depth above 31 is not supported\")");
}

}  // namespace
}  // namespace ravo::rln

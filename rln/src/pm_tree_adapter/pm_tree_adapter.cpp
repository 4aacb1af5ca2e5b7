/*
 * Wraps a persistent Poseidon Merkle tree: it builds store settings from JSON or defaults, opens
 * or creates the tree, and turns the tree's errors into TolvaneMerkleTreeError. Beside the tree a
 * paged bitmap marks leaves, and get_empty_leaves_indices reads it to list the gaps. Methods that
 * touch the bitmap write the tree first and change bits only after that write succeeded, so a
 * failed write leaves the marks as they were. Settings without a path get a fresh directory, whose
 * cleanup is tied to their last copy.
 */
#include "rln/src/pm_tree_adapter/pm_tree_adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "foundation/json_serialization/json_node.h"
#include "foundation/serialization.h"
#include "rln/src/random.h"

namespace ravo::rln {

using pmtree::PmtreeErrorKind;
using pmtree::TreeErrorKind;
using utils::TolvaneMerkleTreeError;
using utils::TreeResult;
using Kind = TolvaneMerkleTreeError::Kind;

std::string toString(const FromConfigError& e) {
  if (e.kind == FromConfigError::Kind::PathExists) return "Error while creating pmtree config: path already exists";
  return "Error while reading pmtree config: " + e.message;
}

Result<std::string, std::string> get_tmp_path() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  for (;;) {
    std::string path = (dir / ("pmtree-" + std::to_string(threadRng().nextU64()))).string();
    // mkdir tests and claims the name in one step, so two processes that draw the same number
    // cannot both get it: the later one sees EEXIST and draws again. Any other error ends the
    // loop. Mode 0700 leaves the directory to its owner alone.
    if (::mkdir(path.c_str(), 0700) == 0) return ok(std::move(path));
    if (errno != EEXIST)
      return err("cannot create the temporary directory " + pmtree::debugQuoted(path) + ": " +
                 std::strerror(errno));
  }
}

PmtreeConfig::PmtreeConfig(utils::StoreConfig config)
    : store_(std::make_shared<const utils::StoreConfig>(std::move(config))) {}

// A failed draw still returns a config, with the text in pathError_ and an empty path.
// PmTree::new_ turns that text into a database error before it touches the store.
PmtreeConfig PmtreeConfig::drawn(utils::StoreConfig config) {
  PmtreeConfig c(utils::StoreConfig{});
  auto path = get_tmp_path();
  if (path.isErr()) {
    c.pathError_ = path.error();
    config.path.clear();
  } else {
    config.path = std::move(path.value());
  }
  // rmdir removes only an empty directory: one the store never opened, or
  // none at all once the store removed its own.
  c.store_ = std::shared_ptr<const utils::StoreConfig>(new utils::StoreConfig(std::move(config)),
                                                       [](const utils::StoreConfig* s) {
                                                         ::rmdir(s->path.c_str());
                                                         // Comes after the rmdir, which still reads the path
                                                         // from this object.
                                                         delete s;
                                                       });
  return c;
}

namespace {

// A non-negative JSON integer that fits 64 bits.
std::optional<uint64_t> unsignedMember(const JsonNode* n) {
  if (!n || !n->isNumber() || !n->isInteger()) return std::nullopt;
  const std::string& t = n->text();
  uint64_t v = 0;
  // For an unsigned type from_chars accepts no minus sign and reports overflow, so -1 and
  // 18446744073709551616 both give nullopt. The test of the end pointer refuses anything left
  // after the digits.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// A member of the wrong kind counts as absent, and a top level that is not an object has no
// members, so from_str falls back to its defaults in both cases instead of failing.
const JsonNode* member(const JsonNode& top, std::string_view name, JsonNode::Kind kind) {
  if (!top.isObject()) return nullptr;
  const JsonNode* n = top.find(name);
  return n && n->kind() == kind ? n : nullptr;
}

}  // namespace

Result<PmtreeConfig, FromConfigError> PmtreeConfig::from_str(std::string_view text) {
  JsonNode top;
  try {
    top = JsonNode::parse(text);
  } catch (const JsonReaderError& e) {
    // The argument names the input; the text itself may be of any length.
    return err(FromConfigError{FromConfigError::Kind::JsonError, e.formatMsg("config")});
  }
  const JsonNode* path = member(top, "path", JsonNode::Kind::String);
  const JsonNode* temporary = member(top, "temporary", JsonNode::Kind::Bool);
  const JsonNode* mode = member(top, "mode", JsonNode::Kind::String);
  const JsonNode* compression = member(top, "use_compression", JsonNode::Kind::Bool);

  utils::StoreConfig c;
  c.temporary = temporary ? temporary->boolValue() : true;
  if (c.temporary && path) {
    // lstat does not follow links, so a dangling symbolic link at the path also counts as
    // existing. With temporary set to false this test is skipped and an existing path is accepted.
    struct stat st;
    if (::lstat(path->text().c_str(), &st) == 0) return err(FromConfigError{FromConfigError::Kind::PathExists, {}});
  }
  c.cache_capacity = unsignedMember(member(top, "cache_capacity", JsonNode::Kind::Number)).value_or(1073741824);
  c.flush_every_ms = unsignedMember(member(top, "flush_every_ms", JsonNode::Kind::Number));
  // Only the exact text LowSpace selects that mode; any other text, or none, gives HighThroughput.
  c.mode = mode && mode->text() == "LowSpace" ? utils::StoreMode::LowSpace : utils::StoreMode::HighThroughput;
  c.use_compression = compression && compression->boolValue();
  if (path) {
    c.path = path->text();
    return ok(PmtreeConfig(std::move(c)));
  }
  // Also reached with temporary set to false: without a path the directory is drawn either way.
  return ok(drawn(std::move(c)));
}

PmtreeConfig PmtreeConfig::default_() {
  utils::StoreConfig c;
  c.temporary = true;
  c.cache_capacity = 150000;
  c.mode = utils::StoreMode::HighThroughput;
  c.use_compression = false;
  c.flush_every_ms = 12000;
  return drawn(std::move(c));
}

// The bits of the index above kPageBits choose the page, the rest a bit inside it. Bit 70 of a
// page lies in word 70 >> 6 = 1 at position 70 & 63 = 6. A missing page reads as clear and is not
// allocated.
bool LeafFlags::test(uint64_t i) const {
  uint64_t page = i >> kPageBits;
  if (page >= pages_.size() || !pages_[page]) return false;
  uint64_t bit = i & ((uint64_t(1) << kPageBits) - 1);
  return (pages_[page][bit >> 6] >> (bit & 63)) & 1;
}

// Works on the half-open range from from up to but not including to, and allocates pages only for
// setting bits.
void LeafFlags::assign(uint64_t from, uint64_t to, bool set) {
  constexpr uint64_t kWords = (uint64_t(1) << kPageBits) / 64;
  for (uint64_t i = from; i < to; ++i) {
    uint64_t page = i >> kPageBits;
    if (page >= pages_.size()) {
      if (!set) return;  // nothing is set this far up
      pages_.resize(page + 1);
    }
    if (!pages_[page]) {
      if (!set) {
        // Stops on the last index of this page, so that the loop's increment moves to the first
        // index of the next one.
        i = ((page + 1) << kPageBits) - 1;  // an absent page is all clear
        continue;
      }
      // make_unique zeroes the array, so the other bits of a new page start out clear.
      pages_[page] = std::make_unique<uint64_t[]>(kWords);
    }
    uint64_t bit = i & ((uint64_t(1) << kPageBits) - 1);
    uint64_t mask = uint64_t(1) << (bit & 63);
    if (set) {
      pages_[page][bit >> 6] |= mask;
    } else {
      pages_[page][bit >> 6] &= ~mask;
    }
  }
}

// flag_limit_ is the number of leaves at the depth, 1048576 for depth 20. Shifting a 64-bit value
// by 64 or more is undefined in C++, so such depths take the largest value instead.
PmTree::PmTree(PoseidonTree tree, uint64_t depth)
    : tree_(std::move(tree)), flag_limit_(depth >= 64 ? UINT64_MAX : uint64_t(1) << depth) {}

TreeResult<PmTree> PmTree::default_(uint64_t depth) {
  return new_(depth, PoseidonHash::default_leaf(), PmtreeConfig::default_());
}

// The unnamed leaf argument is not used. Loading comes first, and a tree of the given depth is
// created only when loading fails.
TreeResult<PmTree> PmTree::new_(uint64_t depth, const Fr&, const PmtreeConfig& config) {
  if (!config.pathError().empty())
    return err(TolvaneMerkleTreeError(pmtree::PmtreeErrorKind::databaseCustom(config.pathError())));
  auto loaded = PoseidonTree::load(config.store());
  if (loaded.isOk()) return ok(PmTree(std::move(loaded.value()), depth));
  auto made = PoseidonTree::new_(depth, config.store());
  if (made.isErr()) return err(TolvaneMerkleTreeError(made.error()));
  return ok(PmTree(std::move(made.value()), depth));
}

namespace {

template <class T>
TreeResult<T> lift(Result<T, PmtreeErrorKind>&& r) {
  if (r.isErr()) return err(TolvaneMerkleTreeError(r.error()));
  // A void result has no value to move, so the choice must be made at compile time for both forms
  // to build.
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return ok(std::move(r.value()));
  }
}

}  // namespace

TreeResult<void> PmTree::set(uint64_t index, const Fr& leaf) {
  auto r = tree_.set(index, leaf);
  if (r.isOk()) flags_.assign(index, index + 1, true);
  return lift(std::move(r));
}

TreeResult<void> PmTree::set_range(uint64_t start, std::span<const Fr> leaves) {
  auto r = tree_.set_range(start, leaves);
  if (r.isOk()) flags_.assign(start, start + leaves.size(), true);
  return lift(std::move(r));
}

TreeResult<Fr> PmTree::get(uint64_t index) {
  return lift(tree_.get(index));
}

// Levels count from the root at 0 down to the leaves at the tree's depth, and index is a leaf
// position whatever the level. Dropping its low d - level bits gives the ancestor: at depth 20 and
// level 18, leaf 13 lies under node 13 >> 2 = 3.
TreeResult<Fr> PmTree::get_subtree_root(uint64_t level, uint64_t index) {
  const uint64_t d = tree_.depth();
  if (level > d) return err(TolvaneMerkleTreeError(Kind::InvalidLevel));
  if (index >= tree_.capacity()) return err(TolvaneMerkleTreeError(Kind::InvalidLeaf));
  if (level == 0) return ok(tree_.root());
  if (level == d) return get(index);
  return lift(tree_.get_elem({level, index >> (d - level)}));
}

std::vector<uint64_t> PmTree::get_empty_leaves_indices() const {
  std::vector<uint64_t> out;
  // Positions from next_index on are not reported as gaps. With next_index 5 and bits 0, 1 and 3
  // set, the result is 2 and 4.
  const uint64_t end = std::min(tree_.next_index(), flag_limit_);
  for (uint64_t i = 0; i < end; ++i)
    if (!flags_.test(i)) out.push_back(i);
  return out;
}

TreeResult<void> PmTree::override_range(uint64_t start, std::span<const Fr> leaves,
                                        std::span<const uint64_t> indices) {
  // Sorted in a copy because both removal helpers take the front as the smallest index. A single
  // index goes through delete_ and so fails with InvalidKey at or past next_index; several go out
  // as one range write.
  std::vector<uint64_t> sorted(indices.begin(), indices.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t n = leaves.size(), m = sorted.size();
  if (n == 0 && m == 0) return err(TolvaneMerkleTreeError(Kind::InvalidLeaf));
  if (m == 0) return n == 1 ? set(start, leaves[0]) : set_range(start, leaves);
  if (n == 0) return m == 1 ? delete_(sorted[0]) : remove_indices(sorted);
  return remove_indices_and_set_leaves(start, leaves, sorted);
}

TreeResult<void> PmTree::remove_indices(std::span<const uint64_t> sorted) {
  // Needs a sorted, non-empty list, which override_range provides. Both ends are included: indices
  // 2 and 5 give 5 - 2 + 1 = 4 default leaves.
  const uint64_t first = sorted.front(), last = sorted.back();
  std::vector<Fr> empty(last - first + 1, PoseidonHash::default_leaf());
  auto r = tree_.set_range(first, empty);
  if (r.isOk()) flags_.assign(first, last + 1, false);
  return lift(std::move(r));
}

TreeResult<void> PmTree::remove_indices_and_set_leaves(uint64_t start, std::span<const Fr> leaves,
                                                       std::span<const uint64_t> sorted) {
  const uint64_t min = sorted.front();
  // The listed indices are meant to lie below start; one above it would make
  // the batch start past the new leaves.
  if (min > start) return err(TolvaneMerkleTreeError(Kind::InvalidIndex));
  const uint64_t cap = tree_.capacity();
  if (start > cap) {
    // The kept leaves would reach past the tree: an unlisted one there is out
    // of bounds, and with all of them listed the batch cannot fit. Decided
    // before the values are laid out, which could not be held.
    const uint64_t from = std::max(min, cap);
    std::vector<uint64_t> listed;
    // Counts the distinct listed indices from from up to start; repeats must not count twice. With
    // capacity 8, start 11 and the list 7, 8, 8, 9, from is 8 and two of three positions are
    // listed, so 10 is out of bounds. Listing 10 as well makes three, and the tree is reported as
    // full.
    std::unique_copy(std::lower_bound(sorted.begin(), sorted.end(), from),
                     std::lower_bound(sorted.begin(), sorted.end(), start), std::back_inserter(listed));
    if (listed.size() < start - from)
      return err(TolvaneMerkleTreeError(PmtreeErrorKind::treeError(TreeErrorKind::IndexOutOfBounds)));
    return err(TolvaneMerkleTreeError(PmtreeErrorKind::treeError(TreeErrorKind::MerkleTreeIsFull)));
  }
  // One batch runs from the smallest listed index to the last new leaf. For start 5, two leaves
  // and the list 2, 4 it holds five values written at 2: default, the current leaf 3, default,
  // then the new leaves.
  std::vector<Fr> values(start - min + leaves.size(), PoseidonHash::default_leaf());
  for (uint64_t j = min, k = 0; j < start; ++j) {
    while (k < sorted.size() && sorted[k] < j) ++k;
    // A listed position keeps the default value it was created with. Since j and k both only move
    // forward, the merge is a single pass, and repeated indices are stepped over.
    if (k < sorted.size() && sorted[k] == j) continue;
    auto leaf = tree_.get_elem({tree_.depth(), j});
    if (leaf.isErr()) return err(TolvaneMerkleTreeError(leaf.error()));
    values[j - min] = leaf.value();
  }
  std::copy(leaves.begin(), leaves.end(), values.begin() + (start - min));
  auto r = tree_.set_range(min, values);
  if (r.isErr()) return err(TolvaneMerkleTreeError(r.error()));
  // Clearing comes before setting, so an index that is listed and also receives a new leaf ends up
  // marked as set.
  for (uint64_t i : sorted) flags_.assign(i, i + 1, false);
  flags_.assign(start, start + leaves.size(), true);
  return ok();
}

TreeResult<void> PmTree::update_next(const Fr& leaf) {
  return lift(tree_.set(tree_.next_index(), leaf));
}

TreeResult<void> PmTree::delete_(uint64_t index) {
  if (index >= tree_.next_index())
    return err(TolvaneMerkleTreeError(PmtreeErrorKind::treeError(TreeErrorKind::InvalidKey)));
  // Fr::zero() is also what PoseidonHash::default_leaf() returns, so a leaf deleted here equals
  // one reset by a range write.
  auto r = tree_.set(index, Fr::zero());
  if (r.isOk()) flags_.assign(index, index + 1, false);
  return lift(std::move(r));
}

TreeResult<PmTreeProof> PmTree::proof(uint64_t index) {
  auto p = tree_.proof(index);
  if (p.isErr()) return err(TolvaneMerkleTreeError(p.error()));
  return ok(PmTreeProof(std::move(p.value())));
}

TreeResult<bool> PmTree::verify(const Fr& leaf, const PmTreeProof& proof) {
  // A proof that does not match comes back as the InvalidWitness error, so a successful result
  // always holds true.
  if (tree_.verify(leaf, proof.inner())) return ok(true);
  return err(TolvaneMerkleTreeError(Kind::InvalidWitness));
}

TreeResult<void> PmTree::set_metadata(std::span<const uint8_t> metadata) {
  auto r = tree_.database().put(kMetadataKey, pmtree::DbValue(metadata.begin(), metadata.end()));
  // Updated only once the database has taken the value, so after a failed put metadata() does not
  // return the refused bytes from memory.
  if (r.isOk()) metadata_.assign(metadata.begin(), metadata.end());
  return lift(std::move(r));
}

TreeResult<std::vector<uint8_t>> PmTree::metadata() {
  // An empty copy means that nothing, or empty metadata, was set through this object, so the
  // database is asked. A key missing there gives an empty vector, not an error.
  if (!metadata_.empty()) return ok(metadata_);
  auto v = tree_.database().get(kMetadataKey);
  if (v.isErr()) return err(TolvaneMerkleTreeError(v.error()));
  return ok(v.value() ? *v.value() : std::vector<uint8_t>());
}

TreeResult<void> PmTree::close_db_connection() {
  return lift(tree_.close());
}

}  // namespace ravo::rln

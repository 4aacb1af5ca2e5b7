// The prover's Merkle tree: `PmTree`, the persistent tree over LevelDB
// (`PersistentDB`) and Poseidon (`PoseidonHash`) behind the toolkit's tree
// interface, with a record of which leaves were set through it and the
// caller's metadata stored beside the tree; and `PmtreeConfig`, the store's
// configuration read from JSON text or taken from the defaults.
//
// A `PmTree` belongs to the prover object, which serialises its calls; batch
// inserts spread over the process pool inside the tree. A `PmtreeConfig` is a
// shared handle: copies share one store configuration. A temporary
// configuration without a path gets a fresh directory "pmtree-<u64>" (mode
// 0700) under the system's temporary directory; the store removes it when
// dropped, and the configuration removes it, if still empty, when its last
// copy goes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jivp2p_pmtree/tree.h"
#include "rln/src/hashers/hashers.h"
#include "utils/src/merkle_tree/merkle_tree.h"
#include "utils/src/pm_tree/persistent_db.h"

namespace ravo::rln {

struct FromConfigError {
  enum class Kind : uint8_t { JsonError, PathExists };
  Kind kind = Kind::JsonError;
  std::string message;  // the JSON parser's, for JsonError
};
// "Error while reading pmtree config: " and the parser's message, or "Error
// while creating pmtree config: path already exists".
std::string toString(const FromConfigError& e);

// A fresh directory for a temporary store, created with mode 0700 so that no
// one else's file is ever opened there: the system's temporary directory
// joined with "pmtree-" and a random u64 in decimal, drawn again while taken.
// The error names the path and the cause when it cannot be created: the
// store would otherwise make the directory itself, open to the umask.
Result<std::string, std::string> get_tmp_path();

class PmtreeConfig {
 public:
  // A configuration as given; it owns no directory.
  explicit PmtreeConfig(utils::StoreConfig config);

  // Any JSON value is accepted; members of another type read as absent.
  static Result<PmtreeConfig, FromConfigError> from_str(std::string_view text);
  // Temporary at a fresh path, a 150000-byte cache, high throughput, no
  // compression, a flush every 12000 ms.
  static PmtreeConfig default_();

  const utils::StoreConfig& store() const { return *store_; }
  // Why no temporary directory could be made for this configuration; empty
  // when it has its path. A tree refuses to open on such a configuration.
  const std::string& pathError() const { return pathError_; }

 private:
  // A configuration on a path get_tmp_path drew, or without one and the reason.
  static PmtreeConfig drawn(utils::StoreConfig config);
  std::shared_ptr<const utils::StoreConfig> store_;
  std::string pathError_;
};

using PoseidonTree = pmtree::MerkleTree<utils::PersistentDB, PoseidonHash>;

class PmTreeProof : public utils::TolvaneMerkleProof<Fr> {
 public:
  explicit PmTreeProof(pmtree::MerkleProof<PoseidonHash> proof) : proof_(std::move(proof)) {}
  uint64_t leaf_index() const override { return proof_.leaf_index(); }
  std::vector<Fr> get_path_elements() const override { return proof_.get_path_elements(); }
  std::vector<uint8_t> get_path_index() const override { return proof_.get_path_index(); }
  Fr compute_root_from(const Fr& leaf) const override { return proof_.compute_root_from(leaf); }
  const pmtree::MerkleProof<PoseidonHash>& inner() const { return proof_; }

 private:
  pmtree::MerkleProof<PoseidonHash> proof_;
};

// One bit per leaf, kept in pages that exist only where a leaf was set, so a
// deep tree costs nothing until it fills.
class LeafFlags {
 public:
  bool test(uint64_t i) const;
  void assign(uint64_t from, uint64_t to, bool set);  // every index in [from, to)

 private:
  static constexpr unsigned kPageBits = 16;
  std::vector<std::unique_ptr<uint64_t[]>> pages_;
};

inline constexpr pmtree::DbKey kMetadataKey = {'m', 'e', 't', 'a', 'd', 'a', 't', 'a'};

class PmTree : public utils::TolvaneMerkleTree<Fr, PmTreeProof> {
 public:
  static utils::TreeResult<PmTree> default_(uint64_t depth);
  // Reopens the tree stored at the configuration's path, at its stored depth,
  // or creates one of `depth` there. The default leaf is the hasher's.
  static utils::TreeResult<PmTree> new_(uint64_t depth, const Fr& default_leaf, const PmtreeConfig& config);

  uint64_t depth() const override { return tree_.depth(); }
  uint64_t capacity() const override { return tree_.capacity(); }
  uint64_t leaves_set() const override { return tree_.next_index(); }
  Fr root() const override { return tree_.root(); }

  utils::TreeResult<void> set(uint64_t index, const Fr& leaf) override;
  utils::TreeResult<void> set_range(uint64_t start, std::span<const Fr> leaves) override;
  utils::TreeResult<Fr> get(uint64_t index) override;
  utils::TreeResult<Fr> get_subtree_root(uint64_t level, uint64_t index) override;
  // The indices below the next index that were not set through this tree
  // since it was made, ascending.
  std::vector<uint64_t> get_empty_leaves_indices() const override;
  utils::TreeResult<void> override_range(uint64_t start, std::span<const Fr> leaves,
                                         std::span<const uint64_t> indices) override;
  utils::TreeResult<void> update_next(const Fr& leaf) override;
  utils::TreeResult<void> delete_(uint64_t index) override;
  utils::TreeResult<PmTreeProof> proof(uint64_t index) override;
  utils::TreeResult<bool> verify(const Fr& leaf, const PmTreeProof& proof) override;
  utils::TreeResult<void> set_metadata(std::span<const uint8_t> metadata) override;
  utils::TreeResult<std::vector<uint8_t>> metadata() override;
  utils::TreeResult<void> close_db_connection() override;

  // Clears every leaf from the smallest to the largest index, in one batch.
  utils::TreeResult<void> remove_indices(std::span<const uint64_t> sorted);
  // Clears the listed leaves and writes `leaves` from `start` on, keeping the
  // others between the smallest index and `start`, in one batch.
  utils::TreeResult<void> remove_indices_and_set_leaves(uint64_t start, std::span<const Fr> leaves,
                                                        std::span<const uint64_t> sorted);

  PoseidonTree& tree() { return tree_; }

 private:
  PmTree(PoseidonTree tree, uint64_t depth);

  PoseidonTree tree_;
  LeafFlags flags_;
  uint64_t flag_limit_;  // 2^D of the depth asked for: the empty-leaf query stops there
  std::vector<uint8_t> metadata_;
};

}  // namespace ravo::rln

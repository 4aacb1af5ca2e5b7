// The toolkit's generic Merkle tree interface: `TolvaneMerkleTree` (leaves,
// ranges, subtree roots, proofs, metadata beside the tree),
// `TolvaneMerkleProof` (a path and the root it implies) and their one error,
// `TolvaneMerkleTreeError`, whose display texts callers show as they are.
//
// Interfaces only; an implementation states its own threading (the prover's
// tree is single-writer, its caller serialises calls).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/results.h"
#include "jivp2p_pmtree/errors.h"

namespace ravo::utils {

struct TolvaneMerkleTreeError {
  enum class Kind : uint8_t {
    InvalidIndex,
    InvalidLeaf,
    InvalidLevel,
    InvalidSubTreeIndex,
    InvalidStartAndEndLevel,
    TooManySet,
    ComputingProofError,
    InvalidWitness,
    PmtreeErrorKind,  // the tree's or the store's error, in `pmtree`
  };
  Kind kind = Kind::InvalidIndex;
  pmtree::PmtreeErrorKind pmtree;

  TolvaneMerkleTreeError() = default;
  TolvaneMerkleTreeError(Kind k) : kind(k) {}  // NOLINT: a kind is an error
  TolvaneMerkleTreeError(pmtree::PmtreeErrorKind e) : kind(Kind::PmtreeErrorKind), pmtree(std::move(e)) {}  // NOLINT
  friend bool operator==(const TolvaneMerkleTreeError&, const TolvaneMerkleTreeError&) = default;
};

// "Invalid index", "Leaf index out of bounds", …, or "Pmtree error: " followed
// by the tree's error.
std::string toString(const TolvaneMerkleTreeError& e);

template <class T>
using TreeResult = Result<T, TolvaneMerkleTreeError>;

template <class Element>
class TolvaneMerkleProof {
 public:
  virtual ~TolvaneMerkleProof() = default;
  // Σ direction[k]·2^k, leaf level k = 0.
  virtual uint64_t leaf_index() const = 0;
  virtual std::vector<Element> get_path_elements() const = 0;
  virtual std::vector<uint8_t> get_path_index() const = 0;
  virtual Element compute_root_from(const Element& leaf) const = 0;
};

template <class Element, class Proof>
class TolvaneMerkleTree {
 public:
  virtual ~TolvaneMerkleTree() = default;

  virtual uint64_t depth() const = 0;
  virtual uint64_t capacity() const = 0;
  // The number of leaves set: one past the highest index ever written.
  virtual uint64_t leaves_set() const = 0;
  virtual Element root() const = 0;

  virtual TreeResult<void> set(uint64_t index, const Element& leaf) = 0;
  virtual TreeResult<void> set_range(uint64_t start, std::span<const Element> leaves) = 0;
  virtual TreeResult<Element> get(uint64_t index) = 0;
  // The root of the subtree at `level` that holds leaf `index`.
  virtual TreeResult<Element> get_subtree_root(uint64_t level, uint64_t index) = 0;
  virtual std::vector<uint64_t> get_empty_leaves_indices() const = 0;
  // Clears the leaves at `indices` and writes `leaves` from `start` on.
  virtual TreeResult<void> override_range(uint64_t start, std::span<const Element> leaves,
                                          std::span<const uint64_t> indices) = 0;
  // Writes the leaf at the next index.
  virtual TreeResult<void> update_next(const Element& leaf) = 0;
  virtual TreeResult<void> delete_(uint64_t index) = 0;
  virtual TreeResult<Proof> proof(uint64_t index) = 0;
  // True, or the failure InvalidWitness.
  virtual TreeResult<bool> verify(const Element& leaf, const Proof& proof) = 0;
  virtual TreeResult<void> set_metadata(std::span<const uint8_t> metadata) = 0;
  virtual TreeResult<std::vector<uint8_t>> metadata() = 0;
  // Flushes the store; the tree stays usable.
  virtual TreeResult<void> close_db_connection() = 0;
};

}  // namespace ravo::utils

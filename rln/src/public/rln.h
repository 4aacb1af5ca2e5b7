// `RLN`: the prover and verifier of one RLN group member. It holds the
// circuit's proving key with its matrices, the witness graph and the
// membership Merkle tree, and answers every tree, proof, key and hash
// operation in the byte layouts of the prover's formats, so that a C function
// can be a one-line shell over each. Every failure is an `RLNError` of one of
// eleven kinds, whose text is its kind's prefix and the cause's text. A
// field element handed in (leaf, root, public value, hash input, identity)
// must be below r and is refused otherwise; only the private inputs of a
// proof are read modulo r (see the formats).
//
// Key and graph never change after creation: objects share the decoded key
// (the embedded one is decoded once per process) and the graph bytes, and keep
// the graph they parsed on the first proof. The tree is the object's own.
//
// The tree is used by one thread at a time (tree operations change it, and
// proofs from prove-input bytes read it); distinct objects may run on distinct
// threads. Verifications and proofs from witness bytes read only the key and
// the graph, so they may run on other threads beside the tree's. Proof
// generation runs on the process pool and returns when done.
// Inputs are borrowed for the call; outputs are appended to the caller's bytes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/json_serialization/json_node.h"
#include "rln/src/circuit/graph_file.h"
#include "rln/src/circuit/zkey.h"
#include "rln/src/pm_tree_adapter/pm_tree_adapter.h"
#include "rln/src/protocol/formats.h"

namespace ravo::rln {

struct RLNError {
  enum class Kind : uint8_t {
    IO, Utf8, JSON, Config, Serialization, MerkleTree, ZKey, Conversion, Protocol, Proof, RecoverSecret
  } kind;
  std::string text;  // the display text, prefix included
  // The cause's own text, without the kind's prefix (what `flush` prints).
  std::string cause;
};
inline const std::string& toString(const RLNError& e) {
  return e.text;
}

template <class T>
using RlnResult = Result<T, RLNError>;

class RLN {
 public:
  // The embedded key and graph; the configuration is JSON text whose member
  // "tree_config" configures the tree (other members are ignored).
  static RlnResult<RLN> new_(uint64_t depth, std::span<const uint8_t> config);
  // The caller's key and graph; an empty tree configuration selects the
  // default one. The key's verifying part is checked point by point; the
  // graph is not looked at until the first proof.
  static RlnResult<RLN> new_with_params(uint64_t depth, std::span<const uint8_t> key,
                                        std::span<const uint8_t> graph, std::span<const uint8_t> treeConfig);

  RLN(RLN&&) = default;
  RLN& operator=(RLN&&) = default;

  // ---- tree ----
  RlnResult<void> set_tree(uint64_t depth);
  RlnResult<void> set_leaf(uint64_t index, std::span<const uint8_t> in);
  RlnResult<void> get_leaf(uint64_t index, Bytes& out);
  uint64_t leaves_set() const { return tree_.leaves_set(); }
  RlnResult<void> set_next_leaf(std::span<const uint8_t> in);
  RlnResult<void> set_leaves_from(uint64_t index, std::span<const uint8_t> in);
  RlnResult<void> init_tree_with_leaves(std::span<const uint8_t> in);
  RlnResult<void> atomic_operation(uint64_t index, std::span<const uint8_t> leaves, std::span<const uint8_t> indices);
  RlnResult<void> seq_atomic_operation(std::span<const uint8_t> leaves, std::span<const uint8_t> indices);
  RlnResult<void> delete_leaf(uint64_t index);
  void get_root(Bytes& out) const;
  RlnResult<void> get_proof(uint64_t index, Bytes& out);

  // ---- proofs ----
  RlnResult<void> prove(std::span<const uint8_t> witness, Bytes& out);
  RlnResult<bool> verify(std::span<const uint8_t> proofWithValues) const;
  RlnResult<void> generate_rln_proof(std::span<const uint8_t> proveInput, Bytes& out);
  RlnResult<void> generate_rln_proof_with_witness(std::span<const uint8_t> witness, Bytes& out);
  RlnResult<bool> verify_rln_proof(std::span<const uint8_t> verifyInput) const;
  RlnResult<bool> verify_with_roots(std::span<const uint8_t> verifyInput, std::span<const uint8_t> roots) const;

  // ---- keys and recovery (the object is not read) ----
  static void key_gen(Bytes& out);
  static void seeded_key_gen(std::span<const uint8_t> seed, Bytes& out);
  static void extended_key_gen(Bytes& out);
  static void seeded_extended_key_gen(std::span<const uint8_t> seed, Bytes& out);
  // Nothing written when the external nullifiers differ.
  static RlnResult<void> recover_id_secret(std::span<const uint8_t> first, std::span<const uint8_t> second,
                                           Bytes& out);

  // ---- metadata and store ----
  RlnResult<void> set_metadata(std::span<const uint8_t> metadata);
  RlnResult<void> get_metadata(Bytes& out);
  RlnResult<void> flush();

  // ---- JSON forms ----
  static ProtocolResult<JsonNode> get_rln_witness_json(std::span<const uint8_t> witness);
  static ProtocolResult<JsonNode> get_rln_witness_bigint_json(std::span<const uint8_t> witness);

  const ProvingKeyWithMatrices& provingKey() const { return *key_; }

 private:
  RLN(std::shared_ptr<const ProvingKeyWithMatrices> key, std::shared_ptr<const Bytes> graphOwner,
      std::span<const uint8_t> graph, PmTree tree);
  RlnResult<const WitnessGraph*> parsedGraph();
  RlnResult<void> proveWitness(const RLNWitnessInput& w, Bytes& out, bool withValues);
  // A verify input read: the proof, its values and the hash of its signal.
  struct VerifyInput {
    bn254::Proof proof;
    RLNProofValues values;
    Fr signalHash;
  };
  RlnResult<VerifyInput> readVerifyInput(std::span<const uint8_t> in) const;
  RlnResult<bool> pairing(const VerifyInput& input) const;

  std::shared_ptr<const ProvingKeyWithMatrices> key_;
  std::shared_ptr<const Bytes> graphOwner_;  // empty for the embedded graph
  std::span<const uint8_t> graph_;
  std::shared_ptr<const WitnessGraph> parsed_;
  // Guards `parsed_`: the node proves on one thread while it may prove on
  // its loop too.
  std::shared_ptr<std::mutex> graphLock_ = std::make_shared<std::mutex>();
  PmTree tree_;
};

// hash_to_field of the bytes, 32 bytes.
void hash(std::span<const uint8_t> in, Bytes& out);
// Poseidon of a field-element vector of 1 to 8 elements, 32 bytes.
RlnResult<void> poseidon_hash(std::span<const uint8_t> in, Bytes& out);

}  // namespace ravo::rln

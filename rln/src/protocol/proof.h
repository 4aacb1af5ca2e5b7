// RLN proofs: the formulas of the statement (the secret line y = secret + x ·
// a1, the nullifier, the membership leaf and its Merkle root), the witness
// built from values, from prove-input bytes and a tree, or at random, the
// seven named circuit inputs, and Groth16 proof generation and verification
// with the circuit's QAP reduction. The public inputs of a proof are, in this
// order, y, root, nullifier, x and the external nullifier.
//
// Stateless: any thread may call these, sharing only the read-only key,
// graph and tree. Proof generation draws from the calling thread's generator
// and spreads its arithmetic over the process pool, returning when done.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "rln/src/circuit/witness_calculator.h"
#include "rln/src/circuit/zkey.h"
#include "rln/src/pm_tree_adapter/pm_tree_adapter.h"
#include "rln/src/protocol/formats.h"

namespace ravo::rln {

struct ProofError {
  enum class Kind : uint8_t {
    Protocol,           // the witness broke a format rule; its text as is
    SynthesisError,     // "Error producing proof: " and the proving system's text
    WitnessCalculation, // "Error producing proof: " and the calculation's text
    BigIntRange,        // "big integer out of range"
  } kind;
  std::string message;
};
inline const std::string& toString(const ProofError& e) {
  return e.message;
}

// The leaf Poseidon(Poseidon(secret), limit) folded up the path: at level i
// the node is the right child when index byte i is nonzero. Path elements past
// the index bytes are ignored; more index bytes than path elements fail with
// "path index longer than path elements".
ProtocolResult<Fr> compute_tree_root(const Fr& identity_secret, const Fr& user_message_limit,
                                     std::span<const Fr> path_elements, std::span<const uint8_t> identity_path_index);

// y, nullifier, root and the copied x and external nullifier; the message-id
// range check first.
ProtocolResult<RLNProofValues> proof_values_from_witness(const RLNWitnessInput& witness);

// The witness of the prove-input bytes with the tree's Merkle path of its leaf
// index; x is the hash of the signal. The message-id range is not checked here.
struct WitnessFromTreeError {
  enum class Kind : uint8_t { Protocol, Tree } kind;
  ProtocolError protocol{};
  utils::TolvaneMerkleTreeError tree{};
};
Result<RLNWitnessInput, WitnessFromTreeError> proof_inputs_to_rln_witness(PmTree& tree,
                                                                          std::span<const uint8_t> bytes);

ProtocolResult<RLNWitnessInput> rln_witness_from_values(const Fr& identity_secret, const PmTreeProof& proof,
                                                        const Fr& x, const Fr& external_nullifier,
                                                        const Fr& user_message_limit, const Fr& message_id);

// A witness of random secret, x, epoch and path of `depth` levels, limit 100
// and message id 1.
RLNWitnessInput random_rln_witness(size_t depth);

// The seven named inputs of the witness calculation.
ProtocolResult<NamedInputs> inputs_for_witness_calculation(const RLNWitnessInput& witness);

// The proof of the witness: its inputs, the witness calculation over `graph`,
// then the Groth16 prover with fresh randomness.
Result<bn254::Proof, ProofError> generate_proof(const ProvingKeyWithMatrices& key, const RLNWitnessInput& witness,
                                                const WitnessGraph& graph);

// A signed integer of the full assignment: its sign and magnitude.
struct SignedBigInt {
  bool negative = false;
  UInt256 magnitude;
};
// The proof of a full assignment given as signed integers: −v becomes r − v;
// a magnitude above r fails with "big integer out of range" (r itself is 0).
Result<bn254::Proof, ProofError> generate_proof_with_witness(std::span<const SignedBigInt> assignment,
                                                             const ProvingKeyWithMatrices& key);
// The same from field elements already.
Result<bn254::Proof, ProofError> generate_proof_from_assignment(std::span<const Fr> assignment,
                                                                const ProvingKeyWithMatrices& key);

// Whether the proof holds for the values, under the key's verifying part.
Result<bool, ProofError> verify_proof(const ProvingKeyWithMatrices& key, const bn254::Proof& proof,
                                      const RLNProofValues& values);

}  // namespace ravo::rln

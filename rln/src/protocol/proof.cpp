/*
 * Turns RLN witnesses into Groth16 proofs and checks such proofs. A witness comes from decoded
 * prove-input bytes plus a tree path, from ready values, or from random draws; from it the code
 * derives either the public values or the named circuit inputs. Both generators end in
 * generate_proof_from_assignment, one after running the witness graph, the other after reducing
 * signed integers to field elements. The proof and the public values are computed separately from
 * the same witness, and verify_proof brings them together again. No state is kept here, apart from
 * the calling thread's generator that the random draws advance.
 */
#include "rln/src/protocol/proof.h"

#include "bn254/groth16/prover.h"
#include "bn254/groth16/verifier.h"
#include "rln/src/circuit/qap.h"
#include "rln/src/hashers/hashers.h"
#include "rln/src/random.h"

namespace ravo::rln {

namespace {

// Four 64-bit draws fill the 32 bytes, low byte first, so a draw of 0x0102 starts its group with
// 02, 01. Hashing the bytes yields a field element whatever was drawn, with no need to reject
// values of r or more.
Fr randomField() {
  std::array<uint8_t, 32> bytes;
  auto& rng = threadRng();
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t w = rng.nextU64();
    for (size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(w >> (8 * k));
  }
  return hash_to_field(bytes);
}

ProofError synthesis(bn254::SynthesisError e) {
  return {ProofError::Kind::SynthesisError, "Error producing proof: " + bn254::toString(e)};
}

}  // namespace

ProtocolResult<Fr> compute_tree_root(const Fr& identity_secret, const Fr& user_message_limit,
                                     std::span<const Fr> path_elements, std::span<const uint8_t> identity_path_index) {
  // The loop below runs over the index bytes and reads path_elements at the same position, so this
  // test is what keeps that read in bounds.
  if (identity_path_index.size() > path_elements.size())
    return err(ProtocolError{ProtocolError::InvalidReadLen, "path index longer than path elements"});
  // The order of the two hash inputs carries the position. With index bytes {1, 0}, the first step
  // gives H(p0, leaf) and the second H(H(p0, leaf), p1). With no index bytes the leaf itself is
  // returned as the root.
  Fr node = poseidon_hash({poseidon_hash({identity_secret}), user_message_limit});
  for (size_t i = 0; i < identity_path_index.size(); ++i)
    node = identity_path_index[i] != 0 ? poseidon_hash({path_elements[i], node})
                                       : poseidon_hash({node, path_elements[i]});
  return ok(node);
}

ProtocolResult<RLNProofValues> proof_values_from_witness(const RLNWitnessInput& w) {
  if (auto c = message_id_range_check(w.message_id, w.user_message_limit); c.isErr()) return err(c.error());
  auto root = compute_tree_root(w.identity_secret, w.user_message_limit, w.path_elements, w.identity_path_index);
  if (root.isErr()) return err(root.error());
  // a1 depends on the secret, the external nullifier and the message id, but not on x. Two signals
  // sent under the same three values therefore share a slope and a nullifier, and their two points
  // fix the secret. With secret 5 and a1 = 3, x = 2 gives y = 11.
  const Fr a1 = poseidon_hash({w.identity_secret, w.external_nullifier, w.message_id});
  RLNProofValues v;
  v.y = w.identity_secret + w.x * a1;
  v.nullifier = poseidon_hash({a1});
  v.root = root.value();
  v.x = w.x;
  v.external_nullifier = w.external_nullifier;
  return ok(v);
}

// The input is decoded before the tree is asked for a path, so malformed bytes are reported as
// Protocol even when the leaf index would fail too. On error, kind tells which of the two error
// members is filled; the other keeps its default. The message id is first range-checked later, by
// proof_values_from_witness or inputs_for_witness_calculation.
Result<RLNWitnessInput, WitnessFromTreeError> proof_inputs_to_rln_witness(PmTree& tree,
                                                                          std::span<const uint8_t> bytes) {
  auto in = deserialize_prove_input(bytes);
  if (in.isErr()) return err(WitnessFromTreeError{WitnessFromTreeError::Kind::Protocol, in.error(), {}});
  auto proof = tree.proof(in.value().id_index);
  if (proof.isErr()) return err(WitnessFromTreeError{WitnessFromTreeError::Kind::Tree, {}, proof.error()});
  RLNWitnessInput w;
  w.identity_secret = in.value().identity_secret;
  w.user_message_limit = in.value().user_message_limit;
  w.message_id = in.value().message_id;
  w.path_elements = proof.value().get_path_elements();
  w.identity_path_index = proof.value().get_path_index();
  w.x = hash_to_field(in.value().signal);
  w.external_nullifier = in.value().external_nullifier;
  return ok(std::move(w));
}

// Unlike proof_inputs_to_rln_witness, this takes x already hashed to a field element and refuses a
// message id out of range before building anything.
ProtocolResult<RLNWitnessInput> rln_witness_from_values(const Fr& identity_secret, const PmTreeProof& proof,
                                                        const Fr& x, const Fr& external_nullifier,
                                                        const Fr& user_message_limit, const Fr& message_id) {
  if (auto c = message_id_range_check(message_id, user_message_limit); c.isErr()) return err(c.error());
  RLNWitnessInput w;
  w.identity_secret = identity_secret;
  w.user_message_limit = user_message_limit;
  w.message_id = message_id;
  w.path_elements = proof.get_path_elements();
  w.identity_path_index = proof.get_path_index();
  w.x = x;
  w.external_nullifier = external_nullifier;
  return ok(std::move(w));
}

// The path is drawn at random rather than read from a tree, so the root that compute_tree_root
// gives for it belongs to no particular tree. A depth of 0 leaves both path vectors empty.
RLNWitnessInput random_rln_witness(size_t depth) {
  RLNWitnessInput w;
  w.identity_secret = randomField();
  w.x = randomField();
  const Fr epoch = randomField();
  static constexpr std::string_view kIdentifier = "tolvane/rln/010203040506070809";
  const Fr rlnIdentifier =
      hash_to_field(std::span(reinterpret_cast<const uint8_t*>(kIdentifier.data()), kIdentifier.size()));
  for (size_t i = 0; i < depth; ++i) {
    w.path_elements.push_back(randomField());
    // Only the low bit of the draw is kept, which makes every index byte 0 or 1.
    w.identity_path_index.push_back(static_cast<uint8_t>(threadRng().nextU64() & 1));
  }
  w.user_message_limit = Fr::fromU64(100);
  w.message_id = Fr::one();
  w.external_nullifier = poseidon_hash({epoch, rlnIdentifier});
  return w;
}

ProtocolResult<NamedInputs> inputs_for_witness_calculation(const RLNWitnessInput& w) {
  if (auto c = message_id_range_check(w.message_id, w.user_message_limit); c.isErr()) return err(c.error());
  std::vector<Fr> bits;
  bits.reserve(w.identity_path_index.size());
  // Bytes pass through unchanged: a 2 would reach the circuit as 2, while compute_tree_root treats
  // any nonzero byte as 1. The two agree only for bytes 0 and 1.
  for (uint8_t b : w.identity_path_index) bits.push_back(Fr::fromU64(b));
  // Single values travel as one-element vectors, the two path inputs as one entry per level. The
  // strings are the circuit's input names, so renaming one here breaks the match with the graph.
  return ok(NamedInputs{{"identitySecret", {w.identity_secret}},
                        {"userMessageLimit", {w.user_message_limit}},
                        {"messageId", {w.message_id}},
                        {"pathElements", w.path_elements},
                        {"identityPathIndex", std::move(bits)},
                        {"x", {w.x}},
                        {"externalNullifier", {w.external_nullifier}}});
}

// The shared last step of both generators. The prover draws its blinding from the thread's
// generator, so two runs over the same assignment give different proofs that both verify; tests
// should verify a proof instead of comparing bytes.
Result<bn254::Proof, ProofError> generate_proof_from_assignment(std::span<const Fr> assignment,
                                                                const ProvingKeyWithMatrices& key) {
  CircomReduction reduction;
  auto proof = bn254::createRandomProof(key.key(), key.matrices(), reduction, assignment, threadRng());
  if (proof.isErr()) return err(synthesis(proof.error()));
  return ok(proof.value());
}

Result<bn254::Proof, ProofError> generate_proof(const ProvingKeyWithMatrices& key, const RLNWitnessInput& witness,
                                                const WitnessGraph& graph) {
  auto inputs = inputs_for_witness_calculation(witness);
  // A broken format rule keeps its own text here, while failures of the later stages get the
  // "Error producing proof: " prefix.
  if (inputs.isErr()) return err(ProofError{ProofError::Kind::Protocol, inputs.error().message});
  auto assignment = calc_witness(inputs.value(), graph);
  if (assignment.isErr())
    return err(ProofError{ProofError::Kind::WitnessCalculation, "Error producing proof: " + assignment.error()});
  return generate_proof_from_assignment(assignment.value(), key);
}

Result<bn254::Proof, ProofError> generate_proof_with_witness(std::span<const SignedBigInt> assignment,
                                                             const ProvingKeyWithMatrices& key) {
  const UInt256 r = kScalarModulus;
  std::vector<Fr> z;
  z.reserve(assignment.size());
  for (const SignedBigInt& v : assignment) {
    if (r < v.magnitude) return err(ProofError{ProofError::Kind::BigIntRange, "big integer out of range"});
    const Fr f = Fr::fromReduced(v.magnitude);
    // Negation is a subtraction from zero in the field, so -3 becomes r - 3, and a zero marked
    // negative remains zero.
    z.push_back(v.negative ? Fr::zero() - f : f);
  }
  return generate_proof_from_assignment(z, key);
}

Result<bool, ProofError> verify_proof(const ProvingKeyWithMatrices& key, const bn254::Proof& proof,
                                      const RLNProofValues& v) {
  // The order must be that of the circuit's public signals. Swapping two entries still compiles,
  // but correct proofs would then fail.
  const Fr inputs[] = {v.y, v.root, v.nullifier, v.x, v.external_nullifier};
  auto verdict = bn254::verifyProof(key.prepared(), proof, inputs);
  // An error means that the check could not be carried out. A proof that does not hold arrives as
  // an ok result holding false, so callers must look at both.
  if (verdict.isErr()) return err(synthesis(verdict.error()));
  return ok(verdict.value());
}

}  // namespace ravo::rln

// The byte forms of every RLN value that crosses the prover's C interface: field
// elements (32 bytes, canonical, little-endian), counts (64-bit little-endian),
// the witness `RLNWitnessInput`, the public proof values `RLNProofValues`, the
// 128-byte compressed Groth16 proof, the prove-input and verify-input buffers
// and the identity records; and `message_id_range_check`, the invariant every
// writer and reader of a witness enforces.
//
// Readers refuse a 32-byte value of r or more: the same number written as
// value + k·r would pass every check of the value while its bytes differ, and
// whoever keys on the bytes (a nullifier log) would take it for another. The
// private inputs of a proof (witness and prove-input bytes) are the exception
// and are read modulo r: their x is the Keccak digest of the signal as it
// comes, r or more four times in five, and a proof states only reduced values.
// Readers borrow their input only for the call, check every count against the
// bytes that remain before reserving anything, and never read past the end.
// Stateless; use from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bn254/groth16/keys.h"
#include "foundation/results.h"

namespace ravo::rln {

using bn254::Fr;
using Bytes = std::vector<uint8_t>;

struct ProtocolError {
  enum Kind { InvalidMessageId, InvalidReadLen, JsonError, SerializationError } kind;
  std::string message;
};
inline std::string toString(const ProtocolError& e) {
  return e.message;
}
template <class T>
using ProtocolResult = Result<T, ProtocolError>;

// "Expected to read <expected> bytes but read only <read> bytes".
ProtocolError invalidReadLen(const std::string& expected, const std::string& read);
// "invalid value of <what>: r or more, expected a field element below r".
ProtocolError notBelowR(const std::string& what);

struct RLNWitnessInput {
  Fr identity_secret;
  Fr user_message_limit;
  Fr message_id;
  std::vector<Fr> path_elements;
  std::vector<uint8_t> identity_path_index;
  Fr x;
  Fr external_nullifier;
  friend bool operator==(const RLNWitnessInput&, const RLNWitnessInput&) = default;
};

struct RLNProofValues {
  Fr y;
  Fr nullifier;
  Fr root;
  Fr x;
  Fr external_nullifier;
  friend bool operator==(const RLNProofValues&, const RLNProofValues&) = default;
};

Bytes serialize_field_element(const Fr& v);

// A count (64-bit little-endian) then the elements or the bytes; the readers
// return the values and the bytes they took.
void serialize_field_element_vec(std::span<const Fr> v, Bytes& out);
void serialize_byte_vec(std::span<const uint8_t> v, Bytes& out);
ProtocolResult<std::pair<std::vector<Fr>, size_t>> deserialize_field_element_vec(std::span<const uint8_t> bytes);
ProtocolResult<std::pair<Bytes, size_t>> deserialize_byte_vec(std::span<const uint8_t> bytes);
// The first 32 bytes; the rest is ignored.
ProtocolResult<Fr> deserialize_field_element(std::span<const uint8_t> bytes);
// (idSecretHash, idCommitment) from the first 64 bytes.
ProtocolResult<std::pair<Fr, Fr>> deserialize_identity_pair(std::span<const uint8_t> bytes);
// (idTrapdoor, idNullifier, idSecretHash, idCommitment) from the first 128 bytes.
ProtocolResult<std::array<Fr, 4>> deserialize_identity_tuple(std::span<const uint8_t> bytes);

// Fails only when message_id is above user_message_limit (equality passes).
Result<void, ProtocolError> message_id_range_check(const Fr& message_id, const Fr& user_message_limit);

ProtocolResult<Bytes> serialize_witness(const RLNWitnessInput& w);
// The witness and the bytes read, which are all of them.
ProtocolResult<std::pair<RLNWitnessInput, size_t>> deserialize_witness(std::span<const uint8_t> bytes);

// root, external_nullifier, x, y, nullifier: 160 bytes.
Bytes serialize_proof_values(const RLNProofValues& v);
ProtocolResult<std::pair<RLNProofValues, size_t>> deserialize_proof_values(std::span<const uint8_t> bytes);

inline constexpr size_t kProofSize = 128;
// A (32 bytes), B (64), C (32), each compressed.
Bytes serialize_proof(const bn254::Proof& p);
// Decodes and checks each point; the decoder's texts on failure.
ProtocolResult<bn254::Proof> deserialize_proof(std::span<const uint8_t> bytes);

Bytes prepare_prove_input(const Fr& identity_secret, uint64_t id_index, const Fr& user_message_limit,
                          const Fr& message_id, const Fr& external_nullifier,
                          std::span<const uint8_t> signal);
// The prove-input layout read back: identity secret, leaf index, limit,
// message id, external nullifier, then the signal as a byte vector. Bytes
// after the signal are ignored.
struct ProveInput {
  Fr identity_secret;
  uint64_t id_index = 0;
  Fr user_message_limit;
  Fr message_id;
  Fr external_nullifier;
  Bytes signal;
};
ProtocolResult<ProveInput> deserialize_prove_input(std::span<const uint8_t> bytes);

Bytes prepare_verify_input(std::span<const uint8_t> proof_data, std::span<const uint8_t> signal);

}  // namespace ravo::rln

// The prover's hashing front ends: `hash_to_field` (bytes to one field element
// through Keccak-256), `poseidon_hash` (the shared Poseidon for callers with a
// fixed input count of 1 to 8) and `PoseidonHash`, the tree's hasher with its
// 32-byte node form.
//
// Stateless; use from any thread.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "bn254/fp.h"

namespace ravo::rln {

using bn254::Fr;

// Keccak-256 of the bytes (Ethereum's, not SHA3-256), read little-endian and
// reduced modulo r.
Fr hash_to_field(std::span<const uint8_t> signal);

// Poseidon of 1 to 8 elements; any other count is a defect ("hash with fixed
// input size can't fail"): callers whose count comes from outside use
// `POSEIDON->hash` and report its error.
Fr poseidon_hash(std::span<const Fr> inputs);
inline Fr poseidon_hash(std::initializer_list<Fr> inputs) {
  return poseidon_hash(std::span<const Fr>(inputs.begin(), inputs.size()));
}

struct PoseidonHash {
  // Left child first.
  static Fr hash(std::span<const Fr> inputs) { return poseidon_hash(inputs); }
  static Fr default_leaf() { return Fr::zero(); }
  // The canonical value, 32 bytes little-endian.
  static std::array<uint8_t, 32> serialize(const Fr& v) { return v.toBytesLE(); }
  // The first 32 bytes reduced modulo r; fewer than 32 is a defect (the tree
  // never stores a shorter value).
  static Fr deserialize(std::span<const uint8_t> bytes);
};

}  // namespace ravo::rln

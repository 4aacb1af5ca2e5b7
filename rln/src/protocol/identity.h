// Identity keys of an RLN member and the recovery of a member's secret from two
// shares of one line. Keys come from the thread's cryptographic generator or,
// deterministically, from a seed: ChaCha20 keyed with Keccak-256 of the seed.
// Each element is drawn as the proof system draws (`bn254::drawFr`).
//
// Stateless; use from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <utility>

#include "bn254/random_source.h"
#include "foundation/results.h"

namespace ravo::rln {

using bn254::Fr;

// (idSecretHash, idCommitment) with idCommitment = Poseidon(idSecretHash).
using IdentityPair = std::pair<Fr, Fr>;
// (idTrapdoor, idNullifier, idSecretHash = Poseidon(trapdoor, nullifier), idCommitment).
using IdentityTuple = std::array<Fr, 4>;

IdentityPair keygen();
IdentityTuple extended_keygen();
IdentityPair seeded_keygen(std::span<const uint8_t> seed);
IdentityTuple extended_seeded_keygen(std::span<const uint8_t> seed);
// The same from any source.
IdentityPair keygenFrom(bn254::RandomSource& source);
IdentityTuple extendedKeygenFrom(bn254::RandomSource& source);

struct ComputeIdSecretError {
  std::string message;  // "Cannot recover secret: division by zero"
};
// a0 of the line y = a0 + x·a1 through the two shares (x, y).
Result<Fr, ComputeIdSecretError> compute_id_secret(const std::pair<Fr, Fr>& share1,
                                                   const std::pair<Fr, Fr>& share2);

}  // namespace ravo::rln

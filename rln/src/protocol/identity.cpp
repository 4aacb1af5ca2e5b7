/*
 * Draws identity secrets from a random source and derives the rest of an identity with Poseidon;
 * the seeded and unseeded entry points differ only in the source they hand to keygenFrom and
 * extendedKeygenFrom.
 */
#include "rln/src/protocol/identity.h"

#include "libp2p/crypto/keccak.h"
#include "rln/src/hashers/hashers.h"
#include "rln/src/random.h"

namespace ravo::rln {

namespace {

ChaCha20Rng seededRng(std::span<const uint8_t> seed) {
  std::array<uint8_t, 32> key;
  KeccakSponge::hash(136, ByteView(seed.data(), seed.size()), key);
  return ChaCha20Rng(key);
}

}  // namespace

IdentityPair keygenFrom(bn254::RandomSource& source) {
  Fr secret = bn254::drawFr(source);
  return {secret, poseidon_hash({secret})};
}

IdentityTuple extendedKeygenFrom(bn254::RandomSource& source) {
  // The trapdoor is drawn first; swapping the two draws would give other keys for the same seed.
  Fr trapdoor = bn254::drawFr(source);
  Fr nullifier = bn254::drawFr(source);
  Fr secret = poseidon_hash({trapdoor, nullifier});
  return {trapdoor, nullifier, secret, poseidon_hash({secret})};
}

IdentityPair keygen() {
  return keygenFrom(threadRng());
}

IdentityTuple extended_keygen() {
  return extendedKeygenFrom(threadRng());
}

IdentityPair seeded_keygen(std::span<const uint8_t> seed) {
  ChaCha20Rng rng = seededRng(seed);
  return keygenFrom(rng);
}

IdentityTuple extended_seeded_keygen(std::span<const uint8_t> seed) {
  ChaCha20Rng rng = seededRng(seed);
  return extendedKeygenFrom(rng);
}

Result<Fr, ComputeIdSecretError> compute_id_secret(const std::pair<Fr, Fr>& share1,
                                                   const std::pair<Fr, Fr>& share2) {
  const auto& [x1, y1] = share1;
  const auto& [x2, y2] = share2;
  if (x1 == x2) return err(ComputeIdSecretError{"Cannot recover secret: division by zero"});
  // Slope first, then the value at x = 0: shares (1, 8) and (2, 11) give a1 = -3 / -1 = 3 and 8 -
  // 1 * 3 = 5.
  Fr a1 = (y1 - y2) * (x1 - x2).inverse();
  return ok(y1 - x1 * a1);
}

}  // namespace ravo::rln

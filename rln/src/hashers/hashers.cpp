/*
 * Reduces arbitrary bytes, field elements and stored tree nodes to single field elements.
 */
#include "rln/src/hashers/hashers.h"

#include "foundation/errors.h"
#include "libp2p/crypto/keccak.h"
#include "utils/src/poseidon/poseidon.h"

namespace ravo::rln {

Fr hash_to_field(std::span<const uint8_t> signal) {
  std::array<uint8_t, 32> digest;
  // 136 is the rate of Keccak-256 in bytes: the 200-byte state less twice the 32-byte digest.
  KeccakSponge::hash(136, ByteView(signal.data(), signal.size()), digest);
  return Fr::fromBytesLE(digest);
}

Fr poseidon_hash(std::span<const Fr> inputs) {
  auto h = utils::POSEIDON->hash(inputs);
  if (h.isErr()) raiseDefect("HashError", "hash with fixed input size can't fail");
  return h.value();
}

Fr PoseidonHash::deserialize(std::span<const uint8_t> bytes) {
  // Must precede the fixed-size span, which would read past shorter input.
  RAVO_ASSERT(bytes.size() >= 32, "a stored tree node has fewer than 32 bytes");
  return Fr::fromBytesLE(std::span<const uint8_t, 32>(bytes.data(), 32));
}

}  // namespace ravo::rln

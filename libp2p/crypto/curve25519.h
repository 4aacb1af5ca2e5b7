// X25519 Diffie-Hellman (the function of RFC 7748) on keys held in that RFC's
// byte order (little-endian scalars and u-coordinates): the products through
// OpenSSL's libcrypto, new private keys through BearSSL's key generation.
//
// Used by the Noise handshake, the mixnet's Sphinx packets and the node's mix
// key. Plain 32-byte values; any thread may call these functions (each thread
// has its libcrypto contexts for them, among them that of the last private key
// it multiplied by), and `random` draws from the generator the caller owns.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/bytes.h"
#include "libp2p/crypto/rng.h"

namespace ravo {

inline constexpr size_t Curve25519KeySize = 32;

// A private scalar or a public u-coordinate.
using Curve25519Key = std::array<uint8_t, Curve25519KeySize>;

// Copies exactly 32 bytes; any other length is a defect (callers holding outside
// bytes check the length first).
Curve25519Key intoCurve25519Key(ByteView s);
Bytes getBytes(const Curve25519Key& key);

struct Curve25519 {
  // A new private key. Clamping happens when the key is used.
  static Curve25519Key random(HmacDrbgContext& rng);
  // The private key times the base point u = 9.
  static Curve25519Key publicKey(const Curve25519Key& privateKey);
  // Replaces `point` (a public key) by its product with `multiplier` (a private
  // key). False, with `point` all zero, when the product is zero: the peer's key
  // was of small order and would give an agreed secret anyone can know.
  [[nodiscard]] static bool mul(Curve25519Key& point, const Curve25519Key& multiplier);
  // Wipes what the calling thread keeps of `multiplier` from its last `mul`, if
  // anything: the owner of a short-lived key calls it as it wipes the key, so
  // that no copy outlives it.
  static void forget(const Curve25519Key& multiplier) noexcept;
};

}  // namespace ravo

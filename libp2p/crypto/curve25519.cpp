#include "libp2p/crypto/curve25519.h"

#include <bearssl.h>

#include <cstring>

#include "libp2p/crypto/util.h"

namespace ravo {

namespace {
// BearSSL's Curve25519 takes both the point and the scalar little-endian, as
// RFC 7748 writes them, and clamps the scalar itself.
const br_ec_impl& impl() {
  return *br_ec_get_default();
}
}  // namespace

Curve25519Key intoCurve25519Key(ByteView s) {
  RAVO_ASSERT(s.size() == Curve25519KeySize, "s.len == Curve25519KeySize");
  Curve25519Key k;
  std::memcpy(k.data(), s.data(), k.size());
  return k;
}

Bytes getBytes(const Curve25519Key& key) {
  return Bytes(key.begin(), key.end());
}

Curve25519Key Curve25519::random(HmacDrbgContext& rng) {
  Curve25519Key k;
  size_t len = br_ec_keygen(rng.prng(), &impl(), nullptr, k.data(), BR_EC_curve25519);
  RAVO_ASSERT(len == Curve25519KeySize, "len == Curve25519KeySize Could not generate curve");
  return k;
}

Curve25519Key Curve25519::publicKey(const Curve25519Key& privateKey) {
  Curve25519Key pub;
  size_t size = impl().mulgen(pub.data(), privateKey.data(), privateKey.size(), BR_EC_curve25519);
  RAVO_ASSERT(size == Curve25519KeySize, "size == Curve25519KeySize");
  return pub;
}

bool Curve25519::mul(Curve25519Key& point, const Curve25519Key& multiplier) {
  uint32_t res = impl().mul(point.data(), point.size(), multiplier.data(), multiplier.size(),
                            BR_EC_curve25519);
  RAVO_ASSERT(res == 1, "res == 1");
  uint8_t acc = 0;
  for (uint8_t b : point) acc |= b;
  return acc != 0;
}

}  // namespace ravo

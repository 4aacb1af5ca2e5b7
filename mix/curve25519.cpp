/*
 * Makes scalars and key pairs, and multiplies a point by a list of scalars, passing each product
 * on as the next point. A generator that cannot be seeded comes back as an error text, to which
 * key pair generation adds its own context.
 */
#include "mix/curve25519.h"

#include <cstring>

#include "libp2p/crypto/rng.h"

namespace ravo::mix {

Result<FieldElement, std::string> generateRandomFieldElement() {
  auto rng = newRng();
  if (rng.isErr()) return err(std::string("Failed to creat HmacDrbgContext with system randomness"));
  return ok(Curve25519::random(*rng.value()));
}

Result<std::pair<FieldElement, FieldElement>, std::string> generateKeyPair() {
  auto priv = generateRandomFieldElement();
  if (priv.isErr()) return err("Error in private key generation: " + priv.error());
  return ok(std::pair{priv.value(), Curve25519::publicKey(priv.value())});
}

Result<FieldElement, std::string> bytesToFieldElement(ByteView bytes) {
  // The copy below reads exactly 32 bytes, so other lengths have to be refused first.
  if (bytes.size() != FieldElementSize) return err(std::string("Field element size must be 32 bytes"));
  FieldElement fe;
  std::memcpy(fe.data(), bytes.data(), fe.size());
  return ok(fe);
}

Bytes fieldElementToBytes(const FieldElement& fe) {
  return Bytes(fe.begin(), fe.end());
}

Result<FieldElement, std::string> multiplyBasePointWithScalars(std::span<const FieldElement> scalars) {
  if (scalars.empty()) return err(std::string("Atleast one scalar must be provided"));
  // The first scalar is used up here: for scalars a, b, c this is the public key of a, and the
  // chain then multiplies by b and c. A single scalar leaves an empty rest and gives its public
  // key.
  FieldElement acc = Curve25519::publicKey(scalars[0]);
  return ok(multiplyPointWithScalars(acc, scalars.subspan(1)));
}

FieldElement multiplyPointWithScalars(const FieldElement& point, std::span<const FieldElement> scalars) {
  FieldElement acc = point;
  for (const auto& s : scalars) {
    // A zero product is left zero: multiplying zero again gives zero.
    if (!Curve25519::mul(acc, s)) acc = FieldElement{};
  }
  return acc;
}

}  // namespace ravo::mix

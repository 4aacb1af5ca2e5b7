// The mixnet's Curve25519 values: key pairs, and chains of X25519 multiplications
// by which a sender and each hop reach the same shared secret (the product of a
// point by several scalars does not depend on their order, each one being clamped
// on its own).
//
// Stateless functions over plain 32-byte values; any thread may call them. The
// random ones seed a fresh generator from the system on every call.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/results.h"
#include "libp2p/crypto/curve25519.h"

namespace ravo::mix {

// A point (little-endian u-coordinate) or a scalar (32 little-endian bytes).
using FieldElement = Curve25519Key;

inline constexpr size_t FieldElementSize = Curve25519KeySize;

// A new private scalar from a freshly seeded HMAC-DRBG.
Result<FieldElement, std::string> generateRandomFieldElement();
// (private, public).
Result<std::pair<FieldElement, FieldElement>, std::string> generateKeyPair();

Result<FieldElement, std::string> bytesToFieldElement(ByteView bytes);
Bytes fieldElementToBytes(const FieldElement& fe);

// The base point times every scalar in turn.
Result<FieldElement, std::string> multiplyBasePointWithScalars(std::span<const FieldElement> scalars);
// `point` times every scalar in turn; an empty list gives the point back. A
// product of zero (the point was of small order) stays zero through the chain:
// callers that take it as a secret check for that.
FieldElement multiplyPointWithScalars(const FieldElement& point, std::span<const FieldElement> scalars);

}  // namespace ravo::mix

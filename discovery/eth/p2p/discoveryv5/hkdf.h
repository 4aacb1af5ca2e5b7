// HKDF with HMAC-SHA256 (RFC 5869), as the discovery handshake derives its two
// session keys: the shared secret as input key material, the WHOAREYOU's
// challenge data as salt. It runs on the keys layer's HKDF and wipes its HMAC
// state; note the argument order, key material first, as the handshake names
// it.
//
// A pure function over caller-owned buffers.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/bytes.h"

namespace ravo {

// Fills the whole output (at most 255 × 32 bytes) with the first bytes of
// T(1), T(2), ...
void hkdf(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> output);

}  // namespace ravo

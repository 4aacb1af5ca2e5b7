// HKDF (RFC 5869) over SHA-256, producing 32-byte output blocks; with an empty
// info and two blocks it is the HKDF of the Noise Protocol Framework.
//
// A pure function over caller-owned buffers; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "foundation/bytes.h"

namespace ravo {

using HkdfOutput = std::array<uint8_t, 32>;

// Fills every block: block i is bytes 32*i .. 32*i+31 of HKDF-Expand(PRK, info,
// 32*N). N is at most 255, the most HKDF-SHA256 can produce.
void hkdf(ByteView salt, ByteView ikm, ByteView info, std::span<HkdfOutput> outputs);

}  // namespace ravo

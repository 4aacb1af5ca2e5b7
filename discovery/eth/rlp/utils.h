// Byte counting shared by the RLP writers.
//
// Pure functions; usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/bytes.h"

namespace ravo {

// Bytes of x without leading zeros: 0 for 0, 8 from 2^56 on.
int bytesNeeded(uint64_t x);
// Prefix bytes before a payload of n bytes: 1 below 56, else 1 + bytesNeeded(n).
int prefixLength(uint64_t n);
// Stores the low `count` bytes of `number` big-endian so that the least
// significant lands at `lastIndex`.
void writeBigEndian(std::span<uint8_t> buffer, uint64_t number, size_t lastIndex, int count);
// Bytes from the first non-zero byte to the end; 1 when all are zero.
size_t significantBytesBE(ByteView bytes);

}  // namespace ravo

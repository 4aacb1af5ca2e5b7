// Byte counting and prefix forming shared by the RLP writers: the direct, the
// two-pass and the hashing writer form every header and integer through these,
// so all three write the same bytes.
//
// Pure functions; usable from any thread.
#pragma once

#include <array>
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

// At most a prefix byte and an 8-byte length or integer.
using RlpHead = std::array<uint8_t, 9>;
inline constexpr uint8_t rlpBlobBase = 0x80;
inline constexpr uint8_t rlpListBase = 0xC0;

// The prefix of a payload of n bytes, blob or list by `base`; returns its length.
size_t encodePrefix(RlpHead& out, uint64_t n, uint8_t base);
// The whole encoding of an unsigned integer: 0x80 for 0, the byte itself below
// 128, else the prefix and the big-endian bytes; returns its length.
size_t encodeInt(RlpHead& out, uint64_t x);

}  // namespace ravo

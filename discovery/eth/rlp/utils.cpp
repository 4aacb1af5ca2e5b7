/*
 * Forms the headers and integers that the writers emit or measure. `prefixLength` must agree with
 * what `encodePrefix` returns, or measured sizes would differ from written ones.
 */
#include "discovery/eth/rlp/utils.h"

namespace ravo {

int bytesNeeded(uint64_t x) {
  int n = 0;
  for (; x != 0; x >>= 8) ++n;
  return n;
}

int prefixLength(uint64_t n) {
  return n < 56 ? 1 : 1 + bytesNeeded(n);
}

void writeBigEndian(std::span<uint8_t> buffer, uint64_t number, size_t lastIndex, int count) {
  for (int i = 0; i < count; ++i, number >>= 8)
    buffer[lastIndex - static_cast<size_t>(i)] = static_cast<uint8_t>(number);
}

size_t significantBytesBE(ByteView bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != 0) return bytes.size() - i;
  return 1;
}

size_t encodePrefix(RlpHead& out, uint64_t n, uint8_t base) {
  if (n < 56) {
    out[0] = static_cast<uint8_t>(base + n);
    return 1;
  }
  int k = bytesNeeded(n);
  // For a list of 1024 bytes k is 2, giving F9 04 00; the first byte is 0xC0 + 55 + 2.
  out[0] = static_cast<uint8_t>(base + 55 + k);
  writeBigEndian(out, n, static_cast<size_t>(k), k);
  return 1 + static_cast<size_t>(k);
}

size_t encodeInt(RlpHead& out, uint64_t x) {
  if (x == 0) {
    out[0] = rlpBlobBase;
    return 1;
  }
  if (x < 128) {
    out[0] = static_cast<uint8_t>(x);
    return 1;
  }
  int k = bytesNeeded(x);
  // No long form is needed: a 64-bit integer has at most 8 bytes, so the prefix ends at 0x88.
  out[0] = static_cast<uint8_t>(rlpBlobBase + k);
  writeBigEndian(out, x, static_cast<size_t>(k), k);
  return 1 + static_cast<size_t>(k);
}

}  // namespace ravo

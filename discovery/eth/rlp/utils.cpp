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

}  // namespace ravo

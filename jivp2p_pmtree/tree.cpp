/*
 * Maps tree nodes and counters to eight-byte big-endian store values, so byte order equals numeric
 * order.
 */
#include "jivp2p_pmtree/tree.h"

namespace ravo::pmtree {

DbKey bigEndian(uint64_t v) {
  DbKey out;
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = uint8_t(v);
  return out;
}

std::optional<uint64_t> fromBigEndian(std::span<const uint8_t> bytes) {
  if (bytes.size() != 8) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

DbKey storeKey(Key key) {
  // Node (2, 3) gives s = 5, hence 15 + 3 = 18.
  const uint64_t s = key.depth + key.index;
  return bigEndian(s * (s + 1) / 2 + key.index);
}

}  // namespace ravo::pmtree

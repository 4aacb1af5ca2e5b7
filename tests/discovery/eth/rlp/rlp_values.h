// Random nested RLP values for the writer tests: blobs of the lengths where
// the encoded forms change, single bytes on both sides of 0x80, empty lists,
// and lists nested deeper than the length tracker's inline stack.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "foundation/bytes.h"

namespace ravo::testing {

struct RlpValue {
  Bytes blob;
  std::vector<RlpValue> items;
  bool isList = false;
};

template <class W>
void writeValue(W& w, const RlpValue& v) {
  if (!v.isList) return w.writeBlob(ByteView(v.blob));
  w.startList(v.items.size());
  for (const auto& item : v.items) writeValue(w, item);
}

inline RlpValue randomValue(std::mt19937& rng, int depth = 0) {
  RlpValue v;
  if (depth < 9 && rng() % 3 != 0) {
    v.isList = true;
    size_t n = rng() % 5;
    for (size_t i = 0; i < n; ++i) v.items.push_back(randomValue(rng, depth + 1));
    return v;
  }
  static const size_t kLengths[] = {0, 1, 1, 1, 2, 55, 56, 200, 1100};
  v.blob.resize(kLengths[rng() % std::size(kLengths)]);
  for (auto& b : v.blob) b = static_cast<uint8_t>(rng());
  if (v.blob.size() == 1) v.blob[0] = static_cast<uint8_t>(rng() % 2 ? 0x7F : 0x80 + rng() % 2);
  return v;
}

}  // namespace ravo::testing

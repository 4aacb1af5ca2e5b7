#include "foundation/lru.h"

#include <algorithm>

namespace ravo::lru_detail {

size_t growthTarget(size_t used, size_t capacity) {
  // Small tables start at 16 slots and then go straight to 65536 (bounded by the
  // capacity): most tables are either tiny or sized by their capacity.
  size_t target = used < 8 ? 16 : used < 32768 ? 65536 : used * 3 / 2;
  return std::min(capacity, target);
}

size_t indexSize(size_t slots) {
  size_t atLoad = (slots * 5 + 3) / 4;  // ceil(slots / 0.8)
  size_t size = 1;
  while (size < atLoad) size *= 2;
  return size;
}

}  // namespace ravo::lru_detail

#include "ravo/ravo_store_sync/common.h"

#include <algorithm>
#include <cstring>

namespace ravo {

int cmp(const SyncID& a, const SyncID& b) {
  auto c = a <=> b;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string toString(const SyncID& id) {
  return "(" + std::to_string(id.time) + ", " + shortLog(id.hash) + ")";
}

void xorInto(Fingerprint& fp, const RavoMessageHash& hash) {
  for (size_t i = 0; i < fp.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, fp.data() + i, 8);
    std::memcpy(&y, hash.data.data() + i, 8);
    x ^= y;
    std::memcpy(fp.data() + i, &x, 8);
  }
}

bool settled(const RangesData& payload) {
  return std::all_of(payload.ranges.begin(), payload.ranges.end(),
                     [](const SyncRange& r) { return r.type == RangeType::Skip; });
}

}  // namespace ravo

/*
 * Derives the window of one synchronisation by plain arithmetic, and cuts a range into consecutive
 * parts whose shared boundary times leave no gap.
 */
#include "ravo/ravo_store_sync/storage/range_processing.h"

namespace ravo {

SyncTimeRange calculateTimeRange(node::Timestamp now, Duration jitter, Duration range) {
  node::Timestamp end = now - jitter.nanos();
  return {end - range.nanos(), end};
}

std::vector<SyncBounds> equalPartitioning(const SyncBounds& bounds, int64_t count) {
  std::vector<SyncBounds> parts;
  if (count <= 0 || bounds.b.time < bounds.a.time) return parts;
  // Times come non-negative from the codec and the clock, so the span fits.
  int64_t total = bounds.b.time - bounds.a.time;
  if (total < count) return parts;
  int64_t size = total / count, rest = total % count;
  parts.reserve(static_cast<size_t>(count));
  node::Timestamp lower = bounds.a.time;
  // A span of 10 ns in 3 parts has size 3 and rest 1: parts of 4, 3 and 3 ns, the last ending at
  // b.time.
  for (int64_t i = 0; i < count; ++i) {
    node::Timestamp upper = lower + size + (i < rest ? 1 : 0);
    parts.push_back({SyncID{lower, {}}, SyncID{upper, {}}});
    lower = upper;
  }
  return parts;
}

}  // namespace ravo

// The two time computations of range processing: the window one
// synchronisation covers (`calculateTimeRange`), and the split of a range into
// parts of equal time (`equalPartitioning`) with which a storage answers a
// range too large to list.
//
// Plain functions; usable from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "dravent/timer.h"
#include "ravo/ravo_store_sync/common.h"

namespace ravo {

// Both ends included.
struct SyncTimeRange {
  node::Timestamp start = 0;
  node::Timestamp end = 0;
  friend bool operator==(const SyncTimeRange&, const SyncTimeRange&) = default;
};

// end = now - jitter, start = end - range. The clock is the caller's, so that
// a test clock can drive the schedules.
SyncTimeRange calculateTimeRange(node::Timestamp now, Duration jitter, Duration range);

// `count` consecutive parts from a.time to b.time, sharing their boundary
// times, the first `(b.time - a.time) % count` parts one nanosecond longer;
// every bound has the zero hash. No part when the range spans fewer than
// `count` nanoseconds.
std::vector<SyncBounds> equalPartitioning(const SyncBounds& bounds, int64_t count);

}  // namespace ravo

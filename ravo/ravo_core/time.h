// Wall-clock time stamps of the node: `node::Timestamp`, signed nanoseconds
// since the Unix epoch, carried in every message and used by the archive, the
// store queries and the delivery monitors.
//
// The current stamp is read from the real-time clock as whole nanoseconds. (A
// float of seconds keeps only about a quarter of a microsecond: stamps taken
// close together would collapse into one, and messages that differ only by
// their stamp would share a hash.) Conversions from seconds never fail: a float
// outside the 64-bit range saturates and NaN gives 0.
//
// Stateless; usable from any thread.
#pragma once

#include <concepts>
#include <cstdint>

namespace ravo {

namespace node {
// The metrics library's `ravo::Timestamp` is another type.
using Timestamp = int64_t;
}  // namespace node

// The real-time clock as seconds since the epoch, with its fraction.
double nowInUnixFloat();

// seconds × 10^9, truncated toward zero; saturated at the 64-bit bounds, 0 for NaN.
node::Timestamp getNanosecondTime(double seconds);
// seconds × 10^9; a product that leaves 64 bits is a defect (callers pass small
// constants).
node::Timestamp getNanosecondTime(int64_t seconds);
template <std::integral I>
requires(!std::same_as<I, int64_t> && !std::same_as<I, bool>) node::Timestamp
    getNanosecondTime(I seconds) {
  return getNanosecondTime(static_cast<int64_t>(seconds));
}

// The real-time clock in nanoseconds.
node::Timestamp getNowInNanosecondTime();

}  // namespace ravo

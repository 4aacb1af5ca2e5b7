/*
 * Reads the real-time clock through one checked helper and scales seconds to 64-bit nanoseconds,
 * clamping floating input and asserting that integer input fits.
 */
#include "ravo/ravo_core/time.h"

#include <time.h>

#include <cmath>
#include <limits>

#include "foundation/errors.h"

namespace ravo {

namespace {
timespec realtime() {
  timespec ts{};
  RAVO_ASSERT(clock_gettime(CLOCK_REALTIME, &ts) == 0, "clock_gettime(CLOCK_REALTIME) failed");
  return ts;
}
}  // namespace

double nowInUnixFloat() {
  timespec ts = realtime();
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

node::Timestamp getNanosecondTime(double seconds) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double ns = seconds * 1e9;
  if (std::isnan(ns)) return 0;
  // The int64 maximum has no exact double, but 2^63 does, hence `>=` here. The lower test is a
  // strict `<` because -2^63 itself converts; casting a value outside the range would be undefined
  // behaviour.
  if (ns >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ns < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

node::Timestamp getNanosecondTime(int64_t seconds) {
  int64_t ns = 0;
  RAVO_ASSERT(!__builtin_mul_overflow(seconds, int64_t{1000000000}, &ns),
              "getNanosecondTime: seconds out of range");
  return ns;
}

node::Timestamp getNowInNanosecondTime() {
  timespec ts = realtime();
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace ravo

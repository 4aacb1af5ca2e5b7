/*
 * Brackets the nanosecond clock between direct system readings and checks seconds-to-nanoseconds
 * conversion at its limits.
 */
#include "ravo/ravo_core/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>

namespace ravo {
namespace {

int64_t realtimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Both bounds are exact, so a time cut to whole microseconds would soon fall below the earlier
// reading.
TEST(NodeTime, NowLiesBetweenTwoClockReadings) {
  for (int i = 0; i < 1000; ++i) {
    int64_t before = realtimeNanos();
    node::Timestamp t = getNowInNanosecondTime();
    int64_t after = realtimeNanos();
    ASSERT_LE(before, t);
    ASSERT_LE(t, after);
  }
  double f = nowInUnixFloat();
  EXPECT_NEAR(f, static_cast<double>(realtimeNanos()) / 1e9, 1.0);
}

// Out-of-range doubles clamp to the int64 limits and NaN gives 0; 9.2e9 seconds still fits, just
// under the maximum of about 9.223e18.
TEST(NodeTime, SecondsToNanoseconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t out;
  } cases[] = {
      {1.5, 1500000000}, {-0.5, -500000000}, {0.0, 0},
      {std::nan(""), 0}, {1e300, kMax},      {-1e300, kMin},
      {INFINITY, kMax},  {-INFINITY, kMin},  {9.2e9, 9200000000000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(getNanosecondTime(c.in), c.out) << c.in;
  EXPECT_EQ(getNanosecondTime(300), 300000000000);
  EXPECT_EQ(getNanosecondTime(int64_t{-2}), -2000000000);
}

}  // namespace
}  // namespace ravo

/*
 * Pins the edge behaviour of durations and moments: how many units their text shows, subtraction
 * that stops at zero instead of going negative, and overflow that ends the process, which is why
 * those checks are death tests.
 */
#include "dravent/timer.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(Duration, TextForms) {
  struct Case {
    Duration d;
    // The largest number of units printed, counted from the biggest; units that are zero are
    // skipped without using one up, so one hour plus 1 ns with 2 parts gives "1h1ns".
    int64_t parts;
    std::string text;
  } cases[] = {
      {ZeroDuration, 3, ""},
      {nanoseconds(-5), 3, ""},
      {seconds(1), 0, ""},
      {milliseconds(1500), INT64_MAX, "1s500ms"},
      {days(1) + hours(1) + minutes(1) + seconds(1) + nanoseconds(1001001), 2, "1d1h"},
      {hours(1) + nanoseconds(1), 2, "1h1ns"},
      {InfiniteDuration, INT64_MAX, "15250w1d23h47m16s854ms775us807ns"},
      {seconds(60), INT64_MAX, "1m"},
      {seconds(61), INT64_MAX, "1m1s"},
      {nanoseconds(999), INT64_MAX, "999ns"},
      {nanoseconds(1000), INT64_MAX, "1us"},
      {weeks(2), 1, "2w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toString(c.d, c.parts), c.text);
  }
  EXPECT_EQ(toString(milliseconds(1500)), "1s500ms");
  EXPECT_EQ(toString(Moment::fromNanos(12345)), "12345ns");
}

TEST(Duration, ArithmeticAndReaders) {
  // Reading a duration in a coarser unit drops the remainder: 1999999 ns is 1 ms.
  EXPECT_EQ(milliseconds(nanoseconds(1999999)), 1);
  EXPECT_EQ(seconds(milliseconds(1900)), 1);
  EXPECT_EQ(seconds(1) - seconds(2), ZeroDuration);
  Moment a = Moment::fromNanos(100), b = Moment::fromNanos(300);
  EXPECT_EQ(a - b, ZeroDuration);
  EXPECT_EQ(b - a, nanoseconds(200));
  EXPECT_EQ(a + nanoseconds(5), Moment::fromNanos(105));
  EXPECT_TRUE(InfiniteDuration.isInfinite());
  EXPECT_FALSE(nanoseconds(INT64_MAX - 1).isInfinite());
  EXPECT_TRUE(ZeroDuration.isZero());
  Moment t0 = now();
  EXPECT_LE(t0, now());
  EXPECT_GE(fromNow(seconds(1)) - t0, seconds(1));
}

TEST(DurationDeathTest, OverflowStopsTheProgram) {
  // The infinite duration is INT64_MAX nanoseconds, so it does not absorb even 1 ns more.
  EXPECT_DEATH((void)(InfiniteDuration + nanoseconds(1)), "over- or underflow");
  EXPECT_DEATH((void)weeks(INT64_MAX / 1000), "over- or underflow");
  EXPECT_DEATH((void)(Moment::fromNanos(INT64_MAX) + nanoseconds(1)), "over- or underflow");
}

}  // namespace
}  // namespace ravo

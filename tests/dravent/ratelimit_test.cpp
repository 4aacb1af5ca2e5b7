#include "dravent/ratelimit.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(TokenBucket, StartsFullAndRefusesWithoutTakingAnything) {
  TokenBucket b(10, seconds(1));
  Moment t = b.lastUpdate();
  EXPECT_TRUE(b.tryConsume(10, t));
  EXPECT_FALSE(b.tryConsume(1, t));
  EXPECT_EQ(b.budget(), 0);
}

TEST(TokenBucket, RefillTable) {
  struct Case {
    int64_t cap;
    Duration fill;
    Duration elapsed;
    int64_t budgetAfter;  // starting from empty
    Duration lastUpdateMove;
  } cases[] = {
      {100, seconds(1), milliseconds(15), 1, milliseconds(10)},  // 5 ms carry over
      {3, seconds(1), milliseconds(500), 1, milliseconds(333)},
      {10, seconds(1), seconds(1), 10, seconds(1)},
      {10, seconds(1), seconds(2), 10, seconds(2)},  // capped
      {10, ZeroDuration, hours(1), 0, ZeroDuration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    TokenBucket b(c.cap, c.fill);
    Moment t0 = b.lastUpdate();
    ASSERT_TRUE(b.tryConsume(c.cap, t0));
    b.update(t0 + c.elapsed);
    EXPECT_EQ(b.budget(), c.budgetAfter);
    EXPECT_EQ(b.lastUpdate() - t0, c.lastUpdateMove);
  }
}

TEST(TokenBucket, EarlierMomentChangesNothingAndRefusalStillRefills) {
  TokenBucket b(100, seconds(1));
  Moment t0 = b.lastUpdate();
  ASSERT_TRUE(b.tryConsume(100, t0));
  b.update(Moment::fromNanos(t0.nanos() - 1000));
  EXPECT_EQ(b.budget(), 0);
  EXPECT_EQ(b.lastUpdate(), t0);
  EXPECT_FALSE(b.tryConsume(50, t0 + milliseconds(100)));  // refills 10, refuses 50
  EXPECT_TRUE(b.tryConsume(10, t0 + milliseconds(100)));
}

TEST(TokenBucket, SubMillisecondFillDurationIsRefused) {
  EXPECT_THROW(TokenBucket(5, microseconds(999)), ValueError);
  EXPECT_NO_THROW(TokenBucket(5, ZeroDuration));
  EXPECT_NO_THROW(TokenBucket(5, milliseconds(1)));
}

}  // namespace
}  // namespace ravo

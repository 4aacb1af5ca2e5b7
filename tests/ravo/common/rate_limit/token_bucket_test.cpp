/*
 * Checks when a token bucket refills and what it then holds, using moments passed in so that no
 * test waits. A request the budget cannot cover brings a refill once the fill duration has
 * elapsed, and compensating mode may add up to a quarter of the capacity.
 */
#include "ravo/common/rate_limit/token_bucket.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ravo {
namespace {

using node::TokenBucket;

const Moment T0 = Moment::fromNanos(1'000'000'000'000);
Moment at(double s) {
  return T0 + nanoseconds(static_cast<int64_t>(s * 1e9));
}

TEST(NodeTokenBucket, WorkedExample) {
  TokenBucket b(10, seconds(1), ReplenishMode::Compensating, T0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.tryConsume(1, at(0)));
  EXPECT_EQ(b.budget(), 0);
  EXPECT_FALSE(b.tryConsume(1, at(0.5)));
  EXPECT_TRUE(b.tryConsume(1, at(1.2)));
  // The request at 1.2 s finds the bucket dry and the period over: it refills to 10 + 2, then
  // takes one.
  EXPECT_EQ(b.budget(), 11);
  EXPECT_EQ(b.lastTimeFull(), at(1.2));
  EXPECT_TRUE(b.tryConsume(1, at(1.3)));
  EXPECT_EQ(b.budget(), 10);
  EXPECT_EQ(b.lastTimeFull(), at(1.3));
  EXPECT_TRUE(b.tryConsume(1, at(1.4)));
  EXPECT_EQ(b.budget(), 9);
  // The budget was still the full 10 before this take, so the time moves once more.
  EXPECT_EQ(b.lastTimeFull(), at(1.4));
}

TEST(NodeTokenBucket, RefillsByMode) {
  struct Case {
    int64_t cap;
    ReplenishMode mode;
    // The extra quarter is cut to a whole number: 30 + 7.5 gives 37, while 3 + 0.75 stays 3.
    int64_t afterRefill;
  } cases[] = {{5, ReplenishMode::Compensating, 6},
               {30, ReplenishMode::Compensating, 37},
               {3, ReplenishMode::Compensating, 3},
               {4, ReplenishMode::Compensating, 5},
               {5, ReplenishMode::Strict, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    TokenBucket b(c.cap, seconds(1), c.mode, T0);
    for (int64_t i = 0; i < c.cap; ++i) ASSERT_TRUE(b.tryConsume(1, T0));
    EXPECT_FALSE(b.tryConsume(1, T0));
    EXPECT_EQ(b.budget(), 0) << "a refused request leaves the bucket as it was";
    // Exactly one fill duration after the period began refills.
    b.update(T0 + seconds(1));
    EXPECT_EQ(b.budget(), c.afterRefill);
  }
}

TEST(NodeTokenBucket, NeverDryNeverRefilled) {
  TokenBucket b(5, seconds(1), ReplenishMode::Compensating, T0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.tryConsume(1, at(10.0 * i)));
  EXPECT_EQ(b.budget(), 1) << "a bucket with tokens left is not topped up";
  // The later takes found fewer than 5 tokens, so the time stays at the first.
  EXPECT_EQ(b.lastTimeFull(), at(0));
}

TEST(NodeTokenBucket, PartsOfTheCompensation) {
  TokenBucket b(10, seconds(2), ReplenishMode::Compensating, T0);
  EXPECT_DOUBLE_EQ(b.periodDistance(T0 + seconds(3)), 1.5);
  EXPECT_DOUBLE_EQ(b.getUsageAverageSince(0.0), 1.0);
  EXPECT_DOUBLE_EQ(b.getUsageAverageSince(2.0), 0.5);
  EXPECT_EQ(b.calcCompensation(1.0), 0);
  // (1 - 0.85) * 10 is 1.5, cut to 1; zero usage is held to the 2.5 maximum, cut to 2.
  EXPECT_EQ(b.calcCompensation(0.85), 1);
  EXPECT_EQ(b.calcCompensation(0.0), 2);
  EXPECT_EQ(b.calcCompensation(std::nan("")), 2);
  EXPECT_DOUBLE_EQ(b.maxCompensation(), 2.5);
  EXPECT_EQ(node::toString(b), "10/2s");
  EXPECT_EQ(node::toString(std::optional<TokenBucket>()), "nil");
  EXPECT_FALSE(b.periodElapsed(T0 + milliseconds(1999)));
  EXPECT_TRUE(b.periodElapsed(T0 + seconds(2)));
}

TEST(NodeTokenBucketDeathTest, ZeroCapacityOrDuration) {
  EXPECT_DEATH(TokenBucket(0, seconds(1)), "capacity");
  EXPECT_DEATH(TokenBucket(1, Duration()), "capacity");
}

}  // namespace
}  // namespace ravo

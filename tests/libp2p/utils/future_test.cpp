/*
 * Settles input futures by hand to pin what anyCompleted does: it yields the first input to
 * complete successfully, passes over failed and cancelled ones, and fails when none is left.
 */
#include "libp2p/utils/future.h"

#include <gtest/gtest.h>

#include "dravent/dravent.h"
#include "dravent/loop_support.h"

namespace ravo {
namespace {

using F = Future<int>;

TEST(AnyCompleted, EmptyListFailsAtOnce) {
  auto r = anyCompleted(std::vector<F>{});
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(errorMsg(r.error()),
            "None of the futures completed successfully: Empty Future[T] list");
  try {
    std::rethrow_exception(r.error());
  } catch (const AllFuturesFailedError& e) {
    EXPECT_NE(e.parent(), nullptr);
  }
}

TEST(AnyCompleted, FailedFirstGivesTheSecond) {
  auto a = F::init("a"), b = F::init("b");
  auto r = anyCompleted(std::vector<F>{a, b});
  a.fail(ValueError("no"));
  // The loop has to run for the failure to reach the wait; without these steps the next check
  // would pass even if one failure ended it.
  testing::steps(5);
  EXPECT_FALSE(r.finished());
  b.complete(7);
  auto winner = waitFor(r);
  // The result is the winning input itself, not its value, which is read from it afterwards.
  EXPECT_TRUE(winner == b);
  EXPECT_EQ(winner.value(), 7);
}

TEST(AnyCompleted, CancelledCountsAsFailedAndAllFailedFails) {
  auto a = F::init("a"), b = F::init("b"), c = F::init("c");
  auto r = anyCompleted(std::vector<F>{a, b, c});
  waitFor(cancelAndWait(b));
  testing::steps(5);
  EXPECT_FALSE(r.finished());
  a.fail(ValueError("a down"));
  c.fail(ValueError("c down"));
  testing::steps(10);
  ASSERT_TRUE(r.failed());
  // Three inputs were given, yet once all have failed the text is the same as for an empty list.
  EXPECT_EQ(errorMsg(r.error()),
            "None of the futures completed successfully: Empty Future[T] list");
}

TEST(AnyCompleted, AlreadyCompletedInputIsTakenInListOrder) {
  auto a = F::completedWith(1), b = F::completedWith(2);
  auto r = anyCompleted(std::vector<F>{a, b});
  // No loop step is needed when an input is complete at the call.
  ASSERT_TRUE(r.completed());
  EXPECT_TRUE(r.value() == a);
}

TEST(AnyCompleted, CancellingTheWaitLeavesInputsRunning) {
  auto a = F::init("a");
  auto r = anyCompleted(std::vector<F>{a});
  waitFor(cancelAndWait(r));
  EXPECT_TRUE(r.cancelled());
  EXPECT_FALSE(a.finished());
  a.complete(1);
}

}  // namespace
}  // namespace ravo

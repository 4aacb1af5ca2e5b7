// The retry rule on a hand-moved clock: attempts and pauses counted, the
// fatal-error action told once with the last failure, success part way,
// a missing action, and a cancellation that is not retried.
#include "ravo/ravo_rln_relay/group_manager/on_chain/retry_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/manual_loop_clock.h"

namespace ravo {
namespace {

struct Steps {
  int calls = 0;
  int succeedAt = 0;  // 0: never
  std::vector<Moment> at;
};

std::function<Future<int>()> step(Steps& s, Rc<testing::ManualLoopClock> clock) {
  return [&s, clock]() -> Future<int> {
    ++s.calls;
    s.at.push_back(clock->at);
    if (s.calls == s.succeedAt) co_return 40 + s.calls;
    throw CatchableError("attempt " + std::to_string(s.calls) + " failed");
  };
}

TEST(OnchainRetryWrapper, FifteenAttemptsFourSecondsApartThenTheFatalAction) {
  auto clock = makeRc<testing::ManualLoopClock>();
  Steps s;
  std::vector<std::string> fatal;
  auto f = retryWrapper<int>(clock->clock(), [&](std::string m) { fatal.push_back(m); },
                             "Failed to get the chain id", step(s, clock));
  clock->advance(seconds(59));
  EXPECT_FALSE(f.finished());
  EXPECT_EQ(s.calls, 15);
  clock->advance(seconds(1));
  ASSERT_TRUE(f.completed());
  ASSERT_TRUE(f.value().isErr());
  EXPECT_EQ(f.value().error(), "Failed to get the chain id: attempt 15 failed");
  EXPECT_EQ(fatal, std::vector<std::string>{"Failed to get the chain id: attempt 15 failed"});
  for (size_t i = 1; i < s.at.size(); ++i) EXPECT_EQ(s.at[i] - s.at[i - 1], seconds(4));
}

TEST(OnchainRetryWrapper, SuccessPartWayAndNoAction) {
  auto clock = makeRc<testing::ManualLoopClock>();
  Steps s;
  s.succeedAt = 3;
  bool told = false;
  auto f = retryWrapper<int>(clock->clock(), [&](std::string) { told = true; }, "p", step(s, clock));
  clock->advance(seconds(8));
  ASSERT_TRUE(f.completed());
  EXPECT_EQ(f.value().value(), 43);
  EXPECT_FALSE(told);
  EXPECT_EQ(s.calls, 3);

  Steps none;
  auto refused = retryWrapper<int>(clock->clock(), nullptr, "p", step(none, clock));
  clock->advance(seconds(1));
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(errorMsg(refused.error()), "Ensure that the errCallback is set");
  EXPECT_EQ(none.calls, 0);
}

TEST(OnchainRetryWrapper, CancelledDuringAPauseEndsCancelled) {
  auto clock = makeRc<testing::ManualLoopClock>();
  Steps s;
  bool told = false;
  auto f = retryWrapper<int>(clock->clock(), [&](std::string) { told = true; }, "p", step(s, clock));
  clock->advance(seconds(5));
  EXPECT_EQ(s.calls, 2);
  waitFor(cancelAndWait(f));
  EXPECT_TRUE(f.cancelled());
  clock->advance(seconds(100));
  EXPECT_EQ(s.calls, 2);
  EXPECT_FALSE(told);
  EXPECT_EQ(clock->sleeping(), 0u);
}

}  // namespace
}  // namespace ravo

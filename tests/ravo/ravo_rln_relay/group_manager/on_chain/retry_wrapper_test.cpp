// The retry rule on a hand-moved clock: attempts and pauses counted, the
// fatal-error action told once with the last failure, success part way,
// a missing action, and a cancellation that is not retried.
#include "ravo/ravo_rln_relay/group_manager/on_chain/retry_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/loop_support.h"
#include "dravent/manual_loop_clock.h"
#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

// Filled in by the callable that `step` builds, which holds it by reference, so it has to outlive
// the future under test.
struct Steps {
  int calls = 0;
  int succeedAt = 0;  // 0: never
  std::vector<Moment> at;
};

// The count goes up before the comparison, so the first attempt is 1 and a `succeedAt` of 0 can
// never match. Success returns 40 plus the attempt number, which tells the test which attempt
// answered.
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
  // Attempts fall at 0, 4, ... 56 s, so all fifteen have run by 59 s. The future is still open
  // because a pause follows the last failure too, ending at 56 + 4 = 60 s.
  clock->advance(seconds(59));
  EXPECT_FALSE(f.finished());
  EXPECT_EQ(s.calls, 15);
  clock->advance(seconds(1));
  // Running out of attempts completes the future with an error result; the future itself does not
  // fail.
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
  // Attempts at 0, 4 and 8 s: the third returns 40 + 3 = 43, and no pause follows a success.
  clock->advance(seconds(8));
  ASSERT_TRUE(f.completed());
  EXPECT_EQ(f.value().value(), 43);
  EXPECT_FALSE(told);
  EXPECT_EQ(s.calls, 3);

  // A null action fails the future itself, and does so before the first attempt.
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
  // Attempts ran at 0 and 4 s, so 5 s lies inside the second pause.
  clock->advance(seconds(5));
  EXPECT_EQ(s.calls, 2);
  waitFor(cancelAndWait(f));
  EXPECT_TRUE(f.cancelled());
  // Far beyond the 60 s a full run takes, so a retry that survived the cancellation would show up
  // in `calls`.
  clock->advance(seconds(100));
  EXPECT_EQ(s.calls, 2);
  EXPECT_FALSE(told);
  EXPECT_EQ(clock->sleeping(), 0u);
}

// An attempt that never answers is ended by its limit and counts as failed,
// with a warning per failed attempt; the next one runs after the pause.
TEST(OnchainRetryWrapper, AnAttemptWithoutAnAnswerEndsAtItsLimit) {
  auto clock = makeRc<testing::ManualLoopClock>();
  testing::LogCapture capture;
  setLogLevel(LogLevel::WARN);
  int calls = 0;
  std::vector<std::string> fatal;
  // The first call sleeps on the event loop, not on the manual clock, so moving that clock cannot
  // wake it; the second answers at once.
  std::function<Future<int>()> silent = [&calls]() -> Future<int> {
    if (++calls == 2) co_return 7;
    co_await sleepAsync(seconds(3600));
    co_return 0;
  };
  RetryPolicy policy;
  policy.attemptLimit = milliseconds(50);
  auto f = retryWrapper<int>(clock->clock(), [&](std::string m) { fatal.push_back(m); }, "p",
                             silent, policy);
  // The 50 ms limit runs out without the manual clock being moved. One sleeper on that clock means
  // the attempt was given up and the pause has begun, so only then may the clock advance.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, seconds(20)));
  EXPECT_EQ(calls, 1);
  clock->advance(seconds(4));
  ASSERT_EQ(waitFor(f).value(), 7);
  ASSERT_TRUE(f.completed());
  EXPECT_TRUE(fatal.empty());
  std::vector<std::string> warned;
  for (const auto& line : capture.text())
    if (line.find("Ethereum endpoint step failed") != std::string::npos) warned.push_back(line);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("no answer within 50 ms"), std::string::npos) << warned[0];
}

}  // namespace
}  // namespace ravo

/*
 * Checks the functions that derive one future from others: time limits, waiting for one or for
 * all, joining, and spawned tasks. A test ends or cancels an input by hand, runs the loop through
 * step(), testing::steps or waitFor where needed, and then looks at both the derived future and
 * its input. What matters throughout is who may end whom: a time-limited wait cancels its input
 * and holds back its own end until the input has finished, while race, one, allFutures,
 * allFinished and join leave their inputs running.
 */
#include "dravent/asyncfutures.h"

#include <gtest/gtest.h>

#include <string>

#include "dravent/loop_support.h"

namespace ravo {
namespace {

using testing::noop;
using testing::step;

std::string errorText(const std::exception_ptr& e) {
  return errorMsg(e);
}

// A future that takes a cancellation request but decides itself when (and
// whether) to end; used to see what the combinators do meanwhile.
Future<int> stubborn() {
  // OwnCancelSchedule leaves the ending to the owner and the empty callback swallows the request,
  // so the future stays pending until a test calls complete or cancelAndSchedule.
  auto f = Future<int>::init("stubborn", OwnCancelSchedule);
  f.setCancelCallback(CallbackFunc(&noop));
  return f;
}

TEST(Combinators, SleepWithZeroOrNegativeDurationCompletesOnTheNextStep) {
  // A negative duration behaves like zero, and neither completes inside the call itself.
  for (Duration d : {ZeroDuration, nanoseconds(-10)}) {
    auto s = sleepAsync(d);
    EXPECT_FALSE(s.finished());
    step();
    EXPECT_TRUE(s.completed());
  }
}

TEST(Combinators, WaitZeroLimitFailsAtOnceAndLeavesTheInputRunning) {
  auto in = Future<int>::init();
  // No step runs before the check, so the failure has to be set inside wait itself.
  auto w = wait(in, ZeroDuration);
  ASSERT_TRUE(w.failed());
  EXPECT_EQ(errorText(w.error()), "Timeout exceeded!");
  EXPECT_FALSE(in.finished());
  in.complete(1);
}

TEST(Combinators, WaitForwardsValuesAndErrors) {
  auto in = Future<int>::init();
  auto w = wait(in, seconds(10));
  in.complete(3);
  EXPECT_EQ(waitFor(w), 3);
  auto bad = Future<int>::init();
  // An infinite limit still passes the input's error on with its type.
  auto w2 = wait(bad, InfiniteDuration);
  bad.fail(ValueError("bad"));
  EXPECT_THROW(waitFor(w2), ValueError);
}

TEST(Combinators, WaitTimesOutByCancellingTheInput) {
  // The sleep would last an hour, so only a cancellation by the 1 ms limit can end it in time.
  auto in = sleepAsync(hours(1));
  auto w = wait(in, milliseconds(1));
  EXPECT_THROW(waitFor(w), AsyncTimeoutError);
  EXPECT_TRUE(in.cancelled());
}

// The timeout is reported only if the input ends without a value of its own; the 5 that arrives
// after the 1 ms limit is still handed on.
TEST(Combinators, WaitKeepsALateValueOverTheTimeout) {
  auto in = stubborn();
  auto w = wait(in, milliseconds(1));
  waitFor(sleepAsync(milliseconds(5)));  // the limit passes; the input ignores the request
  EXPECT_FALSE(w.finished()) << "the result waits for the input to finish";
  in.complete(5);
  EXPECT_EQ(waitFor(w), 5);
}

TEST(Combinators, NegativeLimitCancelsOnTheNextStep) {
  auto in = sleepAsync(hours(1));
  // Unlike a zero limit, which fails inside the call, a negative one returns a pending future and
  // needs the loop to run.
  auto w = wait(in, nanoseconds(-1));
  EXPECT_FALSE(w.finished());
  EXPECT_THROW(waitFor(w), AsyncTimeoutError);
}

TEST(Combinators, CancellingAWaitCancelsTheInputFirst) {
  auto in = stubborn();
  auto w = wait(in, seconds(10));
  // False means the request was taken but w has not ended, because its input is still pending.
  EXPECT_FALSE(tryCancel(baseOf(w)));
  step();
  EXPECT_FALSE(w.finished()) << "the input has not finished yet";
  in.cancelAndSchedule();
  // waitFor on a cancelled future would throw; join completes however w ends, so the state can be
  // checked afterwards.
  waitFor(join(w));
  EXPECT_TRUE(w.cancelled());

  auto in2 = stubborn();
  auto w2 = wait(in2, seconds(10));
  (void)tryCancel(baseOf(w2));
  // A value from the input wins over the cancellation asked of the wait.
  in2.complete(8);  // completes instead of being cancelled
  EXPECT_EQ(waitFor(w2), 8);
}

// Counts the cancellation requests that reach it and never ends by itself.
class CountingInput : public RcObject {
 public:
  Future<int> fut = Future<int>::init("counting", OwnCancelSchedule);
  int requests = 0;
  // env is the object given to CallbackFunc along with this function, here the CountingInput
  // itself.
  static void onCancel(RcObject* env, void*) { ++static_cast<CountingInput*>(env)->requests; }
};

// While the input of a time-limited wait resists cancellation, the wait's own
// cancellation is retried every step; each retry must not start another
// cancellation of the input, or the work grows with the square of the steps.
TEST(Combinators, RepeatedCancelOfATimeLimitedWaitCancelsItsInputOnce) {
  struct Case {
    const char* name;
    Duration limit;
    int cancelSoons;
  } cases[] = {
      {"cancelled before the limit", seconds(100), 1},
      {"cancelled three times", seconds(100), 3},
      {"cancelled after the limit passed", milliseconds(1), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = makeRc<CountingInput>();
    in->fut.setCancelCallback(CallbackFunc(&CountingInput::onCancel, in));
    auto w = wait(in->fut, c.limit);
    // Lets the 1 ms limit pass first, so that the limit's own cancellation and the requested ones
    // meet on the same input.
    if (c.limit < seconds(1)) waitFor(sleepAsync(milliseconds(3)));
    for (int i = 0; i < c.cancelSoons; ++i) cancelSoon(baseOf(w));
    testing::steps(200);
    // One request per step over 200 steps gives about 200, with a few to spare. If every retry
    // started another chain, the sum 1 + 2 + ... + 200 would reach 20100.
    EXPECT_LE(in->requests, 210) << "one cancellation of the input, retried once per step";
    // Completing the input ends the retries, and its value still gets through after all the
    // cancellations.
    in->fut.complete(4);
    EXPECT_EQ(waitFor(w), 4);
  }
}

// A body that takes its first cancellation as the cue to wind down, and waits
// for a peer that never answers (a close waiting for the remote's end).
Future<void> windsDownOnCancel() {
  // The first cancellation ends work, and awaitFinished returns without throwing, so the body goes
  // on to the second await. Nothing completes that future, so only a further cancellation can end
  // the body.
  auto work = Future<void>::init("work");
  co_await awaitFinished(work);
  co_await Future<void>::init("peer's end");
}

// Cancelling the wait, or its limit, must reach whatever its input awaits
// next: asking once only would leave such an input, and whoever waits on the
// wait, waiting for ever.
TEST(Combinators, CancellingAWaitReachesWhatItsInputAwaitsNext) {
  for (const bool byLimit : {false, true}) {
    SCOPED_TRACE(byLimit ? "its limit passed" : "cancelled");
    auto in = windsDownOnCancel();
    auto w = wait(in, byLimit ? milliseconds(1) : seconds(100));
    if (byLimit)
      waitFor(sleepAsync(milliseconds(3)));
    else
      cancelSoon(baseOf(w));
    // Enough steps for the first request to end work and for a retry to reach the future awaited
    // after it.
    testing::steps(5);
    EXPECT_TRUE(in.cancelled());
    // The input ends cancelled either way; the wait tells the causes apart, with a timeout error
    // for the limit and a cancelled state for the request.
    if (byLimit) {
      ASSERT_TRUE(w.failed());
      EXPECT_TRUE(isAsyncTimeout(w.error()));
    } else {
      EXPECT_TRUE(w.cancelled());
    }
  }
}

// The result says whether the input finished in time, not how. When a positive limit passes, the
// input is cancelled; a zero limit answers false at once and leaves it pending.
TEST(Combinators, WithTimeoutTable) {
  auto failing = Future<void>::init();
  auto t1 = withTimeout(failing, seconds(10));
  failing.fail(ValueError("x"));
  EXPECT_TRUE(waitFor(t1)) << "a failure in time counts as finished";

  auto slow = sleepAsync(hours(1));
  EXPECT_FALSE(waitFor(withTimeout(slow, milliseconds(1))));
  EXPECT_TRUE(slow.cancelled());

  auto pending = Future<void>::init();
  auto t3 = withTimeout(pending, ZeroDuration);
  ASSERT_TRUE(t3.completed());
  EXPECT_FALSE(t3.value());
  EXPECT_FALSE(pending.finished());

  auto boolFut = Future<bool>::completedWith(false);
  EXPECT_TRUE(waitFor(withTimeout(boolFut, seconds(1)))) << "the outcome, not the input's value";
}

// Among inputs that are already finished, argument order decides: a is pending, so race(a, b, c)
// gives b, and one over a, c, b gives c.
TEST(Combinators, RaceAndOnePreferTheEarliestFinishedArgument) {
  auto a = Future<int>::init();
  auto b = Future<int>::completedWith(2);
  auto c = Future<int>::completedWith(3);
  auto r = race(a, b, c);
  ASSERT_TRUE(r.completed());
  EXPECT_EQ(r.value().get(), b.base());
  auto o = one(std::vector<Future<int>>{a, c, b});
  ASSERT_TRUE(o.completed());
  EXPECT_EQ(o.value(), c);
  // With no input nothing could ever finish, so the result fails at once instead of staying
  // pending.
  auto empty = one(std::vector<Future<int>>{});
  ASSERT_TRUE(empty.failed());
  EXPECT_EQ(errorText(empty.error()), "Empty Future[T] list");
}

TEST(Combinators, RaceReportsTheFirstToFinishAndUnregisters) {
  auto a = Future<int>::init();
  auto b = Future<int>::init();
  auto r = race(a, b);
  b.fail(ValueError("b"));
  EXPECT_EQ(waitFor(r).get(), b.base());
  // The loser must drop its callback, or a long-lived future would gather one from every race it
  // loses.
  EXPECT_TRUE(a.base()->internalCallbacks.empty());
}

TEST(Combinators, CancellingRaceOneAllLeavesInputsRunningAndUnregistered) {
  auto a = Future<int>::init();
  auto b = Future<int>::init();
  auto r = race(a, b);
  auto o = one(std::vector<Future<int>>{a, b});
  auto all = allFutures(a, b);
  auto fin = allFinished(std::vector<Future<int>>{a, b});
  auto j = join(a);
  // The common reference type lets one loop cancel futures of different result types. Each
  // tryCancel returns true because these futures end at once, without waiting for their inputs.
  for (FutureBaseRef f : {FutureBaseRef(r), FutureBaseRef(o), FutureBaseRef(all),
                          FutureBaseRef(fin), FutureBaseRef(j)}) {
    EXPECT_TRUE(tryCancel(*f));
  }
  EXPECT_FALSE(a.finished());
  EXPECT_FALSE(b.finished());
  EXPECT_TRUE(a.base()->internalCallbacks.empty());
  EXPECT_TRUE(b.base()->internalCallbacks.empty());
}

TEST(Combinators, OrCompletesOnCancelAndFailsOnFailure) {
  auto a = Future<void>::init();
  auto b = Future<void>::init();
  auto o = a || b;
  // A cancelled operand counts as finished, so o completes; only a failure is passed on, as o2
  // shows.
  a.cancelAndSchedule();
  waitFor(o);
  EXPECT_TRUE(o.completed());

  auto c = Future<void, Raises<ValueError>>::init();
  auto d = Future<void, Raises<AsyncTimeoutError>>::init();
  auto o2 = c || d;
  // The declared errors of both operands are joined in operand order, which is checked at compile
  // time.
  static_assert(std::is_same_v<decltype(o2)::ErrorsType, Raises<ValueError, AsyncTimeoutError>>);
  c.fail(ValueError("c"));
  EXPECT_THROW(waitFor(o2), ValueError);
}

TEST(Combinators, AllOfCompletesWhateverTheStates) {
  EXPECT_TRUE(allFutures(std::vector<FutureBaseRef>{}).completed());
  EXPECT_TRUE(allFinished(std::vector<Future<int>>{}).completed());
  auto a = Future<int>::init();
  auto b = Future<int>::init();
  // The same future appears twice; its one ending has to count for both entries, and the returned
  // list keeps all three in order.
  auto all = allFinished(std::vector<Future<int>>{a, b, a});
  a.fail(ValueError("a"));
  step();
  EXPECT_FALSE(all.finished());
  b.complete(2);
  auto list = waitFor(all);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], b);
}

TEST(Combinators, JoinOfFailedCompletesAndCancellingItSparesTheInput) {
  auto a = Future<void>::init();
  auto j = join(a);
  // The error stays with a; join reports only that a is over, so waitFor(j) does not throw.
  a.fail(ValueError("a"));
  waitFor(j);
  EXPECT_TRUE(j.completed());
}

TEST(Combinators, WaitForOfAFinishedFutureRunsNoStep) {
  bool ran = false;
  callSoon(CallbackFunc([](RcObject*, void* flag) { *static_cast<bool*>(flag) = true; }), &ran);
  EXPECT_EQ(waitFor(Future<int>::completedWith(1)), 1);
  EXPECT_FALSE(ran);
  // The queued callback holds the address of the local flag, so it has to run before the test
  // returns.
  step();
  EXPECT_TRUE(ran);
}

TEST(Combinators, SpawnedTaskThatCompletesIsFine) {
  auto f = Future<void>::init();
  asyncSpawn(f);
  f.complete();
  step();
}

Future<void> failingTask() {
  // Suspending first makes the failure come after asyncSpawn has returned, unlike the future in
  // the first death case, which has already failed when it is spawned.
  co_await sleepAsync(ZeroDuration);
  throw ValueError("task broke");
}

// Covers a failure that precedes the spawn, one that follows it, and a cancellation. The 5 ms
// sleeps only keep the loop running so that the end of the task is noticed. The message names the
// task by the name given to init, or by its function for a coroutine.
TEST(CombinatorsDeathTest, SpawnedTaskThatFailsOrIsCancelledStops) {
  EXPECT_DEATH(
      {
        auto f = Future<void>::init("early");
        f.fail(ValueError("already"));
        asyncSpawn(f);
      },
      "Asynchronous task \\[early\\(\\) at asyncfutures_test.cpp:[0-9]+\\] finished with an "
      "exception \"ValueError\"!\nMessage: already\nStack trace: ");
  EXPECT_DEATH(
      {
        asyncSpawn(failingTask());
        waitFor(sleepAsync(milliseconds(5)));
      },
      "Asynchronous task \\[failingTask\\(\\) at asyncfutures_test.cpp:[0-9]+\\] finished with "
      "an exception \"ValueError\"!\nMessage: task broke");
  EXPECT_DEATH(
      {
        auto f = sleepAsync(hours(1));
        asyncSpawn(f);
        (void)tryCancel(baseOf(f));
        waitFor(sleepAsync(milliseconds(5)));
      },
      "Asynchronous task \\[dravent.sleepAsync\\(Duration\\)\\(\\) at .*\\] was cancelled!");
}

}  // namespace
}  // namespace ravo

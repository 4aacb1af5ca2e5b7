/*
 * Checks futures directly, without coroutines of its own: when callbacks run, how results and
 * errors are read, and how cancellation travels. Finishing a future only queues its callbacks and
 * a later step() runs them, so tests look at the trace before and after a step. The callbacks are
 * plain functions that report through gTrace, which the fixture points at a fresh Trace for each
 * test. Cancel requests end at a cancel callback or an awaited child, unless the future refuses
 * them.
 */
#include "dravent/futures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/loop_support.h"

namespace ravo {
namespace {

// Records the order in which callbacks run.
struct Trace {
  std::vector<std::string> events;
};
// Set only while a fixture test runs. A recording callback left in the loop after its test would
// go through a null pointer, so tests must step until theirs have run.
Trace* gTrace = nullptr;

void recordA(RcObject*, void*) {
  gTrace->events.push_back("A");
}
void recordB(RcObject*, void*) {
  gTrace->events.push_back("B");
}
// Reads the string when the callback runs, not when it is registered, so the string must live
// until that step.
void recordUdata(RcObject*, void* udata) {
  gTrace->events.push_back(*static_cast<std::string*>(udata));
}

// Inside ravo a bare testing:: finds ravo::testing with the loop helpers, so GoogleTest's class
// needs the leading colons.
class FuturesTest : public ::testing::Test {
 protected:
  void SetUp() override { gTrace = &trace; }
  void TearDown() override { gTrace = nullptr; }
  static void step() { testing::step(); }
  Trace trace;
};

TEST_F(FuturesTest, CallbacksRunNextStepInRegistrationOrder) {
  auto f = Future<int>::init("producer");
  f.addCallback(CallbackFunc(&recordA));
  f.addCallback(CallbackFunc(&recordB));
  f.complete(1);
  EXPECT_TRUE(trace.events.empty()) << "no callback may run inside complete()";
  EXPECT_EQ(f.state(), FutureState::Completed);
  step();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"A", "B"}));
}

// Going through the loop here too means that a caller of addCallback() is not called back before
// addCallback() returns.
TEST_F(FuturesTest, CallbackOnFinishedFutureIsScheduledNotRun) {
  auto f = Future<void>::completedVoid();
  f.addCallback(CallbackFunc(&recordA));
  EXPECT_TRUE(trace.events.empty());
  step();
  EXPECT_EQ(trace.events.size(), 1u);
}

TEST_F(FuturesTest, RemoveCallbackMatchesFunctionEnvironmentAndUdata) {
  auto f = Future<void>::init();
  std::string x = "x", y = "y";
  f.addCallback(CallbackFunc(&recordUdata), &x);
  f.addCallback(CallbackFunc(&recordUdata), &y);
  f.addCallback(CallbackFunc(&recordUdata), &x);
  auto other = makeRc<RcObject>();
  f.removeCallback(CallbackFunc(&recordUdata, other), &x);  // other environment: no match
  // Drops both registrations made with &x, not just the first, which leaves y as the single event.
  f.removeCallback(CallbackFunc(&recordUdata), &x);
  f.complete();
  step();
  EXPECT_EQ(trace.events, (std::vector<std::string>{"y"}));
}

TEST_F(FuturesTest, CancelledFutureIgnoresLaterFinishing) {
  auto f = Future<int>::init();
  EXPECT_TRUE(tryCancel(baseOf(f)));
  EXPECT_TRUE(f.cancelled());
  // After a cancel, late results are ignored, so a producer need not check whether its consumer
  // gave up. On a completed future a second complete() is fatal instead, as
  // SecondCompletionDefectText shows.
  f.complete(5);
  f.fail(ValueError("late"));
  EXPECT_TRUE(f.cancelled());
  try {
    (void)f.read();
    FAIL();
  } catch (const CancelledError& e) {
    EXPECT_STREQ(e.what(), "Future operation cancelled!");
  }
  auto done = Future<int>::completedWith(3);
  EXPECT_FALSE(tryCancel(baseOf(done)));
  done.cancelAndSchedule();
  EXPECT_TRUE(done.completed());
}

TEST_F(FuturesTest, ReadAndReadError) {
  auto f = Future<int>::init();
  EXPECT_THROW((void)f.read(), FuturePendingError);
  EXPECT_THROW((void)f.readError(), FuturePendingError);
  f.complete(9);
  EXPECT_EQ(f.read(), 9);
  try {
    (void)f.readError();
    FAIL();
  } catch (const FutureCompletedError& e) {
    EXPECT_STREQ(e.what(), "Future is completed, cannot read error");
    // The error carries a reference to the future it is about, so a handler can tell which one was
    // misread.
    EXPECT_EQ(e.future.get(), f.base());
  }
  auto g = Future<int>::init();
  g.fail(ValueError("bad"));
  auto stored = g.readError();
  try {
    (void)g.read();
    FAIL();
  } catch (const ValueError& e) {
    // The very same object is raised, not a copy.
    try {
      std::rethrow_exception(stored);
    } catch (const ValueError& s) {
      EXPECT_EQ(&s, &e);
    }
  }
}

TEST_F(FuturesTest, TryCancelReachesTheChildNotTheParent) {
  auto parent = Future<void>::init();
  auto child = Future<void>::init();
  // Sets by hand the link that cancellation follows from a waiting future to the one it waits for.
  parent.base()->internalChild = FutureBaseRef(child);
  EXPECT_TRUE(tryCancel(baseOf(parent)));
  EXPECT_TRUE(child.cancelled());
  // The parent stays pending: whoever waits for the child has to finish it in response.
  EXPECT_FALSE(parent.finished());
}

// OwnCancelSchedule leaves the outcome of a cancel request to the future's owner, and an empty
// cancel callback set on purpose means a refusal. Without the setCancelCallback() call the request
// would be a defect, as in MisuseTexts.
TEST_F(FuturesTest, OwnCancelScheduleWithoutCallbackCannotBeCancelled) {
  auto f = Future<void>::init("shielded", OwnCancelSchedule);
  f.setCancelCallback({});
  EXPECT_FALSE(tryCancel(baseOf(f)));
  EXPECT_FALSE(f.finished());
  std::string after = "after";
  cancelSoon(baseOf(f), CallbackFunc(&recordUdata), &after);
  for (int i = 0; i < 3; ++i) step();
  EXPECT_FALSE(f.finished()) << "cancelSoon keeps retrying but cannot succeed";
  f.complete();
  step();
  step();
  // The callback is reported once, however many retries there were, and it tells that f has
  // finished, not that it was cancelled.
  EXPECT_EQ(trace.events, (std::vector<std::string>{"after"}));
}

// Unlike completion callbacks, the cancel callback runs inside tryCancel() itself, so no step is
// needed before the trace is read.
TEST_F(FuturesTest, CancelCallbackRunsSynchronously) {
  auto f = Future<void>::init();
  f.setCancelCallback(CallbackFunc(&recordA));
  EXPECT_TRUE(tryCancel(baseOf(f)));
  EXPECT_EQ(trace.events, (std::vector<std::string>{"A"}));
}

TEST_F(FuturesTest, CancelAndWaitCompletesAfterTheTargetFinishes) {
  auto done = Future<void>::completedVoid();
  // With a target that is already finished there is nothing to wait for, so the returned future is
  // completed without a step.
  EXPECT_TRUE(cancelAndWait(done).completed());

  auto stubborn = Future<int>::init("stubborn", OwnCancelSchedule);
  stubborn.setCancelCallback({});
  auto w = cancelAndWait(stubborn);
  step();
  EXPECT_FALSE(w.finished());
  EXPECT_FALSE(tryCancel(baseOf(w))) << "the wait itself cannot be cancelled";
  stubborn.complete(4);  // finishes normally instead of being cancelled
  waitFor(w);
  EXPECT_TRUE(w.completed());
}

TEST_F(FuturesTest, NoCancelShieldsAndForwards) {
  auto inner = Future<int, Raises<ValueError, CancelledError>>::init();
  auto shield = noCancel(inner);
  // The shield refuses cancel requests, so CancelledError drops out of its error list while
  // ValueError stays.
  static_assert(std::is_same_v<decltype(shield)::ErrorsType, Raises<ValueError>>);
  EXPECT_FALSE(tryCancel(baseOf(shield)));
  EXPECT_FALSE(inner.finished());
  inner.fail(ValueError("inner failed"));
  EXPECT_THROW(waitFor(shield), ValueError);
  EXPECT_EQ(shield.error(), inner.error()) << "the same error object is forwarded";
}

// The name given to init() labels the creation place, while complete() is called without one and
// prints [unspecified]. The ID and the line numbers are matched by patterns, as both can change
// between builds or runs.
TEST(FuturesDeathTest, SecondCompletionDefectText) {
  EXPECT_DEATH(
      {
        auto f = Future<int>::init("makeIt");
        f.complete(1);
        f.complete(2);
      },
      "An attempt was made to complete a Future more than once. Details:\n"
      "  Future ID: [0-9]+\n"
      "  Creation location:\n"
      "    futures_test.cpp\\([0-9]+\\)    makeIt\n"
      "  First completion location:\n"
      "    futures_test.cpp\\([0-9]+\\)    \\[unspecified\\]\n"
      "  Second completion location:\n"
      "    futures_test.cpp\\([0-9]+\\)    \\[unspecified\\]");
}

TEST(FuturesDeathTest, MisuseTexts) {
  // No cancel callback was set at all, which is a defect, unlike the deliberately empty one that
  // makes tryCancel() return false.
  EXPECT_DEATH(
      {
        auto f = Future<void>::init("x", OwnCancelSchedule);
        (void)tryCancel(baseOf(f));
      },
      "Cancellation request for non-cancellable future");
  using Typed = Future<int, Raises<AsyncTimeoutError, CancelledError>>;
  // The text names the offending type and then the allowed ones in the order in which Typed
  // declares them.
  EXPECT_DEATH(
      {
        auto f = Typed::init();
        f.fail(ValueError("v"));
      },
      "fail\\(\\): ValueError incompatible with \\[AsyncTimeoutError, CancelledError\\]");
  // Cancelling the inner future directly goes round the shield. The shield's type has no
  // CancelledError to pass on, so forwarding that state is fatal.
  EXPECT_DEATH(
      {
        auto f = Future<void>::init();
        auto shield = noCancel(f);
        (void)tryCancel(baseOf(f));
        waitFor(shield);
      },
      "Unexpected future state \\[Cancelled\\]");
  EXPECT_DEATH(
      {
        auto f = Future<void>::init();
        f.addCallback(CallbackFunc());
      },
      "addCallback with an empty callback");
}

}  // namespace
}  // namespace ravo

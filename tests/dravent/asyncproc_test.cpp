/*
 * Exercises coroutines that return a Future: a body runs during the call up to its first
 * unfinished await, parks there, and is resumed from a later loop step. Tests drive the loop by
 * hand with step() or poll() where the exact step matters, and through waitFor() where only the
 * outcome does. Gate futures passed as arguments let a test decide when a body resumes. The death
 * tests cover defects, such as an error outside a future's declared list, which end the process
 * instead of failing the future.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "dravent/dravent.h"

#include "dravent/loop_support.h"

namespace ravo {
namespace {

using testing::noop;
using testing::step;

Future<int> addLater(int a, int b) {
  co_await sleepAsync(milliseconds(1));
  co_return a + b;
}

Future<int, Raises<ValueError, CancelledError>> failsEarly() {
  throw ValueError("early");
  // Not reached, but needed: a co_ keyword makes this function a coroutine, so the throw is stored
  // in the future. Without one the error would leave the call itself.
  co_return 1;
}

Future<int> onlyFinished() {
  auto f = Future<int>::completedWith(20);
  int v = co_await f;
  co_return v + 1;
}

TEST(AsyncProc, AwaitsAndReturns) {
  auto f = addLater(2, 3);
  EXPECT_FALSE(f.finished());
  EXPECT_EQ(waitFor(f), 5);
  EXPECT_STREQ(f.location(LocationKind::Create).procedure, "addLater");
}

TEST(AsyncProc, AwaitingFinishedFuturesNeverSuspends) {
  // The awaited future is already completed, so the body reaches co_return inside this call: 20 +
  // 1 gives 21 without a loop step.
  auto f = onlyFinished();
  ASSERT_TRUE(f.completed());
  EXPECT_EQ(f.value(), 21);
}

TEST(AsyncProc, ErrorBeforeFirstAwaitGivesFailedFutureNotAThrow) {
  auto f = failsEarly();
  ASSERT_TRUE(f.failed());
  EXPECT_THROW(waitFor(f), ValueError);
}

// Progress is 1 once the body has started and 2 once it has resumed after the await. The caller's
// int must outlive the coroutine.
Future<void> awaitThenMark(Future<void> f, int* progress) {
  *progress = 1;
  co_await f;
  *progress = 2;
}

TEST(AsyncProc, ResumesFromTheLoopNeverInsideComplete) {
  int progress = 0;
  auto child = Future<void>::init();
  auto proc = awaitThenMark(child, &progress);
  EXPECT_EQ(progress, 1);
  child.complete();
  EXPECT_EQ(progress, 1) << "the body must not run inside complete()";
  step();
  EXPECT_EQ(progress, 2);
  EXPECT_TRUE(proc.completed());
}

// The returned future is dropped at once, so the parked coroutine must be kept alive by something
// other than its caller until child completes.
TEST(AsyncProc, AProcedureNobodyHoldsStillRunsToItsEnd) {
  int progress = 0;
  auto child = Future<void>::init();
  (void)awaitThenMark(child, &progress);
  child.complete();
  step();
  EXPECT_EQ(progress, 2);
}

Future<void, CancelOnly> sleepLong() {
  co_await sleepAsync(hours(1));
}
Future<void, CancelOnly> outer() {
  co_await sleepLong();
}

// tryCancel follows the awaited children from outer through sleepLong to the sleep and cancels
// there. Each body then sees the CancelledError in a loop step of its own, so sleepLong finishes
// one step before outer.
TEST(AsyncProc, CancellationReachesTheLeafAndClimbsOneLevelPerStep) {
  auto a = outer();
  // The dispatcher is shared by the thread, so earlier tests may have raised this counter; only
  // the difference is meaningful.
  size_t timersBefore = getThreadDispatcher().clearedTimers;
  EXPECT_TRUE(tryCancel(baseOf(a)));
  EXPECT_EQ(getThreadDispatcher().clearedTimers, timersBefore + 1)
      << "the sleep's timer is cleared at once";
  EXPECT_FALSE(a.finished());
  // The raw pointer stays valid through the next step because outer is still suspended in its
  // co_await, whose temporary future keeps the child alive.
  auto* b = a.base()->internalChild.get();
  ASSERT_NE(b, nullptr);
  step();
  EXPECT_TRUE(b->cancelled());
  EXPECT_FALSE(a.finished());
  step();
  EXPECT_TRUE(a.cancelled());
}

Future<void> awaitsTwo(Future<void> first, Future<void> second) {
  co_await first;
  co_await second;
}

void setFlag(RcObject*, void* flag) {
  *static_cast<bool*>(flag) = true;
}

// Packs two pointers into the single untyped argument a callback gets. It owns neither, and must
// itself live until requestCancel has run.
struct CancelRequest {
  FutureBase* target;
  bool* cancelled;
};

void requestCancel(RcObject*, void* request) {
  auto* r = static_cast<CancelRequest*>(request);
  cancelSoon(*r->target, CallbackFunc(&setFlag), r->cancelled);
}

// The request runs in the step that resumes the waiter of a finished future,
// just before the resumption: it can only land at the waiter's next wait, and
// nothing else in the loop would wake it to try again.
TEST(AsyncProc, CancellationWhileTheWaiterResumesLandsAtItsNextWait) {
  struct Case {
    const char* name;
    bool throughWait;  // the request reaches the body through `wait`'s result
  } cases[] = {{"cancelSoon", false}, {"wait", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Future<void>::init("first");
    auto second = Future<void>::init("second");
    auto body = awaitsTwo(first, second);
    // decltype names the result type without calling wait(). The optional stays empty in the
    // cancelSoon case, so that nothing else is waiting on body there.
    std::optional<decltype(wait(body, hours(1)))> limited;
    if (c.throughWait) limited = wait(body, hours(1));
    FutureBase& target = c.throughWait ? baseOf(*limited) : baseOf(body);
    bool cancelled = false, backstop = false;
    CancelRequest request{&target, &cancelled};
    // Must be queued before first.complete(), which schedules the resumption; in the other order
    // the body would already be parked on second when the request runs.
    callSoon(CallbackFunc(&requestCancel), &request);
    first.complete();
    // Bounds the loop's wait should the retry be left for some later wake-up.
    auto timer = setTimer(fromNow(seconds(2)), CallbackFunc(&setFlag), &backstop);
    while (!cancelled) poll();
    // The timer holds the address of backstop, a local of this iteration, so it has to be gone
    // before the scope ends.
    clearTimer(timer);
    EXPECT_FALSE(backstop) << "the retry waited for an unrelated wake-up";
    EXPECT_TRUE(second.cancelled());
    EXPECT_TRUE(target.cancelled());
    while (!body.finished()) step();
    EXPECT_TRUE(body.cancelled());
  }
}

// Swallows the cancellation, so the future ends completed with 7. A true result from tryCancel
// therefore does not promise a cancelled future.
Future<int> catchesCancel() {
  try {
    co_await sleepAsync(hours(1));
  } catch (const CancelledError&) {
    co_return 7;
  }
  co_return 0;
}

TEST(AsyncProc, BodyThatCatchesCancellationCompletes) {
  auto f = catchesCancel();
  EXPECT_TRUE(tryCancel(baseOf(f)));
  EXPECT_EQ(waitFor(f), 7);
}

Future<void, Raises<ValueError, CancelledError>> raisesListed(Future<void> gate) {
  co_await gate;
  throw ValueError("listed");
}

Future<std::string> catchesChild(Future<void> gate) {
  auto child = raisesListed(gate);
  try {
    co_await child;
  } catch (const ValueError& e) {
    // The waiter sees the very object stored in the child.
    try {
      std::rethrow_exception(child.error());
    } catch (const ValueError& stored) {
      co_return &stored == &e ? "same" : "copy";
    }
  }
  co_return "none";
}

TEST(AsyncProc, ListedErrorFailsTheFutureAndReachesTheWaiter) {
  auto gate = Future<void>::init();
  auto f = catchesChild(gate);
  gate.complete();
  EXPECT_EQ(waitFor(f), "same");
}

Future<void> awaitsAnything(Future<void> f) {
  co_await f;
}

TEST(AsyncProc, AwaitFinishedNeverRaises) {
  auto failing = Future<void>::init();
  // The future is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while captures would die with the temporary lambda at the end of this statement.
  auto proc = [](Future<void> f) -> Future<bool> {
    co_await awaitFinished(f);
    co_return f.failed();
  }(failing);
  failing.fail(ValueError("x"));
  EXPECT_TRUE(waitFor(proc));
}

// A unique_ptr cannot be copied, so both co_return and co_await have to move the value through the
// future.
TEST(AsyncProc, MoveOnlyValuesAreHandedOver) {
  auto make = []() -> Future<std::unique_ptr<int>> {
    co_await sleepAsync(ZeroDuration);
    co_return std::make_unique<int>(42);
  };
  auto use = [](Future<std::unique_ptr<int>> f) -> Future<int> {
    auto p = co_await f;
    co_return *p;
  };
  EXPECT_EQ(waitFor(use(make())), 42);
}

Future<void, HandleAllErrors> throwsForeign() {
  throw std::runtime_error("foreign");
  co_return;
}

// A std::runtime_error is not stored as it is: the future holds an AsyncExceptionError with the
// same text, whose parent() leads to the original exception.
TEST(AsyncProc, HandleAllWrapsForeignExceptions) {
  auto f = throwsForeign();
  ASSERT_TRUE(f.failed());
  try {
    std::rethrow_exception(f.error());
  } catch (const AsyncExceptionError& e) {
    EXPECT_STREQ(e.what(), "foreign");
    EXPECT_THROW(std::rethrow_exception(e.parent()), std::runtime_error);
  }
}

Future<void, Raises<CancelledError>> raisesUndeclared() {
  throw ValueError("undeclared");
  co_return;
}
Future<void> throwsForeignPlain() {
  throw std::runtime_error("foreign");
  co_return;
}

Future<void> awaitsNonRaising(Future<void, Raises<>> g) {
  co_await g;
}

// A future whose type declares no errors but that carries one anyway.
void awaitSmuggledError() {
  // The failed state is written by hand because fail() checks the error against the declared list
  // and would stop this before the await is reached.
  auto f = Future<void, Raises<>>::init();
  f.base()->internalError = std::make_exception_ptr(ValueError("smuggled"));
  f.base()->internalState = FutureState::Failed;
  (void)awaitsNonRaising(f);
}

// A body that drives the loop itself once the loop has resumed it.
Future<void> drivesTheLoop() {
  // Needed first: until this await the body runs on its caller's stack, outside a loop step, where
  // the nested waitFor() would not be a defect.
  co_await sleepAsync(ZeroDuration);
  waitFor(sleepAsync(ZeroDuration));
}

TEST(AsyncProcDeathTest, DefectTexts) {
  EXPECT_DEATH(waitFor(drivesTheLoop()), "poll\\(\\) called from inside a loop step");
  EXPECT_DEATH((void)awaitsAnything(Future<void>()),
               "Async procedure \\(asyncproc_test.cpp\\([0-9]+\\)    awaitsAnything\\) yielded "
               "`nil`, are you await'ing a `nil` Future\\?");
  EXPECT_DEATH(awaitSmuggledError(), "Error set on a non-raising future: smuggled");
  EXPECT_DEATH((void)raisesUndeclared(), "undeclared error escape: ValueError: undeclared");
  EXPECT_DEATH((void)throwsForeignPlain(), "undeclared error escape: Exception: foreign");
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

// Here waitFor() is the consumer in place of a co_await, so its own way of taking a move-only
// value out of a future is covered.
TEST(AsyncProc, WaitForHandsOverMoveOnlyValues) {
  auto make = []() -> Future<std::unique_ptr<int>> {
    co_await sleepAsync(ZeroDuration);
    co_return std::make_unique<int>(5);
  };
  EXPECT_EQ(*waitFor(make()), 5);
}

}  // namespace
}  // namespace ravo

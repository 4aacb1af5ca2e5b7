/*
 * Checks the lock, event, queue and event queue, from plain calls that need no loop to waiters
 * that are cancelled, timed out or too slow. Much of it turns on the hand-over: a release or pop
 * picks the next waiter at once, but that waiter's coroutine resumes only in a later loop step,
 * and several tests act in the gap between the two. step() and steps() advance the loop by hand,
 * while waitFor() runs it until a result is there.
 */
#include "dravent/asyncsync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/loop_support.h"

namespace ravo {
namespace {

using testing::noop;
using testing::step;
using testing::steps;

// Returns the message of the CatchableError that f throws, so a misuse text fits in one
// expectation. Exceptions of other types pass through and fail the test.
std::string errorText(auto&& f) {
  try {
    f();
  } catch (const CatchableError& e) {
    return e.what();
  }
  return "";
}

// Takes the lock, notes the name, holds it until `hold` completes.
Future<void, CancelOnly> holder(Rc<AsyncLock> lock, std::vector<std::string>* log, std::string name,
                                Future<void> hold) {
  co_await lock->acquire();
  log->push_back(name);
  // awaitFinished() does not raise when hold fails, so release() is still reached and no error
  // outside CancelOnly can escape.
  co_await awaitFinished(hold);
  lock->release();
}

TEST(AsyncLock, ReleaseMisuse) {
  auto lock = newAsyncLock();
  EXPECT_EQ(errorText([&] { lock->release(); }), "AsyncLock is not acquired!");
  ASSERT_TRUE(lock->acquire().completed());
  auto waiter = lock->acquire();
  lock->release();  // hands over to the waiter, which has not resumed yet
  // The lock does not become free between two owners, so a newcomer cannot slip in before the
  // waiter resumes.
  EXPECT_TRUE(lock->locked());
  // The lock is held here, but its new owner has not resumed and so cannot be the one releasing
  // it. That is a different misuse from releasing a free lock, with its own text.
  EXPECT_EQ(errorText([&] { lock->release(); }), "AsyncLock was already released!");
  waitFor(waiter);
  lock->release();
  EXPECT_FALSE(lock->locked());
}

TEST(AsyncLock, WaitersServedInOrderSkippingCancelledOnes) {
  auto lock = newAsyncLock();
  std::vector<std::string> log;
  auto gate = Future<void>::init();
  auto first = holder(lock, &log, "first", gate);
  auto a = lock->acquire();
  // This hold is finished beforehand, so b releases the lock as soon as it has logged its name.
  auto b = holder(lock, &log, "b", Future<void>::completedVoid());
  EXPECT_TRUE(tryCancel(baseOf(a)));
  gate.complete();
  waitFor(b);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "b"}));
  steps(2);
  EXPECT_TRUE(a.cancelled());
  EXPECT_FALSE(lock->locked());
}

// No loop step runs between the cancel and the release, so w may still be unfinished by then.
// release() must see that no live waiter is left and free the lock, or the next acquire would park
// behind nobody.
TEST(AsyncLock, OnlyCancelledWaitersDoNotBlockANewcomer) {
  auto lock = newAsyncLock();
  ASSERT_TRUE(lock->acquire().completed());
  auto w = lock->acquire();
  (void)tryCancel(baseOf(w));
  lock->release();
  EXPECT_TRUE(lock->acquire().completed());
  pollFor(w);
  EXPECT_TRUE(w.cancelled());
}

TEST(AsyncEvent, WaitFireClear) {
  auto ev = newAsyncEvent();
  auto w1 = ev->wait();
  auto w2 = ev->wait();
  EXPECT_TRUE(tryCancel(baseOf(w1)));  // removes itself
  ev->fire();
  ev->fire();
  // Waiters complete inside fire() itself, without a loop step; the second fire() on a set event
  // changes nothing.
  EXPECT_TRUE(w2.completed());
  EXPECT_TRUE(ev->wait().completed());
  ev->clear();
  EXPECT_FALSE(ev->isSet());
  auto w3 = ev->wait();
  EXPECT_FALSE(w3.finished());
  ev->fire();
  EXPECT_TRUE(w3.completed());
}

TEST(AsyncQueue, NoWaitOperations) {
  auto q = newAsyncQueue<int>(1);
  // An empty queue of size 0 has a length equal to its size and is still not full, so full()
  // cannot be a bare comparison of the two.
  EXPECT_FALSE(newAsyncQueue<int>(0)->full());
  q->addLastNoWait(1);
  EXPECT_TRUE(q->full());
  EXPECT_EQ(errorText([&] { q->addLastNoWait(2); }), "AsyncQueue is full!");
  EXPECT_EQ(errorText([&] { q->addFirstNoWait(2); }), "AsyncQueue is full!");
  EXPECT_EQ(q->popFirstNoWait(), 1);
  EXPECT_EQ(errorText([&] { (void)q->popFirstNoWait(); }), "AsyncQueue is empty!");
}

// Adding 1 wakes the getter, but it takes its item only when it resumes. By then 0 has been put in
// front, so the getter receives 0 and 1 stays behind.
TEST(AsyncQueue, AddFirstGoesAheadAndWakesAWaitingGetter) {
  auto q = newAsyncQueue<int>();
  auto pop = q->popFirst();
  EXPECT_FALSE(pop.finished());
  q->addLastNoWait(1);
  q->addFirstNoWait(0);
  EXPECT_EQ(waitFor(pop), 0);
  EXPECT_EQ(q->popFirstNoWait(), 1);
}

TEST(AsyncQueue, BoundedPuttersWaitAndCancelledOnesAreSkipped) {
  auto q = newAsyncQueue<std::string>(1);
  ASSERT_TRUE(q->addLast("a").completed());
  auto p1 = q->addLast("b");
  auto p2 = q->addLast("c");
  step();
  EXPECT_FALSE(p1.finished());
  EXPECT_TRUE(tryCancel(baseOf(p1)));
  EXPECT_EQ(q->popFirstNoWait(), "a");  // the free slot goes to p2, not to cancelled p1
  waitFor(p2);
  EXPECT_TRUE(p1.cancelled());
  // "b" was not stored: a cancelled putter takes its item with it, so "c" directly follows "a".
  EXPECT_EQ(q->popFirstNoWait(), "c");
  EXPECT_TRUE(q->empty());
}

// The pop has already granted the free slot to p, which has not resumed yet. A cancel accepted now
// would waste that slot, so tryCancel must refuse and "b" must still arrive.
TEST(AsyncQueue, WokenPutterCannotBeCancelledBeforeItResumes) {
  auto q = newAsyncQueue<std::string>(1);
  q->addLastNoWait("a");
  auto p = q->addLast("b");
  EXPECT_EQ(q->popFirstNoWait(), "a");
  EXPECT_FALSE(tryCancel(baseOf(p))) << "its waiter already completed";
  waitFor(p);
  EXPECT_EQ(q->popFirstNoWait(), "b");
}

// A primitive polled with a time limit while nothing comes: every timed-out
// wait must leave its queue, or the queue grows by one waiter per timeout and
// each later wake-up walks past all of them.
TEST(WaiterQueue, TimedOutWaitsLeaveTheirQueues) {
  auto lock = newAsyncLock();
  ASSERT_TRUE(lock->acquire().completed());
  auto items = newAsyncQueue<int>();
  auto room = newAsyncQueue<int>(1);
  room->addLastNoWait(0);
  auto event = newAsyncEvent();
  // Nothing can satisfy these waits: the lock is held, items is empty, room is full and the event
  // has not been fired. withTimeout() yields false when the time runs out first.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(waitFor(withTimeout(lock->acquire(), nanoseconds(1))));
    EXPECT_FALSE(waitFor(withTimeout(items->popFirst(), nanoseconds(1))));
    EXPECT_FALSE(waitFor(withTimeout(room->addLast(1), nanoseconds(1))));
    EXPECT_FALSE(waitFor(withTimeout(event->wait(), nanoseconds(1))));
  }
  EXPECT_EQ(lock->waiters(), 0u);
  EXPECT_EQ(items->getters(), 0u);
  EXPECT_EQ(room->putters(), 0u);

  // Still in working order.
  auto next = lock->acquire();
  lock->release();
  // The time limit turns a lost hand-over into a failed expectation instead of a hang.
  EXPECT_TRUE(waitFor(withTimeout(next, seconds(5))));
  auto pop = items->popFirst();
  items->addLastNoWait(7);
  EXPECT_EQ(waitFor(pop), 7);
  auto put = room->addLast(2);
  EXPECT_EQ(room->popFirstNoWait(), 0);
  waitFor(put);
  EXPECT_EQ(room->popFirstNoWait(), 2);
}

TEST(AsyncEventQueue, ReadersSeeOnlyNewEventsInBatches) {
  auto eq = newAsyncEventQueue<int>();
  eq->emit(0);  // no readers: discarded
  auto r1 = eq->registerReader();
  auto r2 = eq->registerReader();
  for (int i = 1; i <= 3; ++i) eq->emit(i);
  EXPECT_EQ(waitFor(eq->waitEvents(r1)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(waitFor(eq->waitEvents(r2, 2)), (std::vector<int>{1, 2}));
  EXPECT_EQ(waitFor(eq->waitEvents(r2, 2 - 1)), (std::vector<int>{3}));
  EXPECT_EQ(eq->len(), 0u);
  // The offset counts events dropped after both readers took them, here 1, 2 and 3. Event 0 was
  // never stored and does not count.
  EXPECT_EQ(eq->offset(), 3);
  EXPECT_TRUE(eq->waitEvents(99).completed()) << "an unknown key returns at once";
}

TEST(AsyncEventQueue, CountedWaitCollectsAcrossEmits) {
  auto eq = newAsyncEventQueue<int>();
  auto r = eq->registerReader();
  for (int i = 0; i < 3; ++i) eq->emit(i);
  // Three events are there and five are wanted, so the wait parks until two more are emitted, then
  // returns old and new ones together in order.
  auto w = eq->waitEvents(r, 5);
  step();
  EXPECT_FALSE(w.finished());
  eq->emit(3);
  eq->emit(4);
  EXPECT_EQ(waitFor(w), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncEventQueue, OverflowOfASlowReader) {
  auto eq = newAsyncEventQueue<int>(2);
  auto slow = eq->registerReader();
  auto fast = eq->registerReader();
  eq->emit(1);
  eq->emit(2);
  // Brings fast level with the newest event, so the next emit overflows slow alone and fast can
  // still read 3.
  EXPECT_EQ(waitFor(eq->waitEvents(fast)).size(), 2u);
  eq->emit(3);  // slow is 2 behind: overflowed
  EXPECT_EQ(errorText([&] { waitFor(eq->waitEvents(slow)); }),
            "AsyncEventQueue size exceeds limits");
  EXPECT_EQ(waitFor(eq->waitEvents(fast)), (std::vector<int>{3}));
}

// Neither reader has taken anything, so even the most advanced one is 2 behind when the third
// event comes. Nobody could take it: it is not stored, the two earlier events go too, and both
// readers get the error at their next wait.
TEST(AsyncEventQueue, MostAdvancedReaderAtTheLimitDropsTheEventAndOverflowsAll) {
  auto eq = newAsyncEventQueue<int>(2);
  auto a = eq->registerReader();
  auto b = eq->registerReader();
  eq->emit(1);
  eq->emit(2);
  eq->emit(3);
  EXPECT_EQ(eq->len(), 0u);
  EXPECT_THROW(waitFor(eq->waitEvents(a)), AsyncEventQueueFullError);
  EXPECT_THROW(waitFor(eq->waitEvents(b)), AsyncEventQueueFullError);
}

TEST(AsyncEventQueue, UnregisterWakesAParkedReaderAndCancelFreesTheKey) {
  auto eq = newAsyncEventQueue<int>();
  auto r = eq->registerReader();
  auto w = eq->waitEvents(r);
  step();
  // Ends the parked wait normally, with an empty batch instead of an error.
  eq->unregisterReader(r);
  EXPECT_TRUE(waitFor(w).empty());

  auto r2 = eq->registerReader();
  auto w2 = eq->waitEvents(r2);
  EXPECT_TRUE(tryCancel(baseOf(w2)));
  EXPECT_THROW(waitFor(w2), CancelledError);
  // Works only if the cancelled wait gave up its claim on the key; otherwise this would be the
  // concurrent wait that MisuseTexts expects to be fatal.
  auto w3 = eq->waitEvents(r2);
  eq->emit(7);
  EXPECT_EQ(waitFor(w3), (std::vector<int>{7}));
}

TEST(AsyncEventQueueDeathTest, MisuseTexts) {
  EXPECT_DEATH((void)newAsyncEventQueue<int>(-1), "Limit size should be non-negative integer");
  // No event is emitted, so the first wait is still parked when the second one names the same key.
  EXPECT_DEATH(
      {
        auto eq = newAsyncEventQueue<int>();
        auto r = eq->registerReader();
        auto a = eq->waitEvents(r);
        auto b = eq->waitEvents(r);
      },
      "Concurrent waits on same key are not allowed!");
}

}  // namespace
}  // namespace ravo

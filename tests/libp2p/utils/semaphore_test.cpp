/*
 * Pins how AsyncSemaphore counts slots and queues waiters. An acquire completes at once while a
 * slot is free and otherwise joins the queue; a release serves the oldest waiter before it raises
 * the count. Forced slots can push the count below zero, and it may not exceed the size.
 */
#include "libp2p/utils/semaphore.h"

#include <gtest/gtest.h>

#include <vector>

#include "dravent/dravent.h"

namespace ravo {
namespace {

TEST(AsyncSemaphore, ServesWaitersInOrder) {
  auto sema = newAsyncSemaphore(2);
  auto a = sema->acquire(), b = sema->acquire(), c = sema->acquire(), d = sema->acquire();
  EXPECT_TRUE(a.completed());
  EXPECT_TRUE(b.completed());
  EXPECT_FALSE(c.finished());
  EXPECT_EQ(sema->count, 0);
  EXPECT_EQ(sema->queue.size(), 2u);
  EXPECT_FALSE(sema->tryAcquire());
  sema->release();
  EXPECT_TRUE(c.completed());
  EXPECT_FALSE(d.finished());
  // The released slot went straight to c, so the count stays 0 rather than rising to 1, and nobody
  // can slip in ahead of the queue.
  EXPECT_EQ(sema->count, 0);
  sema->release();
  EXPECT_TRUE(d.completed());
  sema->release();
  sema->release();
  sema->release();  // nothing held any more: ignored
  EXPECT_EQ(sema->count, 2);
  EXPECT_TRUE(sema->queue.empty());
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueue) {
  auto sema = newAsyncSemaphore(1);
  auto held = sema->acquire();
  auto first = sema->acquire(), second = sema->acquire();
  waitFor(cancelAndWait(first));
  EXPECT_TRUE(first.cancelled());
  EXPECT_EQ(sema->queue.size(), 1u);
  // With first gone from the queue, this slot reaches second instead of being lost on a cancelled
  // wait.
  sema->release();
  EXPECT_TRUE(second.completed());
  EXPECT_EQ(sema->count, 0);
  auto third = sema->acquire();
  waitFor(cancelAndWait(third));
  sema->release();  // no waiter left: the slot goes back
  EXPECT_EQ(sema->count, 1);
  EXPECT_TRUE(sema->tryAcquire());
}

TEST(AsyncSemaphore, ForcedSlots) {
  auto sema = newAsyncSemaphore(1);
  EXPECT_EQ(sema->count, 1);
  sema->release();  // fresh: nothing held
  EXPECT_EQ(sema->count, 1);
  ASSERT_TRUE(sema->tryAcquire());
  sema->forceAcquire();
  // One slot taken normally and one forced, out of a size of 1: 1 - 2 = -1.
  EXPECT_EQ(sema->count, -1);
  sema->release();
  EXPECT_EQ(sema->count, 0);
  sema->forceAcquire();
  auto waiter = sema->acquire();
  EXPECT_FALSE(waiter.finished());
  sema->release();  // the oldest waiter gets the slot even while slots are forced
  EXPECT_TRUE(waiter.completed());
  // Forcing took the count from 0 to -1; the release handed its slot to the waiter, which leaves
  // the count as it was.
  EXPECT_EQ(sema->count, -1);
}

Future<void> worker(Rc<AsyncSemaphore> sema, int id, int* running, int* peak,
                    std::vector<int>* order) {
  co_await sema->acquire();
  // Recorded only after the acquire, so the list shows the order in which slots were granted, not
  // the order in which tasks started.
  order->push_back(id);
  *peak = std::max(*peak, ++*running);
  co_await sleepAsync(milliseconds(1));
  --*running;
  sema->release();
}

TEST(AsyncSemaphore, BoundsConcurrentTasks) {
  auto sema = newAsyncSemaphore(2);
  int running = 0, peak = 0;
  std::vector<int> order;
  std::vector<FutureBaseRef> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(worker(sema, i, &running, &peak, &order));
  // The workers hold pointers to this test's locals, so all must finish before it returns.
  waitFor(allFutures(tasks));
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sema->count, 2);
}

TEST(AsyncSemaphoreDeathTest, CountAboveSize) {
  auto sema = newAsyncSemaphore(1);
  sema->count = 2;
  EXPECT_DEATH(sema->release(), "AsyncSemaphore count above its size");
}

}  // namespace
}  // namespace ravo

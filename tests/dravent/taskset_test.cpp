#include "dravent/taskset.h"

#include <gtest/gtest.h>

#include <vector>

#include "dravent/asyncsync.h"

namespace ravo {
namespace {

Future<void, Raises<>> sleeper(Rc<AsyncEvent> done) {
  auto s = sleepAsync(hours(1));
  co_await awaitFinished(s);
  done->fire();
}

TEST(TaskSet, CancelAndWaitAll) {
  TaskSet tasks;
  auto done = newAsyncEvent();
  tasks.add(Future<void, Raises<>>::completedVoid());
  for (int i = 0; i < 40; ++i) tasks.add(sleeper(done));
  EXPECT_EQ(tasks.running(), 40u);
  waitFor(tasks.cancelAndWaitAll());
  EXPECT_TRUE(done->isSet());
  EXPECT_EQ(tasks.running(), 0u);
}

// A finished task leaves the set soon after, so that a set whose owner lives
// long (a connection's muxer) keeps nothing of the tasks that have ended, also
// when no new task comes to prune them; the unfinished ones stay.
TEST(TaskSet, DropsFinishedTasks) {
  TaskSet tasks;
  std::vector<Future<void, Raises<>>> pending;
  for (int i = 0; i < 6; ++i) {
    pending.push_back(Future<void, Raises<>>::init("task"));
    tasks.add(pending.back());
  }
  for (int i = 0; i < 4; ++i) pending[i].complete();
  waitFor(sleepAsync(milliseconds(1)));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Only this test's handle is left on a finished task.
    EXPECT_EQ(baseOf(pending[i]).rcCount(), i < 4 ? 1u : 2u);
  }
  EXPECT_EQ(tasks.running(), 2u);
  waitFor(tasks.cancelAndWaitAll());
  EXPECT_TRUE(pending[4].cancelled());
  EXPECT_TRUE(pending[5].cancelled());
}

}  // namespace
}  // namespace ravo

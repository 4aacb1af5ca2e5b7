#include "dravent/taskset.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ravo

#include <gtest/gtest.h>

#include "dravent/dravent.h"

namespace ravo {
namespace {

Future<int> addLater(int a, int b) {
  co_await sleepAsync(milliseconds(1));
  co_return a + b;
}

Future<int, Raises<ValueError, CancelledError>> failsEarly() {
  throw ValueError("early");
  co_return 1;
}

TEST(AsyncProc, AwaitsAndReturns) {
  auto f = addLater(2, 3);
  EXPECT_FALSE(f.finished());
  EXPECT_EQ(waitFor(f), 5);
}

TEST(AsyncProc, ErrorBeforeFirstAwaitGivesFailedFuture) {
  auto f = failsEarly();
  ASSERT_TRUE(f.failed());
  EXPECT_THROW(waitFor(f), ValueError);
}

}  // namespace
}  // namespace ravo

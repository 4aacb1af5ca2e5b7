#include "ravo/ravo_archive/driver/postgres_driver/postgres_healthcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg_support.h"
#include "ravo/ravo_archive/archive_support.h"

namespace ravo::testing {
namespace {

using ::testing::StartsWith;

// A server of this test's own, which it stops and starts, watched on a test
// clock.
struct Watched {
  PgCluster pg;
  std::string db = pg.running() ? pg.createDatabase() : "";
  Rc<PgAsyncPool> pool = pg.running() ? PgAsyncPool::init(pg.url(db), 2).value() : nullptr;
  TestClock clock;
  std::vector<std::string> calls;
  Future<void, Raises<>> check;

  void start() {
    check = checkConnectivity(
        pool, [this](std::string m) { calls.push_back(std::move(m)); }, clock.sleeper());
  }
  // Waits for the n-th sleep the check asks for and returns its length.
  Duration sleepNumber(size_t n) {
    EXPECT_TRUE(loopUntil([&] { return clock.asked.size() >= n; })) << "sleep " << n;
    return clock.asked.size() >= n ? clock.asked[n - 1] : ZeroDuration;
  }
};

TEST(PostgresHealthCheck, AStoppedServerIsResetTriedTwentyTimesAndReportedOnce) {
  Watched w;
  RAVO_REQUIRE_PG(w.pg);
  w.start();
  EXPECT_EQ(w.sleepNumber(1), seconds(60));
  EXPECT_EQ(w.pool->connections(), 1u);
  ASSERT_TRUE(w.pg.stop());
  w.clock.wake();
  for (size_t trial = 1; trial <= 20; ++trial) {
    EXPECT_EQ(w.sleepNumber(1 + trial), seconds(1)) << trial;
    // The pool was reset: the trials find no connection to reuse.
    EXPECT_EQ(w.pool->connections(), 0u);
    EXPECT_TRUE(w.calls.empty());
    w.clock.wake();
  }
  EXPECT_EQ(w.sleepNumber(22), seconds(60));
  ASSERT_EQ(w.calls.size(), 1u);
  // The first probe's error (on the connection the server dropped), not the
  // trials' (which could not connect).
  EXPECT_THAT(w.calls[0], StartsWith("postgres health check error: error in asyncpool query: "));
  waitFor(cancelAndWait(w.check));
  EXPECT_TRUE(w.check.cancelled());
}

TEST(PostgresHealthCheck, AServerBackDuringTheTrialsIsNotReported) {
  Watched w;
  RAVO_REQUIRE_PG(w.pg);
  w.start();
  EXPECT_EQ(w.sleepNumber(1), seconds(60));
  ASSERT_TRUE(w.pg.stop());
  w.clock.wake();
  for (size_t trial = 1; trial <= 5; ++trial) {
    EXPECT_EQ(w.sleepNumber(1 + trial), seconds(1));
    if (trial == 5) {
      ASSERT_TRUE(w.pg.start());
    }
    w.clock.wake();
  }
  EXPECT_EQ(w.sleepNumber(7), seconds(60));
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(w.pool->connections(), 1u);
  waitFor(cancelAndWait(w.check));
}

}  // namespace
}  // namespace ravo::testing

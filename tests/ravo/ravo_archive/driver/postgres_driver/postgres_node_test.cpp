// A node whose store keeps its archive on the harness server: it archives
// what another node relays and answers that node's store query, its query
// metrics reach the registry's text as the Prometheus client reads it, and its
// teardown leaves no connection on the server and no task of the driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/metrics_exposition.h"
#include "foundation/metrics_support.h"
#include "pg_support.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PostgresStoreNodeTest : public AppTest {};

TEST_F(PostgresStoreNodeTest, ArchivesRelayedMessagesAndLeavesNothingBehind) {
  PgCluster& pg = sharedPg();
  RAVO_REQUIRE_PG(pg);
  std::string db = pg.createDatabase();
  auto store = storeNodeAnswersRelayed(pg.url(db), "127.0.0.15", "127.0.0.16");
  ASSERT_TRUE(store);
  EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM messages").output, "1\n");
  EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM messages_lookup").output, "1\n");

  // The store's write and the query each counted under their labels, in a
  // text the Prometheus client reads as counters and gauges.
  std::string parsed = parsedByPrometheusClient(toText(defaultRegistry()));
  EXPECT_THAT(parsed, Not(HasSubstr("[python failed]")));
  EXPECT_THAT(parsed, HasSubstr("help query_count counter \"number of times a query is being "
                                "performed\""));
  EXPECT_THAT(parsed, HasSubstr("help query_time_secs gauge \"query time measured in "
                                "nanoseconds\""));
  EXPECT_THAT(parsed, HasSubstr("query_count_total {\"query\": \"InsertRow\"} "));
  EXPECT_THAT(parsed, HasSubstr("query_time_secs {\"phase\": \"waitFinish\", \"query\": "
                                "\"InsertRow\"} "));

  auto* archive = dynamic_cast<RavoArchive*>(store->node->ravoArchive.get());
  ASSERT_NE(archive, nullptr);
  Rc<PostgresDriver> driver(dynamic_cast<PostgresDriver*>(archive->driver.get()));
  ASSERT_TRUE(driver);
  EXPECT_GT(driver->tasks->running(), 0u);
  for (auto& app : apps) {
    waitFor(stop(app));
    waitFor(close(app));
  }
  apps.clear();
  EXPECT_EQ(driver->tasks->running(), 0u);
  EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid()")
                .output,
            "0\n");
}

}  // namespace
}  // namespace ravo::testing

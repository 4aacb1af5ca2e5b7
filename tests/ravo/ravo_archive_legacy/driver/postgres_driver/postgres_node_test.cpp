// A node with the legacy store on the harness server: both archives keep
// their rows in the same tables, relayed messages are stored once (by the
// legacy archive), both archives answer every message, in every order of
// starts with and without the legacy store, and teardown leaves no connection
// on the server and no health check of the legacy driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg_support.h"
#include "ravo/factory/shared_store_support.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_archive_legacy/archive.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"
#include "ravo/ravo_archive_legacy/driver/postgres_driver/postgres_driver.h"

namespace ravo::testing {
namespace {

class LegacyPostgresNodeTest : public SharedStoreTest {};

TEST_F(LegacyPostgresNodeTest, BothArchivesShareTheTablesAndNothingIsLeftBehind) {
  PgCluster& pg = sharedPg();
  RAVO_REQUIRE_PG(pg);
  std::string db = pg.createDatabase();
  auto app = storeNode("127.0.0.73", pg.url(db), true);
  ASSERT_TRUE(app);
  RavoNode& node = *app->node;
  auto* archive = dynamic_cast<legacy_archive::RavoArchive*>(node.ravoLegacyArchive.get());
  ASSERT_NE(archive, nullptr);
  Rc<legacy_archive::PostgresDriver> driver(
      dynamic_cast<legacy_archive::PostgresDriver*>(archive->driver.get()));
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->tables->tasks->running(), 2u);

  auto handler =
      makeTopicHandler(node, [](PubsubTopic, RavoMessage) -> Future<void> { co_return; });
  const RavoMessage relayed = msg(1), synced = msg(2);
  waitFor(handler(Topic, relayed));
  auto ingress = waitFor(
      node.ravoArchive->syncMessageIngress(computeMessageHash(Topic, synced), Topic, synced));
  ASSERT_TRUE(ingress.isOk()) << ingress.error();
  EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM messages").output, "2\n");
  EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM messages_lookup").output, "2\n");
  EXPECT_THAT(current(node), ::testing::ElementsAre(relayed, synced));
  EXPECT_THAT(legacy(node), ::testing::ElementsAre(relayed, synced));

  waitFor(stop(app));
  waitFor(close(app));
  apps.clear();
  EXPECT_EQ(driver->tables->tasks->running(), 0u);
  EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid()")
                .output,
            "0\n");
}

// Starts on one database in every order, with the legacy store and without
// it: the legacy archive keeps its rows in the PostgreSQL archive's tables, so
// each start comes up and keeps what every earlier one stored.
TEST_F(LegacyPostgresNodeTest, EveryOrderOfStartsOnOneDatabaseKeepsWhatEachStored) {
  PgCluster& pg = sharedPg();
  RAVO_REQUIRE_PG(pg);
  for (const auto& order : startOrders()) {
    SCOPED_TRACE(order.name);
    const std::string db = pg.createDatabase();
    startInTurn(pg.url(db), order.withLegacy, [&](size_t stored, bool) {
      EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM messages").output,
                std::to_string(stored) + "\n");
      EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM messages_lookup").output,
                std::to_string(stored) + "\n");
    });
  }
}

// The node's connection budget (50 here) holds for both archives together:
// a server that several nodes share is not asked for twice as many.
TEST_F(LegacyPostgresNodeTest, BothArchivesShareOneConnectionBudget) {
  PgCluster& pg = sharedPg();
  RAVO_REQUIRE_PG(pg);
  std::string db = pg.createDatabase();
  auto app = storeNode("127.0.0.74", pg.url(db), true);
  ASSERT_TRUE(app);
  RavoNode& node = *app->node;
  auto* legacyArchive = dynamic_cast<legacy_archive::RavoArchive*>(node.ravoLegacyArchive.get());
  auto* archive = dynamic_cast<RavoArchive*>(node.ravoArchive.get());
  ASSERT_TRUE(legacyArchive && archive);
  auto* legacyDriver = dynamic_cast<legacy_archive::PostgresDriver*>(legacyArchive->driver.get());
  auto* driver = dynamic_cast<PostgresDriver*>(archive->driver.get());
  ASSERT_TRUE(legacyDriver && driver);
  const int64_t pools = legacyDriver->tables->writeConnPool->maxConnections() +
                        legacyDriver->tables->readConnPool->maxConnections() +
                        driver->writeConnPool->maxConnections() +
                        driver->readConnPool->maxConnections();
  EXPECT_LE(pools, 50);
  EXPECT_GE(driver->readConnPool->maxConnections(), 1);
  EXPECT_GE(legacyDriver->tables->readConnPool->maxConnections(), 1);
  waitFor(stop(app));
  waitFor(close(app));
  apps.clear();
}

}  // namespace
}  // namespace ravo::testing

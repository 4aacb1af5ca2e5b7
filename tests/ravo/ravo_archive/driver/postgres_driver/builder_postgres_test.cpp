// The driver builder's "postgres" branch, against the harness server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "migrations/message_store_postgres/pg_migration_manager.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Follows one driver from build to close. The counts of tasks, connections and partitions are read
// while it is open, and the tasks and connections again after `close`, where both must be zero.
TEST(ArchiveDriverBuilderOnPostgres, MakesAMigratedDriverWithItsPartitionsAndTasks) {
  PgCluster& pg = sharedPg();
  RAVO_REQUIRE_PG(pg);
  std::string db = pg.createDatabase();
  std::vector<std::string> fatal;
  auto r = waitFor(newArchiveDriver(pg.url(db), false, true, 50,
                                    [&fatal](std::string m) { fatal.push_back(m); }));
  ASSERT_TRUE(r.isOk()) << r.error();
  auto* driver = dynamic_cast<PostgresDriver*>(r.value().get());
  ASSERT_NE(driver, nullptr);
  // Of the 50 connections asked for, half go to the read pool: 50 / 2 = 25.
  EXPECT_EQ(driver->readConnPool->maxConnections(), 25);
  EXPECT_TRUE(driver->containsAnyPartition());
  // Two health checks, the partition factory and the analysis.
  EXPECT_EQ(driver->tasks->running(), 4u);
  EXPECT_EQ(pg.psql(db, "SELECT version FROM version").output, "8\n");
  // `containsAnyPartition` asks the driver; this asks the catalog. `pg_inherits` also has rows for
  // the indexes of a partition, so the check is for some rows and not for a number of partitions.
  EXPECT_NE(pg.psql(db, "SELECT count(*) FROM pg_inherits").output, "0\n");
  EXPECT_TRUE(waitFor(r.value()->close()).isOk());
  EXPECT_EQ(driver->tasks->running(), 0u);
  EXPECT_TRUE(fatal.empty());
  // The asking psql session is a backend on this database too, so its own pid is left out of the
  // count.
  EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid()")
                .output,
            "0\n");
}

// Each bad input gets its error and changes nothing in the database; a good
// pool on the server still serves queries; no password shows anywhere.
TEST(ArchiveDriverBuilderOnPostgres, BadInputs) {
  PgCluster& pg = sharedPg();
  RAVO_REQUIRE_PG(pg);
  const std::string password = "Secr3t-Of-The-Test";
  std::string db = pg.createDatabase();
  // Migrated by the owner; a role that may read and write the tables but not
  // create any.
  auto owner = waitFor(newArchiveDriver(pg.url(db), false, true, 4, {}));
  ASSERT_TRUE(owner.isOk()) << owner.error();
  // Closed before the partitions are dropped, so that its partition task is not there to make them
  // again.
  ASSERT_TRUE(waitFor(owner.value()->close()).isOk());
  // Without partitions the restricted role's driver has to create one and fails. `relkind = 'r'`
  // keeps the partition indexes, which `pg_inherits` also lists, out of the DROP TABLE.
  ASSERT_EQ(pg.psql(db, "DO $$ BEGIN EXECUTE 'DROP TABLE ' || (SELECT string_agg(c.relname, ',') "
                        "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE c.relkind "
                        "= 'r'); END $$")
                .status,
            0);
  // Roles belong to the whole server, not to one database, so the database's name goes into the
  // role's name to keep it unique.
  ASSERT_EQ(pg.psql(db, "CREATE ROLE " + db + "_r LOGIN PASSWORD '" + password + "'; GRANT SELECT, "
                        "INSERT, DELETE ON messages, messages_lookup, version TO " + db + "_r;")
                .status,
            0);
  std::string legacy = pg.createDatabase();
  // A version 1 database whose one row has storedAt 0. The version 2 script makes a partition only
  // when the smallest and largest storedAt, in seconds, are above 0, so copying this row back
  // finds no partition and fails.
  ASSERT_EQ(pg.psql(legacy, std::string(PgMigrationScripts()[0].sql) +
                                "INSERT INTO messages VALUES ('t', 'c', 'aa', 0, 5, '0', 'h1', 0);")
                .status,
            0);
  const std::string before = pg.psql(db, "SELECT count(*) FROM pg_class").output;
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  std::vector<std::string> fatal;
  OnFatalErrorHandler hook = [&fatal](std::string m) { fatal.push_back(m); };
  struct Case {
    std::string name, url;
    int64_t maxConnections;
    std::string error;
    bool prefixOnly;
  };
  const std::string wrongUrl = pg.url(db, "postgres", password);
  // The errors show how far each build gets. One connection is refused while the read pool is
  // made; a wrong password passes that step and fails at the migration's first query, which is
  // when a connection is first opened.
  const Case cases[] = {
      {"one connection", pg.url(db), 1,
       "failed to init postgres archive driver: error creating read conn pool PgAsyncPool: at least "
       "2 database connections are needed",
       false},
      {"a wrong password", wrongUrl, 4,
       "ArchiveDriver build failed in migration: migrate error could not retrieve current version: "
       "error in getCurrentVersion-existsTable: existsTable failed in getRow: connRes.isErr in "
       "query: error creating DbConnWrapper: failed to establish a new connection: exception "
       "opening new connection: connection to server at \"127.0.0.1\", port " +
           std::to_string(pg.port()) + " failed: FATAL:  password authentication failed for user "
           "\"postgres\"\n",
       false},
      {"a failing script", pg.url(legacy), 4,
       "ArchiveDriver build failed in migration: failed to execute migration statement", false},
      {"a role that may not create partitions", pg.url(db, db + "_r", password), 4,
       "failed to init postgres archive driver: a partition could not be created", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fatal.clear();
    Moment start = now();
    auto r = waitFor(newArchiveDriver(c.url, false, true, c.maxConnections, hook));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), c.error);
    if (c.name == "a role that may not create partitions") {
      // Measured in real time: this build has to keep at it for ten seconds or more before it
      // gives up.
      EXPECT_GE(now() - start, seconds(10));
      ASSERT_EQ(fatal.size(), 2u);
      EXPECT_THAT(fatal[0], StartsWith("error when creating a new partition from empty state: "
                                       "error adding partition [messages_"));
      EXPECT_THAT(fatal[0], HasSubstr("permission denied for schema public"));
      EXPECT_EQ(fatal[1], "a partition could not be created");
    } else {
      EXPECT_TRUE(fatal.empty());
    }
  }
  pg_testing::setLibraryNames({"libravo_no_such_pq.so"});
  auto unloadable = waitFor(newArchiveDriver(pg.url(db), false, true, 4, hook));
  // Put back at once: the pool made below needs the real libpq.
  pg_testing::setLibraryNames({});
  EXPECT_EQ(unloadable.error(),
            "failed to init postgres archive driver: error creating read conn pool PgAsyncPool: "
            "could not load libpq: libravo_no_such_pq.so: cannot open shared object file: No such "
            "file or directory");
  EXPECT_EQ(pg.psql(db, "SELECT count(*) FROM pg_class").output, before);
  // The version 2 statements that ran before the failing one were undone with it.
  EXPECT_EQ(pg.psql(legacy, "SELECT version FROM version").output, "1\n");
  auto good = PgAsyncPool::init(pg.url(db), 2).value();
  EXPECT_TRUE(waitFor(good->pgQuery("SELECT 1")).isOk());
  for (const auto& line : capture.json()) EXPECT_THAT(line, Not(HasSubstr(password)));
  for (const auto& line : capture.text()) EXPECT_THAT(line, Not(HasSubstr(password)));
  for (const auto& line : capture.json()) EXPECT_THAT(line, Not(HasSubstr(pg.password())));
}

}  // namespace
}  // namespace ravo::testing

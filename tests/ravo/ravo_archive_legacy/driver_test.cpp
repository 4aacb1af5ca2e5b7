/*
 * Checks how a database URL and the vacuum and migrate flags become a legacy archive driver, and
 * what happens to the SQLite file on the way. Each test builds through the factory, then looks at
 * the driver's concrete type, its error text, or the file itself through a separate sqlite3 tool.
 * Drivers are closed before the file's final state is read. The tests cover engine selection,
 * schema versions, reclaiming free pages, cleanup after a failed migration, and taking over a file
 * in the other archive's layout.
 */
#include "ravo/ravo_archive_legacy/driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ravo/common/databases/db_test_support.h"
#include "ravo/common/databases/dburl.h"
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive_legacy/driver/postgres_driver/postgres_driver.h"
#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

using legacy_archive::PostgresDriver;
using legacy_archive::QueueDriver;
using legacy_archive::SqliteDriver;
using Built = Result<Rc<legacy_archive::ArchiveDriver>, std::string>;

// Asks for at most five connections, which the pool check below relies on. The future must already
// be finished when the factory returns, for failures as well as for drivers.
Built build(const std::string& url, bool vacuum = false, bool migrate = true) {
  auto f = legacy_archive::newArchiveDriver(url, vacuum, migrate, 5, {});
  EXPECT_TRUE(f.finished());
  return waitFor(f);
}

TEST(LegacyDriverBuilder, PicksTheDriverByTheExactEngine) {
  TempDir dir;
  // The relative paths in the URLs below resolve inside the temporary directory, where the files
  // are looked for at the end.
  InDirectory in(dir.path());
  struct Case {
    std::string url;
    std::string expected;  // "sqlite", "queue", "postgres" or the error
  };
  // Engine names match whole and by case: "Postgres" and "postgresx" both fall through to the
  // queue driver instead of failing. A leading space is tolerated, while a URL without a usable
  // engine part gives an error.
  const Case cases[] = {
      {"sqlite://x.db", "sqlite"},
      {" sqlite://y.db", "sqlite"},
      {"postgres://u:p@localhost:5432/db", "postgres"},
      {"Postgres://u:p@localhost:5432/db", "queue"},
      {"postgresx://u:p@localhost:5432/db", "queue"},
      {"", "error getting db engine in setupRavoArchiveDriver: Incorrect dbUrl; " +
               std::string(DbUrlForms)},
      {"none", "error getting db engine in setupRavoArchiveDriver: Incorrect dbUrl; " +
                   std::string(DbUrlForms)},
      {"sqlite", "error getting db engine in setupRavoArchiveDriver: Incorrect dbUrl; " +
                     std::string(DbUrlForms)},
      {"mysql:/x", "DbUrl failure in ArchiveDriver.new: invalid 'db url' option format; " +
                       std::string(DbUrlForms)},
      {"sqlite://missing/dir/../../z.db", "sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = build(c.url);
    // The error is tested first because a failed result has no driver to cast. Each cast gives
    // null for a different driver type, so the chain falls through to the next one.
    std::string got = r.isErr() ? r.error()
                      : dynamic_cast<SqliteDriver*>(r.value().get()) ? "sqlite"
                      : dynamic_cast<QueueDriver*>(r.value().get())  ? "queue"
                      : dynamic_cast<PostgresDriver*>(r.value().get()) ? "postgres"
                                                                        : "other";
    EXPECT_EQ(got, c.expected);
    if (got == "queue") {
      EXPECT_EQ(dynamic_cast<QueueDriver*>(r.value().get())->capacity, 25'000);
    }
    if (got == "postgres") {
      // Half of the five connections to each pool; nothing connected yet.
      auto& tables = *dynamic_cast<PostgresDriver*>(r.value().get())->tables;
      // Integer division: 5 / 2 gives 2 for each pool, and the odd connection is left unused.
      EXPECT_EQ(tables.readConnPool->maxConnections(), 2);
      EXPECT_EQ(tables.writeConnPool->connections(), 0u);
    }
    if (r.isOk()) {
      EXPECT_TRUE(waitFor(r.value()->close()).isOk());
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("x.db")));
  // Building with migration on brings a new file to schema version 9, the legacy layout.
  EXPECT_EQ(sqlite3Tool(dir.file("x.db"), "PRAGMA user_version;"), "9\n");
  EXPECT_TRUE(std::filesystem::exists(dir.file("y.db")));
}

TEST(LegacyDriverBuilder, APostgresDriverThatCannotBeMadeFailsWithThePrefix) {
  // One connection halves to 0 for each pool, so creation fails at once, without any server being
  // contacted.
  auto f = legacy_archive::newArchiveDriver("postgres://u:p@localhost:5432/db", false, true, 1, {});
  ASSERT_TRUE(f.finished());
  EXPECT_EQ(waitFor(f).error(),
            "failed to init postgres archive driver: error creating read conn pool PgAsyncPool: at "
            "least 2 database connections are needed");
}

TEST(LegacyDriverBuilder, MigratesOnlyWhenAsked) {
  TempDir dir;
  auto r = build("sqlite://" + dir.file("a.db"), false, false);
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(waitFor(r.value()->close()).isOk());
  // 0 is SQLite's default user_version for a new file, so the driver was built without any
  // migration step running.
  EXPECT_EQ(sqlite3Tool(dir.file("a.db"), "PRAGMA user_version;"), "0\n");
}

TEST(LegacyDriverBuilder, VacuumsOnlyAFileWithFreePages) {
  TempDir dir;
  std::string file = dir.file("v.db");
  // Joins the total and the free page counts into one string, so a single comparison notices a
  // change in either.
  auto pages = [&] {
    return sqlite3Tool(file, "PRAGMA page_count;") + sqlite3Tool(file, "PRAGMA freelist_count;");
  };
  {
    auto r = build("sqlite://" + file);
    auto& d = r.value();
    // About 150,000 payload bytes, enough to fill many pages. The payload byte wraps at 256, but
    // the timestamp 100 + i still differs, which keeps the message hashes, and so the primary
    // keys, distinct.
    for (int i = 0; i < 300; ++i) {
      auto m = message(100 + i, "/ct", Bytes(500, static_cast<uint8_t>(i)));
      ASSERT_TRUE(waitFor(d->put("/t", m, digestOf(0), computeMessageHash("/t", m), i)).isOk());
    }
    // A limit of 0 deletes every row. SQLite keeps the emptied pages in the file on its free list
    // until a vacuum.
    ASSERT_TRUE(waitFor(d->deleteOldestMessagesNotWithinLimit(0)).isOk());
    EXPECT_TRUE(waitFor(d->close()).isOk());
  }
  std::string withFree = pages();
  // Without free pages at this point, the vacuum checks below would prove nothing.
  ASSERT_NE(sqlite3Tool(file, "PRAGMA freelist_count;"), "0\n");
  // Without vacuum nothing changes; with it the free pages go.
  EXPECT_TRUE(waitFor(build("sqlite://" + file, false).value()->close()).isOk());
  EXPECT_EQ(pages(), withFree);
  EXPECT_TRUE(waitFor(build("sqlite://" + file, true).value()->close()).isOk());
  EXPECT_EQ(sqlite3Tool(file, "PRAGMA freelist_count;"), "0\n");
  std::string compacted = pages();
  // A second vacuum request on a file with no free pages leaves both counts as they were.
  EXPECT_TRUE(waitFor(build("sqlite://" + file, true).value()->close()).isOk());
  EXPECT_EQ(pages(), compacted);
}

TEST(LegacyDriverBuilder, AFailedMigrationClosesTheDatabase) {
  TempDir dir;
  std::string file = dir.file("f.db");
  {
    auto db = SqliteDatabase::init(file).value();
    // A table already holding this name makes a migration statement fail. The inner scope drops
    // the handle before the driver opens the same file.
    ASSERT_TRUE(execute(*db, "CREATE TABLE Message_before_v9 (x);").isOk());
  }
  auto r = build("sqlite://" + file);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(),
            "error in migrate sqlite: failed to execute migration scripts: failed to execute "
            "migration statement");
  // Closed: the WAL was checkpointed and its files removed.
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
}

// A file of the message archive's own layout: without the migration it is
// refused, unchanged, with what to do; with it the legacy layout takes it.
TEST(LegacyDriverBuilder, ACurrentLayoutFileIsTakenByTheMigrationAndRefusedWithoutIt) {
  TempDir dir;
  std::string file = dir.file("c.db");
  {
    auto db = SqliteDatabase::init(file).value();
    // Gives the file the current archive's layout, at schema version 10. The row inserted next has
    // no storedAt or id value, since that layout lacks both columns.
    ASSERT_TRUE(sqlite_archive::migrate(*db).isOk());
    ASSERT_TRUE(execute(*db, "INSERT INTO Message VALUES (x'33', x'74', x'63', NULL, 2, 70, NULL);")
                    .isOk());
  }
  // Taken before the refused build, to show that the refusal leaves the schema and version 10
  // untouched.
  std::string before = sqlite3Tool(file, ".schema");
  auto refused = build("sqlite://" + file, false, false);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(),
            "failed to init sqlite archive driver: table Message lacks the legacy store's "
            "columns id, storedAt: the database migration at start (storeMessageDbMigration) "
            "brings the store's own layout to the legacy one, every row kept");
  EXPECT_EQ(sqlite3Tool(file, ".schema"), before);
  EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "10\n");
  auto taken = build("sqlite://" + file);
  ASSERT_TRUE(taken.isOk()) << taken.error();
  EXPECT_TRUE(waitFor(taken.value()->close()).isOk());
  // The version goes down, from 10 to 9, as the table is converted to the legacy layout.
  EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "9\n");
  // The row survives with its hash 33, and storedAt is filled from the only time it had, the
  // timestamp 70.
  EXPECT_EQ(sqlite3Tool(file, "SELECT hex(messageHash), storedAt FROM Message;"), "33|70\n");
}

}  // namespace
}  // namespace ravo::testing

/*
 * Drives newArchiveDriver with different URLs and checks the outcome from outside: the exact error
 * of a failing step, the kind of driver made, the schema version, and whether a vacuum ran.
 * build() waits for the asynchronous builder, so a test goes on with a finished Result. Evidence
 * comes from the driver itself, from log lines, which need a LogCapture that exists before the
 * build, and from the file on disk. The closing checks on a file depend on its connections being
 * gone, hence the inner scopes and the explicit release of a driver.
 */
#include "ravo/ravo_archive/driver/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/databases/dburl.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

Result<Rc<ArchiveDriver>, std::string> build(const std::string& url, bool vacuum = false,
                                             bool migrate = true) {
  return waitFor(newArchiveDriver(url, vacuum, migrate, 50, [](std::string) {}));
}

// The match is on raw JSON text with both quotes, so msg must be the entire message, not a part of
// it, and hold nothing that JSON escapes.
bool logged(LogCapture& capture, std::string_view msg) {
  for (const auto& line : capture.json())
    if (line.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) return true;
  return false;
}

TEST(ArchiveDriverBuilder, FailuresInTheOrderOfTheSteps) {
  TempDir dir;
  // A table whose name the first script (version 9) needs: the migration fails.
  std::string blocked = dir.file("blocked.db");
  {
    // The inner scope closes this connection before the builder opens the same file.
    auto db = SqliteDatabase::init(blocked).value();
    ASSERT_TRUE(execute(*db, "CREATE TABLE Message_before_v9 (x);").isOk());
  }
  std::string other = dir.file("other.db");
  {
    // With migrate false the build gets past this one-column table as far as the driver's own
    // init, which cannot create its index on it.
    auto db = SqliteDatabase::init(other).value();
    ASSERT_TRUE(execute(*db, "CREATE TABLE Message (x);").isOk());
  }
  struct Case {
    std::string url;
    bool migrate;
    std::string error;
  };
  // The prefix of each text tells which step gave up. "none" and the empty URL pass the format
  // check and fail only when the engine is read; no directory can be made under /proc, even by
  // root.
  const Case cases[] = {
      {"SQLITE://STORE.DB", true,
       "DbUrl failure in ArchiveDriver.new: invalid 'db url' option format; " +
           std::string(DbUrlForms)},
      {"none", true,
       "error getting db engine in setupRavoArchiveDriver: Incorrect dbUrl; " +
           std::string(DbUrlForms)},
      {"", true,
       "error getting db engine in setupRavoArchiveDriver: Incorrect dbUrl; " +
           std::string(DbUrlForms)},
      {"sqlite://", true,
       "DbUrl failure in ArchiveDriver.new: the sqlite URL names no file; " +
           std::string(DbUrlForms)},
      {"sqlite:///proc/no/such/store.db", true,
       "error in setupRavoArchiveDriver: sqlite: cannot create database directory"},
      {"sqlite://" + blocked, true,
       "error in migrate sqlite: failed to execute migration scripts: failed to execute migration "
       "statement"},
      {"sqlite://" + other, false,
       "failed to init sqlite archive driver: failed to create i_ts index: SQL logic error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = build(c.url, false, c.migrate);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), c.error);
  }
  // The builder closed what it opened: the last connection removed the WAL.
  EXPECT_FALSE(std::filesystem::exists(blocked + "-wal"));
  // Version 0 is SQLite's initial value: the failed migration did not advance it.
  EXPECT_EQ(sqlite3Tool(blocked, "PRAGMA user_version;"), "0\n");
}

TEST(ArchiveDriverBuilder, MakesAMigratedSqliteDriver) {
  TempDir dir;
  // Nothing here creates "sub"; the builder has to.
  std::string file = dir.file("sub/store.sqlite3");
  LogCapture capture;
  auto r = build("sqlite://" + file);
  ASSERT_TRUE(r.isOk()) << r.error();
  auto* driver = dynamic_cast<SqliteDriver*>(r.value().get());
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(getUserVersion(*driver->db).value(), 10);
  EXPECT_TRUE(logged(capture, "sqlite database page stats"));
  EXPECT_TRUE(logged(capture, "setting up sqlite ravo archive driver"));
  EXPECT_FALSE(logged(capture, "starting sqlite database vacuuming"));
  ASSERT_TRUE(waitFor(driver->put(hashOf(1), "t", message(1))).isOk());
  // Overwriting the result drops the last reference to the driver and so closes the file. The raw
  // driver pointer dangles from here on.
  r = Result<Rc<ArchiveDriver>, std::string>();
  EXPECT_EQ(sqlite3Tool(file, "SELECT count(*) FROM Message;"), "1\n");
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
}

TEST(ArchiveDriverBuilder, VacuumsOnlyWithFreePages) {
  TempDir dir;
  std::string file = dir.file("store.sqlite3");
  {
    LogCapture capture;
    auto r = build("sqlite://" + file, true);
    ASSERT_TRUE(r.isOk());
    EXPECT_FALSE(logged(capture, "starting sqlite database vacuuming"));
    auto* driver = static_cast<SqliteDriver*>(r.value().get());
    for (int i = 0; i < 500; ++i) {
      RavoMessageHash h;
      h.data[0] = uint8_t(i);
      // One byte cannot number 500 messages: 44 and 300 both give 44 in the first byte, and only
      // the second, 0 against 1, keeps their hashes apart.
      h.data[1] = uint8_t(i >> 8);
      ASSERT_TRUE(waitFor(driver->put(h, "t", message(i, "/a/1/b/proto", Bytes(400, 1)))).isOk());
    }
    // A limit of 0 deletes all the rows. SQLite keeps the emptied pages on its freelist, which
    // gives the next build something to vacuum.
    ASSERT_TRUE(waitFor(driver->deleteOldestMessagesNotWithinLimit(0)).isOk());
    EXPECT_GT(getFreelistCount(*driver->db).value(), 0);
  }
  LogCapture capture;
  auto r = build("sqlite://" + file, true);
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(logged(capture, "starting sqlite database vacuuming"));
  EXPECT_EQ(getFreelistCount(*static_cast<SqliteDriver*>(r.value().get())->db).value(), 0);
}

TEST(ArchiveDriverBuilder, AFailedVacuumEndsTheBuild) {
  TempDir dir;
  std::string file = dir.file("store.sqlite3");
  auto db = SqliteDatabase::init(file).value();
  ASSERT_TRUE(execute(*db, "CREATE TABLE t(v BLOB);").isOk());
  ASSERT_TRUE(
      execute(*db, "INSERT INTO t SELECT randomblob(5000) FROM (SELECT 1 UNION SELECT 2);").isOk());
  // The deleted blobs leave free pages; without them the builder would skip the vacuum and the
  // build would succeed.
  ASSERT_TRUE(execute(*db, "DELETE FROM t;").isOk());
  // Another connection holds the write lock: the vacuum cannot run.
  ASSERT_TRUE(execute(*db, "BEGIN IMMEDIATE;").isOk());
  // db stays open across this call, since closing it would end the transaction and release the
  // lock.
  auto r = build("sqlite://" + file, true);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "error in vacuum sqlite: failed to execute vacuum: vacuum failed");
}

TEST(ArchiveDriverBuilder, OtherEnginesGetTheInMemoryDriver) {
  // " sqlite://x" validates (it says sqlite), but its engine is " sqlite".
  for (std::string url : {"mysql://u:p@localhost:3306/ravo", " sqlite://x"}) {
    SCOPED_TRACE(url);
    LogCapture capture;
    auto r = build(url);
    ASSERT_TRUE(r.isOk());
    auto* queue = dynamic_cast<QueueDriver*>(r.value().get());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->capacity, 25'000);
    EXPECT_TRUE(logged(capture, "setting up in-memory ravo archive driver"));
  }
  // Taken as SQLite, the second URL would have left a file x in the working directory.
  EXPECT_FALSE(std::filesystem::exists("x"));
}

// PostgreSQL's client library is opened on its first use only: a node on
// SQLite never maps it.
TEST(ArchiveDriverBuilder, ASqliteArchiveNeverMapsLibpq) {
  auto mapsLibpq = [] {
    return readFile("/proc/self/maps").find("libpq.so") != std::string::npos;
  };
  // A library already mapped would make the final check fail whatever the builder did.
  if (mapsLibpq()) GTEST_SKIP() << "another test of this process loaded libpq";
  TempDir dir;
  auto r = build("sqlite://" + dir.file("store.sqlite3"));
  ASSERT_TRUE(r.isOk());
  // Storing and closing come before the check, so that it covers the driver's use as well as its
  // construction.
  ASSERT_TRUE(waitFor(r.value()->put(hashOf(1), "t", message(1))).isOk());
  EXPECT_TRUE(waitFor(r.value()->close()).isOk());
  EXPECT_FALSE(mapsLibpq());
}

}  // namespace
}  // namespace ravo::testing

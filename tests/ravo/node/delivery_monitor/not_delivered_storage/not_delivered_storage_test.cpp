// The not-delivered database as the send monitor opens it, in a working
// directory under /tmp: its schema from the compiled-in script (the sqlite3
// shell reads the file from outside), a second open that runs no script, and
// the failures the monitor's creation reports.
#include "ravo/node/delivery_monitor/not_delivered_storage/not_delivered_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/databases/db_test_support.h"
#include "ravo/node/delivery_monitor/not_delivered_storage/migrations.h"

namespace ravo::testing {
namespace {

std::string shell(const std::string& command) {
  return runCommand(command).output;
}

TEST(NotDeliveredStorage, AFreshDirectoryEndsAtVersionOne) {
  TempDir dir;
  {
    InDirectory in(dir.path());
    auto made = NotDeliveredStorage::create();
    ASSERT_TRUE(made.isOk()) << made.error();
  }
  const std::string file = dir.file("not-delivered-messages.db");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(shell("sqlite3 " + file + " 'PRAGMA user_version;'"), "1\n");
  EXPECT_EQ(shell("sqlite3 " + file + " '.schema NotDelivered'"),
            "CREATE TABLE NotDelivered(messageHash BLOB PRIMARY KEY, pubsubTopic BLOB, message "
            "BLOB, storedAt INTEGER) WITHOUT ROWID;\n");
  ASSERT_EQ(notDeliveredMigrationScripts().size(), 1u);
  EXPECT_EQ(notDeliveredMigrationScripts()[0].version, 1);
}

TEST(NotDeliveredStorage, MigrationOutcomes) {
  TempDir dir;
  const MigrationScript broken[] = {{1, "00001_broken.up.sql", "CREATE TABLE ("}};
  {
    // A database at version 1 runs no script, not even a broken one.
    const std::string file = dir.file("second.db");
    ASSERT_TRUE(NotDeliveredStorage::create(file).isOk());
    auto db = SqliteDatabase::init(file).value();
    EXPECT_TRUE(migrateNotDelivered(*db, broken).isOk());
    ASSERT_TRUE(NotDeliveredStorage::create(file).isOk());
    EXPECT_EQ(shell("sqlite3 " + file + " 'PRAGMA user_version;'"), "1\n");
  }
  {
    auto db = SqliteDatabase::init(dir.file("broken.db")).value();
    auto r = migrateNotDelivered(*db, broken);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), "failed to execute migration scripts: failed to execute migration statement");
    EXPECT_EQ(getUserVersion(*db).value(), 0);
  }
  {
    const std::string file = dir.file("garbage.db");
    std::ofstream(file) << std::string(4096, 'x');
    auto r = NotDeliveredStorage::create(file);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), SqliteDatabase::init(file).error());
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace ravo::testing

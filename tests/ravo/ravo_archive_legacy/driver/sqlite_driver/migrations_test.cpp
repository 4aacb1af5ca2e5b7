#include "ravo/ravo_archive_legacy/driver/sqlite_driver/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ravo/common/databases/db_test_support.h"
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

const std::string kSchema =
    "CREATE TABLE Message ( pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload BLOB, "
    "version INTEGER NOT NULL, timestamp INTEGER NOT NULL, id BLOB, messageHash BLOB, storedAt "
    "INTEGER NOT NULL, meta BLOB, CONSTRAINT messageIndex PRIMARY KEY (messageHash)) WITHOUT "
    "ROWID;\nCREATE INDEX i_ts ON Message (storedAt);\nCREATE INDEX i_query ON Message "
    "(contentTopic, pubsubTopic, storedAt, id);\nCREATE INDEX i_content_rt ON Message "
    "(contentTopic, storedAt, id);\nCREATE INDEX i_pubsub_rt ON Message (pubsubTopic, storedAt, "
    "id);\n";

// The nine columns keyed as `key`, with two rows.
std::string nineColumns(const std::string& key) {
  return "CREATE TABLE Message ( pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload "
         "BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT NULL, id BLOB, messageHash BLOB, "
         "storedAt INTEGER NOT NULL, meta BLOB, CONSTRAINT messageIndex PRIMARY KEY (" +
         key +
         ")) WITHOUT ROWID;"
         "CREATE INDEX i_ts ON Message (storedAt);"
         "INSERT INTO Message VALUES (x'74', x'63', x'0102', 1, 50, x'aa', x'11', 60, NULL),"
         "(x'74', x'63', NULL, 0, 40, x'bb', x'22', 61, x'ff');";
}

std::string rowsOf(const std::string& file, const std::string& table = "Message") {
  return sqlite3Tool(file,
                     "SELECT hex(messageHash), hex(id), storedAt, timestamp, hex(payload), "
                     "hex(meta) FROM " +
                         table + " ORDER BY storedAt;");
}

TEST(LegacyMigration, BringsEveryStartingDatabaseToVersion9) {
  const std::string carried = "11|AA|60|50|0102|\n22|BB|61|40||FF\n";
  struct Case {
    const char* name;
    std::string setup;
    int64_t startVersion;
    std::string rows;
    std::string backup;  // a table set aside, and its rows
    std::string backupRows;
  };
  const Case cases[] = {
      {"an empty file", "", 0, "", "", ""},
      {"a version-7 key at 0, a row without hash",
       nineColumns("pubsubTopic, id, storedAt") +
           "INSERT INTO Message VALUES (x'74', x'63', x'09', 0, 45, x'cc', NULL, 62, NULL);",
       0, carried, "Message_backup_v7", "|CC|62|45|09|\n"},
      {"recorded 7 with a column missing",
       "CREATE TABLE Message (pubsubTopic BLOB, id BLOB, messageHash BLOB, storedAt INTEGER, "
       "timestamp INTEGER, payload BLOB, meta BLOB); CREATE INDEX i_ts ON Message (storedAt);"
       "INSERT INTO Message VALUES (x'74', x'aa', x'11', 60, 50, NULL, NULL);",
       7, "", "Message_backup_v7", "11|AA|60|50||\n"},
      {"recorded 8 with a column missing",
       "CREATE TABLE Message (pubsubTopic BLOB, id BLOB, messageHash BLOB, storedAt INTEGER, "
       "timestamp INTEGER, payload BLOB, meta BLOB); CREATE INDEX i_query ON Message (id);"
       "INSERT INTO Message VALUES (x'74', x'aa', x'11', 60, 50, NULL, NULL);",
       8, "", "Message_backup_v8", "11|AA|60|50||\n"},
      {"a file at 9", nineColumns("messageHash") + "CREATE INDEX i_query ON Message "
                                                   "(contentTopic, pubsubTopic, storedAt, id);",
       9, carried, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The scripts are compiled in: nothing is read from the source tree.
    InDirectory in(dir.path());
    std::string file = dir.file("store.sqlite3");
    {
      auto db = SqliteDatabase::init(file).value();
      for (const auto& s : breakIntoStatements(c.setup)) ASSERT_TRUE(execute(*db, s).isOk()) << s;
      ASSERT_TRUE(setUserVersion(*db, c.startVersion).isOk());
    }
    auto db = SqliteDatabase::init(file).value();
    auto migrated = legacy_archive::migrate(*db);
    ASSERT_TRUE(migrated.isOk()) << migrated.error();
    ASSERT_TRUE(legacy_archive::SqliteDriver::init(db).isOk());
    db->close();
    EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "9\n");
    EXPECT_EQ(sqlite3Tool(file, ".schema Message"), kSchema);
    EXPECT_EQ(rowsOf(file), c.rows);
    EXPECT_EQ(sqlite3Tool(file, "PRAGMA integrity_check;"), "ok\n");
    if (!c.backup.empty()) {
      EXPECT_EQ(rowsOf(file, c.backup), c.backupRows);
      EXPECT_EQ(
          sqlite3Tool(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '" +
                                c.backup + "';"),
          "");
    }
  }
}

TEST(LegacyMigration, AFileInTheCurrentLayoutFailsAtTheDriverAndIsUnchanged) {
  TempDir dir;
  std::string file = dir.file("store.sqlite3");
  {
    auto db = SqliteDatabase::init(file).value();
    ASSERT_TRUE(sqlite_archive::migrate(*db).isOk());
    ASSERT_TRUE(execute(*db, "INSERT INTO Message VALUES (x'33', x'74', x'63', NULL, 2, 70, NULL);")
                    .isOk());
  }
  std::string schemaBefore = sqlite3Tool(file, ".schema");
  auto db = SqliteDatabase::init(file).value();
  ASSERT_TRUE(legacy_archive::migrate(*db).isOk());
  auto driver = legacy_archive::SqliteDriver::init(db);
  ASSERT_TRUE(driver.isErr());
  EXPECT_EQ(driver.error(), "failed to create i_query index: SQL logic error");
  db->close();
  EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "10\n");
  EXPECT_EQ(sqlite3Tool(file, ".schema"), schemaBefore);
  EXPECT_EQ(sqlite3Tool(file, "SELECT hex(messageHash) FROM Message;"), "33\n");
}

// The message archive's migration takes a legacy file at 9, rows and all.
TEST(LegacyMigration, TheMessageArchiveConvertsALegacyFile) {
  TempDir dir;
  std::string file = dir.file("store.sqlite3");
  auto db = SqliteDatabase::init(file).value();
  ASSERT_TRUE(legacy_archive::migrate(*db).isOk());
  auto driver = legacy_archive::SqliteDriver::init(db).value();
  auto m = message(50);
  ASSERT_TRUE(waitFor(driver->put("/t", m, legacy_archive::computeDigest(m), hashOf(1), 60)).isOk());
  EXPECT_TRUE(waitFor(driver->close()).isOk());
  auto again = SqliteDatabase::init(file).value();
  ASSERT_TRUE(sqlite_archive::migrate(*again).isOk());
  again->close();
  EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "10\n");
  EXPECT_EQ(sqlite3Tool(file, "SELECT hex(messageHash), timestamp FROM Message;"),
            "0100000000000000000000000000000000000000000000000000000000000001|50\n");
}

}  // namespace
}  // namespace ravo::testing

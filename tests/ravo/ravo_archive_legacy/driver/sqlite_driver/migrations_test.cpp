#include "ravo/ravo_archive_legacy/driver/sqlite_driver/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ravo/common/databases/db_test_support.h"
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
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

// A file the message archive made alone, as its driver writes it: two
// messages, one without payload.
std::vector<RavoMessage> storesFile(const std::string& file) {
  auto db = SqliteDatabase::init(file).value();
  EXPECT_TRUE(sqlite_archive::migrate(*db).isOk());
  auto driver = SqliteDriver::init(db).value();
  std::vector<RavoMessage> stored = {message(50), message(40, "/app/1/other/proto", {})};
  for (uint8_t i = 0; i < stored.size(); ++i)
    EXPECT_TRUE(waitFor(driver->put(hashOf(i + 1), "/t", stored[i])).isOk());
  EXPECT_TRUE(waitFor(driver->close()).isOk());
  return stored;
}

// The legacy store on a file the store made alone takes its rows, each with
// its digest and its timestamp as its stored-at time (as the message archive
// writes its rows in this layout), and both drivers run on it; it refused the
// file before ("failed to create i_query index: SQL logic error").
TEST(LegacyMigration, TakesAFileOfTheMessageArchivesOwnLayoutWithEveryRow) {
  for (int64_t recorded : {10, 0}) {
    SCOPED_TRACE("recorded " + std::to_string(recorded));
    TempDir dir;
    std::string file = dir.file("store.sqlite3");
    auto stored = storesFile(file);
    sqlite3Tool(file, "PRAGMA user_version = " + std::to_string(recorded) + ";");
    auto db = SqliteDatabase::init(file).value();
    auto migrated = legacy_archive::migrate(*db);
    ASSERT_TRUE(migrated.isOk()) << migrated.error();
    auto legacy = legacy_archive::SqliteDriver::init(db);
    ASSERT_TRUE(legacy.isOk()) << legacy.error();
    auto rows = waitFor(legacy.value()->getAllMessages());
    ASSERT_TRUE(rows.isOk()) << rows.error();
    ASSERT_EQ(rows.value().size(), 2u);
    for (const auto& row : rows.value()) {
      const auto& m = row.hash == hashOf(1) ? stored[0] : stored[1];
      EXPECT_EQ(row.message, m);
      EXPECT_EQ(row.pubsubTopic, "/t");
      const auto digest = legacy_archive::computeDigest(m);
      EXPECT_EQ(row.digest, Bytes(digest.begin(), digest.end()));
      EXPECT_EQ(row.storedAt, m.timestamp);
    }
    EXPECT_TRUE(waitFor(legacy.value()->close()).isOk());
    EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "9\n");
    EXPECT_EQ(sqlite3Tool(file, ".schema Message"), kSchema);
    EXPECT_EQ(sqlite3Tool(file, "PRAGMA integrity_check;"), "ok\n");
    // And the message archive runs on it as it left it.
    auto again = SqliteDatabase::init(file).value();
    ASSERT_TRUE(sqlite_archive::migrate(*again).isOk());
    auto current = SqliteDriver::init(again).value();
    auto page = waitFor(current->getAllMessages());
    ASSERT_TRUE(page.isOk()) << page.error();
    EXPECT_EQ(page.value().size(), 2u);
    EXPECT_TRUE(waitFor(current->close()).isOk());
    EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "9\n");
  }
}

// A taking that fails is undone whole, and a file of the store's own layout
// opened without the migration is refused with what to do.
TEST(LegacyMigration, AFileOfTheMessageArchivesLayoutIsTakenWholeOrLeftAsItWas) {
  TempDir dir;
  std::string file = dir.file("store.sqlite3");
  storesFile(file);
  const std::string schema = sqlite3Tool(file, ".schema"),
                    rows = sqlite3Tool(file, "SELECT hex(messageHash) FROM Message;");
  auto db = SqliteDatabase::init(file).value();
  auto refused = legacy_archive::SqliteDriver::init(db);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(),
            "table Message lacks the legacy store's columns id, storedAt: the database migration "
            "at start (storeMessageDbMigration) brings the store's own layout to the legacy one, "
            "every row kept");
  // The rebuild's scratch name is taken.
  ASSERT_TRUE(execute(*db, "CREATE TABLE Message_before_legacy (x);").isOk());
  auto failed = legacy_archive::migrate(*db);
  ASSERT_TRUE(failed.isErr());
  EXPECT_EQ(failed.error(), "failed to execute migration scripts: SQL logic error");
  ASSERT_TRUE(execute(*db, "DROP TABLE Message_before_legacy;").isOk());
  db->close();
  EXPECT_EQ(sqlite3Tool(file, ".schema"), schema);
  EXPECT_EQ(sqlite3Tool(file, "SELECT hex(messageHash) FROM Message;"), rows);
  EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "10\n");
}

// The message archive's migration keeps a legacy file as it is, the digest
// and the stored-at time (here not the message's timestamp) with every row:
// it converted the file to its own layout, dropping them, and the legacy
// store then refused it.
TEST(LegacyMigration, TheMessageArchiveKeepsALegacyFile) {
  TempDir dir;
  std::string file = dir.file("store.sqlite3");
  auto db = SqliteDatabase::init(file).value();
  ASSERT_TRUE(legacy_archive::migrate(*db).isOk());
  auto driver = legacy_archive::SqliteDriver::init(db).value();
  auto m = message(50);
  ASSERT_TRUE(waitFor(driver->put("/t", m, legacy_archive::computeDigest(m), hashOf(1), 60)).isOk());
  EXPECT_TRUE(waitFor(driver->close()).isOk());
  const std::string kept = sqlite3Tool(file, "SELECT hex(messageHash), hex(id), storedAt FROM Message;");
  auto again = SqliteDatabase::init(file).value();
  ASSERT_TRUE(sqlite_archive::migrate(*again).isOk());
  auto current = SqliteDriver::init(again);
  ASSERT_TRUE(current.isOk()) << current.error();
  EXPECT_TRUE(waitFor(current.value()->close()).isOk());
  EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "9\n");
  EXPECT_EQ(sqlite3Tool(file, "SELECT hex(messageHash), hex(id), storedAt FROM Message;"), kept);
  EXPECT_EQ(sqlite3Tool(file, "SELECT timestamp FROM Message;"), "50\n");
}

}  // namespace
}  // namespace ravo::testing

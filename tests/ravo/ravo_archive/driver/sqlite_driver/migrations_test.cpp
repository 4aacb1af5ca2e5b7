/*
 * Runs the message store's schema migration over databases in different starting layouts and
 * checks what is on disk afterwards. Each case builds a file, sets its user version, migrates it,
 * opens the driver on it and then reads schema, rows and backups with the sqlite3 tool. The order
 * matters, because the driver itself adds indexes that the expected schema contains. Further tests
 * cover the recognition of the version-7 key, scripts read from a directory, and a failing script
 * that must leave the database as it was.
 */
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

// The exact text that ".schema Message" prints, line breaks included, so a change of spacing or
// index order in the create statements fails the comparison.
constexpr std::string_view kSchema =
    "CREATE TABLE Message ( messageHash BLOB NOT NULL PRIMARY KEY, pubsubTopic BLOB NOT NULL, "
    "contentTopic BLOB NOT NULL, payload BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT "
    "NULL, meta BLOB) WITHOUT ROWID;\nCREATE INDEX i_ts ON Message (timestamp);\nCREATE INDEX "
    "i_topic_ts ON Message (contentTopic, pubsubTopic, timestamp);\nCREATE INDEX i_content_ts ON "
    "Message (contentTopic, timestamp);\nCREATE INDEX i_pubsub_ts ON Message (pubsubTopic, "
    "timestamp);\n";

// The older archive's table (pubsubTopic, contentTopic, payload, version,
// timestamp, id, messageHash, storedAt, meta) keyed as `key`, with two rows.
std::string olderTable(const std::string& key) {
  // The two rows differ where a migration could lose data: one has a payload and no meta, the
  // other meta and no payload. Their id and storedAt values differ from hash and timestamp, so
  // mixed-up columns show.
  return "CREATE TABLE Message (pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload "
         "BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT NULL, id BLOB, messageHash BLOB, "
         "storedAt INTEGER NOT NULL, meta BLOB, CONSTRAINT messageIndex PRIMARY KEY (" +
         key +
         ")) WITHOUT ROWID;"
         "CREATE INDEX i_ts ON Message (storedAt);"
         "CREATE INDEX i_query ON Message (contentTopic, pubsubTopic, storedAt, id);"
         "INSERT INTO Message VALUES (x'74', x'63', x'0102', 1, 50, x'aa', x'11', 60, NULL),"
         "(x'74', x'63', NULL, 0, 40, x'bb', x'22', 61, x'ff');";
}

// Reads only the columns that both layouts have, so one expected text serves either. hex() turns
// NULL into an empty string, so a NULL payload or meta shows as nothing between the bars.
std::string rowsOf(const std::string& file, const std::string& table = "Message") {
  return sqlite3Tool(file,
                     "SELECT hex(messageHash), hex(pubsubTopic), hex(contentTopic), "
                     "hex(payload), version, timestamp, hex(meta) FROM " +
                         table + " ORDER BY timestamp;");
}

// Every layout found in the field ends in one the driver runs on, with every
// row: version 10, or the legacy archive's layout at 9 for a table that has
// its columns. The version-10 script would drop the legacy store's digest and
// stored-at time, and that store could not start on the file again.
TEST(ArchiveMigration, BringsEveryStartingDatabaseToALayoutTheDriverRunsOn) {
  // The rows of olderTable() as rowsOf() prints them. Timestamp 40 comes before 50, so the row
  // with hash 22 is first although it was inserted second.
  const std::string carried = "22|74|63||0|40|FF\n11|74|63|0102|1|50|\n";
  struct Case {
    const char* name;
    std::string setup;
    // The user version written to the file before migrating; it need not match the layout, as with
    // the version-10 table marked 0.
    int64_t startVersion;
    std::string rows;
    std::string backup;  // a table set aside with its rows, if any
    bool legacyLayout = false;
  };
  // Tables with the older archive's columns end at version 9 with their rows, whichever key they
  // had. A table already in the version-10 layout keeps its rows and ends at 10. A layout that is
  // not recognised is set aside whole, and an empty Message table takes its place.
  const Case cases[] = {
      {"an empty database", "", 0, "", ""},
      {"a version-7 key at 0", olderTable("pubsubTopic, id, storedAt"), 0, carried, "", true},
      {"the older layout at 9", olderTable("messageHash"), 9, carried, "", true},
      // A version-7 key leaves the hash nullable: such a row goes to a backup.
      {"a version-7 key with a row without hash",
       olderTable("pubsubTopic, id, storedAt") +
           "INSERT INTO Message VALUES (x'74', x'63', x'09', 0, 45, x'cc', NULL, 62, NULL);",
       0, carried, "Message_backup_v7", true},
      {"an unknown layout at 8",
       "CREATE TABLE Message (id INTEGER PRIMARY KEY, body BLOB); CREATE INDEX i_ts ON Message "
       "(id); INSERT INTO Message VALUES (1, x'01'), (2, x'02');",
       8, "", "Message_backup_v8"},
      {"a version-10 table at 0",
       std::string(
           "CREATE TABLE Message ( messageHash BLOB NOT NULL PRIMARY KEY, pubsubTopic BLOB NOT "
           "NULL, contentTopic BLOB NOT NULL, payload BLOB, version INTEGER NOT NULL, timestamp "
           "INTEGER NOT NULL, meta BLOB) WITHOUT ROWID; CREATE INDEX i_ts ON Message (timestamp);"
           "INSERT INTO Message VALUES (x'33', x'74', x'63', NULL, 2, 70, NULL);"),
       0, "33|74|63||2|70|\n", ""},
      {"a database at 10", "", 10, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The scripts are compiled in: nothing is read from the source tree.
    InDirectory in(dir.path());
    std::string file = dir.file("store.sqlite3");
    {
      auto db = SqliteDatabase::init(file).value();
      // The std::string makes this a comparison of text; two plain character pointers would be
      // compared by address.
      if (c.name == std::string("a database at 10")) {
        ASSERT_TRUE(sqlite_archive::createTable(*db).isOk());
        ASSERT_TRUE(sqlite_archive::createOldestMessageTimestampIndex(*db).isOk());
      }
      if (!c.setup.empty()) {
        // The setup holds several statements in one string, so it is split and run piece by piece,
        // and a failure prints the statement at fault.
        for (const auto& s : breakIntoStatements(c.setup)) ASSERT_TRUE(execute(*db, s).isOk()) << s;
      }
      // Set after the tables exist, and within the block, so that the migration below opens the
      // file afresh and finds the version stored there.
      ASSERT_TRUE(setUserVersion(*db, c.startVersion).isOk());
    }
    // Capturing starts only after the setup, so the log lines checked at the end come from the
    // migration and the driver's start.
    LogCapture capture;
    auto db = SqliteDatabase::init(file).value();
    auto migrated = sqlite_archive::migrate(*db);
    ASSERT_TRUE(migrated.isOk()) << migrated.error();
    EXPECT_EQ(getUserVersion(*db).value(), c.legacyLayout ? 9 : 10);
    // Must come before the schema is read: the setups of the version-10 cases create at most the
    // timestamp index, and the driver adds the topic indexes that kSchema lists.
    ASSERT_TRUE(SqliteDriver::init(db).isOk());
    db->close();
    std::string schema = sqlite3Tool(file, ".schema Message");
    if (c.legacyLayout) {
      // Marks each column that is part of the primary key. The version-7 cases start with a key of
      // pubsubTopic, id and storedAt, so finding messageHash as the sole key shows that the table
      // was rebuilt.
      EXPECT_EQ(sqlite3Tool(file,
                            "SELECT group_concat(name || (CASE WHEN pk THEN ' key' ELSE '' END), "
                            "', ') FROM pragma_table_info('Message');"),
                "pubsubTopic, contentTopic, payload, version, timestamp, id, messageHash key, "
                "storedAt, meta\n");
      // The legacy store's own columns must survive with their rows: BB and 61 belong to the row
      // at timestamp 40, AA and 60 to the one at 50.
      EXPECT_EQ(sqlite3Tool(file, "SELECT hex(id), storedAt FROM Message ORDER BY timestamp;"),
                "BB|61\nAA|60\n");
    } else {
      EXPECT_EQ(schema, kSchema);
    }
    EXPECT_EQ(rowsOf(file), c.rows);
    EXPECT_EQ(sqlite3Tool(file, "PRAGMA integrity_check;"), "ok\n");
    if (c.backup == "Message_backup_v7") {
      // The query has no WHERE, so this also shows that the backup holds the row without a hash
      // and none of those carried over.
      EXPECT_EQ(sqlite3Tool(file, "SELECT hex(id), timestamp FROM " + c.backup + ";"), "CC|45\n");
    } else if (!c.backup.empty()) {
      EXPECT_EQ(sqlite3Tool(file, "SELECT id, hex(body) FROM " + c.backup + ";"), "1|01\n2|02\n");
      // Index names are unique within an SQLite database, so an i_ts left on the backup would hold
      // the name that the new Message table needs.
      EXPECT_EQ(
          sqlite3Tool(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '" +
                                c.backup + "';"),
          "");
    }
    bool started = false, finished = false;
    for (const auto& line : capture.json()) {
      started |=
          line.find("starting message store's sqlite database migration") != std::string::npos;
      finished |=
          line.find("finished message store's sqlite database migration") != std::string::npos;
    }
    // Both lines are expected in each case, even for the database that is already at version 10.
    EXPECT_TRUE(started && finished);
  }
}

TEST(ArchiveMigration, RecognisesTheVersion7KeyOnly) {
  struct Case {
    const char* key;
    bool v7;
  };
  // The key must match in full: one column fewer or one more is already another layout.
  const Case cases[] = {{"pubsubTopic, id, storedAt", true},
                        {"pubsubTopic, id", false},
                        {"pubsubTopic, id, storedAt, timestamp", false},
                        {"messageHash", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto db = SqliteDatabase::init(":memory:").value();
    for (const auto& s : breakIntoStatements(olderTable(c.key)))
      ASSERT_TRUE(execute(*db, s).isOk());
    EXPECT_EQ(sqlite_archive::isSchemaVersion7(*db).value(), c.v7);
  }
  // The same three key columns, in another column order.
  auto db = SqliteDatabase::init(":memory:").value();
  // The PRIMARY KEY clause lists the columns in version 7's order, but the table declares them as
  // storedAt, id, pubsubTopic, and that is not taken for version 7.
  ASSERT_TRUE(execute(*db,
                      "CREATE TABLE Message (storedAt INTEGER, id BLOB, pubsubTopic BLOB, PRIMARY "
                      "KEY (pubsubTopic, id, storedAt)) WITHOUT ROWID;")
                  .isOk());
  EXPECT_FALSE(sqlite_archive::isSchemaVersion7(*db).value());
  auto none = SqliteDatabase::init(":memory:").value();
  LogCapture capture;
  // Without a Message table the answer is a plain false and a single log line, whereas the closed
  // database below gives an error. Callers can so tell "not version 7" from "could not look".
  EXPECT_FALSE(sqlite_archive::isSchemaVersion7(*none).value());
  ASSERT_EQ(capture.json().size(), 1u);
  EXPECT_THAT(capture.json()[0], HasSubstr("\"msg\":\"Not considered schema version 7\""));
  EXPECT_THAT(capture.json()[0], HasSubstr("\"topics\":\"ravo archive migration\""));
  none->close();
  EXPECT_EQ(sqlite_archive::isSchemaVersion7(*none).error(),
            "failed to determine the current SchemaVersion: database is closed");
}

TEST(ArchiveMigration, TheDirectoryFormRunsTheSourceTreesScripts) {
  std::string scripts = testdataPath("../../migrations/message_store");
  auto db = SqliteDatabase::init(":memory:").value();
  // The third argument names the directory the scripts are read from; the calls without it use the
  // scripts compiled in. Both ways must lead to version 10 and a table the driver accepts.
  ASSERT_TRUE(sqlite_archive::migrate(*db, 10, scripts).isOk());
  EXPECT_EQ(getUserVersion(*db).value(), 10);
  ASSERT_TRUE(SqliteDriver::init(db).isOk());
  auto failing = SqliteDatabase::init(":memory:").value();
  // The first script's own scratch name is taken.
  ASSERT_TRUE(execute(*failing, "CREATE TABLE Message_before_v9 (x);").isOk());
  // The database is at version 0, so the first script runs and fails on the table name that is
  // already taken.
  EXPECT_EQ(sqlite_archive::migrate(*failing).error(),
            "failed to execute migration scripts: failed to execute migration statement");
  // The failed script left nothing behind.
  EXPECT_EQ(getUserVersion(*failing).value(), 0);
  int64_t tables = 0;
  ASSERT_TRUE(query(*failing, "SELECT count(*) FROM sqlite_master;", [&](sqlite3_stmt* s) {
                tables = sqlite3_column_int64(s, 0);
              }).isOk());
  // sqlite_master lists indexes as well as tables, so a count of 1 means that only the table
  // created above exists and that nothing of the failed script remains.
  EXPECT_EQ(tables, 1);
}

}  // namespace
}  // namespace ravo::testing

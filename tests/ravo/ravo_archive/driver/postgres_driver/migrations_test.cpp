/*
 * Tests the way from the schema scripts to a migrated database. `PgMigrationScripts` holds the
 * versioned texts, `getMigrationScripts` picks those after the stored version up to the target,
 * `breakIntoStatements` cuts a text into statements, and `migrate` runs these under an advisory
 * lock. The first three tests work on texts alone; the `PgMigrate` ones each take a new database
 * on the shared server through `Migrating`, whose test clock stands in for the waits between lock
 * attempts. Counted log lines tell which steps a migration took.
 */
#include "ravo/ravo_archive/driver/postgres_driver/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "migrations/message_store_postgres/pg_migration_manager.h"
#include "pg_support.h"
#include "ravo/ravo_archive/archive_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using postgres_archive::breakIntoStatements;
using postgres_archive::migrate;

// The advisory locks held on the test's database.
const std::string kAdvisoryLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid FROM "
    "pg_database WHERE datname = current_database())";

// The schema scripts as they were published, byte for byte (the tab before
// EXECUTE, the blank after "new version", no line feed after version 5).
const char* const kPublishedScripts[] = {
    // Version 1.
    R"sql(CREATE TABLE IF NOT EXISTS messages (
   pubsubTopic VARCHAR NOT NULL,
   contentTopic VARCHAR NOT NULL,
   payload VARCHAR,
   version INTEGER NOT NULL,
   timestamp BIGINT NOT NULL,
   id VARCHAR NOT NULL,
   messageHash VARCHAR NOT NULL,
   storedAt BIGINT NOT NULL,
   CONSTRAINT messageIndex PRIMARY KEY (messageHash)
);

CREATE TABLE iF NOT EXISTS version (
   version INTEGER NOT NULL
);

INSERT INTO version (version) VALUES(1);
)sql",
    // Version 2.
    R"sql(ALTER TABLE IF EXISTS messages_backup RENAME TO messages;
ALTER TABLE messages RENAME TO messages_backup;
ALTER TABLE messages_backup DROP CONSTRAINT messageIndex;

CREATE TABLE IF NOT EXISTS messages (
   pubsubTopic VARCHAR NOT NULL,
   contentTopic VARCHAR NOT NULL,
   payload VARCHAR,
   version INTEGER NOT NULL,
   timestamp BIGINT NOT NULL,
   id VARCHAR NOT NULL,
   messageHash VARCHAR NOT NULL,
   storedAt BIGINT NOT NULL,
   CONSTRAINT messageIndex PRIMARY KEY (messageHash, storedAt)
  ) PARTITION BY RANGE (storedAt);

DO $$
DECLARE
     min_storedAt numeric;
     max_storedAt numeric;
     min_storedAtSeconds integer = 0;
     max_storedAtSeconds integer = 0;
     partition_name TEXT;
     create_partition_stmt TEXT;
BEGIN
    SELECT MIN(storedAt) into min_storedAt
    FROM messages_backup;

    SELECT MAX(storedAt) into max_storedAt
    FROM messages_backup;

    min_storedAtSeconds := min_storedAt / 1000000000;
    max_storedAtSeconds := max_storedAt / 1000000000;

    partition_name := 'messages_' || min_storedAtSeconds || '_' || max_storedAtSeconds;
    create_partition_stmt := 'CREATE TABLE ' || partition_name ||
                            ' PARTITION OF messages FOR VALUES FROM (' ||
                            min_storedAt || ') TO (' || (max_storedAt + 1) || ')';
    IF min_storedAtSeconds > 0 AND max_storedAtSeconds > 0 THEN
    	EXECUTE create_partition_stmt USING partition_name, min_storedAt, max_storedAt;
    END IF;
END $$;

INSERT INTO messages (
                        pubsubTopic,
                        contentTopic,
                        payload,
                        version,
                        timestamp,
                        id,
                        messageHash,
                        storedAt
                     )
                SELECT pubsubTopic,
                       contentTopic,
                       payload,
                       version,
                       timestamp,
                       id,
                       messageHash,
                       storedAt
                   FROM messages_backup;

DROP TABLE messages_backup;

UPDATE version SET version = 2 WHERE version = 1;
)sql",
    // Version 3.
    R"sql(CREATE INDEX IF NOT EXISTS i_query ON messages
  (contentTopic, pubsubTopic, storedAt, id);

UPDATE version SET version = 3 WHERE version = 2;
)sql",
    // Version 4.
    R"sql(ALTER TABLE messages ADD meta VARCHAR default null;

CREATE INDEX IF NOT EXISTS i_query ON messages (contentTopic, pubsubTopic, storedAt, id);

UPDATE version SET version = 4 WHERE version = 3;
)sql",
    // Version 5.
    R"sql(CREATE INDEX IF NOT EXISTS i_query_storedAt ON messages (storedAt, id);

UPDATE version SET version = 5 WHERE version = 4;)sql",
    // Version 6.
    R"sql(-- we can drop the timestamp column because this data is also kept in the storedAt column
ALTER TABLE messages DROP COLUMN timestamp;

-- from now on we are only interested in the message timestamp
ALTER TABLE messages RENAME COLUMN storedAt TO timestamp;

-- Update to new version 
UPDATE version SET version = 6 WHERE version = 5;
)sql",
    // Version 7.
    R"sql(
-- Create lookup table
CREATE TABLE IF NOT EXISTS messages_lookup (
   timestamp BIGINT NOT NULL,
   messageHash VARCHAR NOT NULL
  );

-- Put data into lookup table
INSERT INTO messages_lookup (messageHash, timestamp) SELECT messageHash, timestamp from messages;

ALTER TABLE messages_lookup ADD CONSTRAINT messageIndexLookupTable PRIMARY KEY (messageHash, timestamp);

-- Create indexes
CREATE INDEX IF NOT EXISTS idx_messages_messagehash ON messages (messagehash);
CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON messages (timestamp);
CREATE INDEX IF NOT EXISTS idx_messages_lookup_messagehash ON messages_lookup (messagehash);
CREATE INDEX IF NOT EXISTS idx_messages_lookup_timestamp ON messages_lookup (timestamp);

DROP INDEX IF EXISTS i_query_storedat;
DROP INDEX IF EXISTS i_query;

CREATE INDEX IF NOT EXISTS idx_query_pubsubtopic ON messages (pubsubTopic);
CREATE INDEX IF NOT EXISTS idx_query_contenttopic ON messages (contentTopic);

-- Update to new version
UPDATE version SET version = 7 WHERE version = 6;
)sql",
};

TEST(PgMigrationScripts, AreThePublishedTextsByteForByte) {
  auto scripts = PgMigrationScripts();
  ASSERT_EQ(scripts.size(), 8u);
  for (size_t i = 0; i < std::size(kPublishedScripts); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(scripts[i].version, int64_t(i + 1));
    EXPECT_EQ(scripts[i].sql, std::string_view(kPublishedScripts[i]));
  }
  // The tab and the trailing blank are spelled out in one-line literals here, because an editor
  // that strips or converts white space could change the script and the long literal above alike
  // and leave them equal.
  EXPECT_THAT(std::string(scripts[1].sql), HasSubstr("    \tEXECUTE create_partition_stmt"));
  EXPECT_THAT(std::string(scripts[5].sql), HasSubstr("-- Update to new version \n"));
  EXPECT_EQ(scripts[4].sql.back(), ';');
  // Ours after them: the store query indexes.
  EXPECT_EQ(scripts[7].version, 8);
  EXPECT_THAT(std::string(scripts[7].sql),
              HasSubstr("ON messages (pubsubTopic, timestamp, messageHash);"));
  EXPECT_THAT(std::string(scripts[7].sql), HasSubstr("UPDATE version SET version = 8 WHERE version = 7;"));
}

// The current version is left out and the target is included: from 5 to 7 gives 6 and 7. Nothing
// is chosen when the database is at the target or past it, but a target of 9 or a current version
// of -1 is an error.
TEST(PgMigrationScripts, AreChosenFromTheVersionToTheTarget) {
  struct Case {
    int64_t current, target;
    std::vector<int64_t> versions;
    std::string error;
  };
  const Case cases[] = {
      {0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, ""}, {5, 7, {6, 7}, ""},  {7, 8, {8}, ""},
      {8, 8, {}, ""},                       {9, 8, {}, ""},      {0, 0, {}, ""},
      {2, 3, {3}, ""},                      {6, 9, {}, "no scripts for version 9"},
      {-1, 8, {}, "no scripts for version -1"},
  };
  auto all = PgMigrationScripts();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.current) + " to " + std::to_string(c.target));
    auto chosen = getMigrationScripts(c.current, c.target);
    if (!c.error.empty()) {
      EXPECT_EQ(chosen.error(), c.error);
      continue;
    }
    ASSERT_TRUE(chosen.isOk());
    // A chosen text carries no version number, so it is traced to its script by address. That also
    // requires the chosen texts to be views of the same storage: a copy would match no script and
    // leave `versions` short.
    std::vector<int64_t> versions;
    for (auto text : chosen.value())
      for (const auto& s : all)
        if (s.sql.data() == text.data()) versions.push_back(s.version);
    EXPECT_EQ(versions, c.versions);
  }
}

// A statement ends with the line that holds a `;`, wherever in the line it stands, except inside a
// `DO $$` block, which ends at its `END $$;` line. Text left over at the end is dropped without an
// error, so a script whose last `;` is missing would lose that statement silently.
TEST(BreakIntoStatements, CutsByLines) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> statements;
  };
  // In the first case the lines up to `);` make one statement, the blank line goes, and the
  // comment stays in front of the DROP TABLE it precedes: two statements from six lines.
  const Case cases[] = {
      {"three lines, a comment, one line",
       "CREATE TABLE t (\n  a INT\n);\n\n-- a comment\nDROP TABLE t;\n",
       {"CREATE TABLE t (\n  a INT\n);", "-- a comment\nDROP TABLE t;"}},
      {"a ; in a comment ends the statement",
       "SELECT 1 -- one; two\nFROM x;\n",
       {"SELECT 1 -- one; two", "FROM x;"}},
      {"the last statement without ; is lost", "SELECT 1;\nSELECT 2\n", {"SELECT 1;"}},
      {"a block without its end is lost", "SELECT 1;\nDO $$\nBEGIN\nNULL;\n", {"SELECT 1;"}},
      {"a block is one statement", "DO $$\nBEGIN\n  NULL;\nEND $$;\nSELECT 1;",
       {"DO $$\nBEGIN\n  NULL;\nEND $$;", "SELECT 1;"}},
      {"blank lines of any white space", " \t\n\r\nSELECT 1;\n\n", {"SELECT 1;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(breakIntoStatements(c.script), c.statements);
  }
  auto scripts = PgMigrationScripts();
  std::vector<size_t> counts;
  // The counts add up to 3 + 8 + 2 + 3 + 2 + 3 + 12 + 7 = 40, the number of statements the
  // migration tests below expect in the log. A script that gains or loses a statement changes
  // both.
  for (const auto& s : scripts) counts.push_back(breakIntoStatements(s.sql).size());
  EXPECT_THAT(counts, ElementsAre(3, 8, 2, 3, 2, 3, 12, 7));
  auto six = breakIntoStatements(scripts[5].sql);
  EXPECT_EQ(six[0].rfind("-- we can drop the timestamp column", 0), 0u);
  EXPECT_EQ(six[2], "-- Update to new version \nUPDATE version SET version = 6 WHERE version = 5;");
  auto seven = breakIntoStatements(scripts[6].sql);
  EXPECT_EQ(seven[0].rfind("-- Create lookup table\nCREATE TABLE IF NOT EXISTS messages_lookup", 0),
            0u);
  auto two = breakIntoStatements(scripts[1].sql);
  // Three ALTER TABLE and one CREATE TABLE come first, so the block is at index 4. Its inner lines
  // ending in `;` must not cut it.
  EXPECT_EQ(two[4].rfind("DO $$\nDECLARE", 0), 0u);
  EXPECT_THAT(two[4], ::testing::EndsWith("END $$;"));
}

// A new, empty database and the drivers a test opens on it. It is built before `RAVO_REQUIRE_PG`
// is reached, so without a running server it must not ask for a database. `drivers` keeps each
// driver until the destructor closes it, while the clock they sleep on is still alive.
struct Migrating {
  PgCluster& pg = sharedPg();
  std::string db = pg.running() ? pg.createDatabase() : "";
  TestClock clock;
  std::vector<Rc<PostgresDriver>> drivers;

  // Each call opens another driver with its own connections on the same database, which is how two
  // instances meet in one test. `init` leaves the schema alone; the tests call `migrate`
  // themselves.
  Rc<PostgresDriver> driver() {
    auto d = PostgresDriver::init(pg.url(db), 4, {}, {clock.wall(), clock.sleeper()}).value();
    drivers.push_back(d);
    return d;
  }
  ~Migrating() {
    for (auto& d : drivers) (void)waitFor(d->close());
  }
  std::string sql(const std::string& q) { return pg.psql(db, q).output; }
  std::string version() { return sql("SELECT version FROM version"); }
};

int countLines(const std::vector<std::string>& lines, const std::string& what) {
  int n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

TEST(PgMigrate, AFreshDatabaseRunsEveryScript) {
  Migrating m;
  RAVO_REQUIRE_PG(m.pg);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto r = waitFor(migrate(m.driver()));
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(countLines(capture.text(), "executing migration statement"), 40);
  EXPECT_EQ(m.version(), "8\n");
  std::string messages = m.pg.describe(m.db, "messages");
  // PostgreSQL folds unquoted names to lower case, so the scripts' messageIndex shows up as
  // messageindex. The key columns read "timestamp" because version 6 renamed storedAt, and the
  // partition key and primary key follow a renamed column.
  EXPECT_THAT(messages, HasSubstr("Partitioned table \"public.messages\""));
  EXPECT_THAT(messages, HasSubstr("Partition key: RANGE (\"timestamp\")"));
  EXPECT_THAT(messages, HasSubstr("\"messageindex\" PRIMARY KEY, btree (messagehash, \"timestamp\")"));
  for (const char* index :
       {"\"idx_messages_messagehash\" btree (messagehash)",
        "\"idx_messages_timestamp\" btree (\"timestamp\")",
        "\"idx_query_contenttopic_timestamp\" btree (contenttopic, \"timestamp\", messagehash)",
        "\"idx_query_pubsubtopic_timestamp\" btree (pubsubtopic, \"timestamp\", messagehash)",
        "\"idx_query_topics_timestamp\" btree (contenttopic, pubsubtopic, \"timestamp\", "
        "messagehash)"})
    EXPECT_THAT(messages, HasSubstr(index));
  // The single-column topic indexes the version-8 ones replace.
  EXPECT_THAT(messages, Not(HasSubstr("idx_query_contenttopic\"")));
  // The closing quote is part of the pattern; without it the new `idx_query_pubsubtopic_timestamp`
  // would match as well.
  EXPECT_THAT(messages, Not(HasSubstr("idx_query_pubsubtopic\"")));
  EXPECT_THAT(messages, Not(HasSubstr("i_query")));
  std::string lookup = m.pg.describe(m.db, "messages_lookup");
  EXPECT_THAT(lookup,
              HasSubstr("\"messageindexlookuptable\" PRIMARY KEY, btree (messagehash, \"timestamp\")"));
  EXPECT_THAT(lookup, HasSubstr("idx_messages_lookup_messagehash"));
  EXPECT_THAT(lookup, HasSubstr("idx_messages_lookup_timestamp"));
  // With no rows MIN and MAX are null, the script's IF does not hold, and version 2 makes no
  // partition. A fresh database comes out of `migrate` without any.
  EXPECT_EQ(m.sql("SELECT count(*) FROM pg_inherits"), "0\n");
  // At the target: up to date, and the lock is not even asked for.
  PsqlSession other(m.pg, m.db);
  other.send("SELECT pg_advisory_lock(841886);");
  // The lock may not be held yet when `send` returns, so the test polls pg_locks; otherwise the
  // migration could get through before it and the check would prove nothing.
  ASSERT_TRUE(loopUntil([&] {
    return m.sql(kAdvisoryLocks) == "1\n";
  }));
  capture.clear();
  EXPECT_TRUE(waitFor(migrate(m.driver())).isOk());
  EXPECT_EQ(countLines(capture.text(), "database schema is up to date"), 1);
  EXPECT_EQ(countLines(capture.text(), "try_advisory_lock"), 0);
}

TEST(PgMigrate, AVersionOneDatabaseKeepsItsRowsInOnePartition) {
  Migrating m;
  RAVO_REQUIRE_PG(m.pg);
  ASSERT_EQ(m.pg.psql(m.db, std::string(PgMigrationScripts()[0].sql)).status, 0);
  ASSERT_EQ(m.pg.psql(m.db,
                      "INSERT INTO messages VALUES ('/ravo/2/rs/0/0', '/a/1/b/proto', 'aa', 0, 5, "
                      "'0', 'h1', 1700000000000000000), ('/ravo/2/rs/0/0', '/a/1/b/proto', 'bb', 0, "
                      "6, '0', 'h2', 1700000100000000000);")
                .status,
            0);
  auto r = waitFor(migrate(m.driver()));
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(m.version(), "8\n");
  // The partition is named after the smallest and largest storedAt in whole seconds. Its range
  // ends at the largest plus 1, since an upper bound is exclusive: that is what lets h2, at
  // 1700000100000000000, in.
  EXPECT_EQ(m.sql("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE "
                  "c.relkind = 'r'"),
            "messages_1700000000_1700000100\n");
  // The values are the old storedAt ones. The rows' own timestamps, 5 and 6, went with the column
  // that version 6 drops.
  EXPECT_EQ(m.sql("SELECT messagehash, timestamp FROM messages ORDER BY 2"),
            "h1|1700000000000000000\nh2|1700000100000000000\n");
  EXPECT_EQ(m.sql("SELECT messagehash, timestamp FROM messages_lookup ORDER BY 2"),
            "h1|1700000000000000000\nh2|1700000100000000000\n");
}

// The row's storedAt of 0 gives 0 seconds, so version 2 makes no partition and its INSERT fails
// after the old table has been renamed and a new one created. The checks below show all of that
// undone and the lock given back.
TEST(PgMigrate, AFailingScriptLeavesNothingOfItself) {
  Migrating m;
  RAVO_REQUIRE_PG(m.pg);
  ASSERT_EQ(m.pg.psql(m.db, std::string(PgMigrationScripts()[0].sql)).status, 0);
  ASSERT_EQ(m.pg.psql(m.db,
                      "INSERT INTO messages VALUES ('t', 'c', 'aa', 0, 5, '0', 'h1', 0);")
                .status,
            0);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  EXPECT_EQ(errorOf(migrate(m.driver())), "failed to execute migration statement");
  EXPECT_EQ(countLines(capture.text(), "failed to execute migration statement"), 1);
  EXPECT_EQ(m.version(), "1\n");
  EXPECT_EQ(m.sql("SELECT relkind FROM pg_class WHERE relname = 'messages'"), "r\n");
  EXPECT_EQ(m.sql("SELECT count(*) FROM pg_class WHERE relname = 'messages_backup'"), "0\n");
  EXPECT_EQ(m.sql("SELECT messagehash FROM messages"), "h1\n");
  EXPECT_EQ(m.sql(kAdvisoryLocks), "0\n");
}

// A version other than the target counts as outdated, even the newer 9 against 8: the lock is
// taken, no script is chosen and the lock is released. A target without scripts fails earlier,
// before the lock is asked for.
TEST(PgMigrate, ANewerDatabaseIsLeftAsItIsAndATargetWithoutScriptsRunsNothing) {
  Migrating m;
  RAVO_REQUIRE_PG(m.pg);
  ASSERT_EQ(m.pg.psql(m.db, "CREATE TABLE version (version INTEGER NOT NULL); INSERT INTO version "
                            "VALUES (9);")
                .status,
            0);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  EXPECT_TRUE(waitFor(migrate(m.driver())).isOk());
  EXPECT_EQ(countLines(capture.text(), "database schema is outdated"), 1);
  EXPECT_EQ(countLines(capture.text(), "try_advisory_lock"), 1);
  EXPECT_EQ(countLines(capture.text(), "advisory_unlock"), 1);
  EXPECT_EQ(countLines(capture.text(), "executing migration statement"), 0);
  EXPECT_EQ(m.sql(kAdvisoryLocks), "0\n");
  ASSERT_EQ(m.pg.psql(m.db, "UPDATE version SET version = 6").status, 0);
  capture.clear();
  EXPECT_EQ(errorOf(migrate(m.driver(), 9)), "migrate error: no scripts for version 9");
  EXPECT_EQ(countLines(capture.text(), "try_advisory_lock"), 0);
  EXPECT_EQ(m.version(), "6\n");
  // A version table without a row is not taken for a new database: the empty answer fails to parse
  // as a number, and the migration stops there.
  ASSERT_EQ(m.pg.psql(m.db, "DELETE FROM version").status, 0);
  EXPECT_THAT(errorOf(migrate(m.driver())),
              StartsWith("migrate error could not retrieve current version: error in "
                         "getCurrentVersion: exception in getInt, parseInt, str:  query: SELECT "
                         "version FROM version"));
}

TEST(PgMigrate, TwoDriversMigratingAtOnceBothSucceedAndOneRunsTheScripts) {
  Migrating m;
  RAVO_REQUIRE_PG(m.pg);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  // Both are started before either is waited for, so they compete for the lock. The loser sleeps
  // on the test clock, and the loop finishes those sleeps after short real pauses that let both
  // proceed.
  auto a = migrate(m.driver());
  auto b = migrate(m.driver());
  // The second waits a second at a time on the test clock.
  while (!a.finished() || !b.finished()) {
    waitFor(sleepAsync(milliseconds(5)));
    for (auto& s : m.clock.pending)
      if (!s.finished()) s.complete();
  }
  EXPECT_TRUE(a.value().isOk()) << a.value().error();
  EXPECT_TRUE(b.value().isOk()) << b.value().error();
  // 40 and not 80: whichever driver gets the lock second finds the schema done and runs no
  // statement.
  EXPECT_EQ(countLines(capture.text(), "executing migration statement"), 40);
  EXPECT_EQ(countLines(capture.text(), "finished message store's postgres database migration"), 1);
  EXPECT_EQ(m.version(), "8\n");
}

TEST(PgMigrate, ALockHeldForAMinuteFailsTheMigration) {
  Migrating m;
  RAVO_REQUIRE_PG(m.pg);
  PsqlSession other(m.pg, m.db);
  other.send("SELECT pg_advisory_lock(841886);");
  ASSERT_TRUE(loopUntil([&] {
    return m.sql(kAdvisoryLocks) == "1\n";
  }));
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto r = migrate(m.driver());
  // Sixty tries a second apart, played on the test clock so that no real minute passes. Round
  // `waited` holds until the list has grown past that many sleeps, which means a new one is
  // pending, checks its length and wakes it. A 61st sleep would break the count below.
  for (int waited = 0; waited < 60; ++waited) {
    ASSERT_TRUE(loopUntil([&] { return m.clock.pending.size() > size_t(waited); })) << waited;
    EXPECT_EQ(m.clock.asked.back(), seconds(1));
    m.clock.wake();
  }
  EXPECT_EQ(errorOf(r), "failed to lock the db");
  EXPECT_EQ(m.clock.asked.size(), 60u);
  EXPECT_EQ(countLines(capture.text(), "failed to acquire lock"), 1);
  EXPECT_EQ(countLines(capture.text(), "another ravo instance is currently executing a migration"),
            1);
  EXPECT_EQ(countLines(capture.text(), "executing migration statement"), 0);
  EXPECT_EQ(m.sql("SELECT count(*) FROM pg_tables WHERE tablename = 'version'"), "0\n");
}

}  // namespace
}  // namespace ravo::testing

/*
 * Tests the archive driver for PostgreSQL from its connection pools up to its background tasks.
 * Apart from the pool set-up cases, a test builds an OnServer, bails out through RAVO_REQUIRE_PG
 * when there is no server, and then acts through f.driver while checking the outcome independently
 * with SQL run by f.sql or f.pg.psql. Tests that store messages call hourPartition first, because
 * a row whose timestamp lies in no partition is refused. Where a result depends on another
 * session's lock, the test waits in loopUntil until the server reports that state, so the order of
 * steps does not hang on timing.
 */
#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"
#include "ravo/ravo_archive_legacy/common.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The connection limit is halved between the read and write pools, rounding down: 7 gives 3 and 3,
// while 1 would leave each pool with none and is refused. The URL without a port fails to parse,
// and its error must show the password as ***.
TEST(PostgresDriver, InitRefusesTooFewConnectionsAndBadUrls) {
  EXPECT_EQ(PostgresDriver::init("postgres://u:secret@h:1/d", 1, {}).error(),
            "error creating read conn pool PgAsyncPool: at least 2 database connections are needed");
  EXPECT_EQ(PostgresDriver::init("postgres://u:secret@h/d", 50, {}).error(),
            "error creating read conn pool PgAsyncPool: could not properly parse dbUrl: "
            "postgres://u:***@h/d");
  auto made = PostgresDriver::init("postgres://u:secret@h:1/d", 7, {});
  ASSERT_TRUE(made.isOk());
  EXPECT_EQ(made.value()->readConnPool->maxConnections(), 3);
  EXPECT_EQ(made.value()->writeConnPool->maxConnections(), 3);
  // With an empty handler as the third argument no background task is started;
  // CloseEndsTheHealthChecks passes one and finds two.
  EXPECT_EQ(made.value()->tasks->running(), 0u);
  EXPECT_TRUE(waitFor(made.value()->close()).isOk());
}

TEST(PostgresDriver, StoresAMessageOnceWithItsLookupRowAndDigest) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  f.hourPartition(kHour);
  const node::Timestamp ts = kHour * kSecond + 5;
  RavoMessage full = message(ts, "/a/1/full/proto", {0xde, 0xad});
  full.meta = {1, 2};
  // 0x7ffffffe is 2147483646, one below the largest value of the signed 32-bit column, so it must
  // come back unchanged.
  full.version = 0x7ffffffe;
  full.ephemeral = true;
  full.proof = {3};
  RavoMessage bare = message(ts + 1, "/a/1/bare/proto", {});
  // The second pass stores the same hashes at the same timestamps. Those puts must succeed too,
  // yet add no row to either table.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(waitFor(f.driver->put(hashOf(1), kTopic, full)).isOk());
    ASSERT_TRUE(waitFor(f.driver->put(hashOf(2), "", bare)).isOk());
  }
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages"), "2\n");
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages_lookup"), "2\n");
  auto digest = legacy_archive::computeDigest(full);
  // Payload is stored as hex text and the id is the legacy digest. An empty meta becomes NULL, so
  // the bare message reads back as an empty payload, version 0 and t.
  EXPECT_EQ(f.sql("SELECT id, payload, version, meta IS NULL FROM messages ORDER BY timestamp"),
            toHex(ByteView(digest.data(), digest.size())) + "|dead|2147483646|f\n" +
                toHex(ByteView(legacy_archive::computeDigest(bare).data(), 32)) + "||0|t\n");
  auto rows = value(f.driver->getAllMessages());
  ASSERT_EQ(rows.size(), 2u);
  // The ephemeral flag and the proof are not kept by the archive, so the expected message drops
  // both before the comparison.
  RavoMessage stored = full;
  stored.ephemeral = false;
  stored.proof.clear();
  EXPECT_EQ(rows[0], (ArchiveRow{hashOf(1), kTopic, stored}));
  EXPECT_EQ(rows[1], (ArchiveRow{hashOf(2), "", bare}));
}

TEST(PostgresDriver, AFailedOrInterruptedPutLeavesBothRowsOrNeither) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  f.hourPartition(kHour);
  RavoMessage tooLarge = message(kHour * kSecond);
  // 0x80000000 is 2147483648, one more than the integer column can hold, so the server refuses the
  // first insert.
  tooLarge.version = 0x80000000u;
  // The error must match exactly, including where it is cut: substr keeps 81 characters of the
  // server's text, which ends inside the word "portal".
  EXPECT_EQ(errorOf(f.driver->put(hashOf(1), kTopic, tooLarge)),
            "could not put msg in messages table: " +
                std::string("ERROR:  value \"2147483648\" is out of range for type integer\nCONTEXT:  "
                            "unnamed portal parameter $6 = '...'")
                    .substr(0, 81));
  // Outside every partition.
  EXPECT_THAT(errorOf(f.driver->put(hashOf(2), kTopic, message(5))),
              StartsWith("could not put msg in messages table: ERROR:  no partition of relation "
                         "\"messages\" found for row"));
  EXPECT_EQ(f.sql("SELECT (SELECT count(*) FROM messages), (SELECT count(*) FROM messages_lookup)"),
            "0|0\n");
  // A put held up after its first insert (another session locks the lookup
  // table), then cancelled, or its connection killed. A cancelled put was
  // sent whole, so the server may still commit it once the lock goes.
  const std::string counts =
      "SELECT (SELECT count(*) FROM messages), (SELECT count(*) FROM messages_lookup)";
  // pg_locks lists the locks of the whole server, so the queries narrow it to this database, or
  // sessions elsewhere could satisfy the waits.
  const std::string inThisDb = " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "cancelled");
    PsqlSession other(f.pg, f.db);
    other.send("BEGIN; LOCK TABLE messages_lookup IN ACCESS EXCLUSIVE MODE;");
    // The put may start only once the lock is granted; otherwise it could finish both inserts
    // without ever being held up.
    ASSERT_TRUE(loopUntil([&] {
      return f.sql("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND granted" +
                   inThisDb) != "0\n";
    }));
    // Read afresh in each pass, since the cancelled put of the first pass may have left a
    // committed row behind.
    const std::string before = f.sql("SELECT count(*) FROM messages");
    // Each pass uses its own hash, so the second put cannot be taken for a duplicate of the first.
    auto put = f.driver->put(hashOf(kill ? 3 : 4), kTopic, message(kHour * kSecond + 3));
    // An ungranted lock shows that the put has reached the lookup insert and is waiting there,
    // with its messages row written but uncommitted.
    ASSERT_TRUE(loopUntil([&] {
      return f.sql("SELECT count(*) FROM pg_locks WHERE NOT granted" + inThisDb) != "0\n";
    }));
    EXPECT_EQ(f.sql("SELECT count(*) FROM messages"), before);  // not committed
    if (kill)
      f.sql("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE NOT granted" + inThisDb);
    else
      waitFor(cancelAndWait(put));
    pollFor(baseOf(put));
    if (kill) {
      EXPECT_THAT(put.value().error(), StartsWith("could not put msg in messages table: "));
    }
    other.end();
    // A cancelled put's statement may still be queued on the server after the lock goes, so the
    // tables are counted only when no session waits for a lock.
    ASSERT_TRUE(loopUntil([&] {
      return f.sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                   "datname = current_database()") == "0\n";
    }));
    // Either outcome is valid for the cancelled put, but one table holding the row without the
    // other is not. For the killed one the server rolls back, so the count must equal the one
    // taken before it.
    auto both = f.sql(counts);
    EXPECT_TRUE(both == "0|0\n" || both == "1|1\n") << both;
    if (kill) {
      EXPECT_EQ(f.sql("SELECT count(*) FROM messages"), before);
    }
  }
  // The pool goes on.
  f.put(hashOf(5), kHour * kSecond + 5);
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages WHERE messagehash = '" +
                  toHex(ByteView(hashOf(5).data.data(), 32)) + "'"),
            "1\n");
  EXPECT_EQ(f.sql("SELECT (SELECT count(*) FROM messages) = (SELECT count(*) FROM messages_lookup)"),
            "t\n");
}

TEST(PostgresDriver, RowsThatDoNotParseAreReadPartlyOrSkipped) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  f.hourPartition(kHour);
  // A message hash is 32 bytes, or 64 hex digits: h1 fits, while h2 with 62 digits gives only 31
  // bytes.
  const std::string h1(64, 'a'), h2(62, 'b');
  ASSERT_EQ(f.pg.psql(f.db, "INSERT INTO messages VALUES ('t', 'c', 'abc', 7, '0', '" + h1 + "', " +
                                std::to_string(kHour) + "000000001, 'aa'), ('t', 'c', 'aa', 7, '0', '" +
                                h2 + "', " + std::to_string(kHour) + "000000002, NULL);")
                .status,
            0);
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  auto rows = value(f.driver->getAllMessages());
  // The first row's payload 'abc' has an odd number of hex digits. The fields read before it
  // survive, such as the content topic, while version, timestamp and meta keep their defaults
  // although the row holds 7 and a real time. Each of the two rows logs one parse error.
  ASSERT_EQ(rows.size(), 1u);  // the short hash is skipped
  EXPECT_EQ(toHex(ByteView(rows[0].hash.data.data(), 32)), h1);
  EXPECT_EQ(rows[0].message.contentTopic, "c");
  EXPECT_TRUE(rows[0].message.payload.empty());
  EXPECT_EQ(rows[0].message.version, 0u);
  EXPECT_EQ(rows[0].message.timestamp, 0);
  EXPECT_TRUE(rows[0].message.meta.empty());
  EXPECT_EQ(countLines(capture.text(), "could not parse correctly"), 2);
  // Answers of another width give no rows.
  for (const char* q : {"SELECT 1,2,3,4,5,6", "SELECT 1,2,3,4,5,6,7,8"}) {
    std::vector<ArchiveRow> got;
    ASSERT_TRUE(waitFor(f.driver->readConnPool->pgQuery(
                            q, {}, [&](const PGresult* r) { rowCallbackImpl(r, got); }))
                    .isOk());
    EXPECT_TRUE(got.empty());
  }
  EXPECT_EQ(countLines(capture.text(), "Wrong number of fields"), 2);
}

TEST(PostgresDriver, SingleValuesAndTables) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  EXPECT_EQ(value(f.driver->getStr("SELECT 'one'")), "one");
  // No row and more than one row both give an empty string rather than an error.
  EXPECT_EQ(value(f.driver->getStr("SELECT 1 WHERE false")), "");
  EXPECT_EQ(value(f.driver->getStr("SELECT * FROM (VALUES (1), (2)) v")), "");
  EXPECT_EQ(value(f.driver->getInt("SELECT 42")), 42);
  EXPECT_EQ(errorOf(f.driver->getInt("SELECT 'x4'")),
            "exception in getInt, parseInt, str: x4 query: SELECT 'x4' exception: invalid integer: "
            "x4");
  EXPECT_THAT(errorOf(f.driver->getStr("SELECT nope")),
              StartsWith("failed in getRow: error in asyncpool query: "));
  EXPECT_TRUE(value(f.driver->existsTable("version")));
  EXPECT_TRUE(value(f.driver->existsTable("messages_lookup")));
  EXPECT_FALSE(value(f.driver->existsTable("nope")));
  // The name must be treated as a plain value: spliced into the query text, its quote would end
  // the string and the OR would make the condition true.
  EXPECT_FALSE(value(f.driver->existsTable("version' OR '1'='1")));
  EXPECT_EQ(value(f.driver->getCurrentVersion()), 8);
}

TEST(PostgresDriver, HashLookupGivesTheNewestFirstWithinTheLimit) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  f.hourPartition(kHour);
  for (uint8_t i = 1; i <= 3; ++i) f.put(hashOf(i), kHour * kSecond + i);
  auto newest = value(f.driver->getMessagesByMessageHashes({hashOf(1), hashOf(2), hashOf(3)}, 1, ""));
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].hash, hashOf(3));
  // The last argument turns the order to oldest first, and a limit above the number of matches
  // simply returns them all.
  auto oldest = value(f.driver->getMessagesByMessageHashes({hashOf(1), hashOf(3)}, 5, "", true));
  ASSERT_EQ(oldest.size(), 2u);
  EXPECT_EQ(oldest[0].hash, hashOf(1));
}

TEST(PostgresDriver, StatisticsOfEmptyTablesAndPartitions) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  EXPECT_EQ(errorOf(f.driver->getOldestMessageTimestamp()),
            "could not get oldest partition: there are no partitions allocated");
  f.hourPartition(kHour);
  // The oldest time is the start of the oldest partition, not that of a row. It is therefore known
  // while the table is empty, and stays the same below after rows at 70 and 90 are stored.
  EXPECT_EQ(value(f.driver->getOldestMessageTimestamp()), kHour * kSecond);
  EXPECT_EQ(value(f.driver->getMessagesCount()), 0);
  // MAX over no rows yields one NULL, which is read as an empty string and then fails to parse as
  // an integer.
  EXPECT_EQ(errorOf(f.driver->getNewestMessageTimestamp()),
            "error in getNewestMessageTimestamp: exception in getInt, parseInt, str:  query: SELECT "
            "MAX(timestamp) FROM messages exception: invalid integer: ");
  f.put(hashOf(1), kHour * kSecond + 70);
  f.put(hashOf(2), kHour * kSecond + 90);
  EXPECT_EQ(value(f.driver->getOldestMessageTimestamp()), kHour * kSecond);
  EXPECT_EQ(value(f.driver->getNewestMessageTimestamp()), kHour * kSecond + 90);
  EXPECT_EQ(value(f.driver->getMessagesCount()), 2);
  EXPECT_GT(value(f.driver->getDatabaseSize()), 1'000'000);
  EXPECT_THAT(value(f.driver->getTableSize("messages_" + std::to_string(kHour) + "_" +
                                           std::to_string(kHour + 3600))),
              HasSubstr("kB"));
  // An empty version table is an error, whereas a missing one counts as version 0, so the rows are
  // deleted before the table is dropped.
  ASSERT_EQ(f.pg.psql(f.db, "DELETE FROM version").status, 0);
  EXPECT_THAT(errorOf(f.driver->getCurrentVersion()), StartsWith("error in getCurrentVersion: "));
  ASSERT_EQ(f.pg.psql(f.db, "DROP TABLE version").status, 0);
  EXPECT_EQ(value(f.driver->getCurrentVersion()), 0);
}

TEST(PostgresDriver, LockSectionsGiveTheirLocksBack) {
  OnServer f(16);
  RAVO_REQUIRE_PG(f.pg);
  std::vector<ArchiveFuture<void>> sections;
  std::vector<ArchiveFuture<int64_t>> queries;
  for (int i = 0; i < 100; ++i) {
    // Every section takes a different key, 1000 to 1099, so none is refused because of another.
    // They only compete for connections: half of 16 gives the write pool 8, and the rest must wait
    // their turn.
    sections.push_back(f.driver->withAdvisoryLock(1000 + i, [](Rc<DbConnWrapper> c) {
      std::string q = "SELECT pg_sleep(0.01)";
      return pgSessionQuery(c, q);
    }));
    queries.push_back(f.driver->getInt("SELECT 1"));
  }
  for (auto& s : sections) EXPECT_TRUE(waitFor(s).isOk());
  for (auto& q : queries) EXPECT_EQ(waitFor(q).value(), 1);
  EXPECT_EQ(f.driver->writeConnPool->peakConnections(), 8u);
  // Advisory locks of a session outlive the statement that took them, so one not released would
  // stay with its pooled connection and show up here.
  EXPECT_EQ(f.sql(kAdvisoryLocks), "0\n");
  // A lock another session holds is refused.
  PsqlSession other(f.pg, f.db);
  other.send("SELECT pg_advisory_lock(841886);");
  ASSERT_TRUE(loopUntil([&] {
    return f.sql(kAdvisoryLocks) == "1\n";
  }));
  // The callback itself succeeds at once, so the error can only come from failing to get the lock.
  EXPECT_EQ(errorOf(f.driver->withAdvisoryLock(841886, [](Rc<DbConnWrapper>) {
              return PgAsyncPool::QueryFuture::completedWith(ok());
            })),
            "another ravo instance is currently executing a migration");
}

TEST(PostgresDriver, TheAnalysisRunsDailyUnderItsLockAndEndsWithClose) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  f.driver->startAnalyzeTableLoop();
  // The loop asks for its first sleep only after the first analysis, so this wait also marks that
  // analysis as finished.
  ASSERT_TRUE(loopUntil([&] { return f.clock.asked.size() == 1; }));
  EXPECT_EQ(f.clock.asked[0], seconds(86400));
  auto lines = capture.text();
  EXPECT_EQ(countLines(lines, "analyzeTableLoop start analysis"), 1);
  EXPECT_EQ(countLines(lines, "metricLabel=analyze_messages"), 1);
  EXPECT_EQ(countLines(lines, "analyzeTableLoop analysis completed"), 1);
  // A day whose lock another node holds passes without a word.
  PsqlSession other(f.pg, f.db);
  other.send("SELECT pg_advisory_lock(111111);");
  ASSERT_TRUE(loopUntil([&] {
    return f.sql(kAdvisoryLocks) == "1\n";
  }));
  // Clearing the capture makes the counts below cover the second day alone; the second sleep
  // request shows that the loop went round and carried on.
  capture.clear();
  f.clock.wake();
  ASSERT_TRUE(loopUntil([&] { return f.clock.asked.size() == 2; }));
  lines = capture.text();
  EXPECT_EQ(countLines(lines, "analyzeTableLoop start analysis"), 0);
  EXPECT_EQ(countLines(lines, " ERR "), 0);
  EXPECT_EQ(f.driver->tasks->running(), 1u);
  EXPECT_TRUE(waitFor(f.driver->close()).isOk());
  EXPECT_EQ(f.driver->tasks->running(), 0u);
  f.driver = nullptr;
}

TEST(PostgresDriver, CloseEndsTheHealthChecks) {
  std::vector<std::string> fatal;
  OnServer f(4, [&fatal](std::string m) { fatal.push_back(m); });
  RAVO_REQUIRE_PG(f.pg);
  EXPECT_EQ(f.driver->tasks->running(), 2u);
  ASSERT_TRUE(loopUntil([&] { return f.clock.asked.size() == 2; }));
  EXPECT_EQ(f.clock.asked[0], seconds(60));
  EXPECT_TRUE(waitFor(f.driver->close()).isOk());
  EXPECT_EQ(f.driver->tasks->running(), 0u);
  // The query leaves out its own backend, so 0 means that close also ended the pools' connections
  // and not just the tasks.
  EXPECT_EQ(f.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "pid <> pg_backend_pid()"),
            "0\n");
  // Ending the checks through close must not be reported as a lost database.
  EXPECT_TRUE(fatal.empty());
  f.driver = nullptr;
}

}  // namespace
}  // namespace ravo::testing

#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ravo/common/databases/temp_dir.h"
#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

using legacy_archive::ArchiveCursor;
using legacy_archive::ArchiveRow;
using legacy_archive::SqliteDriver;
using Rows = Result<std::vector<ArchiveRow>, std::string>;

const std::string kSchema =
    "CREATE TABLE Message ( pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload BLOB, "
    "version INTEGER NOT NULL, timestamp INTEGER NOT NULL, id BLOB, messageHash BLOB, storedAt "
    "INTEGER NOT NULL, meta BLOB, CONSTRAINT messageIndex PRIMARY KEY (messageHash)) WITHOUT "
    "ROWID;\nCREATE INDEX i_ts ON Message (storedAt);\nCREATE INDEX i_query ON Message "
    "(contentTopic, pubsubTopic, storedAt, id);\nCREATE INDEX i_content_rt ON Message "
    "(contentTopic, storedAt, id);\nCREATE INDEX i_pubsub_rt ON Message (pubsubTopic, storedAt, "
    "id);\n";

struct DriverOnFile {
  TempDir dir;
  std::string path = dir.file("store.sqlite3");
  Rc<SqliteDriver> driver = SqliteDriver::init(SqliteDatabase::init(path).value()).value();

  // Message i: sent at 100 + i, stored at 1000 + i (or `storedAt`), digest and hash from i.
  std::string put(uint8_t i, std::string contentTopic = "/app/1/chat/proto",
                  PubsubTopic topic = "/t", Opt<node::Timestamp> storedAt = {}) {
    auto r = waitFor(driver->put(topic, message(100 + i, std::move(contentTopic), {i}), digestOf(i),
                                 hashOf(i), storedAt.isOk() ? storedAt.value() : 1000 + i));
    return r.isOk() ? "ok" : r.error();
  }
  Rows v2(Opt<ArchiveCursor> cursor, uint64_t size, bool ascending,
          std::vector<ContentTopic> topics = {}) {
    return waitFor(driver->getMessagesV2(topics, {}, cursor, {}, {}, size, ascending, ""));
  }
  Rows store(Opt<RavoMessageHash> cursorHash, uint64_t size, bool ascending,
             Opt<node::Timestamp> start = {}, Opt<node::Timestamp> end = {},
             std::vector<RavoMessageHash> hashes = {}, std::vector<ContentTopic> topics = {}) {
    Opt<ArchiveCursor> cursor;
    if (cursorHash.isOk()) cursor = some(ArchiveCursor{{}, 0, 0, "", cursorHash.value()});
    return waitFor(
        driver->getMessages(false, topics, {}, cursor, start, end, hashes, size, ascending, ""));
  }
};

std::vector<node::Timestamp> storedAts(const Rows& rows) {
  std::vector<node::Timestamp> out;
  for (const auto& r : rows.value()) out.push_back(r.storedAt);
  return out;
}

TEST(LegacySqliteDriver, CreatesTheTableAndIndexesAndKeepsRowsOnReopen) {
  DriverOnFile f;
  EXPECT_EQ(sqlite3Tool(f.path, ".schema"), kSchema);
  ASSERT_EQ(f.put(1), "ok");
  EXPECT_TRUE(waitFor(f.driver->close()).isOk());
  auto again = SqliteDriver::init(SqliteDatabase::init(f.path).value());
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(value(again.value()->getMessagesCount()), 1);
  EXPECT_EQ(sqlite3Tool(f.path, ".schema"), kSchema);
  EXPECT_EQ(SqliteDriver::init(nullptr).error(), "db not initialized");
}

// The driver bounds every statement as the message archive's does, so one
// that runs past the bound ends in an error that says so and the connection
// serves the next one. (With a bound of 1 ns, a page of a few thousand rows:
// every filter a peer can send is served by an index.)
TEST(LegacySqliteDriver, AStatementPastTheTimeLimitEnds) {
  DriverOnFile f;
  EXPECT_EQ(f.driver->db->statementTimeLimit(), DefaultStatementTimeLimit);
  // All in flight at once: the driver groups them into a few transactions on
  // its writer's thread, where every statement of its connection runs.
  std::vector<ArchiveFuture<void>> puts;
  for (int i = 0; i < 3000; ++i) {
    RavoMessageHash h;
    h.data[0] = uint8_t(i);
    h.data[1] = uint8_t(i >> 8);
    puts.push_back(f.driver->put("/t", message(100 + i, "/ct", {}), digestOf(uint8_t(i)), h, 1000 + i));
  }
  for (auto& done : puts) ASSERT_TRUE(waitFor(done).isOk());
  EXPECT_TRUE(waitFor(f.driver->close()).isOk());
  auto db = SqliteDatabase::init(f.path).value();
  auto driver = SqliteDriver::init(db, nanoseconds(1)).value();
  auto all = [&] { return waitFor(driver->getMessagesV2({}, {}, {}, {}, {}, 3000, true, "")); };
  auto ended = all();
  ASSERT_TRUE(ended.isErr());
  EXPECT_NE(ended.error().find("statement ended after running longer than 1ns"), std::string::npos)
      << ended.error();
  // The reads run on the reader's connection, whose limit is set on its thread.
  ASSERT_TRUE(waitFor(driver->reader()->read<int>([](SqliteDatabase& conn) -> SqliteResult<int> {
                conn.limitStatementTime(seconds(60));
                return ok(0);
              })).isOk());
  auto answered = all();
  ASSERT_TRUE(answered.isOk()) << answered.error();
  EXPECT_EQ(answered.value().size(), 3000u);
  EXPECT_EQ(value(driver->getMessagesCount()), 3000);
}

// Every filter shape of a history query is read from the index its topics
// name, in the page's order, its time bounds and cursor narrowing the range:
// no shape scans the table, and only the ties of one stored-at time (on
// "i_ts") or the content topics' pages of keys are sorted: several content
// topics read their ranges' keys alone (the index covers them), then the
// page's rows by the key.
TEST(LegacySqliteDriver, EveryHistoryQueryShapeIsReadFromAnIndex) {
  DriverOnFile f;
  namespace q = legacy_archive::sqlite;
  struct Case {
    bool pubsub;
    size_t contents;
    std::string search;
  };
  const Case cases[] = {
      {false, 0, "USING INDEX i_ts"},
      {true, 0, "SEARCH Message USING INDEX i_pubsub_rt (pubsubTopic=?"},
      {false, 1, "SEARCH Message USING INDEX i_content_rt (contentTopic=?"},
      {false, 3, "SEARCH Message USING COVERING INDEX i_content_rt (contentTopic=?"},
      {true, 1, "SEARCH Message USING INDEX i_query (contentTopic=? AND pubsubTopic=?"},
      {true, 2, "SEARCH Message USING COVERING INDEX i_query (contentTopic=? AND pubsubTopic=?"},
  };
  for (const auto& c : cases)
    for (int bounds = 0; bounds < 8; ++bounds)
      for (bool ascending : {true, false}) {
        const bool cursor = bounds & 1, start = bounds & 2, end = bounds & 4;
        SCOPED_TRACE(c.search + " " + std::to_string(c.contents) + " bounds " +
                     std::to_string(bounds) + (ascending ? " forward" : " backward"));
        std::vector<std::string> searches;
        size_t pageRows = 0;
        bool sorted = false;
        auto explained = query(
            *f.driver->db,
            "EXPLAIN QUERY PLAN " + q::historyQueryText(q::DbTable, cursor, c.pubsub, c.contents,
                                                        start, end, 21, ascending),
            [&](sqlite3_stmt* s) {
              std::string step(columnText(s, 3));
              if (step.find("Message") != std::string::npos) searches.push_back(step);
              pageRows += step == "SEARCH m USING PRIMARY KEY (messageHash=?)";
              sorted |= step.find("TEMP B-TREE FOR ORDER BY") != std::string::npos;
            });
        ASSERT_TRUE(explained.isOk()) << explained.error();
        ASSERT_EQ(searches.size(), std::max<size_t>(c.contents, 1));
        for (const auto& s : searches) {
          EXPECT_NE(s.find(c.search), std::string::npos) << s;
          EXPECT_EQ(s.find("storedAt", c.search.size()) != std::string::npos, bounds != 0) << s;
        }
        EXPECT_EQ(sorted, c.contents > 1);
        EXPECT_EQ(pageRows, 0u);
      }
}

// A history page bounded in bytes ends with the row that brings it to the
// bound, and the next row follows by its hash alone, whatever serves the
// page: a range of one index, or several content topics' keys and their rows
// by the key; forward and backward. Past the cut no row is read whole.
TEST(LegacySqliteDriver, AHistoryPageBoundedInBytesEndsAtItsBound) {
  DriverOnFile f;
  for (uint8_t i = 1; i <= 6; ++i) {
    RavoMessage m = message(100 + i, i % 2 ? "/app/1/a/proto" : "/app/1/b/proto");
    m.payload.assign(1000, i);
    ASSERT_TRUE(waitFor(f.driver->put("/t", m, digestOf(i), hashOf(i), 1000 + i)).isOk());
  }
  const std::vector<ContentTopic> shapes[] = {{}, {"/app/1/a/proto", "/app/1/b/proto"}};
  for (const auto& topics : shapes) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::to_string(topics.size()) + " content topics" +
                   (ascending ? ", forward" : ", backward"));
      expectCutAtBytes(
          [&](int64_t maxBytes) {
            return waitFor(f.driver->getMessagesV2(topics, {}, {}, {}, {}, 10, ascending, "",
                                                   maxBytes))
                .value();
          },
          legacy_archive::legacyRowBytes);
    }
  }
}

TEST(LegacySqliteDriver, RoundTripsEveryColumnWithEmptyBytesAsNull) {
  DriverOnFile f;
  RavoMessage m = message(7, "/ct", {});
  m.version = 0xFFFFFFFF;
  ASSERT_TRUE(waitFor(f.driver->put("/t", m, digestOf(3), hashOf(4), 99)).isOk());
  EXPECT_EQ(sqlite3Tool(f.path, "SELECT payload IS NULL, meta IS NULL, version FROM Message"),
            "1|1|4294967295\n");
  auto rows = value(f.driver->getAllMessages());
  ASSERT_EQ(rows.size(), 1u);
  auto d = digestOf(3);
  EXPECT_EQ(rows[0], (ArchiveRow{"/t", m, Bytes(d.begin(), d.end()), 99, hashOf(4)}));
}

TEST(LegacySqliteDriver, RefusesEmptyTopicsAndDuplicatesAndGoesOn) {
  DriverOnFile f;
  EXPECT_EQ(f.put(1, "/ct", ""),
            "constraint failed NOT NULL constraint failed: Message.pubsubTopic");
  EXPECT_EQ(f.put(1, ""), "constraint failed NOT NULL constraint failed: Message.contentTopic");
  ASSERT_EQ(f.put(1), "ok");
  EXPECT_EQ(f.put(1), "constraint failed UNIQUE constraint failed: Message.messageHash");
  EXPECT_EQ(f.put(2), "ok");
  EXPECT_EQ(value(f.driver->getMessagesCount()), 2);
}

// (A key column of a table without row id refuses NULL, so only the digest
// column can be NULL.)
TEST(LegacySqliteDriver, ShortHashesReadZeroFilledAndANullDigestEmpty) {
  DriverOnFile f;
  ASSERT_EQ(f.put(1), "ok");
  sqlite3Tool(f.path,
              "INSERT INTO Message VALUES ('/t', '/c', NULL, 0, 5, X'01', X'AB', 5, NULL);"
              "INSERT INTO Message VALUES ('/t', '/c', NULL, 0, 6, NULL, X'', 6, NULL);");
  auto rows = value(f.driver->getAllMessages());
  ASSERT_EQ(rows.size(), 3u);
  RavoMessageHash shortHash;
  shortHash.data[0] = 0xAB;
  EXPECT_EQ(rows[0].hash, shortHash);
  EXPECT_EQ(rows[0].digest, Bytes{1});
  EXPECT_EQ(rows[1].hash, RavoMessageHash{});
  EXPECT_TRUE(rows[1].digest.empty());
}

TEST(LegacySqliteDriver, V2PagesOrderByStoredAtThenDigestFromAnyPosition) {
  DriverOnFile f;
  for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(f.put(i), "ok");
  ArchiveCursor at2{digestOf(2), 1002, 0, "/t", {}};
  EXPECT_EQ(storedAts(f.v2(some(at2), 2, true)), (std::vector<node::Timestamp>{1003, 1004}));
  EXPECT_EQ(storedAts(f.v2(some(at2), 9, false)), (std::vector<node::Timestamp>{1001, 1000}));
  // A position no row holds still pages from there.
  ArchiveCursor between{digestOf(200), 1002, 0, "/t", {}};
  EXPECT_EQ(storedAts(f.v2(some(between), 2, true)), (std::vector<node::Timestamp>{1003, 1004}));
  EXPECT_EQ(storedAts(f.v2(some(between), 9, false)),
            (std::vector<node::Timestamp>{1002, 1001, 1000}));
  EXPECT_TRUE(f.v2({}, 0, true).value().empty());
  EXPECT_EQ(storedAts(f.v2({}, 9, true, {"/none"})), (std::vector<node::Timestamp>{}));
}

// The driver keeps its page statements for the next page; a peer choosing any
// number of query shapes still leaves only a few prepared, none of them left
// running between pages, and a kept statement answers with the new values.
TEST(LegacySqliteDriver, PageStatementsAreKeptFewAndIdle) {
  DriverOnFile f;
  for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(f.put(i), "ok");
  for (uint64_t size = 1; size <= 40; ++size) {
    ASSERT_TRUE(f.v2({}, size, true).isOk());
    ASSERT_TRUE(f.store({}, size, false).isOk());
  }
  // The pages are read on the reader's connection, and counted on its thread.
  auto prepared = waitFor(f.driver->reader()->read<size_t>([](SqliteDatabase& conn) {
    size_t n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.env, nullptr); s;
         s = sqlite3_next_stmt(conn.env, s))
      n += sqlite3_stmt_busy(s) ? 1000 : 1;
    return SqliteResult<size_t>(ok(n));
  }));
  ASSERT_TRUE(prepared.isOk());
  EXPECT_LE(prepared.value(), 16u);  // the pages kept, none left running
  for (uint8_t at = 0; at < 4; ++at) {
    ArchiveCursor c{digestOf(at), 1000 + at, 0, "/t", {}};
    EXPECT_EQ(storedAts(f.v2(some(c), 2, true)),
              (std::vector<node::Timestamp>{1001 + at, 1002 + at}));
    EXPECT_EQ(storedAts(f.store(some(hashOf(at)), 2, true)),
              (std::vector<node::Timestamp>{1001 + at, 1002 + at}));
  }
}

TEST(LegacySqliteDriver, StoreQueryCursorsAndHashFilters) {
  DriverOnFile f;
  for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(f.put(i), "ok");
  EXPECT_EQ(storedAts(f.store(some(RavoMessageHash{}), 2, true)),
            (std::vector<node::Timestamp>{1000, 1001}));
  EXPECT_EQ(f.store(some(hashOf(77)), 2, true).error(), "cursor not found");
  EXPECT_EQ(storedAts(f.store(some(hashOf(2)), 9, true)),
            (std::vector<node::Timestamp>{1003, 1004}));
  // Hashes bind after both time bounds (on storedAt).
  EXPECT_EQ(storedAts(f.store({}, 9, false, some<node::Timestamp>(1001),
                              some<node::Timestamp>(1003), {hashOf(1), hashOf(3), hashOf(4)})),
            (std::vector<node::Timestamp>{1003, 1001}));
  // Several content topics, with hashes and a cursor, backward.
  ASSERT_EQ(f.put(5, "/other"), "ok");
  ASSERT_EQ(f.put(6, "/third"), "ok");
  const std::vector<ContentTopic> topics = {"/app/1/chat/proto", "/other"};
  EXPECT_EQ(storedAts(f.store({}, 3, false, {}, {}, {}, topics)),
            (std::vector<node::Timestamp>{1005, 1004, 1003}));
  EXPECT_EQ(storedAts(f.store(some(hashOf(5)), 9, false, {}, {},
                              {hashOf(0), hashOf(2), hashOf(5), hashOf(6), hashOf(99)}, topics)),
            (std::vector<node::Timestamp>{1002, 1000}));
}

TEST(LegacySqliteDriver, DeletesAndTimestamps) {
  DriverOnFile f;
  EXPECT_EQ(value(f.driver->getOldestMessageTimestamp()), 0);
  EXPECT_EQ(value(f.driver->getNewestMessageTimestamp()), 0);
  for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(f.put(i), "ok");
  EXPECT_EQ(value(f.driver->getOldestMessageTimestamp()), 1000);
  EXPECT_EQ(value(f.driver->getNewestMessageTimestamp()), 1004);
  ASSERT_TRUE(waitFor(f.driver->deleteMessagesOlderThanTimestamp(1001)).isOk());
  EXPECT_EQ(value(f.driver->getMessagesCount()), 4);
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(10)).isOk());
  EXPECT_EQ(value(f.driver->getMessagesCount()), 4);
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(2)).isOk());
  EXPECT_EQ(storedAts(Rows(ok(value(f.driver->getAllMessages())))),
            (std::vector<node::Timestamp>{1003, 1004}));
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(0)).isOk());
  EXPECT_EQ(value(f.driver->getMessagesCount()), 0);
  EXPECT_EQ(errorOf(f.driver->existsTable("Message")),
            "existsTable method not implemented in sqlite_driver");
}

TEST(LegacySqliteDriver, DecreaseDatabaseSizeTrimsTheOldestFifthOnce) {
  const std::pair<int, int64_t> cases[] = {{10, 8}, {4, 3}, {1, 0}, {0, 0}};
  for (auto [rows, kept] : cases) {
    SCOPED_TRACE(rows);
    DriverOnFile f;
    for (int i = 0; i < rows; ++i) ASSERT_EQ(f.put(static_cast<uint8_t>(i)), "ok");
    auto size = value(f.driver->getDatabaseSize());
    ASSERT_TRUE(waitFor(f.driver->decreaseDatabaseSize(size + 1, false)).isOk());
    EXPECT_EQ(value(f.driver->getMessagesCount()), rows);
    ASSERT_TRUE(waitFor(f.driver->decreaseDatabaseSize(size, false)).isOk());
    EXPECT_EQ(value(f.driver->getMessagesCount()), kept);
  }
}

TEST(LegacySqliteDriver, OperationsAfterCloseFail) {
  DriverOnFile f;
  EXPECT_TRUE(waitFor(f.driver->close()).isOk());
  EXPECT_EQ(f.put(1), "database is closed");
  EXPECT_EQ(errorOf(f.driver->getAllMessages()), "database is closed");
  EXPECT_TRUE(waitFor(f.driver->close()).isOk());
}

// For messages whose sender time is their stored-at time the two drivers
// walk the same order, so V2 pages match.
TEST(LegacySqliteDriver, V2PagesEqualThoseOfTheQueueDriver) {
  DriverOnFile f;
  legacy_archive::QueueDriver queue(1000);
  for (int i = 0; i < 40; ++i) {
    auto m = message(100 + i / 3, i % 2 ? "/a" : "/b", {static_cast<uint8_t>(i)});
    auto d = legacy_archive::computeDigest(m);
    auto h = computeMessageHash("/t", m);
    ASSERT_TRUE(waitFor(f.driver->put("/t", m, d, h, m.timestamp)).isOk());
    ASSERT_TRUE(waitFor(queue.put("/t", m, d, h, m.timestamp)).isOk());
  }
  for (bool ascending : {true, false}) {
    for (std::vector<ContentTopic> topics :
         {std::vector<ContentTopic>{}, {"/a"}, {"/b", "/a"}}) {
      Opt<ArchiveCursor> cursor;
      size_t seen = 0;
      for (;;) {
        auto a = f.v2(cursor, 7, ascending, topics);
        auto b = waitFor(queue.getMessagesV2(topics, {}, cursor, {}, {}, 7, ascending, ""));
        ASSERT_TRUE(a.isOk() && b.isOk());
        ASSERT_EQ(a.value(), b.value());
        if (a.value().empty()) break;
        seen += a.value().size();
        const auto& last = a.value().back();
        cursor = some(ArchiveCursor{legacy_archive::fromBytes(last.digest),
                                    last.storedAt,
                                    last.message.timestamp,
                                    last.pubsubTopic,
                                    {}});
      }
      EXPECT_EQ(seen, topics.size() == 1 ? 20u : 40u);
    }
  }
}

}  // namespace
}  // namespace ravo::testing

#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "dravent/loop_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_time.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const PubsubTopic kTopic = "/ravo/2/rs/1/0";
// The schema as drivers wrote it before the topic index.
const std::string kOldSchema =
    "CREATE TABLE Message ( messageHash BLOB NOT NULL PRIMARY KEY, pubsubTopic BLOB NOT NULL, "
    "contentTopic BLOB NOT NULL, payload BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT "
    "NULL, meta BLOB) WITHOUT ROWID;\nCREATE INDEX i_ts ON Message (timestamp);\n";
const std::string kSchema =
    kOldSchema +
    "CREATE INDEX i_topic_ts ON Message (contentTopic, pubsubTopic, timestamp);\nCREATE INDEX "
    "i_content_ts ON Message (contentTopic, timestamp);\nCREATE INDEX i_pubsub_ts ON Message "
    "(pubsubTopic, timestamp);\n";

// Distinct hashes of rows below 65,536, in an order other than the rows'.
RavoMessageHash spreadHash(int i) {
  RavoMessageHash h;
  h.data[0] = uint8_t(i * 131);
  h.data[1] = uint8_t(i >> 8);
  h.data[2] = uint8_t(i);
  return h;
}

// Puts row i with `hash(i)` and time stamp `time(i)` for every i below n, all
// at once, as relay delivers a flood: the driver groups them into a few
// transactions on its writer's thread, where every statement of its
// connection runs.
void putAll(SqliteDriver& driver, int n, const std::function<RavoMessageHash(int)>& hash,
            const std::function<node::Timestamp(int)>& time) {
  std::vector<ArchiveFuture<void>> puts;
  puts.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) puts.push_back(driver.put(hash(i), kTopic, message(time(i))));
  for (auto& done : puts) ASSERT_TRUE(waitFor(done).isOk());
}

struct DriverOnFile {
  TempDir dir;
  std::string path = dir.file("store.sqlite3");
  Rc<SqliteDriver> driver = SqliteDriver::init(SqliteDatabase::init(path).value()).value();

  void put(const RavoMessageHash& h, node::Timestamp ts,
           std::string contentTopic = "/app/1/chat/proto", PubsubTopic topic = kTopic) {
    ASSERT_TRUE(waitFor(driver->put(h, topic, message(ts, std::move(contentTopic)))).isOk());
  }
};

TEST(SqliteDriver, CreatesTheTableAndIndexOnce) {
  DriverOnFile f;
  EXPECT_EQ(sqlite3Tool(f.path, ".schema"), kSchema);
  // On an existing table the create texts change nothing.
  auto again = SqliteDriver::init(SqliteDatabase::init(f.path).value());
  ASSERT_TRUE(again.isOk()) << again.error();
  EXPECT_EQ(sqlite3Tool(f.path, ".schema"), kSchema);

  EXPECT_EQ(SqliteDriver::init(nullptr).error(), "db not initialized");
  auto other = SqliteDatabase::init(":memory:").value();
  ASSERT_TRUE(execute(*other, "CREATE TABLE Message (x INTEGER);").isOk());
  EXPECT_EQ(SqliteDriver::init(other).error(), "failed to create i_ts index: SQL logic error");
  // Another layout with a timestamp: the insert does not prepare.
  auto older = SqliteDatabase::init(":memory:").value();
  ASSERT_TRUE(execute(*older, "CREATE TABLE Message (timestamp INTEGER);").isOk());
  EXPECT_EQ(SqliteDriver::init(older).error(), "SQL logic error");
  auto closed = SqliteDatabase::init(":memory:").value();
  closed->close();
  EXPECT_EQ(SqliteDriver::init(closed).error(), "db not initialized");
}

void expectEveryShapeReadFromAnIndex(SqliteDriver& driver, const std::string& timeIndex);

// A database made before the topic indexes, as the node opens it: migrated,
// then wrapped in the driver, which adds the indexes and leaves the rest as it
// was. Every filter shape a store query can have is then read from one index
// in the page's order: a search of the range its topics name (once per
// content topic), the cursor and the time bounds narrowing it, or of the key
// for a list of hashes. No shape scans the table, and none sorts more than
// the few rows a hash list or the content topics' pages hold. With several
// content topics the ranges are read for their keys alone (the index covers
// them), and with several topics or hashes the statement gives the page's
// keys, whose rows are then looked up one by one by the key: only keys are
// sorted. The same holds on the legacy archive's layout (a file the legacy
// store has served), whose "i_ts" holds the stored-at time, with the driver's
// own index of the timestamp in its place: a page without a topic used to
// sort the whole table there.
TEST(SqliteDriver, EveryStoreQueryShapeIsReadFromAnIndex) {
  TempDir dir;
  const std::string path = dir.file("store.sqlite3");
  {
    auto db = SqliteDatabase::init(path).value();
    for (const auto& s : breakIntoStatements(kOldSchema)) ASSERT_TRUE(execute(*db, s).isOk()) << s;
    ASSERT_TRUE(execute(*db, "INSERT INTO Message VALUES (x'33', x'74', x'63', NULL, 2, 70, NULL);")
                    .isOk());
    ASSERT_TRUE(setUserVersion(*db, 10).isOk());
  }
  auto built = waitFor(newArchiveDriver("sqlite://" + path, false, true, 1, {}));
  ASSERT_TRUE(built.isOk()) << built.error();
  auto driver = Rc<SqliteDriver>(static_cast<SqliteDriver*>(built.value().get()));
  EXPECT_EQ(sqlite3Tool(path, ".schema"), kSchema);
  EXPECT_EQ(value(driver->getMessagesCount()), 1);
  // The node's driver bounds its statements.
  EXPECT_EQ(driver->db->statementTimeLimit(), DefaultStatementTimeLimit);
  const std::string legacyPath = dir.file("legacy.sqlite3");
  {
    auto db = SqliteDatabase::init(legacyPath).value();
    ASSERT_TRUE(legacy_archive::migrate(*db).isOk());
    auto legacy = legacy_archive::SqliteDriver::init(db).value();
    auto m = message(70);
    ASSERT_TRUE(
        waitFor(legacy->put(kTopic, m, legacy_archive::computeDigest(m), hashOf(3), 70)).isOk());
    EXPECT_TRUE(waitFor(legacy->close()).isOk());
  }
  auto onLegacy = waitFor(newArchiveDriver("sqlite://" + legacyPath, false, true, 1, {}));
  ASSERT_TRUE(onLegacy.isOk()) << onLegacy.error();
  auto legacyDriver = Rc<SqliteDriver>(static_cast<SqliteDriver*>(onLegacy.value().get()));
  ASSERT_TRUE(legacyDriver->legacyLayout);
  for (const auto& [d, timeIndex] : {std::pair{driver, "i_ts"}, {legacyDriver, "i_sender_ts"}})
    expectEveryShapeReadFromAnIndex(*d, timeIndex);
}

void expectEveryShapeReadFromAnIndex(SqliteDriver& driver, const std::string& timeIndex) {
  SCOPED_TRACE(driver.legacyLayout ? "the legacy layout" : "the store's own layout");
  EXPECT_EQ(driver.timeIndex, timeIndex);
  using namespace sqlite_archive;
  const std::string both = "SEARCH Message USING INDEX i_topic_ts (contentTopic=? AND pubsubTopic=?";
  const std::string bothKeys =
      "SEARCH Message USING COVERING INDEX i_topic_ts (contentTopic=? AND pubsubTopic=?";
  const std::string content = "SEARCH Message USING INDEX i_content_ts (contentTopic=?";
  const std::string contentKeys = "SEARCH Message USING COVERING INDEX i_content_ts (contentTopic=?";
  const std::string pubsub = "SEARCH Message USING INDEX i_pubsub_ts (pubsubTopic=?";
  const std::string time = "SEARCH Message USING INDEX " + timeIndex + " (";
  const std::string key = "SEARCH Message USING PRIMARY KEY (messageHash=?)";
  struct Case {
    const char* name;
    bool pubsub;
    size_t contents;
    bool cursor, start, end;
    size_t hashes;
    // What each search of the plan begins with, and how many there are.
    std::string search;
    size_t searches;
  };
  const Case cases[] = {
      {"nothing", false, 0, false, false, false, 0, "SCAN Message USING INDEX " + timeIndex, 1},
      {"a time range", false, 0, false, true, true, 0, time, 1},
      {"after a cursor", false, 0, true, false, false, 0, time, 1},
      {"a cursor in a time range", false, 0, true, true, true, 0, time, 1},
      {"a pubsub topic", true, 0, false, false, false, 0, pubsub, 1},
      {"a pubsub topic in a time range", true, 0, false, true, true, 0, pubsub, 1},
      {"a pubsub topic after a cursor", true, 0, true, false, false, 0, pubsub, 1},
      {"a content topic", false, 1, false, false, false, 0, content, 1},
      {"a content topic in a time range", false, 1, false, true, true, 0, content, 1},
      {"a content topic after a cursor", false, 1, true, true, false, 0, content, 1},
      {"both topics", true, 1, false, false, false, 0, both, 1},
      {"both topics in a time range", true, 1, false, true, true, 0, both, 1},
      {"both topics after a cursor", true, 1, true, false, false, 0, both, 1},
      {"three content topics", false, 3, false, false, false, 0, contentKeys, 3},
      {"three content topics after a cursor in a time range", false, 3, true, true, true, 0,
       contentKeys, 3},
      {"both topics, two content topics", true, 2, true, false, true, 0, bothKeys, 2},
      {"hashes", false, 0, false, false, false, 3, key, 1},
      {"hashes with every filter", true, 2, true, true, true, 3, key, 1},
  };
  for (const auto& c : cases) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ascending ? ", forward" : ", backward"));
      StoreQuery q;
      q.limit = 21;
      q.ascending = ascending;
      if (c.pubsub) q.pubsubTopic = some(kTopic);
      for (size_t i = 0; i < c.contents; ++i) q.contentTopics.push_back("c" + std::to_string(i));
      if (c.cursor) q.cursor = some(hashOf(1));
      if (c.start) q.startTime = some(node::Timestamp(1));
      if (c.end) q.endTime = some(node::Timestamp(2));
      q.hashes.assign(c.hashes, hashOf(2));
      q.timeIndex = driver.timeIndex;
      std::vector<std::string> searches;
      size_t pageRows = 0;
      bool sorted = false;
      auto explained = query(*driver.db, "EXPLAIN QUERY PLAN " + storeQueryText(DbTable, q, true),
                             [&](sqlite3_stmt* s) {
                               std::string step(columnText(s, 3));
                               if (step.find("Message") != std::string::npos)
                                 searches.push_back(step);
                               pageRows += step == "SEARCH m USING PRIMARY KEY (messageHash=?)";
                               sorted |= step.find("TEMP B-TREE") != std::string::npos;
                             });
      ASSERT_TRUE(explained.isOk()) << explained.error();
      ASSERT_EQ(searches.size(), c.searches) << ::testing::PrintToString(searches);
      // The time bounds and the cursor narrow the range the topics name.
      const bool ranged = c.cursor || c.start || c.end;
      for (const auto& s : searches) {
        EXPECT_EQ(s.rfind(c.search, 0), 0u) << s;
        if (c.hashes == 0) {
          EXPECT_EQ(s.find("timestamp", c.search.size()) != std::string::npos, ranged) << s;
        }
      }
      // Only the few keys of a hash list, or of the topics' pages, are sorted.
      EXPECT_EQ(sorted, c.hashes > 0 || c.contents > 1);
      EXPECT_EQ(pageRows, 0u);
    }
  }
  std::vector<std::string> byKey;
  ASSERT_TRUE(query(*driver.db, "EXPLAIN QUERY PLAN " + selectRowByHashQuery(DbTable),
                    [&](sqlite3_stmt* s) { byKey.emplace_back(columnText(s, 3)); })
                  .isOk());
  EXPECT_THAT(byKey, ElementsAre("SEARCH Message USING PRIMARY KEY (messageHash=?)"));
}

// A page bounded in bytes ends with the row that brings it to the bound, and
// the next row follows by its hash alone, whatever serves the page: a range
// of one index, several content topics' keys and their rows by the key, or a
// list of hashes; forward and backward. Past the cut no row is read whole.
TEST(SqliteDriver, APageBoundedInBytesEndsAtItsBound) {
  DriverOnFile f;
  std::vector<RavoMessageHash> hashes;
  for (uint8_t i = 1; i <= 6; ++i) {
    hashes.push_back(hashOf(i));
    RavoMessage m = message(100 + i, i % 2 ? "/app/1/a/proto" : "/app/1/b/proto");
    m.payload.assign(1000, i);
    ASSERT_TRUE(waitFor(f.driver->put(hashOf(i), kTopic, m)).isOk());
  }
  struct Shape {
    const char* name;
    std::vector<ContentTopic> contentTopics;
    std::vector<RavoMessageHash> hashes;
  };
  const Shape shapes[] = {
      {"one index range", {}, {}},
      {"two content topics", {"/app/1/a/proto", "/app/1/b/proto"}, {}},
      {"hashes", {}, hashes},
  };
  for (const auto& shape : shapes) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::string(shape.name) + (ascending ? ", forward" : ", backward"));
      expectCutAtBytes(
          [&](int64_t maxBytes) {
            return value(f.driver->getMessages(true, shape.contentTopics, some(kTopic), none(),
                                               none(), none(), shape.hashes, 10, ascending, "",
                                               maxBytes));
          },
          archiveRowBytes);
    }
  }
}

// A statement that runs past the driver's time limit is ended where it stands:
// the store query comes back as a driver error that says so, and the
// connection serves the next statement as before. (A limit of 1 ns ends any
// statement long enough to be asked about: a page of a few thousand rows,
// more than the archive asks, since every filter is served by an index.)
TEST(SqliteDriver, AStatementPastTheTimeLimitEndsInAStoreError) {
  DriverOnFile f;
  putAll(*f.driver, 3000, spreadHash, [](int i) { return i; });
  ASSERT_TRUE(waitFor(f.driver->close()).isOk());
  auto db = SqliteDatabase::init(f.path).value();
  auto driver = SqliteDriver::init(db, nanoseconds(1)).value();
  auto all = [&] { return waitFor(driver->getMessages(true, {}, {}, {}, {}, {}, {}, 3000, true, "")); };
  auto ended = all();
  ASSERT_TRUE(ended.isErr());
  EXPECT_EQ(ended.error(), "statement ended after running longer than 1ns");
  // The reads run on the reader's connection, whose limit is set on its thread.
  ASSERT_TRUE(waitFor(driver->reader()->read<int>([](SqliteDatabase& conn) -> SqliteResult<int> {
                conn.limitStatementTime(seconds(60));
                return ok(0);
              })).isOk());
  auto answered = all();
  ASSERT_TRUE(answered.isOk()) << answered.error();
  EXPECT_EQ(answered.value().size(), 3000u);
}

TEST(SqliteDriver, StoresAndReadsBackMessages) {
  DriverOnFile f;
  RavoMessage full = message(7, "/app/1/x/proto", {9, 8});
  full.meta = {1, 2};
  full.version = 0xfffffffe;
  full.ephemeral = true;
  full.proof = {3};
  RavoMessage empty = message(8, "", {});
  ASSERT_TRUE(waitFor(f.driver->put(hashOf(1), kTopic, full)).isOk());
  ASSERT_TRUE(waitFor(f.driver->put(hashOf(2), "", empty)).isOk());
  EXPECT_EQ(
      sqlite3Tool(f.path,
                  "SELECT typeof(payload), typeof(meta), typeof(pubsubTopic), "
                  "typeof(contentTopic), length(contentTopic) FROM Message ORDER BY timestamp;"),
      "blob|blob|blob|blob|14\nnull|null|blob|blob|0\n");
  auto rows = value(f.driver->getAllMessages());
  ASSERT_EQ(rows.size(), 2u);
  RavoMessage stored = full;
  stored.ephemeral = false;  // neither is stored
  stored.proof.clear();
  EXPECT_EQ(rows[0], (ArchiveRow{hashOf(1), kTopic, stored}));
  EXPECT_EQ(rows[1], (ArchiveRow{hashOf(2), "", empty}));
  // Empty topics are found like any other.
  auto found =
      value(f.driver->getMessages(true, {""}, some(PubsubTopic("")), {}, {}, {}, {}, 10, true, ""));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].hash, hashOf(2));
}

TEST(SqliteDriver, ADuplicateHashFailsAndChangesNothing) {
  DriverOnFile f;
  f.put(hashOf(1), 5);
  EXPECT_EQ(errorOf(f.driver->put(hashOf(1), "/ravo/2/rs/9/9", message(6))),
            "constraint failed UNIQUE constraint failed: Message.messageHash");
  auto rows = value(f.driver->getAllMessages());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message.timestamp, 5);
  EXPECT_EQ(rows[0].pubsubTopic, kTopic);
  f.put(hashOf(2), 6);
  EXPECT_EQ(value(f.driver->getMessagesCount()), 2);
}

// Puts share one transaction: a stored hash fails its own put alone, the
// others of the batch are stored, and none is on the file (or answered)
// before its put completes.
TEST(SqliteDriver, PutsShareATransactionAndAreStoredWhenTheyComplete) {
  DriverOnFile f;
  f.put(hashOf(1), 5);
  std::vector<ArchiveFuture<void>> puts;
  for (uint8_t h : {2, 1, 3}) puts.push_back(f.driver->put(hashOf(h), kTopic, message(h)));
  // The loop has not run: nothing of these is committed yet.
  EXPECT_EQ(sqlite3Tool(f.path, "SELECT count(*) FROM Message;"), "1\n");
  EXPECT_TRUE(waitFor(puts[0]).isOk());
  EXPECT_EQ(errorOf(puts[1]), "constraint failed UNIQUE constraint failed: Message.messageHash");
  EXPECT_TRUE(waitFor(puts[2]).isOk());
  EXPECT_EQ(sqlite3Tool(f.path, "SELECT count(*) FROM Message;"), "3\n");
  EXPECT_EQ(value(f.driver->getMessagesCount()), 3);
  // A clean stop commits what is pending.
  auto last = f.driver->put(hashOf(4), kTopic, message(9));
  ASSERT_TRUE(waitFor(f.driver->close()).isOk());
  EXPECT_TRUE(waitFor(last).isOk());
  EXPECT_EQ(sqlite3Tool(f.path, "SELECT count(*) FROM Message;"), "4\n");
}

// A relayed message's put completes once it is written: the relay does not
// wait for the commit. It is on the file once committed: within the longer
// interval alone, before any read (which so answers it at once), and at a
// clean stop.
TEST(SqliteDriver, AnUncommittedPutIsCommittedWithinItsIntervalOrBeforeARead) {
  DriverOnFile f;
  const auto onFile = [&] { return sqlite3Tool(f.path, "SELECT count(*) FROM Message;"); };
  auto relayed = f.driver->putUncommitted(hashOf(1), kTopic, message(1));
  EXPECT_TRUE(waitFor(relayed).isOk());
  EXPECT_EQ(errorOf(f.driver->putUncommitted(hashOf(1), kTopic, message(2))),
            "constraint failed UNIQUE constraint failed: Message.messageHash");
  EXPECT_EQ(onFile(), "0\n");
  EXPECT_TRUE(eventually([&] { return onFile() == "1\n"; }, seconds(10)));

  (void)f.driver->putUncommitted(hashOf(2), kTopic, message(2));
  EXPECT_EQ(onFile(), "1\n");
  EXPECT_EQ(value(f.driver->getMessagesCount()), 2);
  EXPECT_EQ(onFile(), "2\n");

  (void)f.driver->putUncommitted(hashOf(3), kTopic, message(3));
  ASSERT_TRUE(waitFor(f.driver->close()).isOk());
  EXPECT_EQ(onFile(), "3\n");
}

// The writer's commits leave the log to the reader: past SQLite's own
// checkpoint size nothing is copied into the file, and once the log holds
// `CheckpointFrames` pages the reader's thread copies it.
TEST(SqliteDriver, TheReaderCheckpointsTheLogOffTheLoop) {
  DriverOnFile f;
  const auto fileSize = [&] { return std::filesystem::file_size(f.path); };
  const auto start = fileSize();
  constexpr size_t Payload = 100 * 1024;
  // About 6,000 pages: past the 1,000 at which the writer would checkpoint.
  uint32_t n = 0;
  for (; n < 240; ++n) {
    auto m = message(n);
    m.payload.assign(Payload, static_cast<uint8_t>(n));
    ASSERT_TRUE(waitFor(f.driver->putAlone(hashOf(n % 256, n / 256), kTopic, m)).isOk());
  }
  EXPECT_EQ(fileSize(), start);
  for (; n < 480; ++n) {
    auto m = message(n);
    m.payload.assign(Payload, static_cast<uint8_t>(n));
    ASSERT_TRUE(waitFor(f.driver->putAlone(hashOf(n % 256, n / 256), kTopic, m)).isOk());
  }
  EXPECT_TRUE(eventually([&] { return fileSize() > start + 240 * Payload; }, seconds(30)));
  EXPECT_EQ(value(f.driver->getMessagesCount()), 480);
}

// The number a write-ahead log's header counts its fresh starts by (none
// before it has one).
uint32_t logStarts(const std::string& path) {
  std::ifstream wal(path + "-wal", std::ios::binary);
  unsigned char header[16] = {};
  if (!wal.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  return static_cast<uint32_t>(header[12]) << 24 | static_cast<uint32_t>(header[13]) << 16 |
         static_cast<uint32_t>(header[14]) << 8 | header[15];
}

// A steady flood of relayed messages, each sender waiting for its put as the
// relay does: the log still starts afresh (a reader copies it, and the
// writer's thread the rest before its next transaction), and every put is
// stored.
TEST(SqliteDriver, UnderAFloodTheLogStartsAfresh) {
  DriverOnFile f;
  struct Flood : RcObject {
    bool stop = false;
    int64_t written = 0;
    int64_t failed = 0;
  };
  auto flood = makeRc<Flood>();
  auto sender = [](Rc<SqliteDriver> d, Rc<Flood> flood, uint8_t id) -> Future<void, CancelOnly> {
    for (uint32_t n = 0; !flood->stop; ++n) {
      auto m = message(n);
      m.payload.assign(2048, id);
      RavoMessageHash h = hashOf(id, static_cast<uint8_t>(n));
      for (int b = 0; b < 4; ++b) h.data[1 + b] = static_cast<uint8_t>(n >> (8 * b));
      if ((co_await d->putUncommitted(h, kTopic, m)).isErr()) ++flood->failed;
      ++flood->written;
      // The relay's next message comes with the loop's next turn.
      co_await sleepAsync(ZeroDuration);
    }
  };
  const uint32_t before = logStarts(f.path);
  std::vector<Future<void, CancelOnly>> senders;
  for (uint8_t id = 0; id < 8; ++id) senders.push_back(sender(f.driver, flood, id));
  // Some 1.5 pages a put: a first copy past 10,000 pages, then the last.
  EXPECT_TRUE(eventually([&] { return logStarts(f.path) != before; }, seconds(240)))
      << flood->written << " written";
  flood->stop = true;
  for (auto& s : senders) waitFor(s);
  EXPECT_EQ(flood->failed, 0);
  EXPECT_EQ(value(f.driver->getMessagesCount()), flood->written);
}

// An SQL function `name()` on `conn` that calls `body` and answers 1.
void defineFunction(SqliteDatabase& conn, const char* name, std::function<void()> body) {
  sqlite3_create_function_v2(
      conn.env, name, 0, SQLITE_UTF8, new std::function<void()>(std::move(body)),
      [](sqlite3_context* c, int, sqlite3_value**) {
        (*static_cast<std::function<void()>*>(sqlite3_user_data(c)))();
        sqlite3_result_int(c, 1);
      },
      nullptr, nullptr, [](void* p) { delete static_cast<std::function<void()>*>(p); });
}

// A store query beside a long read (held on its connection by an SQL function
// that blocks until the test lets it go) runs on another connection, and the
// loop meanwhile commits puts. A close interrupts the reads of every
// connection, which would run to the time limit, and answers the one queued
// behind them: "database is closed", or its answer when its connection's
// thread took it up between the interrupt and the close.
TEST(SqliteDriver, AQueryBesideALongOneIsAnsweredAndTheLoopStaysFree) {
  DriverOnFile f;
  f.put(hashOf(1), 5);
  ASSERT_NE(f.driver->reader(), nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = f.driver->reader()->read<bool>([released](SqliteDatabase& conn) {
    defineFunction(conn, "hold", [released] { released.wait(); });
    return query(conn, "SELECT hold();", nullptr);
  });
  f.put(hashOf(2), 6);
  auto page = waitFor(f.driver->getMessages(true, {}, {}, {}, {}, {}, {}, 10, true, ""));
  EXPECT_EQ(page.value().size(), 2u);
  EXPECT_FALSE(held.finished());
  release.set_value();
  EXPECT_TRUE(waitFor(held).isOk());

  std::atomic<size_t> running{0};
  std::vector<ArchiveFuture<bool>> endless;
  for (size_t i = 0; i < SqliteReaders; ++i)
    endless.push_back(f.driver->reader()->read<bool>([&running](SqliteDatabase& conn) {
      defineFunction(conn, "running", [&running, once = true]() mutable {
        if (std::exchange(once, false)) ++running;
      });
      return query(conn,
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                   "SELECT count(*) FROM c WHERE running();",
                   nullptr);
    }));
  auto queued = f.driver->getMessagesCount();
  while (running < SqliteReaders) std::this_thread::yield();
  ASSERT_TRUE(waitFor(f.driver->close()).isOk());
  for (auto& e : endless) EXPECT_EQ(errorOf(e), "interrupted");
  ASSERT_TRUE(queued.finished());
  EXPECT_THAT(errorOf(queued), ::testing::AnyOf("database is closed", "<ok>"));
}

// The page cache `conn` keeps, in bytes.
int64_t cacheUsed(SqliteDatabase& conn) {
  int current = 0, highest = 0;
  sqlite3_db_status(conn.env, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return current;
}

// Every reader connection reads the whole archive of large messages, as
// store pages of them do, all at once (each read held until all have begun,
// so that each runs on a connection of its own): each then keeps at most its
// bounded cache, where a connection of SQLite's default reading the same
// keeps several times that.
TEST(SqliteDriver, EachReaderCacheStaysWithinItsBoundAfterLargePages) {
  DriverOnFile f;
  constexpr size_t Payload = 100 * 1024;
  // 10 MB: forty times a reader's cache.
  constexpr int64_t Stored = 100;
  for (int64_t n = 0; n < Stored; ++n) {
    const Bytes payload(Payload, static_cast<uint8_t>(n));
    ASSERT_TRUE(waitFor(f.driver->put(hashOf(static_cast<uint8_t>(n)), kTopic,
                                      message(n, "/app/1/chat/proto", payload)))
                    .isOk());
  }
  const auto readAll = [](SqliteDatabase& conn) -> SqliteResult<int64_t> {
    int64_t bytes = 0;
    auto read =
        query(conn, "SELECT messageHash, payload FROM Message ORDER BY timestamp;",
              [&](sqlite3_stmt* s) { bytes += static_cast<int64_t>(columnBlob(s, 1).size()); });
    if (read.isErr()) return err(read.error());
    return ok(bytes);
  };
  auto control = SqliteDatabase::init(f.path).value();
  ASSERT_EQ(readAll(*control).value(), Stored * static_cast<int64_t>(Payload));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<size_t> started{0};
  std::vector<ArchiveFuture<int64_t>> reads;
  for (size_t i = 0; i < SqliteReaders; ++i)
    reads.push_back(
        f.driver->reader()->read<int64_t>([&started, released, readAll](SqliteDatabase& conn) {
          ++started;
          released.wait();
          return readAll(conn);
        }));
  while (started < SqliteReaders) std::this_thread::yield();
  release.set_value();
  for (auto& r : reads) EXPECT_EQ(value(r), Stored * static_cast<int64_t>(Payload));

  int64_t most = 0;
  for (SqliteDatabase* conn : f.driver->reader()->connections())
    most = std::max(most, cacheUsed(*conn));
  std::cout << "[ figures  ] " << Stored << " messages of " << Payload / 1024
            << " KiB read: a reader's cache holds at most " << most / 1024
            << " KiB, a connection of SQLite's default " << cacheUsed(*control) / 1024 << " KiB"
            << std::endl;
  EXPECT_GT(cacheUsed(*control), 4 * SqliteReaderCacheBytes);
  // SQLite sizes a cache in whole pages and counts their headers with them.
  EXPECT_LE(most, SqliteReaderCacheBytes + SqliteReaderCacheBytes / 16);
  control->close();
}

TEST(SqliteDriver, Pages) {
  DriverOnFile f;
  // Times 1..6; 3 and 4 share a time and order by hash (0x40 before 0x41).
  const std::pair<uint8_t, node::Timestamp> stored[] = {{0x10, 1}, {0x20, 2}, {0x41, 3},
                                                        {0x40, 3}, {0x50, 5}, {0x60, 6}};
  for (auto [h, ts] : stored) f.put(hashOf(h), ts, ts % 2 ? "/a/1/odd/proto" : "/a/1/even/proto");
  f.put(hashOf(0x70), 4, "/a/1/other/proto", "/ravo/2/rs/1/5");
  struct Case {
    const char* name;
    std::vector<ContentTopic> contentTopics;
    Opt<PubsubTopic> pubsubTopic;
    Opt<RavoMessageHash> cursor;
    Opt<node::Timestamp> start, end;
    std::vector<RavoMessageHash> hashes;
    uint64_t limit;
    bool ascending;
    std::vector<uint8_t> expected;  // first hash bytes
  };
  const Case cases[] = {
      {"no filter", {}, {}, {}, {}, {}, {}, 3, true, {0x10, 0x20, 0x40}},
      {"no filter, backward", {}, {}, {}, {}, {}, {}, 3, false, {0x60, 0x50, 0x70}},
      {"equal times by hash", {}, {}, some(hashOf(0x20)), {}, {}, {}, 2, true, {0x40, 0x41}},
      {"before a cursor", {}, {}, some(hashOf(0x41)), {}, {}, {}, 10, false, {0x40, 0x20, 0x10}},
      {"pubsub topic",
       {},
       some(kTopic),
       {},
       {},
       {},
       {},
       10,
       true,
       {0x10, 0x20, 0x40, 0x41, 0x50, 0x60}},
      {"an empty pubsub topic", {}, some(PubsubTopic("")), {}, {}, {}, {}, 10, true, {}},
      {"content topics",
       {"/a/1/odd/proto", "/a/1/other/proto"},
       {},
       {},
       {},
       {},
       {},
       10,
       true,
       {0x10, 0x40, 0x41, 0x70, 0x50}},
      {"three content topics after a cursor",
       {"/a/1/odd/proto", "/a/1/other/proto", "/a/1/even/proto"},
       {},
       some(hashOf(0x41)),
       {},
       {},
       {},
       10,
       true,
       {0x70, 0x50, 0x60}},
      {"inclusive time range",
       {},
       {},
       {},
       some(node::Timestamp(3)),
       some(node::Timestamp(5)),
       {},
       10,
       true,
       {0x40, 0x41, 0x70, 0x50}},
      {"hashes in a time range",
       {},
       {},
       {},
       some(node::Timestamp(2)),
       some(node::Timestamp(5)),
       {hashOf(0x10), hashOf(0x50), hashOf(0x41), hashOf(0x99)},
       10,
       true,
       {0x41, 0x50}},
      {"content topics, backward",
       {"/a/1/odd/proto", "/a/1/other/proto"},
       {},
       {},
       {},
       {},
       {},
       3,
       false,
       {0x50, 0x70, 0x41}},
      {"three content topics before a cursor in a time range",
       {"/a/1/odd/proto", "/a/1/even/proto", "/a/1/other/proto"},
       {},
       some(hashOf(0x50)),
       some(node::Timestamp(2)),
       some(node::Timestamp(5)),
       {},
       10,
       false,
       {0x70, 0x41, 0x40, 0x20}},
      {"hashes of content topics after a cursor",
       {"/a/1/odd/proto", "/a/1/other/proto"},
       {},
       some(hashOf(0x40)),
       {},
       {},
       {hashOf(0x10), hashOf(0x40), hashOf(0x41), hashOf(0x50), hashOf(0x60), hashOf(0x70)},
       10,
       true,
       {0x41, 0x70, 0x50}},
      {"hashes, backward, a page of them",
       {},
       {},
       {},
       {},
       {},
       {hashOf(0x10), hashOf(0x60), hashOf(0x99), hashOf(0x20)},
       2,
       false,
       {0x60, 0x20}},
      {"limit 0", {}, {}, {}, {}, {}, {}, 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool includeData : {true, false}) {
      auto rows =
          waitFor(f.driver->getMessages(includeData, c.contentTopics, c.pubsubTopic, c.cursor,
                                        c.start, c.end, c.hashes, c.limit, c.ascending, "request"));
      ASSERT_TRUE(rows.isOk()) << rows.error();
      std::vector<uint8_t> got;
      for (const auto& r : rows.value()) {
        got.push_back(r.hash.data[0]);
        // Hash-only rows leave the topic and message empty.
        EXPECT_EQ(r.pubsubTopic.empty(), !includeData);
        EXPECT_EQ(r.message.contentTopic.empty(), !includeData);
      }
      EXPECT_EQ(got, c.expected);
    }
  }
  EXPECT_EQ(
      errorOf(f.driver->getMessages(true, {}, {}, some(hashOf(0x99)), {}, {}, {}, 10, true, "")),
      "cursor not found");
}

TEST(SqliteQueries, StoreQueryTexts) {
  using namespace sqlite_archive;
  StoreQuery q;
  q.cursor = some(hashOf(1));
  q.contentTopics = {"a", "b", "c"};
  q.limit = 5;
  // One page of keys per content topic, each naming the cursor's two
  // parameters; the page of their union, its hashes in its order (its rows
  // are read by the key after).
  const std::string member =
      "SELECT * FROM (SELECT timestamp, messageHash FROM Message INDEXED BY i_content_ts WHERE "
      "(timestamp, messageHash) > (?1, ?2) AND contentTopic IN (?N) ORDER BY timestamp ASC, "
      "messageHash ASC LIMIT 5)";
  auto of = [&](char n) {
    std::string m = member;
    m.replace(m.find("?N"), 2, std::string("?") + n);
    return m;
  };
  EXPECT_EQ(storeQueryText("Message", q, true),
            "WITH page AS MATERIALIZED (SELECT timestamp, messageHash FROM (" + of('3') +
                " UNION ALL " + of('4') + " UNION ALL " + of('5') +
                ") ORDER BY timestamp ASC, messageHash ASC LIMIT 5) SELECT messageHash FROM page "
                "ORDER BY timestamp ASC, messageHash ASC;");
  EXPECT_EQ(storeQueryText("Message", q, false), storeQueryText("Message", q, true));
  EXPECT_EQ(selectRowByHashQuery("Message"),
            "SELECT messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta FROM "
            "Message WHERE messageHash = ?1;");
  StoreQuery all;
  all.pubsubTopic = some(PubsubTopic("p"));
  all.contentTopics = {"a"};
  all.cursor = some(hashOf(1));
  all.startTime = some(node::Timestamp(1));
  all.endTime = some(node::Timestamp(2));
  all.hashes = {hashOf(2), hashOf(3)};
  all.limit = 21;
  all.ascending = false;
  // The hashes are one value, whatever their number.
  EXPECT_EQ(storeQueryText("Message", all, false),
            "WITH page AS MATERIALIZED (SELECT timestamp, messageHash FROM Message WHERE "
            "(+timestamp, messageHash) < (?1, ?2) AND +pubsubTopic = ?3 AND +contentTopic IN (?4) "
            "AND +timestamp >= ?5 AND +timestamp <= ?6 AND messageHash IN (" +
                hashListQuery("?7") +
                ") ORDER BY timestamp DESC, messageHash DESC LIMIT 21) SELECT messageHash FROM "
                "page ORDER BY timestamp DESC, messageHash DESC;");
  StoreQuery many = all;
  many.hashes.assign(45'000, hashOf(4));
  EXPECT_EQ(storeQueryText("Message", many, true), storeQueryText("Message", all, true));
  EXPECT_EQ(storeQueryText("Message", StoreQuery{}, false),
            "SELECT messageHash FROM Message INDEXED BY i_ts ORDER BY timestamp ASC, messageHash ASC "
            "LIMIT 0;");
  auto db = SqliteDatabase::init(":memory:").value();
  ASSERT_TRUE(createTable(*db).isOk());
  ASSERT_TRUE(createOldestMessageTimestampIndex(*db).isOk());
  ASSERT_TRUE(createTopicIndexes(*db).isOk());
  for (const auto* shape : {&q, &all}) {
    auto stmt = prepareStmt(*db, storeQueryText("Message", *shape, true));
    ASSERT_TRUE(stmt.isOk()) << stmt.error();
    EXPECT_EQ(sqlite3_bind_parameter_count(stmt.value().handle()), shape == &q ? 5 : 7);
  }
}

TEST(SqliteDriver, CountsBoundsAndDeletes) {
  DriverOnFile f;
  EXPECT_EQ(value(f.driver->getMessagesCount()), 0);
  EXPECT_EQ(value(f.driver->getOldestMessageTimestamp()), 0);
  EXPECT_EQ(value(f.driver->getNewestMessageTimestamp()), 0);
  for (int i = 1; i <= 10; ++i) f.put(hashOf(uint8_t(i)), 100 + i);
  f.put(hashOf(0xf0), 110);  // ties the newest time, larger hash
  EXPECT_EQ(value(f.driver->getMessagesCount()), 11);
  EXPECT_EQ(value(f.driver->getOldestMessageTimestamp()), 101);
  EXPECT_EQ(value(f.driver->getNewestMessageTimestamp()), 110);
  // Strictly older: a message at the bound stays.
  ASSERT_TRUE(waitFor(f.driver->deleteMessagesOlderThanTimestamp(103)).isOk());
  EXPECT_EQ(value(f.driver->getOldestMessageTimestamp()), 103);
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(2)).isOk());
  auto rows = value(f.driver->getAllMessages());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].hash, hashOf(10));
  EXPECT_EQ(rows[1].hash, hashOf(0xf0));
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(0)).isOk());
  EXPECT_EQ(value(f.driver->getMessagesCount()), 0);
  EXPECT_GT(value(f.driver->getPagesCount()), 0);
  EXPECT_EQ(value(f.driver->getPagesSize()), 4096);
  EXPECT_EQ(value(f.driver->getDatabaseSize()), value(f.driver->getPagesCount()) * 4096);
  EXPECT_TRUE(waitFor(f.driver->performVacuum()).isOk());
  EXPECT_EQ(errorOf(f.driver->existsTable("Message")),
            "existsTable method not implemented in sqlite_driver");
}

TEST(SqliteDriver, DeletesLargeBatchesInPiecesOfTheOldest) {
  DriverOnFile f;
  const int n = 200 * static_cast<int>(FirstPieceRows) + 500;
  putAll(*f.driver, n, spreadHash, [](int i) { return i / 2; });  // pairs of equal stamps, ordered by hash
  auto trim = f.driver->deleteOldestMessagesNotWithinLimit(11);
  EXPECT_FALSE(trim.finished());  // it yields to the loop between pieces
  ASSERT_TRUE(waitFor(trim).isOk());
  auto rows = value(f.driver->getAllMessages());
  ASSERT_EQ(rows.size(), 11u);
  // The 11 newest in (timestamp, hash) order.
  auto all = rows;
  std::sort(all.begin(), all.end(), [](const ArchiveRow& a, const ArchiveRow& b) {
    return std::pair(a.message.timestamp, a.hash) < std::pair(b.message.timestamp, b.hash);
  });
  EXPECT_EQ(all.front().message.timestamp, (n - 11) / 2);
  EXPECT_EQ(all.back().message.timestamp, (n - 1) / 2);
  ASSERT_TRUE(waitFor(f.driver->deleteMessagesOlderThanTimestamp((n - 1) / 2)).isOk());
  EXPECT_EQ(value(f.driver->getMessagesCount()), n % 2 ? 1 : 2);
  // A negative limit keeps everything, as the single statement's LIMIT would.
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(-1)).isOk());
  EXPECT_EQ(value(f.driver->getMessagesCount()), n % 2 ? 1 : 2);
}

// Rows whose delete is slow (an SQL function in a trigger sleeps for each of
// them): a piece the statement limit ends is halved and the run goes on, and
// where even one row cannot be deleted within the limit, the run ends with
// the limit's text, keeping what the pieces before had deleted.
TEST(SqliteDriver, APieceTheLimitEndsIsHalvedAndThePiecesBeforeItStay) {
  struct Case {
    const char* name;
    Duration limit;
    const char* slowRows;  // of the trigger's WHEN
    Duration perSlowRow;
    std::string result;
    int64_t left;
  };
  const Case cases[] = {
      // The first piece, 100 rows, takes 1.5 s; one of 50 at most 750 ms, and
      // one row fits the limit 66 times over however busy the machine.
      {"slow rows fit a smaller piece", seconds(1), "OLD.timestamp < 100", milliseconds(15),
       "<ok>", 0},
      // The 20 newest: the pieces of the others stay deleted.
      {"a slow row takes longer than the limit", milliseconds(100), "OLD.timestamp >= 400",
       milliseconds(150),
       "failed to delete oldest messages: statement ended after running longer than 100ms", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = SqliteDatabase::init(dir.file("store.sqlite3")).value();
    auto driver = SqliteDriver::init(db, c.limit).value();
    putAll(*driver, 420, spreadHash, [](int i) { return i; });
    const Duration pause = c.perSlowRow;
    defineFunction(*db, "slow", [pause] {
      std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds(pause)));
    });
    // After each sleep the trigger sums a table of 1,000 rows, so that
    // SQLite looks at the clock (it does every 1,000 instructions) before the
    // statement ends.
    ASSERT_TRUE(execute(*db, "CREATE TEMP TABLE burn(x);").isOk());
    ASSERT_TRUE(execute(*db,
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                        "WHERE x < 1000) INSERT INTO temp.burn SELECT x FROM c;")
                    .isOk());
    ASSERT_TRUE(execute(*db,
                        "CREATE TEMP TRIGGER slow_rows BEFORE DELETE ON main.Message "
                        "WHEN " + std::string(c.slowRows) +
                            " BEGIN SELECT slow(); SELECT sum(x) FROM temp.burn; END;")
                    .isOk());
    LogCapture capture;
    setLogLevel(LogLevel::DEBUG);
    TimeRetentionPolicy everything(0, [] { return node::Timestamp(1'000'000); });
    EXPECT_EQ(errorOf(everything.execute(driver)), c.result);
    EXPECT_EQ(value(driver->getMessagesCount()), c.left);
    if (c.left > 0) {
      EXPECT_EQ(value(driver->getOldestMessageTimestamp()), 400);
    }
    const auto lines = capture.text();
    EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("a retention piece ran past the statement limit") !=
                                     std::string::npos;
                            }),
              1);
  }
}

TEST(SqliteDriver, ShrinksToEightyPercentOnceAtTheTarget) {
  struct Case {
    int rows;
    bool atTarget;
    int kept;
  };
  const Case cases[] = {{10, true, 8}, {1, true, 0}, {10, false, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.atTarget ? " at" : " below"));
    DriverOnFile f;
    for (int i = 0; i < c.rows; ++i) f.put(hashOf(uint8_t(i)), 1000 + i);
    int64_t inUse = getDatabaseSizeInUse(*f.driver->db).value();
    ASSERT_TRUE(
        waitFor(f.driver->decreaseDatabaseSize(c.atTarget ? inUse : inUse + 1, false)).isOk());
    EXPECT_EQ(value(f.driver->getMessagesCount()), c.kept);
    if (c.kept == 8) {
      EXPECT_EQ(value(f.driver->getOldestMessageTimestamp()), 1002);
    }
  }
}

TEST(SqliteDriver, EveryOperationAfterCloseFails) {
  DriverOnFile f;
  f.put(hashOf(1), 1);
  EXPECT_TRUE(waitFor(f.driver->close()).isOk());
  EXPECT_TRUE(waitFor(f.driver->close()).isOk());
  const std::string closed = "database is closed";
  EXPECT_EQ(errorOf(f.driver->put(hashOf(2), kTopic, message(2))), closed);
  EXPECT_EQ(errorOf(f.driver->getAllMessages()), closed);
  EXPECT_EQ(errorOf(f.driver->getMessages(true, {}, {}, {}, {}, {}, {}, 5, true, "")), closed);
  EXPECT_EQ(errorOf(f.driver->getMessagesCount()), closed);
  EXPECT_EQ(errorOf(f.driver->getPagesCount()), closed);
  EXPECT_EQ(errorOf(f.driver->getPagesSize()), closed);
  EXPECT_EQ(errorOf(f.driver->getDatabaseSize()), closed);
  EXPECT_EQ(errorOf(f.driver->performVacuum()), closed);
  EXPECT_EQ(errorOf(f.driver->getOldestMessageTimestamp()), closed);
  EXPECT_EQ(errorOf(f.driver->getNewestMessageTimestamp()), closed);
  EXPECT_EQ(errorOf(f.driver->deleteMessagesOlderThanTimestamp(5)), closed);
  EXPECT_EQ(errorOf(f.driver->deleteOldestMessagesNotWithinLimit(5)), closed);
  EXPECT_EQ(errorOf(f.driver->decreaseDatabaseSize(5, false)), closed);
  EXPECT_EQ(errorOf(f.driver->existsTable("Message")), closed);
  // Closed cleanly: the WAL was checkpointed into the file and removed.
  EXPECT_FALSE(std::filesystem::exists(f.path + "-wal"));
  EXPECT_EQ(sqlite3Tool(f.path, "SELECT count(*) FROM Message;"), "1\n");
}

// The legacy archive may keep the same file: messages that reach this archive
// alone (store resume, synchronisation) are written in its row, which both
// archives then read.
TEST(SqliteDriver, WritesTheLegacyArchivesRowOnItsTable) {
  TempDir dir;
  const std::string path = dir.file("shared.sqlite3");
  auto legacyDb = SqliteDatabase::init(path).value();
  ASSERT_TRUE(legacy_archive::migrate(*legacyDb).isOk());
  auto legacy = legacy_archive::SqliteDriver::init(legacyDb).value();
  auto made = SqliteDriver::init(SqliteDatabase::init(path).value());
  ASSERT_TRUE(made.isOk()) << made.error();
  auto driver = made.value();

  const RavoMessage msg = message(1'000'000, "/app/1/chat/proto");
  auto put = waitFor(driver->put(hashOf(1), kTopic, msg));
  ASSERT_TRUE(put.isOk()) << put.error();
  // A second time it is refused by the key, as on its own table.
  EXPECT_TRUE(waitFor(driver->put(hashOf(1), kTopic, msg)).isErr());

  auto rows = waitFor(driver->getMessages(true, {}, none(), none(), none(), none(), {}, 10, true, ""));
  ASSERT_TRUE(rows.isOk()) << rows.error();
  EXPECT_THAT(rows.value(), ElementsAre(ArchiveRow{hashOf(1), kTopic, msg}));
  auto legacyRows = waitFor(
      legacy->getMessagesV2({}, none(), none(), none(), none(), 10, true, ""));
  ASSERT_TRUE(legacyRows.isOk()) << legacyRows.error();
  ASSERT_EQ(legacyRows.value().size(), 1u);
  const auto digest = legacy_archive::computeDigest(msg);
  EXPECT_EQ(legacyRows.value()[0].digest, Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(legacyRows.value()[0].storedAt, 1'000'000);
  EXPECT_EQ(legacyRows.value()[0].hash, hashOf(1));
  EXPECT_EQ(sqlite3Tool(path, "PRAGMA user_version;"), "9\n");

  // Each driver's writes wait for their group's commit: one's open
  // transaction is committed before the other writes, instead of refusing it
  // ("database is locked"), whichever writes, puts or deletes.
  const RavoMessage relayed = message(1'000'001), synced = message(1'000'002);
  auto byLegacy = legacy->put(kTopic, relayed, legacy_archive::computeDigest(relayed), hashOf(2),
                              relayed.timestamp);
  auto byCurrent = driver->putAlone(hashOf(3), kTopic, synced);
  auto again = legacy->put(kTopic, msg, legacy_archive::computeDigest(msg), hashOf(4), 7);
  EXPECT_TRUE(waitFor(driver->deleteMessagesOlderThanTimestamp(1'000'001)).isOk());
  EXPECT_TRUE(waitFor(byLegacy).isOk());
  EXPECT_TRUE(waitFor(byCurrent).isOk());
  EXPECT_TRUE(waitFor(again).isOk());
  EXPECT_EQ(sqlite3Tool(path, "SELECT storedAt FROM Message ORDER BY storedAt;"),
            "1000001\n1000002\n");
}

}  // namespace
}  // namespace ravo::testing

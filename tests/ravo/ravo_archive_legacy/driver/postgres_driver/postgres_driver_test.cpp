/*
 * Runs the legacy PostgreSQL driver on tables that the message archive's driver set up, and checks
 * what it stores, pages, decodes and reports. `OnTables` starts from the archive's fixture and
 * adds the legacy driver; tests on it call RAVO_REQUIRE_PG before they touch that driver, which is
 * null when no server runs. Storing goes through `put`, reading through `getMessagesV2`, which
 * pages by timestamp and digest, or `getMessages`, which finds its cursor by hash. Some tests need
 * no server: they check the connection split, or the reports about a database that does not
 * answer.
 */
#include "ravo/ravo_archive_legacy/driver/postgres_driver/postgres_driver.h"

#include "ravo/ravo_archive_legacy/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"
#include "ravo/ravo_archive_legacy/legacy_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using LegacyDriver = legacy_archive::PostgresDriver;
using LegacyRow = legacy_archive::ArchiveRow;
using legacy_archive::ArchiveCursor;

// The start of the hour partition in nanoseconds, so kBase plus a small offset falls inside it.
constexpr node::Timestamp kBase = kHour * kSecond;
const ContentTopic kContent = "/a/1/b/proto";

// The legacy driver on the tables the message archive's driver migrated (its
// fixture), with one hour partition from kHour.
struct OnTables {
  // Declared before `driver`, so it is destroyed after it and the tables outlive the legacy
  // driver.
  OnServer archive;
  Rc<LegacyDriver> driver;

  explicit OnTables(OnFatalErrorHandler onFatal = {}) {
    // Without a server `driver` stays null, which the destructor allows for.
    if (!archive.pg.running()) return;
    driver = LegacyDriver::init(archive.pg.url(archive.db), 8, std::move(onFatal),
                                {archive.clock.wall(), archive.clock.sleeper()})
                 .value();
    archive.hourPartition(kHour);
  }
  ~OnTables() {
    // This runs even when the test has closed the driver itself, so a second `close` has to
    // succeed as well.
    if (driver) {
      EXPECT_TRUE(waitFor(driver->close()).isOk());
    }
  }
  RavoMessage put(node::Timestamp ts, Bytes payload, node::Timestamp receivedTime = 7) {
    RavoMessage m = message(ts, kContent, std::move(payload));
    // The default received time of 7 lies far from the message times, so it would stand out if it
    // were ever stored as the row's time.
    auto r = waitFor(driver->put(kTopic, m, legacy_archive::computeDigest(m),
                                 computeMessageHash(kTopic, m), receivedTime));
    EXPECT_TRUE(r.isOk()) << r.error();
    return m;
  }
  std::string sql(const std::string& q) { return archive.sql(q); }
};

std::string digestText(const Bytes& d) {
  return toHex(ByteView(d));
}

ArchiveCursor cursorOf(const LegacyRow& row) {
  // Carries digest and hash together, so one cursor serves both queries: `getMessagesV2` goes by
  // time and digest, `getMessages` by the hash.
  return ArchiveCursor{legacy_archive::fromBytes(ByteView(row.digest)), row.storedAt,
                       row.message.timestamp, row.pubsubTopic, row.hash};
}

TEST(LegacyPostgresDriver, InitRefusesTooFewConnectionsAndStartsNoCheckWithoutAnAction) {
  EXPECT_EQ(LegacyDriver::init("postgres://u:secret@h:1/d", 1, {}).error(),
            "error creating read conn pool PgAsyncPool: at least 2 database connections are needed");
  // Seven connections are halved in whole numbers, 3 to read and 3 to write. A single one could
  // not serve both pools, hence the refusal above.
  auto made = LegacyDriver::init("postgres://u:secret@h:1/d", 7, {});
  ASSERT_TRUE(made.isOk());
  EXPECT_EQ(made.value()->tables->readConnPool->maxConnections(), 3);
  EXPECT_EQ(made.value()->tables->writeConnPool->maxConnections(), 3);
  EXPECT_EQ(made.value()->tables->tasks->running(), 0u);
  EXPECT_TRUE(waitFor(made.value()->close()).isOk());
}

TEST(LegacyPostgresDriver, StoresAMessageOnceInBothTablesAndReadsItBackWhole) {
  OnTables f;
  RAVO_REQUIRE_PG(f.archive.pg);
  RavoMessage full = message(kBase + 5, kContent, {0xde, 0xad});
  full.meta = {1, 2};
  full.version = 0x7ffffffe;
  full.ephemeral = true;
  full.proof = {3};
  RavoMessage bare = message(kBase + 6, kContent, {});
  auto digest = legacy_archive::computeDigest(full);
  // The second round repeats the same messages and hashes; it must succeed and add no row to
  // either table.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(waitFor(f.driver->put(kTopic, full, digest, hashOf(1), 123)).isOk());
    ASSERT_TRUE(waitFor(f.driver->put(kTopic, bare, legacy_archive::computeDigest(bare), hashOf(2),
                                      kBase + 999))
                    .isOk());
  }
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages"), "2\n");
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages_lookup"), "2\n");
  // The payload is kept as hex text, an empty one as an empty string, and empty meta as NULL.
  // Version 0x7ffffffe is 2147483646, one below the largest signed 32-bit value.
  EXPECT_EQ(f.sql("SELECT payload, version, meta IS NULL FROM messages ORDER BY timestamp"),
            "dead|2147483646|f\n|0|t\n");
  auto rows = value(f.driver->getAllMessages());
  ASSERT_EQ(rows.size(), 2u);
  RavoMessage stored = full;
  // Ephemeral and proof do not survive storage, so they are expected back as defaults.
  stored.ephemeral = false;
  stored.proof.clear();
  // The stored-at time is the message's, whatever the received time was.
  EXPECT_EQ(rows[0], (LegacyRow{kTopic, stored, Bytes(digest.begin(), digest.end()), kBase + 5,
                                hashOf(1)}));
  auto bareDigest = legacy_archive::computeDigest(bare);
  EXPECT_EQ(rows[1], (LegacyRow{kTopic, bare, Bytes(bareDigest.begin(), bareDigest.end()),
                                kBase + 6, hashOf(2)}));
}

TEST(LegacyPostgresDriver, AVersionTheColumnCannotHoldStoresNeitherRow) {
  OnTables f;
  RAVO_REQUIRE_PG(f.archive.pg);
  RavoMessage m = message(kBase + 1, kContent, {1});
  // 0x80000000 is 2147483648, one more than the largest signed 32-bit value. The insert into
  // `messages` fails, and no lookup row may be left behind on its own.
  m.version = 0x80000000u;
  auto r = waitFor(f.driver->put(kTopic, m, legacy_archive::computeDigest(m), hashOf(9), 0));
  ASSERT_TRUE(r.isErr());
  EXPECT_THAT(r.error(), StartsWith("could not put msg in messages table: "));
  EXPECT_THAT(r.error(), HasSubstr("out of range"));
  EXPECT_EQ(f.sql("SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM messages_lookup)"),
            "0\n");
}

// One database serves both archives: each reads what the other wrote.
TEST(LegacyPostgresDriver, SharesItsRowsWithTheMessageArchive) {
  OnTables f;
  RAVO_REQUIRE_PG(f.archive.pg);
  RavoMessage byArchive = message(kBase + 1, kContent, {1});
  ASSERT_TRUE(waitFor(f.archive.driver->put(hashOf(1), kTopic, byArchive)).isOk());
  RavoMessage byLegacy = f.put(kBase + 2, {2});
  // A row whose id is not a digest (as older writers left it).
  ASSERT_EQ(f.archive.pg
                .psql(f.archive.db,
                      "INSERT INTO messages (id, messageHash, pubsubTopic, contentTopic, payload, "
                      "version, timestamp) VALUES ('0', '" +
                          hexText(hashOf(3)) + "', '" + kTopic + "', '" + kContent + "', '03', 0, " +
                          std::to_string(kBase + 3) + ")")
                .status,
            0);
  auto rows = value(f.driver->getMessagesV2({}, Opt<PubsubTopic>(), Opt<ArchiveCursor>(),
                                            Opt<node::Timestamp>(), Opt<node::Timestamp>(), 10,
                                            true, "r"));
  ASSERT_EQ(rows.size(), 3u);
  RavoMessage third = message(kBase + 3, kContent, {3});
  std::vector<RavoMessage> expected = {byArchive, byLegacy, third};
  for (size_t i = 0; i < 3; ++i) {
    auto d = legacy_archive::computeDigest(expected[i]);
    EXPECT_EQ(rows[i].message, expected[i]) << i;
    EXPECT_EQ(rows[i].digest, Bytes(d.begin(), d.end())) << i;
  }
  // Now the other direction: the message archive finds the legacy row by its hash.
  auto seen = value(f.archive.driver->getMessages(
      true, {kContent}, some(kTopic), Opt<RavoMessageHash>(), Opt<node::Timestamp>(),
      Opt<node::Timestamp>(), {rows[1].hash}, 10, true, "r"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, byLegacy);
}

// Pages of 7 through 30 messages, three to a timestamp, by sending back the
// cursor of each page's last row: each message once, in (timestamp, digest)
// order, on the named statements (every filter given) and on the built query
// (none given).
TEST(LegacyPostgresDriver, V2PagesGiveEachMessageOnceInBothDirections) {
  OnTables f;
  RAVO_REQUIRE_PG(f.archive.pg);
  std::vector<std::string> order;
  for (uint8_t i = 0; i < 30; ++i) {
    // Every third message moves to the next timestamp, so the first page of 7 ends inside a group
    // of three and the cursor must split that group by digest.
    auto m = f.put(kBase + 100 + i / 3, {i});
    auto d = legacy_archive::computeDigest(m);
    // The timestamps have the same number of digits, so sorting the texts sorts by time and then
    // by digest.
    order.push_back(std::to_string(m.timestamp) + "/" + toHex(ByteView(d.data(), d.size())));
  }
  std::sort(order.begin(), order.end());
  for (bool filtered : {true, false}) {
    for (bool asc : {true, false}) {
      SCOPED_TRACE(std::string(filtered ? "named" : "built") + (asc ? " forward" : " backward"));
      std::vector<std::string> got;
      Opt<ArchiveCursor> cursor;
      // 30 messages need five pages, the last with 2; the bound of ten ends the loop if a cursor
      // fails to advance.
      for (int page = 0; page < 10; ++page) {
        auto rows = filtered ? value(f.driver->getMessagesV2({kContent}, some(kTopic), cursor,
                                                             some(kBase), some(kBase + kSecond), 7,
                                                             asc, "r"))
                             : value(f.driver->getMessagesV2(
                                   {}, Opt<PubsubTopic>(), cursor, Opt<node::Timestamp>(),
                                   Opt<node::Timestamp>(), 7, asc, "r"));
        for (const auto& row : rows)
          got.push_back(std::to_string(row.storedAt) + "/" + digestText(row.digest));
        // A short page marks the end, as the driver's answer is only rows and carries no cursor.
        if (rows.size() < 7) break;
        cursor = some(cursorOf(rows.back()));
      }
      std::vector<std::string> expected = order;
      if (!asc) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(got, expected);
    }
  }
  // Page size 0, and a filter nothing matches, are empty pages.
  EXPECT_TRUE(value(f.driver->getMessagesV2({kContent}, some(kTopic), Opt<ArchiveCursor>(),
                                            some(kBase), some(kBase + kSecond), 0, true, "r"))
                  .empty());
  EXPECT_TRUE(value(f.driver->getMessagesV2({"/x/1/y/proto", kContent}, some(std::string("/other")),
                                            Opt<ArchiveCursor>(), Opt<node::Timestamp>(),
                                            Opt<node::Timestamp>(), 7, true, "r"))
                  .empty());
}

TEST(LegacyPostgresDriver, HashQueriesAndHashCursors) {
  OnTables f;
  RAVO_REQUIRE_PG(f.archive.pg);
  std::vector<LegacyRow> all;
  for (uint8_t i = 0; i < 4; ++i) f.put(kBase + 10 + i, {i});
  all = value(f.driver->getAllMessages());
  ASSERT_EQ(all.size(), 4u);
  const auto none = Opt<ArchiveCursor>();
  const auto noTime = Opt<node::Timestamp>();
  // Hashes alone: newest first, whatever the direction and cursor.
  auto byHash = value(f.driver->getMessages(true, {}, Opt<PubsubTopic>(), some(cursorOf(all[3])),
                                            noTime, noTime,
                                            {all[0].hash, all[2].hash, all[3].hash}, 2, true, "r"));
  // Three hashes match, but the page size of 2 still applies and leaves the two newest.
  ASSERT_EQ(byHash.size(), 2u);
  EXPECT_EQ(byHash[0].hash, all[3].hash);
  EXPECT_EQ(byHash[1].hash, all[2].hash);
  // A request's worth of hashes, alone and with a topic: one array value each
  // time (as many placeholders, twice over, were more than a statement takes).
  std::vector<RavoMessageHash> many(45'000);
  for (size_t i = 0; i < many.size(); ++i) {
    // The index in two bytes keeps the filler hashes distinct.
    many[i].data[0] = 0xee;
    many[i].data[1] = uint8_t(i);
    many[i].data[2] = uint8_t(i >> 8);
  }
  // The stored hashes sit far apart in the list, so a list cut short on the way would lose a row.
  many[100] = all[0].hash;
  many[40'000] = all[2].hash;
  for (bool withTopic : {false, true}) {
    auto rows = value(f.driver->getMessages(
        true, withTopic ? std::vector<ContentTopic>{kContent} : std::vector<ContentTopic>{},
        Opt<PubsubTopic>(), none, noTime, noTime, many, 10, false, "r"));
    EXPECT_EQ(rows, (std::vector<LegacyRow>{all[2], all[0]})) << withTopic;
  }
  // One topic, one hash, topic and both times: the named statements.
  for (bool withCursor : {false, true}) {
    // The cursor is row 0, and row 2 comes after it going forward, so the answer is the same with
    // and without the cursor.
    auto rows = value(f.driver->getMessages(
        true, {kContent}, some(kTopic), withCursor ? some(cursorOf(all[0])) : none, some(kBase),
        some(kBase + kSecond), {all[2].hash}, 10, true, "r"));
    ASSERT_EQ(rows.size(), 1u) << withCursor;
    EXPECT_EQ(rows[0], all[2]);
  }
  // The built query after the cursor's row, backward.
  auto before = value(f.driver->getMessages(true, {kContent, "/x/1/y/proto"}, some(kTopic),
                                            some(cursorOf(all[2])), noTime, noTime, {}, 10, false,
                                            "r"));
  // The cursor's own row is left out.
  EXPECT_EQ(before, (std::vector<LegacyRow>{all[1], all[0]}));
  // A cursor hash not stored: an empty page on both paths.
  ArchiveCursor unknown = cursorOf(all[1]);
  // Only the hash changes; time and digest still name a stored row, so an empty page shows that
  // the hash decides.
  unknown.hash = hashOf(0xee);
  EXPECT_TRUE(value(f.driver->getMessages(true, {kContent}, some(kTopic), some(unknown),
                                          some(kBase), some(kBase + kSecond), {all[2].hash}, 10,
                                          true, "r"))
                  .empty());
  EXPECT_TRUE(value(f.driver->getMessages(true, {}, Opt<PubsubTopic>(), some(unknown), noTime,
                                          noTime, {}, 10, true, "r"))
                  .empty());
}

// The decoder on results the server builds from literal values.
TEST(LegacyPostgresDriver, RowDecodingKeepsWhatParsedAndSkipsBadHashes) {
  OnTables f;
  RAVO_REQUIRE_PG(f.archive.pg);
  // 64 letters a decode to 32 bytes of 0xaa, the length of a full digest.
  const std::string id(64, 'a'), hash = hexText(hashOf(5));
  struct Case {
    std::string select;
    size_t rows;
    std::string logged;  // the error record, or ""
  };
  // The columns are content topic, payload, pubsub topic, version, timestamp, id, hash and meta. A
  // payload of 'zz' is not hex: the row is kept, but payload, version and timestamp stay at their
  // defaults. A hash of 62 digits is only 31 bytes, and the row is dropped. An id of '0' logs
  // nothing and is replaced by the computed digest.
  const Case cases[] = {
      {"SELECT 'ct', 'dead', 'ps', '1', '5', '" + id + "', '" + hash + "', NULL", 1, ""},
      {"SELECT 1", 0, "Wrong number of fields, expected 8"},
      {"SELECT 'ct', 'zz', 'ps', '1', '5', '" + id + "', '" + hash + "', ''", 1,
       "could not parse correctly"},
      {"SELECT 'ct', 'dead', 'ps', '1', '5', '" + id + "', '" + std::string(62, 'a') + "', ''", 0,
       "could not parse correctly"},
      {"SELECT 'ct', 'dead', 'ps', '1', '5', '0', '" + hash + "', ''", 1, ""},
  };
  LogCapture capture;
  // Lower levels are shut out so that the record counts below mean errors only.
  setLogLevel(LogLevel::ERROR);
  std::vector<std::vector<LegacyRow>> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    capture.clear();
    std::vector<LegacyRow> rows;
    // The callback writes into `rows` by reference, so the query has to finish within this turn of
    // the loop, as `waitFor` ensures.
    PgDataProc read = [&rows](const PGresult* res) { legacy_archive::rowCallbackImpl(res, rows); };
    ASSERT_TRUE(waitFor(f.driver->tables->readConnPool->pgQuery(c.select, {}, read)).isOk());
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(capture.json().size(), c.logged.empty() ? 0u : 1u);
    if (!c.logged.empty()) {
      EXPECT_EQ(countLines(capture.json(), c.logged), 1);
    }
    got.push_back(rows);
  }
  RavoMessage whole = message(5, "ct", {0xde, 0xad});
  whole.version = 1;
  EXPECT_EQ(got[0][0], (LegacyRow{"ps", whole, Bytes(32, 0xaa), 5, hashOf(5)}));
  // From the payload on, nothing parsed.
  EXPECT_EQ(got[2][0], (LegacyRow{"ps", message(0, "ct", {}), Bytes(32, 0xaa), 0, hashOf(5)}));
  auto computed = legacy_archive::computeDigest(whole);
  EXPECT_EQ(got[4][0].digest, Bytes(computed.begin(), computed.end()));
}

TEST(LegacyPostgresDriver, StatisticsAndTheMaintenanceThatDoesNothing) {
  OnTables f;
  RAVO_REQUIRE_PG(f.archive.pg);
  EXPECT_EQ(value(f.driver->getMessagesCount()), 0);
  // MAX over no rows is NULL, which arrives here as empty text and fails as an integer; the count
  // is a plain 0 and parses.
  EXPECT_EQ(errorOf(f.driver->getNewestMessageTimestamp()),
            "error in getNewestMessageTimestamp: exception in getInt, parseInt, str:  query: "
            "SELECT MAX(timestamp) FROM messages exception: invalid integer: ");
  f.put(kBase + 1, {1});
  f.put(kBase + 2, {2});
  EXPECT_EQ(value(f.driver->getMessagesCount()), 2);
  EXPECT_EQ(value(f.driver->getNewestMessageTimestamp()), kBase + 2);
  EXPECT_GT(value(f.driver->getDatabaseSize()), 0);
  EXPECT_EQ(errorOf(f.driver->getOldestMessageTimestamp()),
            "not implemented because legacy will get deprecated");
  // The time is past both messages and a limit of 0 would keep none, yet the three calls report
  // success and both rows remain.
  EXPECT_TRUE(waitFor(f.driver->deleteMessagesOlderThanTimestamp(kBase + 3)).isOk());
  EXPECT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(0)).isOk());
  EXPECT_TRUE(waitFor(f.driver->decreaseDatabaseSize(0, true)).isOk());
  EXPECT_EQ(value(f.driver->getMessagesCount()), 2);
  // An empty text is also what the base driver gives for an operation it lacks.
  EXPECT_EQ(errorOf(f.driver->getPagesCount()), "");
  EXPECT_EQ(errorOf(f.driver->performVacuum()), "");
  EXPECT_TRUE(value(f.driver->existsTable("messages_lookup")));
  EXPECT_FALSE(value(f.driver->existsTable("Message")));
}

TEST(LegacyPostgresDriver, CloseEndsTheHealthChecksAndEveryConnection) {
  // Declared before `f` because the callback refers to it: `f` is destroyed first, so the list is
  // still alive while the driver closes.
  std::vector<std::string> fatal;
  OnTables f([&fatal](std::string m) { fatal.push_back(std::move(m)); });
  RAVO_REQUIRE_PG(f.archive.pg);
  f.put(kBase + 1, {1});
  // One health check runs for each of the two pools.
  EXPECT_EQ(f.driver->tables->tasks->running(), 2u);
  ASSERT_TRUE(waitFor(f.driver->close()).isOk());
  EXPECT_EQ(f.driver->tables->tasks->running(), 0u);
  EXPECT_EQ(f.driver->tables->readConnPool->connections(), 0u);
  EXPECT_EQ(f.driver->tables->writeConnPool->connections(), 0u);
  EXPECT_TRUE(fatal.empty());
}

// Nothing listens on the port: each pool's check reports once, naming the
// legacy driver.
TEST(LegacyPostgresDriver, AnUnreachableDatabaseReachesTheFatalActionAsLegacy) {
  TestClock clock;
  std::vector<std::string> fatal;
  uint16_t port = freePort();
  auto driver = LegacyDriver::init(
                    "postgres://u:p@127.0.0.1:" + std::to_string(port) + "/d", 4,
                    [&fatal](std::string m) { fatal.push_back(std::move(m)); },
                    {clock.wall(), clock.sleeper(), seconds(5)})
                    .value();
  // Both checks probe, then sleep a second after each of their 20 trials.
  for (size_t sleeps = 2; sleeps <= 40; sleeps += 2) {
    ASSERT_TRUE(loopUntil([&] { return clock.asked.size() >= sleeps; })) << sleeps;
    for (size_t i = sleeps - 2; i < sleeps; ++i) EXPECT_EQ(clock.asked[i], seconds(1));
    clock.pending[sleeps - 2].complete();
    clock.pending[sleeps - 1].complete();
  }
  // The reports arrive after the last sleeps are completed, so the loop must keep turning until
  // both are there.
  ASSERT_TRUE(loopUntil([&] { return fatal.size() >= 2; }));
  for (const auto& text : fatal)
    EXPECT_THAT(text, StartsWith("postgres legacy health check error: "));
  EXPECT_TRUE(waitFor(driver->close()).isOk());
  EXPECT_EQ(driver->tables->tasks->running(), 0u);
}

// The legacy archive on the driver: 250 relayed messages, two to a
// timestamp, paged by 20 with the archive's own cursors.
TEST(LegacyPostgresDriver, TheArchivePagesRelayedMessagesEachOnceBothWays) {
  OnTables f;
  RAVO_REQUIRE_PG(f.archive.pg);
  auto clock = f.archive.clock.wall();
  auto archive =
      legacy_archive::RavoArchive::init(f.driver, legacy_archive::messageValidator(clock), clock)
          .value();
  const node::Timestamp now = f.archive.clock.now;
  std::map<std::string, RavoMessageHash> byPosition;  // (timestamp, digest) order
  for (int i = 0; i < 250; ++i) {
    // Five seconds before now is inside the validator's 20-second window; outside it the archive
    // would drop the message. `i / 2` puts two messages on each timestamp, and the index in the
    // payload keeps them distinct.
    RavoMessage m = message(now - 5 * kSecond + (i / 2) * 1000, kContent,
                            {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    waitFor(archive->handleMessage(kTopic, m));
    auto d = legacy_archive::computeDigest(m);
    byPosition[std::to_string(m.timestamp) + toHex(ByteView(d.data(), d.size()))] =
        computeMessageHash(kTopic, m);
  }
  // The loop above gets no word of a refused or failed message, so this count is what shows that
  // all of them were stored.
  ASSERT_EQ(value(f.driver->getMessagesCount()), 250);
  std::vector<RavoMessageHash> expected;
  for (const auto& [position, hash] : byPosition) expected.push_back(hash);
  for (auto direction : {PagingDirection::FORWARD, PagingDirection::BACKWARD}) {
    legacy_archive::ArchiveQuery q;
    q.pubsubTopic = some(kTopic);
    q.contentTopics = {kContent};
    q.startTime = some(now - 10 * kSecond);
    q.endTime = some(now + 10 * kSecond);
    q.pageSize = 20;
    q.direction = direction;
    std::vector<std::vector<RavoMessageHash>> pages;
    // 250 messages at 20 a page take 13 pages, the last with 10; the limit of 20 stops paging that
    // would not end.
    for (int page = 0; page < 20; ++page) {
      auto r = waitFor(archive->findMessagesV2(q));
      ASSERT_TRUE(r.isOk());
      pages.emplace_back();
      for (const auto& m : r.value().messages) pages.back().push_back(computeMessageHash(kTopic, m));
      // The archive gives no cursor with the last page.
      if (r.value().cursor.isErr()) break;
      q.cursor = r.value().cursor;
    }
    // Each page is oldest first; backward pages come newest page first.
    if (direction == PagingDirection::BACKWARD) std::reverse(pages.begin(), pages.end());
    std::vector<RavoMessageHash> got;
    for (const auto& p : pages) got.insert(got.end(), p.begin(), p.end());
    EXPECT_EQ(got, expected) << (direction == PagingDirection::FORWARD ? "forward" : "backward");
  }
  // This closes the driver too, and the fixture's destructor closes it once more.
  waitFor(archive->close());
}

}  // namespace
}  // namespace ravo::testing

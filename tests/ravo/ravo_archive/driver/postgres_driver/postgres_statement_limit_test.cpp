// The store queries' statement limit on PostgreSQL: another session holds the
// message table locked, so that every store query waits on the server past
// the limit however fast the machine, and each shape of query ends at it with
// the SQLite driver's text, counted as SQLite's are (no query duration); the
// statistics, which no peer asks for, wait on; once the lock goes the same
// connections answer again.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/metrics_exposition.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"
#include "ravo/ravo_archive_legacy/driver/postgres_driver/postgres_driver.h"

namespace ravo::testing {
namespace {

double queriesObserved() {
  const std::string series = "ravo_archive_query_duration_seconds_count ";
  std::istringstream in(toText(defaultRegistry()));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series, 0) == 0) return std::stod(line.substr(series.size()));
  return 0;
}

TEST(PostgresStatementLimit, StoreQueriesEndAtTheLimitAsOnSqliteAndTheStatisticsWaitOn) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  ASSERT_EQ(f.driver->statementTimeLimit(), DefaultStatementTimeLimit);
  f.hourPartition(kHour);
  const node::Timestamp t0 = kHour * kSecond;
  for (uint8_t i = 1; i <= 5; ++i) f.put(hashOf(i), t0 + i);
  auto archive = RavoArchive::init(f.driver, {}, {}).value();
  auto legacy = makeRc<legacy_archive::PostgresDriver>(f.driver);

  PsqlSession holder(f.pg, f.db);
  holder.send("BEGIN;");
  holder.send("LOCK TABLE messages IN ACCESS EXCLUSIVE MODE;");
  ASSERT_TRUE(loopUntil([&] {
    return f.sql(
               "SELECT count(*) FROM pg_locks l JOIN pg_class c ON l.relation = c.oid WHERE "
               "c.relname = 'messages' AND l.mode = 'AccessExclusiveLock' AND l.granted") == "1\n";
  }));
  // Not a peer's: it waits for the lock, however long.
  auto count = f.driver->getMessagesCount();

  ArchiveQuery byTopic;
  byTopic.contentTopics = {"/a/1/b/proto"};
  ArchiveQuery afterCursor = byTopic;
  afterCursor.cursor = some(hashOf(2));
  ArchiveQuery everyFilter = byTopic;
  everyFilter.hashes = {hashOf(1), hashOf(3)};
  everyFilter.pubsubTopic = some(kTopic);
  everyFilter.startTime = some(t0);
  everyFilter.endTime = some(t0 + 10);
  ArchiveQuery byHashes;
  byHashes.hashes = {hashOf(4)};
  struct Case {
    const char* name;
    ArchiveQuery query;
  };
  const Case cases[] = {{"a topic's page", byTopic},
                        {"a page after a cursor", afterCursor},
                        {"every filter, a prepared statement", everyFilter},
                        {"hashes alone, through the lookup table", byHashes}};
  const double observed = queriesObserved();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the limit it would wait for the lock until the holder ends.
    auto page = waitFor(archive->findMessages(c.query));
    ASSERT_TRUE(page.isErr());
    EXPECT_EQ(toString(page.error()), "DRIVER_ERROR: statement ended after running longer than 1s");
  }
  EXPECT_EQ(queriesObserved(), observed);
  // The legacy archive's pages run on the same connections, bounded alike.
  EXPECT_EQ(errorOf(legacy->getMessagesV2({"/a/1/b/proto"}, {}, {}, {}, {}, 5, true, "")),
            "statement ended after running longer than 1s");
  EXPECT_EQ(errorOf(legacy->getMessagesV2({"/a/1/b/proto"}, some(kTopic), {}, some(t0),
                                          some(t0 + 10), 5, true, "")),
            "statement ended after running longer than 1s");
  EXPECT_FALSE(count.finished());

  holder.end();
  EXPECT_EQ(value(count), 5);
  auto page = waitFor(archive->findMessages(byTopic));
  ASSERT_TRUE(page.isOk()) << toString(page.error());
  EXPECT_EQ(page.value().hashes.size(), 5u);
  EXPECT_EQ(queriesObserved(), observed + 1);
  auto prepared = waitFor(archive->findMessages(everyFilter));
  ASSERT_TRUE(prepared.isOk()) << toString(prepared.error());
  EXPECT_EQ(prepared.value().hashes.size(), 2u);
}

}  // namespace
}  // namespace ravo::testing

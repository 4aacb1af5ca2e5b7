// The three retention policies on the PostgreSQL driver, with hourly
// partitions on a test clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"

namespace ravo::testing {
namespace {

using ::testing::StartsWith;

struct Hours : OnServer {
  // `hours` hourly partitions ending with the present one, and `perHour`
  // messages in each (10 s apart from the start of the hour, 10 ms when there
  // are many; the last two of an hour share a time), in both tables.
  Hours(int hours, int perHour) {
    if (!pg.running()) return;
    // Ten seconds apart, or ten milliseconds when there are many.
    const std::string step = perHour > 300 ? "10000000" : "10000000000";
    for (int i = hours - 1; i >= 0; --i)
      EXPECT_TRUE(waitFor(driver->addPartition(kHour - i * 3600)).value());
    auto r = pg.psql(db, "INSERT INTO messages (id, messagehash, pubsubtopic, contenttopic, "
                         "payload, version, timestamp) SELECT '0', md5(h::text) || md5(s::text), "
                         "'t', 'c', '', 0, (" + std::to_string(kHour) + " - h * 3600) * "
                         "1000000000::bigint + " + step + "::bigint * least(s, " +
                         std::to_string(perHour - 1) + ") "
                         "FROM generate_series(0, " + std::to_string(hours - 1) + ") h, "
                         "generate_series(1, " + std::to_string(perHour) + ") s; INSERT INTO "
                         "messages_lookup SELECT timestamp, messagehash FROM messages;");
    EXPECT_EQ(r.status, 0) << r.output;
  }
  std::string counts() {
    return sql("SELECT (SELECT count(*) FROM messages) || '|' || (SELECT count(*) FROM messages_lookup)");
  }
};

TEST(PostgresRetention, TimeDropsOlderPartitionsAndThenOlderRows) {
  Hours f(6, 4);
  RAVO_REQUIRE_PG(f.pg);
  EXPECT_EQ(f.counts(), "24|24\n");
  // Before every message: nothing.
  ASSERT_TRUE(waitFor(f.driver->deleteMessagesOlderThanTimestamp((kHour - 6 * 3600) * kSecond)).isOk());
  EXPECT_EQ(f.counts(), "24|24\n");
  // Inside the newest partition, at its second message: the rows at the
  // cut-off stay.
  ASSERT_TRUE(waitFor(f.driver->deleteMessagesOlderThanTimestamp((kHour + 20) * kSecond)).isOk());
  EXPECT_EQ(f.sql("SELECT string_agg((timestamp / 1000000000 - " + std::to_string(kHour) +
                  ")::text, ',' ORDER BY timestamp) FROM messages"),
            "20,30,30\n");
  EXPECT_EQ(f.driver->partitionMngr.size(), 1u);
  // The lookup rows of the dropped partitions went with them.
  EXPECT_EQ(f.counts(), "3|4\n");
  ASSERT_TRUE(waitFor(f.driver->removeOldestPartition(true)).isOk());
  EXPECT_THAT(errorOf(f.driver->deleteMessagesOlderThanTimestamp((kHour + 20) * kSecond)),
              StartsWith("error while removing older partitions: could not get oldest partition in "
                         "removePartitionOlderThan: there are no partitions allocated"));
}

TEST(PostgresRetention, CapacityKeepsTheNewestRows) {
  Hours f(6, 4);
  RAVO_REQUIRE_PG(f.pg);
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(24)).isOk());
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(100)).isOk());
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(-1)).isOk());
  EXPECT_EQ(f.counts(), "24|24\n");
  // Three newest: the newest hour's last three, two of which share a time.
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(3)).isOk());
  EXPECT_EQ(f.counts(), "3|3\n");
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages WHERE timestamp >= " + std::to_string(kHour + 20) +
                  "000000000"),
            "3\n");
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(0)).isOk());
  EXPECT_EQ(f.counts(), "0|0\n");
}

TEST(PostgresRetention, CapacityTrimsALargeArchiveByItsCutOffRow) {
  Hours f(6, 130'000 / 6 + 1);
  RAVO_REQUIRE_PG(f.pg);
  ASSERT_EQ(f.pg.psql(f.db, "DELETE FROM messages WHERE (timestamp, messagehash) IN (SELECT timestamp, "
                            "messagehash FROM messages ORDER BY timestamp, messagehash LIMIT 2)")
                .status,
            0);
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages"), "130000\n");
  const std::string newest =
      "SELECT md5(string_agg(messagehash, ',' ORDER BY timestamp, messagehash)) FROM (SELECT "
      "timestamp, messagehash FROM messages ORDER BY timestamp DESC, messagehash DESC LIMIT "
      "115000) n";
  const std::string expected = f.sql(newest);
  ASSERT_TRUE(waitFor(f.driver->deleteOldestMessagesNotWithinLimit(115'000)).isOk());
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages"), "115000\n");
  EXPECT_EQ(f.sql(newest), expected);
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages_lookup"), "115000\n");
}

TEST(PostgresRetention, SizeDropsWholePartitionsOldestFirst) {
  Hours f(3, 2000);
  RAVO_REQUIRE_PG(f.pg);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  int64_t size = value(f.driver->getDatabaseSize());
  ASSERT_TRUE(waitFor(f.driver->decreaseDatabaseSize(size * 2, false)).isOk());
  EXPECT_EQ(countLines(capture.text(), "reducing database size"), 0);
  EXPECT_EQ(f.driver->partitionMngr.size(), 3u);
  // Down to the current hour, which stays: its removal frees nothing.
  EXPECT_EQ(errorOf(f.driver->decreaseDatabaseSize(1, false)),
            "the previous partition removal didn't clear database size");
  EXPECT_EQ(f.driver->partitionMngr.size(), 1u);
  EXPECT_EQ(countLines(capture.text(), "start reducing database size"), 1);
  ASSERT_TRUE(waitFor(f.driver->decreaseDatabaseSize(1, true)).isOk());
  EXPECT_FALSE(f.driver->containsAnyPartition());
  // No partition left: nothing to remove, and no error.
  ASSERT_TRUE(waitFor(f.driver->decreaseDatabaseSize(1, false)).isOk());
}

}  // namespace
}  // namespace ravo::testing

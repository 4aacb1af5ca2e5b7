// The time partitions of the PostgreSQL driver: the in-memory list, the
// factory on a test clock and removal, against the catalog (pg_inherits).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Needs no server: the list is plain memory. Note that an empty list is an error for the three
// getters, with two different texts, and not an empty result.
TEST(PartitionManager, AnswersFromItsListInOrder) {
  PartitionManager m;
  EXPECT_TRUE(m.isEmpty());
  EXPECT_EQ(m.getOldestPartition().error(), "there are no partitions allocated");
  EXPECT_EQ(m.getNewestPartition().error(), "there are no partitions allocated");
  EXPECT_EQ(m.getPartitionFromDateTime(5).error(), "There are no partitions");
  // On an empty list this does nothing, so a caller needs no isEmpty check before it.
  m.removeOldestPartitionName();
  EXPECT_TRUE(m.isEmpty());
  m.addPartitionInfo("a", 100, 200);
  m.addPartitionInfo("b", 150, 300);  // overlaps: the one nearer the front answers
  m.addPartitionInfo("a", 300, 400);  // same name, another range: the same partition
  // The ranges are half-open, in whole seconds. At 199 both "a" (100 to 200) and "b" (150 to 300)
  // match, and the search from the front gives "a"; at 200 "a" has ended, so "b" answers. 400 is
  // the end of the last range and belongs to none.
  struct Case {
    int64_t second;
    std::string name;  // empty: none
  };
  const Case cases[] = {{99, ""}, {100, "a"}, {199, "a"}, {200, "b"}, {299, "b"}, {300, "a"}, {400, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    auto p = m.getPartitionFromDateTime(c.second);
    if (c.name.empty())
      EXPECT_EQ(p.error(), "Couldn't find a partition table for given time: " + std::to_string(c.second));
    else
      EXPECT_EQ(p.value().getName(), c.name);
  }
  // Equality goes by name alone: the front entry is "a" from 100 to 200, the back one "a" from 300
  // to 400, and they compare equal.
  EXPECT_EQ(m.getOldestPartition().value(), m.getNewestPartition().value());
  EXPECT_EQ(m.getNewestPartition().value().getTimeRange().start, 300);
  // The list holds seconds while message timestamps are nanoseconds, hence the factor of
  // 1,000,000,000.
  EXPECT_EQ(m.getOldestPartition().value().getPartitionStartTimeInNanosec(), 100'000'000'000);
  // The last moment is the range's exclusive end, 200, which is already outside the partition.
  EXPECT_EQ(m.getOldestPartition().value().getLastMoment(), 200);
  m.removeOldestPartitionName();
  EXPECT_EQ(m.getOldestPartition().value().getName(), "b");
  // The front "a" is gone by now, so this takes the later "a" at the back and leaves "b".
  m.removePartitionNamed("a");
  EXPECT_EQ(m.size(), 1u);
  // The end of a partition: the next full UTC hour.
  EXPECT_EQ(calcEndPartitionTime(kHour), kHour + 3600);
  // The start need not be on the hour: 34 minutes and 56 seconds past it still ends at the next
  // full hour, which gives a shorter partition.
  EXPECT_EQ(calcEndPartitionTime(kHour + 34 * 60 + 56), kHour + 3600);
  EXPECT_EQ(calcEndPartitionTime(kHour + 3599), kHour + 3600);
  // A start exactly on the hour moves a whole hour on, 0 to 3600, so a range is never empty.
  EXPECT_EQ(calcEndPartitionTime(0), 3600);
}

// The partitions of "messages" in the catalog, by name.
std::string catalog(OnServer& f) {
  // Sorted by name, while the expected strings are written in time order, so the tests count on
  // hour names sorting by time. With no partitions string_agg gives NULL, which arrives here as a
  // bare newline.
  return f.sql(
      "SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_inherits i JOIN pg_class c ON "
      "c.oid = i.inhrelid JOIN pg_class p ON p.oid = i.inhparent WHERE p.relname = 'messages'");
}

// The driver's own list in the same form as catalog(), closing newline included, so that the two
// strings can be compared directly. The order is the list's own; nothing is sorted here.
std::string listed(const PostgresDriver& d) {
  std::string out;
  for (const auto& p : d.partitionMngr.partitions()) out += (out.empty() ? "" : ",") + p.name;
  return out + "\n";
}

// One pass does not make all three hours. On an empty table it makes the previous and the current
// hour, the next pass adds the coming one, and a third finds nothing to do.
TEST(PartitionFactory, KeepsThePreviousTheCurrentAndTheNextHour) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  ASSERT_TRUE(waitFor(f.driver->partitionFactoryPass()).isOk());
  const std::string two = hourName(kHour - 3600) + "," + hourName(kHour) + "\n";
  EXPECT_EQ(catalog(f), two);
  EXPECT_EQ(listed(*f.driver), two);
  EXPECT_TRUE(f.driver->containsAnyPartition());
  // A message of the hour before now fits.
  f.put(hashOf(1), (kHour - 10) * kSecond);
  ASSERT_TRUE(waitFor(f.driver->partitionFactoryPass()).isOk());
  const std::string three = hourName(kHour - 3600) + "," + hourName(kHour) + "," +
                            hourName(kHour + 3600) + "\n";
  EXPECT_EQ(catalog(f), three);
  ASSERT_TRUE(waitFor(f.driver->partitionFactoryPass()).isOk());
  EXPECT_EQ(catalog(f), three);
  EXPECT_EQ(listed(*f.driver), three);
  // After a stop of five hours: the hour before now and the present one.
  f.clock.now += 5 * 3600 * kSecond;
  const int64_t later = kHour + 5 * 3600;
  ASSERT_TRUE(waitFor(f.driver->partitionFactoryPass()).isOk());
  // The newest partition, kHour + 1 h, is behind the clock at kHour + 5 h, so the pass starts
  // again at + 4 h and + 5 h. The hours + 2 h and + 3 h are not filled in: a gap in the partitions
  // is a normal state.
  EXPECT_EQ(catalog(f), three.substr(0, three.size() - 1) + "," + hourName(later - 3600) + "," +
                            hourName(later) + "\n");
  EXPECT_EQ(listed(*f.driver), catalog(f));
}

TEST(PartitionFactory, AForeignPartitionReachesTheFatalActionAndTheLoopGoesOn) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  // A name that does not follow the hourly pattern. Its range, 1 to 2, lies far from the hours
  // under test, so it does not stop their partitions from being created.
  ASSERT_EQ(f.pg.psql(f.db, "CREATE TABLE messages_x_1_2 PARTITION OF messages FOR VALUES FROM (1) "
                            "TO (2)")
                .status,
            0);
  std::vector<std::string> fatal;
  f.driver->startPartitionFactory([&fatal](std::string m) { fatal.push_back(m); });
  // The loop asks the clock for a sleep once its pass is over, so after the first request the
  // fatal messages can be read without further waiting.
  ASSERT_TRUE(loopUntil([&] { return f.clock.asked.size() == 1; }));
  EXPECT_EQ(f.clock.asked[0], minutes(10));
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0], "issue in loopPartitionFactory: loopPartitionFactory wrong partition name "
                      "messages_x_1_2");
  // It still made the hours it needs.
  EXPECT_THAT(catalog(f), HasSubstr(hourName(kHour)));
  // Ends the ten-minute sleep at once. The foreign partition is still there, so the second pass
  // reports it again: one message for each pass.
  f.clock.wake();
  ASSERT_TRUE(loopUntil([&] { return f.clock.asked.size() == 2; }));
  EXPECT_EQ(fatal.size(), 2u);
}

TEST(PartitionFactory, TwoDriversRacingMakeEachHourOnce) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  // A second driver on the same database and the same test clock, so that both want the same
  // hours.
  auto other = PostgresDriver::init(f.pg.url(f.db), 4, {}, {f.clock.wall(), f.clock.sleeper()}).value();
  for (int round = 0; round < 3; ++round) {
    // Both passes are started before either is waited for; waiting for the first one here would
    // run them in turn and test no race.
    auto a = f.driver->partitionFactoryPass();
    auto b = other->partitionFactoryPass();
    auto ra = waitFor(a), rb = waitFor(b);
    EXPECT_TRUE(ra.isOk()) << ra.error();
    EXPECT_TRUE(rb.isOk()) << rb.error();
  }
  // Each driver has its own list, so both reread the catalog before the lists are compared with
  // it.
  ASSERT_TRUE(waitFor(f.driver->refreshPartitionsInfo()).isOk());
  ASSERT_TRUE(waitFor(other->refreshPartitionsInfo()).isOk());
  const std::string three = hourName(kHour - 3600) + "," + hourName(kHour) + "," +
                            hourName(kHour + 3600) + "\n";
  EXPECT_EQ(catalog(f), three);
  EXPECT_EQ(listed(*f.driver), three);
  EXPECT_EQ(listed(*other), three);
  // Whatever advisory lock a pass takes must be given back: one left behind would hold up the
  // other driver.
  EXPECT_EQ(f.sql(kAdvisoryLocks), "0\n");
  EXPECT_TRUE(waitFor(other->close()).isOk());
}

struct SixHours : OnServer {
  // Hours kHour - 5h .. kHour, a message at the 100th second of each, its
  // lookup row, and one lookup row older than all of them.
  SixHours() {
    // Without a server the fixture stays empty, and RAVO_REQUIRE_PG in each test deals with that.
    if (!pg.running()) return;
    // Oldest first, so that the list's front is the oldest hour. For i = 5 the message has hash
    // byte 15 and lies at kHour - 18000 + 100.
    for (int i = 5; i >= 0; --i) {
      EXPECT_TRUE(waitFor(driver->addPartition(kHour - i * 3600)).value());
      put(hashOf(uint8_t(10 + i)), (kHour - i * 3600 + 100) * kSecond);
    }
    pg.psql(db, "INSERT INTO messages_lookup VALUES (5, 'orphan')");
  }
  // Timestamps as seconds relative to kHour: the oldest message, at the 100th second five hours
  // back, reads -18000 + 100 = -17900. It works on both tables, as both have a timestamp column.
  std::string times(const std::string& table) {
    return sql("SELECT string_agg((timestamp / 1000000000 - " + std::to_string(kHour) +
               ")::text, ',' ORDER BY timestamp) FROM " + table);
  }
};

TEST(PartitionRemoval, DropsWholePartitionsAndTheirLookupRows) {
  SixHours f;
  RAVO_REQUIRE_PG(f.pg);
  EXPECT_EQ(f.times("messages"), "-17900,-14300,-10700,-7100,-3500,100\n");
  // The oldest, detached concurrently; the lookup rows below its end go too.
  ASSERT_TRUE(waitFor(f.driver->removeOldestPartition(false)).isOk());
  EXPECT_EQ(f.times("messages"), "-14300,-10700,-7100,-3500,100\n");
  // The orphan row is gone as well, though no message had its hash: lookup rows are removed by
  // time, not by matching them to the dropped messages.
  EXPECT_EQ(f.times("messages_lookup"), "-14300,-10700,-7100,-3500,100\n");
  EXPECT_EQ(catalog(f), listed(*f.driver));
  // A time inside the third partition removes the two before it.
  ASSERT_TRUE(waitFor(f.driver->removePartitionsOlderThan((kHour - 3 * 3600 + 7) * kSecond)).isOk());
  // The partition at - 5 h went in the step before, so only the one at - 4 h is dropped here. The
  // partition that holds the cut-off stays whole.
  EXPECT_EQ(f.times("messages"), "-10700,-7100,-3500,100\n");
  // Before the oldest: nothing.
  ASSERT_TRUE(waitFor(f.driver->removePartitionsOlderThan((kHour - 10 * 3600) * kSecond)).isOk());
  EXPECT_EQ(f.times("messages"), "-10700,-7100,-3500,100\n");
  // In a gap: the partition after the gap stays.
  ASSERT_EQ(f.pg.psql(f.db, "ALTER TABLE messages DETACH PARTITION " + hourName(kHour - 2 * 3600) +
                                "; DROP TABLE " + hourName(kHour - 2 * 3600))
                .status,
            0);
  // The partition was dropped behind the driver's back; its list still has the hour until it
  // rereads the catalog.
  ASSERT_TRUE(waitFor(f.driver->refreshPartitionsInfo()).isOk());
  // The cut-off lies in the missing hour, - 2 h. The partition at - 3 h ends before it and goes;
  // the one at - 1 h starts after it and stays.
  ASSERT_TRUE(waitFor(f.driver->removePartitionsOlderThan((kHour - 2 * 3600 + 50) * kSecond)).isOk());
  EXPECT_EQ(f.times("messages"), "-3500,100\n");
  EXPECT_EQ(catalog(f), hourName(kHour - 3600) + "," + hourName(kHour) + "\n");
  // The current hour stays unless forced.
  ASSERT_TRUE(waitFor(f.driver->removeOldestPartition(false)).isOk());
  // The first call removed the hour before; this one meets the current hour, leaves it and still
  // reports success.
  ASSERT_TRUE(waitFor(f.driver->removeOldestPartition(false)).isOk());
  EXPECT_EQ(f.times("messages"), "100\n");
  ASSERT_TRUE(waitFor(f.driver->removeOldestPartition(true)).isOk());
  EXPECT_EQ(catalog(f), "\n");
  EXPECT_FALSE(f.driver->containsAnyPartition());
  // Unlike the call that spares the current hour, a removal with no partition at all is an error,
  // even when forced.
  EXPECT_EQ(errorOf(f.driver->removeOldestPartition(true)),
            "could not remove oldest partition: there are no partitions allocated");
}

TEST(PartitionRemoval, FinishesADetachLeftPending) {
  SixHours f;
  RAVO_REQUIRE_PG(f.pg);
  // A detach that an open transaction holds up and a time limit ends, leaving
  // the partition pending detach.
  PsqlSession reader(f.pg, f.db);
  // The transaction is left open on purpose: its lock on the table and its partitions is what the
  // detach has to wait for.
  reader.send("BEGIN; SELECT count(*) FROM messages;");
  // Idle in transaction means that the SELECT has run and its locks are held. A detach started
  // earlier could finish before the reader gets in its way.
  ASSERT_TRUE(loopUntil([&] {
    return f.sql("SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction' AND "
                 "datname = current_database()") == "1\n";
  }));
  // Two -c options share one session, so the limit of 300 ms holds for the second, yet each is
  // sent by itself. In one string they would form a transaction block, where DETACH CONCURRENTLY
  // is refused.
  auto pending = shell(f.pg.psqlCommand(f.db) + " -c 'SET statement_timeout = 300' -c " +
                       shellQuote("ALTER TABLE messages DETACH PARTITION " +
                                  hourName(kHour - 5 * 3600) + " CONCURRENTLY"));
  EXPECT_NE(pending.status, 0);
  EXPECT_THAT(pending.output, HasSubstr("canceling statement due to statement timeout"));
  // Releases the reader's lock, so that the driver's own detach does not wait for it in turn.
  reader.end();
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  ASSERT_TRUE(waitFor(f.driver->removeOldestPartition(false)).isOk());
  EXPECT_EQ(countLines(capture.text(), "removeOldestPartition detaching with FINALIZE"), 1);
  EXPECT_EQ(f.times("messages"), "-14300,-10700,-7100,-3500,100\n");
  // A partition pending detach is already left out of queries on the parent, so the missing rows
  // prove little. Its absence from pg_class shows that the table itself was dropped.
  EXPECT_EQ(f.sql("SELECT count(*) FROM pg_class WHERE relname = '" + hourName(kHour - 5 * 3600) + "'"),
            "0\n");
}

}  // namespace
}  // namespace ravo::testing

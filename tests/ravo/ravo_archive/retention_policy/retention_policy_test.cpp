/*
 * Runs the time, capacity and size policies against drivers and checks what is left in the store.
 * Databases are in-memory SQLite filled through `put`, and `run` turns the outcome of `execute`
 * into a string. The time policy gets its clock as a function, so thresholds can be hit to the
 * nanosecond. The last test uses drivers that lack operations, to pin the prefix a policy puts
 * before a driver's error.
 */
#include "ravo/ravo_archive/retention_policy.h"

#include <gtest/gtest.h>

#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_capacity.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_size.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_time.h"

namespace ravo::testing {
namespace {

Rc<SqliteDriver> sqliteWith(int count, node::Timestamp firstTime = 1) {
  auto d = SqliteDriver::init(SqliteDatabase::init(":memory:").value()).value();
  for (int i = 0; i < count; ++i) {
    RavoMessageHash h;
    // The index in two bytes keeps the hashes distinct for up to 65536 messages.
    h.data[0] = uint8_t(i >> 8);
    h.data[1] = uint8_t(i);
    EXPECT_TRUE(waitFor(d->put(h, "/ravo/2/rs/0/0", message(firstTime + i))).isOk());
  }
  return d;
}

std::string run(RetentionPolicy& p, Rc<ArchiveDriver> d) {
  auto r = waitFor(p.execute(std::move(d)));
  return r.isOk() ? "ok" : r.error();
}

TEST(CapacityRetentionPolicy, TrimsAtThirtyPercentOverToFifteen) {
  struct Case {
    int64_t capacity;
    int stored;
    int64_t left;
  };
  // Capacity 10 tolerates 12 messages; the 13th reaches the total of 13 and trims to 10 plus the
  // window of 1, so 11. Capacity 0 has no slack and empties the store.
  const Case cases[] = {{10, 12, 12}, {10, 13, 11}, {10, 20, 11}, {0, 5, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " / " + std::to_string(c.stored));
    auto d = sqliteWith(c.stored);
    CapacityRetentionPolicy p(c.capacity);
    EXPECT_EQ(run(p, d), "ok");
    EXPECT_EQ(value(d->getMessagesCount()), c.left);
    // Timestamps start at 1, so 13 stored messages trimmed to the newest 11 begin at 3, which is
    // 13 - 10.
    if (c.left == 11) {
      EXPECT_EQ(value(d->getOldestMessageTimestamp()), c.stored - 10);
    }
  }
}

TEST(TimeRetentionPolicy, DeletesOnlyPastTheThreshold) {
  const node::Timestamp now = 1'000'000'000'000;
  const int64_t retention = 100 * 1'000'000'000LL;  // 100 s
  const node::Timestamp retentionTs = now - retention;
  // In seconds, now is 1000, the retention limit 900 and the threshold 890. The policy acts only
  // once the oldest message is below 890, but then deletes everything before 900.
  const node::Timestamp threshold = retentionTs - retention / 10;
  struct Case {
    const char* name;
    std::vector<node::Timestamp> stored;
    size_t left;
  };
  const Case cases[] = {
      {"oldest at the threshold", {threshold, retentionTs - 1, now}, 3},
      {"oldest 1 ns below", {threshold - 1, retentionTs - 1, retentionTs, now}, 2},
      {"empty table", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = SqliteDriver::init(SqliteDatabase::init(":memory:").value()).value();
    for (size_t i = 0; i < c.stored.size(); ++i)
      ASSERT_TRUE(waitFor(d->put(hashOf(uint8_t(i)), "t", message(c.stored[i]))).isOk());
    TimeRetentionPolicy p(100, [&] { return now; });
    EXPECT_EQ(run(p, d), "ok");
    EXPECT_EQ(value(d->getMessagesCount()), static_cast<int64_t>(c.left));
  }
  // Zero seconds: everything before now goes, now itself stays.
  auto d = SqliteDriver::init(SqliteDatabase::init(":memory:").value()).value();
  ASSERT_TRUE(waitFor(d->put(hashOf(1), "t", message(now - 1))).isOk());
  ASSERT_TRUE(waitFor(d->put(hashOf(2), "t", message(now))).isOk());
  TimeRetentionPolicy zero(0, [&] { return now; });
  EXPECT_EQ(run(zero, d), "ok");
  EXPECT_EQ(value(d->getMessagesCount()), 1);
  EXPECT_EQ(value(d->getOldestMessageTimestamp()), now);
}

TEST(SizeRetentionPolicy, TrimsOnceAtItsLimit) {
  auto d = SqliteDriver::init(SqliteDatabase::init(":memory:").value()).value();
  for (int i = 0; i < 3000; ++i) {
    RavoMessageHash h;
    // The odd factor walks through all 256 first bytes, so hash order differs from insertion
    // order; the next two bytes make the hash unique.
    h.data[0] = uint8_t(i * 37);
    h.data[1] = uint8_t(i >> 8);
    h.data[2] = uint8_t(i);
    ASSERT_TRUE(
        waitFor(d->put(h, "/ravo/2/rs/0/0", message(i, "/a/1/b/proto", Bytes(300, 7)))).isOk());
  }
  // The limit equals the size in use, so the first run is exactly at it and must already act. It
  // removes a fifth: 3000 becomes 2400.
  int64_t limit = getDatabaseSizeInUse(*d->db).value();
  SizeRetentionPolicy p(limit);
  EXPECT_EQ(run(p, d), "ok");
  EXPECT_EQ(value(d->getMessagesCount()), 2400);
  // The file keeps its size, but the pages in use went below the limit.
  EXPECT_EQ(run(p, d), "ok");
  EXPECT_EQ(value(d->getMessagesCount()), 2400);
}

// A driver whose every operation fails with a text of its own.
class FailingDriver : public ArchiveDriver {
 public:
  ArchiveFuture<int64_t> getMessagesCount() override {
    return archiveReady(ArchiveDriverResult<int64_t>(err(std::string("no count"))));
  }
  // Succeeding with 0 takes the time policy past this question and on to a deletion that this
  // class does not override.
  ArchiveFuture<node::Timestamp> getOldestMessageTimestamp() override {
    return archiveReady(ArchiveDriverResult<node::Timestamp>(ok(node::Timestamp(0))));
  }
};

TEST(RetentionPolicy, FailuresCarryThePolicysPrefix) {
  auto queue = makeRc<QueueDriver>(10);
  ASSERT_TRUE(waitFor(queue->put(hashOf(1), "t", message(1))).isOk());
  auto failing = makeRc<FailingDriver>();
  // At 1,000,000 seconds a message sent at 1 ns is long past its 60 seconds, so the deletion is
  // attempted.
  TimeRetentionPolicy time(60, [] { return node::Timestamp(1'000'000'000'000'000); });
  CapacityRetentionPolicy capacity(0);
  SizeRetentionPolicy size(1);
  EXPECT_EQ(run(time, queue), "failed to delete oldest messages: interface method not implemented");
  EXPECT_EQ(run(capacity, queue),
            "deleting oldest messages failed: interface method not implemented");
  EXPECT_EQ(run(size, queue), "decreaseDatabaseSize failed: interface method not implemented");
  // A driver without the operation fails with an empty text after the prefix.
  EXPECT_EQ(run(time, failing), "failed to delete oldest messages: ");
  EXPECT_EQ(run(capacity, failing), "failed to get messages count: no count");
  EXPECT_EQ(run(size, failing), "decreaseDatabaseSize failed: ");
  // An empty queue answers with an error, unlike an empty SQLite table, where the time policy
  // succeeds with nothing to do.
  auto empty = makeRc<QueueDriver>(10);
  EXPECT_EQ(run(time, empty), "failed to get oldest message timestamp: Not found");
  // The base class's own `execute` fails with an empty text.
  RetentionPolicy base;
  EXPECT_EQ(run(base, queue), "");
}

}  // namespace
}  // namespace ravo::testing

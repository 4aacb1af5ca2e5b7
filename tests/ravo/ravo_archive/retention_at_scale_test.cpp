// Retention on a SQLite archive file of hundreds of thousands of rows of
// 1 KiB (each with an overflow page and four index entries), run by the
// policies while 1,000 small messages a second are stored beside it, as the
// relay stores them. A run must come down to the policy's bound at once,
// whatever a delete of many rows costs, and a second run after an interval's
// worth of messages must come down again; while it runs, the loop and the
// store's pages answer about as soon as in a control measured before it, under
// the same load. Before pieces sized by time, a delete of 10,000 rows ran past
// the statement limit, was ended, lost its work, and the archive kept growing.
//
// Sized by what it stores (fewer rows under the sanitizers, the same test);
// the latency bound is ten times the control's slowest plus one second (for
// a page, plus the stall of the loop it may have waited through).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_capacity.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_time.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/migrations.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

#ifdef RAVO_TEST_SANITIZED
constexpr int64_t kRows = 50'000;
#else
constexpr int64_t kRows = 200'000;
#endif
// The capacity policy's capacity, and what a run of it keeps.
constexpr int64_t kCapacity = kRows / 4;
const int64_t kKept = kCapacity + CapacityRetentionPolicy(kCapacity).deleteWindow;
// What one interval adds between the two runs: enough to bring the capacity
// policy past its 130 %.
constexpr int64_t kInterval = kCapacity * 3 / 10;

const PubsubTopic kTopic = "/ravo/2/rs/1/0";
const std::string kStored = "/scale/1/stored/proto";
const std::string kArriving = "/scale/1/arriving/proto";
constexpr node::Timestamp kBase = 1'700'000'000'000'000'000;
constexpr int64_t kMs = 1'000'000;
// Messages that arrive are stamped after every stored one.
constexpr node::Timestamp kArrivals = kBase + (kRows + 1'000'000) * kMs;

double secondsOf(Duration d) {
  return static_cast<double>(nanoseconds(d)) / 1e9;
}

// `count` rows of `payload` random bytes and random hashes under `topic`,
// stamped `first`, `first` + `step`, ..., written in one statement in the
// order of their keys (random keys one by one would read and write a page
// each), with a cache that holds what the statement changes.
void fill(SqliteDatabase& db, bool legacyLayout, const std::string& topic, int64_t count,
          node::Timestamp first, int64_t step, int payload) {
  const std::string rows =
      "(WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x + 1 < " +
      std::to_string(count) + ") SELECT randomblob(32) AS h, " + std::to_string(first) + " + x * " +
      std::to_string(step) + " AS ts FROM c ORDER BY h)";
  const std::string blob = "CAST('" + topic + "' AS BLOB)",
                    pubsub = "CAST('" + kTopic + "' AS BLOB)",
                    bytes = "randomblob(" + std::to_string(payload) + ")";
  const std::string insert =
      legacyLayout ? "INSERT INTO Message (pubsubTopic, contentTopic, payload, version, timestamp, "
                     "id, messageHash, storedAt, meta) SELECT " +
                         pubsub + ", " + blob + ", " + bytes + ", 0, ts, randomblob(32), h, ts, " +
                         "NULL FROM " + rows + ";"
                   : "INSERT INTO Message (messageHash, pubsubTopic, contentTopic, payload, "
                     "version, timestamp, meta) SELECT h, " +
                         pubsub + ", " + blob + ", " + bytes + ", 0, ts, NULL FROM " + rows + ";";
  ASSERT_TRUE(execute(db, "PRAGMA cache_size = -131072;").isOk());
  auto done = execute(db, insert);
  ASSERT_TRUE(done.isOk()) << done.error() << " " << sqliteLastError(db);
  ASSERT_TRUE(execute(db, "PRAGMA cache_size = -2000;").isOk());
}

RavoMessage arriving(int64_t i) {
  RavoMessage m;
  m.contentTopic = kArriving;
  m.timestamp = kArrivals + i;
  m.payload = Bytes(50, 0x5a);
  for (int b = 0; b < 8; ++b) m.payload[b] = static_cast<uint8_t>(i >> (8 * b));
  return m;
}

// What runs on the loop beside a retention run: the arriving messages, 1,000
// a second however late the loop wakes (each wake stores what is due), a 1 ms
// ticker whose longest gap is the loop's longest stall, and a store page read
// every 20 ms, whose slowest answer is noted.
struct Beside : RcObject {
  Rc<SqliteDriver> driver;
  int64_t sent = 0;
  int64_t failed = 0;
  // What the first failure said.
  std::string failure;
  double stall = 0;
  double page = 0;
  // The longest a put waited to be written.
  double put = 0;
  Moment lastTick;
  // Puts not yet written, and when each was sent: the archive writes them on
  // its writer's thread.
  std::vector<std::pair<ArchiveFuture<void>, Moment>> unwritten;

  void reset() {
    stall = 0;
    page = 0;
    put = 0;
  }
  // Notes the puts written since the last look.
  void sweep() {
    std::erase_if(unwritten, [&](const std::pair<ArchiveFuture<void>, Moment>& p) {
      if (!p.first.finished()) return false;
      failedWith(p.first);
      put = std::max(put, secondsOf(now() - p.second));
      return true;
    });
  }
  void failedWith(const ArchiveFuture<void>& put) {
    if (put.value().isErr() && failed++ == 0) failure = "put: " + put.value().error();
  }
  // No new message arrives until `resume`: the counts that follow run through
  // the loop, and what was sent is then what is there.
  bool paused = false;
  void resume() { paused = false; }
  // Pauses the arrivals until every put sent is written.
  void awaitWritten() {
    paused = true;
    for (;;) {
      sweep();
      if (unwritten.empty()) return;
      waitFor(sleepAsync(milliseconds(5)));
    }
  }
};

Future<void, CancelOnly> arrive(Rc<Beside> b) {
  const Moment start = now();
  for (;;) {
    const int64_t due = nanoseconds(now() - start) / kMs;
    for (; !b->paused && b->sent < due; ++b->sent) {
      auto m = arriving(b->sent);
      auto put = b->driver->putUncommitted(computeMessageHash(kTopic, m), kTopic, m);
      if (put.finished())
        b->failedWith(put);
      else
        b->unwritten.emplace_back(std::move(put), now());
    }
    co_await sleepAsync(milliseconds(1));
  }
}

Future<void, CancelOnly> tick(Rc<Beside> b) {
  for (;;) {
    b->lastTick = now();
    co_await sleepAsync(milliseconds(1));
    b->stall = std::max(b->stall, secondsOf(now() - b->lastTick));
    b->sweep();
  }
}

Future<void, CancelOnly> readPages(Rc<Beside> b) {
  for (;;) {
    const Moment asked = now();
    std::vector<ContentTopic> topics{kStored};
    auto asking = b->driver->getMessages(true, std::move(topics), some(kTopic), {}, {}, {}, {}, 20,
                                         false, "");
    auto page = co_await asking;
    if (page.isErr() && b->failed++ == 0) b->failure = "page: " + page.error();
    b->page = std::max(b->page, secondsOf(now() - asked));
    co_await sleepAsync(milliseconds(20));
  }
}

// On the writer's connection, after what it was given.
int64_t countOf(SqliteDriver& d, const std::string& where) {
  auto n = waitFor(d.group().alone<int64_t>([sql = "SELECT count(*) FROM Message" + where + ";"](
                                                SqliteDatabase& conn) { return queryInt64(conn, sql); }));
  EXPECT_TRUE(n.isOk());
  return n.isOk() ? n.value() : -1;
}

struct Case {
  const char* name;
  bool legacyLayout;
  bool capacity;
};

class RetentionAtScale : public ::testing::TestWithParam<Case> {};

TEST_P(RetentionAtScale, ComesDownUnderLoadInOneRunAndAgainAfterAnInterval) {
  const Case c = GetParam();
  TempDir dir;
  const std::string path = dir.file("store.sqlite3");
  {
    // Written once without a journal: the archive is what a long run left.
    auto db = SqliteDatabase::init(path).value();
    // Both archives on one file keep the legacy archive's layout, which the
    // message archive's driver then writes and trims.
    if (c.legacyLayout) {
      ASSERT_TRUE(legacy_archive::migrate(*db).isOk());
    }
    auto schema = SqliteDriver::init(db);
    ASSERT_TRUE(schema.isOk()) << schema.error();
    ASSERT_TRUE(waitFor(schema.value()->close()).isOk());
    auto bulk = SqliteDatabase::init(path).value();
    ASSERT_TRUE(execute(*bulk, "PRAGMA journal_mode = OFF;").isOk());
    fill(*bulk, c.legacyLayout, kStored, kRows, kBase, kMs, 1024);
    ASSERT_TRUE(execute(*bulk, "PRAGMA journal_mode = WAL;").isOk());
    bulk->close();
  }
  auto db = SqliteDatabase::init(path).value();
  auto made = SqliteDriver::init(db);
  ASSERT_TRUE(made.isOk()) << made.error();
  auto driver = made.value();
  ASSERT_EQ(driver->legacyLayout, c.legacyLayout);
  // The node's limit on the writer, which deletes: a delete of 10,000 such
  // rows takes 0.7-0.9 s here. (A fifth of it, as a machine five times
  // slower would have, also ended honest puts on a machine busy with other
  // programs' writes: the pieces the limit ends are the driver tests'.)
  db->limitStatementTime(DefaultStatementTimeLimit);
  ASSERT_EQ(countOf(*driver, ""), kRows);

  // The time policy keeps as many stored rows as the capacity policy: those
  // from `cut` on. Its retention time is two thirds of an interval's worth of
  // stamps, so that an interval later the rows of one interval are past it.
  const node::Timestamp cut = kBase + (kRows - kKept) * kMs;
  const int64_t retentionSeconds = kInterval * 2 / 3 / 1000;
  node::Timestamp wall = cut + retentionSeconds * 1'000'000'000;
  Rc<RetentionPolicy> policy;
  if (c.capacity)
    policy = makeRc<CapacityRetentionPolicy>(kCapacity);
  else
    policy = makeRc<TimeRetentionPolicy>(retentionSeconds, [&wall] { return wall; });

  auto beside = makeRc<Beside>();
  beside->driver = driver;
  auto arrivals = arrive(beside);
  auto ticking = tick(beside);
  auto reading = readPages(beside);
  // The control: the same load for a second, no retention.
  while (beside->sent < 1000) waitFor(sleepAsync(milliseconds(5)));
  const double controlStall = beside->stall, controlPage = beside->page, controlPut = beside->put;

  int64_t interval = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    if (run == 1) {
      // One interval: its messages stored, and its time passed.
      // On the writer's thread, between the arrivals' writes.
      ASSERT_TRUE(waitFor(driver->group().alone<void>([&](SqliteDatabase& conn) {
                    conn.limitStatementTime(ZeroDuration);
                    fill(conn, c.legacyLayout, kArriving, kInterval, kArrivals - kInterval, 1, 50);
                    conn.limitStatementTime(DefaultStatementTimeLimit);
                    return SqliteResult<void>(ok());
                  })).isOk());
      interval = kInterval;
      wall += kInterval * kMs;
    }
    beside->reset();
    beside->awaitWritten();
    const int64_t before = countOf(*driver, "");
    const int64_t sentBefore = beside->sent;
    beside->resume();
    const Moment start = now();
    auto done = waitFor(policy->execute(driver));
    const double took = secondsOf(now() - start);
    ASSERT_TRUE(done.isOk()) << done.error();
    beside->awaitWritten();
    const int64_t during = beside->sent - sentBefore;
    const int64_t storedLeft =
        countOf(*driver, " WHERE contentTopic = CAST('" + kStored + "' AS BLOB)");
    const int64_t arrivingLeft =
        countOf(*driver, " WHERE contentTopic = CAST('" + kArriving + "' AS BLOB)");
    const int64_t after = countOf(*driver, "");
    // Everything that arrived, before the run and while it ran, is there; but
    // for the capacity policy on a machine slow enough that more arrived than
    // it keeps: then every stored row went first, and what is left is the
    // newest that arrived, each of them (their stamps follow each other).
    const int64_t arrived = beside->sent + interval;
    if (c.capacity && storedLeft == 0 && arrivingLeft < arrived) {
      const node::Timestamp oldestKept = kArrivals + beside->sent - arrivingLeft;
      EXPECT_EQ(countOf(*driver, " WHERE contentTopic = CAST('" + kArriving +
                                     "' AS BLOB) AND timestamp >= " + std::to_string(oldestKept)),
                arrivingLeft);
    } else {
      EXPECT_EQ(arrivingLeft, arrived);
    }
    if (c.capacity) {
      // The kept newest rows, and what arrived after they were counted.
      EXPECT_GE(after, kKept);
      EXPECT_LE(after, kKept + during);
    } else {
      // Every stored row before the cut goes, every one from it stays.
      EXPECT_EQ(storedLeft, kKept - interval);
    }
    beside->resume();
    std::printf(
        "%s run %d: %lld -> %lld rows in %.1f s (%.0f rows/s), %lld arrived meanwhile; "
        "longest stall %.3f s, slowest page %.3f s, slowest put %.3f s (control %.3f s, %.3f s, "
        "%.3f s)\n",
        c.name, run + 1, static_cast<long long>(before), static_cast<long long>(after), took,
        static_cast<double>(before + during - after) / took, static_cast<long long>(during),
        beside->stall, beside->page, beside->put, controlStall, controlPage, controlPut);
    EXPECT_LE(beside->stall, 10 * controlStall + 1.0);
    // A page first has the writes before it committed, by a commit queued on
    // the writer's thread behind what a put queued then waits for (a
    // retention piece, or a commit the kernel holds back while the disk is
    // busy with other programs), and its answer comes back through the loop,
    // which may stall: what is judged here is the rest. (A control second
    // whose stall no read happened to wait through shows a page far quicker
    // than its stall.)
    EXPECT_LE(beside->page, 10 * controlPage + 1.0 + beside->stall + beside->put);
  }
  waitFor(cancelAndWait(arrivals));
  beside->awaitWritten();
  EXPECT_EQ(beside->failed, 0) << beside->failure;
  waitFor(cancelAndWait(ticking));
  waitFor(cancelAndWait(reading));
  ASSERT_TRUE(waitFor(driver->close()).isOk());
}

INSTANTIATE_TEST_SUITE_P(Policies, RetentionAtScale,
                         ::testing::Values(Case{"Capacity", false, true},
                                           Case{"Time", false, false},
                                           Case{"LegacyCapacity", true, true},
                                           Case{"LegacyTime", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravo::testing

// The capacity policy on PostgreSQL at scale, checked as on SQLite: an archive
// of hundreds of thousands of rows in the current hour's partition (where no
// partition can be dropped), trimmed while 1,000 messages a second are stored
// beside it. The run comes down to the policy's bound and keeps every message
// that arrived, and meanwhile the loop and the store's pages answer about as
// soon as in a control under the same load: the deletes run on the server,
// each its own statement, and the loop only waits for their answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_capacity.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

#ifdef RAVO_TEST_SANITIZED
constexpr int64_t kRows = 50'000;
#else
constexpr int64_t kRows = 200'000;
#endif
constexpr int64_t kCapacity = kRows / 4;

double secondsOf(Duration d) {
  return static_cast<double>(nanoseconds(d)) / 1e9;
}

// The load and the meters beside the run (see retention_at_scale_test.cpp).
struct Beside : RcObject {
  Rc<PostgresDriver> driver;
  node::Timestamp first = 0;
  int64_t sent = 0;
  std::vector<ArchiveFuture<void>> puts;
  int64_t failed = 0;
  double stall = 0;
  double page = 0;
};

Future<void, CancelOnly> arrive(Rc<Beside> b) {
  const Moment start = now();
  for (;;) {
    const int64_t due = nanoseconds(now() - start) / 1'000'000;
    for (; b->sent < due; ++b->sent) {
      RavoMessageHash h;
      for (int i = 0; i < 8; ++i) h.data[i] = static_cast<uint8_t>(b->sent >> (8 * i));
      h.data[31] = 0xaa;
      b->puts.push_back(
          b->driver->put(h, kTopic, message(b->first + b->sent, "/scale/1/arriving/proto")));
    }
    co_await sleepAsync(milliseconds(1));
  }
}

Future<void, CancelOnly> tick(Rc<Beside> b) {
  for (;;) {
    const Moment last = now();
    co_await sleepAsync(milliseconds(1));
    b->stall = std::max(b->stall, secondsOf(now() - last));
  }
}

Future<void, CancelOnly> readPages(Rc<Beside> b) {
  for (;;) {
    const Moment asked = now();
    std::vector<ContentTopic> topics{"/scale/1/stored/proto"};
    auto asking = b->driver->getMessages(true, std::move(topics), some(kTopic), {}, {}, {}, {}, 20,
                                         false, "");
    auto page = co_await asking;
    if (page.isErr()) ++b->failed;
    b->page = std::max(b->page, secondsOf(now() - asked));
    co_await sleepAsync(milliseconds(20));
  }
}

TEST(PostgresRetentionAtScale, ACapacityTrimUnderLoadComesDownAndKeepsWhatArrives) {
  OnServer f(16);
  RAVO_REQUIRE_PG(f.pg);
  f.hourPartition(kHour);
  const node::Timestamp t0 = kHour * kSecond;
  auto filled = f.pg.psql(
      f.db,
      "INSERT INTO messages (id, messagehash, pubsubtopic, contenttopic, payload, version, "
      "timestamp) SELECT '0', md5(s::text) || md5((s + 1)::text), '" +
          kTopic + "', '/scale/1/stored/proto', repeat('ab', 512), 0, " + std::to_string(t0) +
          " + s * 1000 FROM generate_series(1, " + std::to_string(kRows) +
          ") s; INSERT INTO messages_lookup SELECT timestamp, messagehash FROM messages; "
          "ANALYZE messages;");
  ASSERT_EQ(filled.status, 0) << filled.output;

  auto beside = makeRc<Beside>();
  beside->driver = f.driver;
  // After every stored row, within the hour.
  beside->first = t0 + (kRows + 1) * 1000;
  auto arrivals = arrive(beside);
  auto ticking = tick(beside);
  auto reading = readPages(beside);
  while (beside->sent < 1000) waitFor(sleepAsync(milliseconds(5)));
  const double controlStall = beside->stall, controlPage = beside->page;
  beside->stall = 0;
  beside->page = 0;

  CapacityRetentionPolicy policy(kCapacity);
  const int64_t kept = kCapacity + policy.deleteWindow;
  const int64_t sentBefore = beside->sent;
  int64_t storedBefore = 0;
  for (auto& put : beside->puts) storedBefore += put.finished() && put.value().isOk();
  const Moment start = now();
  auto done = waitFor(policy.execute(f.driver));
  const double took = secondsOf(now() - start);
  ASSERT_TRUE(done.isOk()) << done.error();
  const int64_t during = beside->sent - sentBefore;
  waitFor(cancelAndWait(arrivals));
  for (auto& put : beside->puts) beside->failed += waitFor(put).isErr();
  waitFor(cancelAndWait(ticking));
  waitFor(cancelAndWait(reading));

  const int64_t after = std::stoll(f.sql("SELECT count(*) FROM messages"));
  std::printf(
      "PostgreSQL: %lld -> %lld rows in %.1f s, %lld arrived meanwhile; longest stall "
      "%.3f s, slowest page %.3f s (control %.3f s, %.3f s)\n",
      static_cast<long long>(kRows + sentBefore), static_cast<long long>(after), took,
      static_cast<long long>(during), beside->stall, beside->page, controlStall, controlPage);
  EXPECT_EQ(beside->failed, 0);
  // The kept newest rows, what arrived after they were counted, and every
  // message that arrived.
  EXPECT_GE(after, kept);
  EXPECT_LE(after, kept + beside->sent - storedBefore);
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages WHERE contenttopic = '/scale/1/arriving/proto'"),
            std::to_string(beside->sent) + "\n");
  EXPECT_EQ(f.sql("SELECT count(*) FROM messages_lookup"), std::to_string(after) + "\n");
  EXPECT_LE(beside->stall, 10 * controlStall + 1.0);
  EXPECT_LE(beside->page, 10 * controlPage + 1.0);
}

}  // namespace
}  // namespace ravo::testing

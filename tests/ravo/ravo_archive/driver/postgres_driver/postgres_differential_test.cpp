// The PostgreSQL driver against the SQLite driver, the reference: the same
// seeded messages stored through the archive in both, and the same store
// queries paged to their end through the archive's `findMessages`, must give
// the same hashes and cursors page by page.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"

namespace ravo::testing {
namespace {

// `hashes` and `cursors` run in step, one entry for each page, the last page included. `error`
// stays empty unless a query failed or the page limit was reached.
struct Pages {
  std::vector<std::vector<RavoMessageHash>> hashes;
  std::vector<Opt<RavoMessageHash>> cursors;
  std::string error;
  size_t rows = 0;
};

// Takes the query by value because each round puts the last answer's cursor into it. A page
// without a cursor is the last one. The limit of 20000 pages stops a cursor that never ends and
// leaves room for 10,000 messages at one a page.
Pages pageThrough(RavoArchive& archive, ArchiveQuery q) {
  Pages out;
  for (int page = 0; page < 20000; ++page) {
    auto r = waitFor(archive.findMessages(q));
    if (r.isErr()) {
      out.error = toString(r.error());
      return out;
    }
    out.hashes.push_back(r.value().hashes);
    out.cursors.push_back(r.value().cursor);
    out.rows += r.value().hashes.size();
    if (r.value().cursor.isErr()) return out;
    q.cursor = r.value().cursor;
  }
  out.error = "too many pages";
  return out;
}

// Messages that share a timestamp leave their order to the drivers' tie-breaking, which must
// agree, or pages cut inside a tie would differ.
TEST(PostgresDifferential, PagesAsTheSqliteDriverDoes) {
  OnServer f;
  RAVO_REQUIRE_PG(f.pg);
  // The three hours the messages fall in, from two hours before `kHour` to one hour after it.
  // PostgreSQL refuses a row that no partition covers, so these must exist before anything is
  // stored.
  for (int h = -2; h <= 0; ++h)
    ASSERT_TRUE(waitFor(f.driver->addPartition(kHour + h * 3600)).value());
  TempDir dir;
  auto sqlite = waitFor(newArchiveDriver("sqlite://" + dir.file("ref.sqlite3"), false, true, 1, {}));
  ASSERT_TRUE(sqlite.isOk()) << sqlite.error();
  auto reference = RavoArchive::init(sqlite.value(), {}, {}).value();
  auto onPostgres = RavoArchive::init(f.driver, {}, {}).value();

  // A fixed seed gives the same messages and hash lists on each run. The filters draw from the
  // same generator, so moving or adding a shape with hashes changes the picks of those after it.
  std::mt19937_64 rng(20261228);
  std::vector<std::string> pubsub, content;
  for (int i = 0; i < 5; ++i) pubsub.push_back("/ravo/2/rs/1/" + std::to_string(i));
  for (int i = 0; i < 20; ++i) content.push_back("/app/1/topic-" + std::to_string(i) + "/proto");
  struct Stored {
    RavoMessageHash hash;
    std::string pubsubTopic, contentTopic;
    int64_t timestamp;
  };
  std::vector<Stored> stored;
  const int64_t first = (kHour - 2 * 3600) * kSecond;
  std::vector<Future<Result<void, std::string>, CancelOnly>> batch;
  for (int i = 0; i < 10'000; ++i) {
    RavoMessage m;
    // Whole seconds of three hours, so that timestamps collide.
    m.timestamp = first + int64_t(rng() % (3 * 3600)) * kSecond;
    m.contentTopic = content[rng() % content.size()];
    // The first two bytes hold `i` itself (9,999 is 0x270F, stored as 0x0F, 0x27), so no two
    // messages have the same payload and the count below can be exactly 10,000.
    m.payload = Bytes{uint8_t(i), uint8_t(i >> 8), uint8_t(rng())};
    const std::string& topic = pubsub[rng() % pubsub.size()];
    RavoMessageHash h = computeMessageHash(topic, m);
    stored.push_back({h, topic, m.contentTopic, m.timestamp});
    ASSERT_TRUE(waitFor(reference->syncMessageIngress(h, topic, m)).isOk());
    batch.push_back(onPostgres->syncMessageIngress(h, topic, m));
    if (batch.size() == 64 || i == 9'999) {
      for (auto& b : batch) ASSERT_TRUE(waitFor(b).isOk());
      batch.clear();
    }
  }
  EXPECT_EQ(value(f.driver->getMessagesCount()), 10'000);

  // Thirty shapes of filter: topics, time bounds and hash lists (each with
  // one hash that is not stored), with and without the messages.
  std::vector<ArchiveQuery> shapes;
  // Builds one shape. Times are in seconds after `first`, and both bounds are inclusive.
  auto add = [&](std::vector<std::string> topics, Opt<std::string> ps, Opt<int64_t> start,
                 Opt<int64_t> end, size_t hashes, bool includeData) {
    ArchiveQuery q;
    q.contentTopics = std::move(topics);
    q.pubsubTopic = ps;
    if (start.isOk()) q.startTime = some(first + start.value() * kSecond);
    if (end.isOk()) q.endTime = some(first + end.value() * kSecond);
    // Half the hashes of messages the other filters let through, half of any.
    std::vector<RavoMessageHash> passing;
    // Runs before any hash is added, so it applies the other filters only. Drawing just from all
    // messages would leave narrow shapes with few or no matches.
    for (const auto& m : stored)
      if ((q.contentTopics.empty() || std::count(q.contentTopics.begin(), q.contentTopics.end(),
                                                 m.contentTopic)) &&
          (q.pubsubTopic.isErr() || q.pubsubTopic.value() == m.pubsubTopic) &&
          (q.startTime.isErr() || m.timestamp >= q.startTime.value()) &&
          (q.endTime.isErr() || m.timestamp <= q.endTime.value()))
        passing.push_back(m.hash);
    // Odd `k` takes a passing message, even `k` any stored one; if none passes, all come from
    // `stored`. Draws may repeat, so a list can hold a hash twice.
    for (size_t k = 0; k < hashes; ++k)
      q.hashes.push_back(k % 2 && !passing.empty() ? passing[rng() % passing.size()]
                                                   : stored[rng() % stored.size()].hash);
    if (hashes) q.hashes.push_back(hashOf(0xee, 0xee));
    q.includeData = includeData;
    q.requestId = "diff";
    shapes.push_back(q);
  };
  const Opt<int64_t> none;
  auto t = [](int64_t s) { return some(s); };
  auto p = [&](int i) { return some(pubsub[i]); };
  add({}, p(0), t(600), t(1800), 0, true);
  add({}, {}, t(0), t(900), 0, false);
  // One second that holds a message.
  const int64_t held = (stored[0].timestamp - first) / kSecond;
  // Start and end are the same second, so this finds something only if both bounds are inclusive.
  add({}, {}, t(held), t(held), 0, true);
  add({content[0]}, {}, none, none, 0, true);
  add({content[1]}, {}, none, none, 0, false);
  add({content[2], content[3], content[4]}, {}, none, none, 0, true);
  add({content[5]}, p(1), none, none, 0, true);
  add({content[6], content[7]}, p(2), none, none, 0, false);
  add({content[8]}, {}, t(3600), none, 0, true);
  add({content[9]}, {}, none, t(5400), 0, false);
  add({content[10]}, p(3), t(1000), t(9000), 0, true);
  add({content[11], content[12]}, p(4), t(0), t(10800), 0, false);
  add({}, p(4), t(7200), none, 0, true);
  add({}, p(2), none, t(1200), 0, false);
  add({}, {}, none, none, 60, true);
  add({}, {}, none, none, 60, false);
  add({}, {}, none, none, 150, true);
  add({}, {}, none, none, 250, false);
  add({}, p(0), none, none, 80, true);
  add({}, {}, t(1800), t(7200), 90, false);
  add({content[13]}, p(0), t(0), t(10800), 120, true);
  add({content[14], content[15]}, p(1), t(500), t(9500), 40, false);
  add({content[16]}, {}, none, none, 70, true);
  add({content[17], content[18], content[19]}, p(3), t(2000), none, 0, true);
  // Shapes 24 and 25, counting from 0, are the two meant to find nothing; the check at the end
  // names them by index, so new shapes belong after them or the numbers must change.
  add({"/app/1/absent/proto"}, {}, none, none, 0, true);
  add({}, some(std::string("/ravo/2/rs/9/9")), none, none, 0, false);
  add({content[0], content[19]}, {}, t(100), t(200), 0, true);
  add({}, p(1), t(5000), t(5030), 0, false);
  add({content[3]}, p(3), none, none, 30, true);
  add({}, {}, t(10000), none, 0, true);
  ASSERT_EQ(shapes.size(), 30u);

  // Only the absent content topic and the unknown pubsub topic find nothing.
  std::set<size_t> empty;
  for (size_t s = 0; s < shapes.size(); ++s) {
    for (auto direction : {PagingDirection::FORWARD, PagingDirection::BACKWARD}) {
      for (uint64_t pageSize : {100, 20, 1}) {
        SCOPED_TRACE("shape " + std::to_string(s) +
                     (direction == PagingDirection::FORWARD ? " forward" : " backward") +
                     " page " + std::to_string(pageSize));
        ArchiveQuery q = shapes[s];
        q.direction = direction;
        q.pageSize = pageSize;
        // The reference goes first, since its row count decides whether the single-row pages are
        // worth fetching from PostgreSQL.
        auto want = pageThrough(*reference, q);
        ASSERT_EQ(want.error, "");
        // Single-row pages of a long answer would take thousands of round
        // trips; the shapes of up to 400 rows page one by one.
        if (pageSize == 1 && want.rows > 400) continue;
        auto got = pageThrough(*onPostgres, q);
        ASSERT_EQ(got.error, "");
        // Equal page counts come first, as the loop below indexes `got` by the pages of `want`.
        ASSERT_EQ(got.hashes.size(), want.hashes.size());
        for (size_t k = 0; k < want.hashes.size(); ++k) {
          ASSERT_EQ(got.hashes[k], want.hashes[k]) << "page " << k;
          ASSERT_EQ(got.cursors[k].isOk(), want.cursors[k].isOk()) << "page " << k;
          if (want.cursors[k].isOk()) {
            ASSERT_EQ(got.cursors[k].value(), want.cursors[k].value());
          }
        }
        if (want.rows == 0) empty.insert(s);
      }
    }
  }
  // Two empty answers agree trivially; this makes sure the other 28 shapes compared real rows.
  EXPECT_EQ(empty, (std::set<size_t>{24, 25}));
  ASSERT_TRUE(waitFor(sqlite.value()->close()).isOk());
}

}  // namespace
}  // namespace ravo::testing

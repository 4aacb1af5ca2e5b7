// The archive's own behaviour on each real driver, one table of drivers: what
// it stores of relayed and synchronised messages, how it pages a query, and
// what it answers for a cursor it does not hold. The differential test beside
// this one compares the drivers' pages with each other over many filter
// shapes; here each driver is checked against what the archive promises.
#include <gtest/gtest.h>

#include <algorithm>

#include "ravo/common/databases/temp_dir.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/driver/postgres_driver/pg_driver_support.h"

namespace ravo::testing {
namespace {

enum class Engine { Sqlite, Postgres };

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

// The driver of the row, its archive on the test clock, and what it needs
// (a file, or a database of the shared server with the hours of the clock's
// last three hours as partitions).
class ArchiveOnDriver : public ::testing::TestWithParam<Engine> {
 protected:
  TestClock clock;
  TempDir dir;
  std::unique_ptr<OnServer> pg;
  Rc<ArchiveDriver> driver;
  Rc<RavoArchive> archive;

  void SetUp() override {
    clock.now = kHour * kSecond + 1800 * kSecond;
    if (GetParam() == Engine::Sqlite) {
      auto made = waitFor(newArchiveDriver("sqlite://" + dir.file("a.sqlite3"), false, true, 1, {}));
      ASSERT_TRUE(made.isOk()) << made.error();
      driver = made.value();
    } else {
      pg = std::make_unique<OnServer>();
      RAVO_REQUIRE_PG(pg->pg);
      for (int h = -2; h <= 0; ++h)
        ASSERT_TRUE(waitFor(pg->driver->addPartition(kHour + h * 3600)).value());
      driver = pg->driver;
    }
    archive = RavoArchive::init(driver, messageValidator(clock.wall()), {}, clock.sleeper()).value();
  }
  void TearDown() override {
    if (archive) waitFor(archive->stopWait());
    if (driver && !pg) {
      EXPECT_TRUE(waitFor(driver->close()).isOk());
    }
  }

  // The hashes the archive holds of `hashes`.
  std::vector<RavoMessageHash> held(std::vector<RavoMessageHash> hashes) {
    ArchiveQuery q;
    q.hashes = std::move(hashes);
    q.pageSize = MaxPageSize;
    return waitFor(archive->findMessages(q)).value().hashes;
  }
};

const PubsubTopic Shard5 = "/ravo/2/rs/1/5";

TEST_P(ArchiveOnDriver, StoresWhatItValidates) {
  struct Case {
    const char* name;
    node::Timestamp offset;  // from the clock, in ns
    bool ephemeral;
    bool stored;
  };
  const int64_t v = MaxMessageTimestampVariance;
  const Case cases[] = {
      {"now", 0, false, true},
      {"at the past bound", -v, false, true},
      {"at the future bound", v, false, true},
      {"past it", -v - 1, false, false},
      {"beyond it", v + 1, false, false},
      {"ephemeral", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = message(clock.now + c.offset, "/app/1/chat/proto", toBytes(c.name));
    m.ephemeral = c.ephemeral;
    const RavoMessageHash h = computeMessageHash(Shard5, m);
    waitFor(archive->handleMessage(Shard5, m));
    EXPECT_EQ(held({h}).size(), c.stored ? 1u : 0u);
  }
  // A message relayed twice is held once.
  auto again = message(clock.now, "/app/1/chat/proto", toBytes("now"));
  waitFor(archive->handleMessage(Shard5, again));
  EXPECT_EQ(value(driver->getMessagesCount()), 3);

  // Synchronised messages skip the time check, not the ephemeral one.
  auto old = message(clock.now - 7000 * kSecond);
  const RavoMessageHash h = computeMessageHash(Shard5, old);
  EXPECT_TRUE(waitFor(archive->syncMessageIngress(h, Shard5, old)).isOk());
  EXPECT_EQ(held({h}), std::vector<RavoMessageHash>{h});
  auto eph = message(clock.now, "/app/1/chat/proto", toBytes("eph"));
  eph.ephemeral = true;
  EXPECT_EQ(waitFor(archive->syncMessageIngress(computeMessageHash(Shard5, eph), Shard5, eph)).error(),
            "ephemeral message, will not store");
  EXPECT_EQ(value(driver->getMessagesCount()), 4);
}

// 25 messages a second apart; each row a query and the times (offsets from
// the first) of its page, oldest first, and whether a cursor comes with it.
TEST_P(ArchiveOnDriver, PagesOldestFirstWithTheNextCursor) {
  const node::Timestamp first = clock.now - 100 * kSecond;
  std::vector<RavoMessageHash> hashes;
  for (int i = 0; i < 25; ++i) {
    auto m = message(first + i * kSecond, i % 2 ? "/app/1/odd/proto" : "/app/1/even/proto");
    hashes.push_back(computeMessageHash(Shard5, m));
    ASSERT_TRUE(waitFor(archive->syncMessageIngress(hashes.back(), Shard5, m)).isOk());
  }
  auto range = [](int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  struct Case {
    const char* name;
    uint64_t pageSize;
    PagingDirection direction;
    int cursorAt;  // -1: none
    std::vector<std::string> contentTopics;
    std::vector<int> times;
    bool more;
  };
  const auto F = PagingDirection::FORWARD, B = PagingDirection::BACKWARD;
  const Case cases[] = {
      {"page size 0 is 20", 0, F, -1, {}, range(0, 20), true},
      {"a page past the end", 100, F, -1, {}, range(0, 25), false},
      {"after a cursor", 10, F, 19, {}, range(20, 25), false},
      {"exactly what is left", 5, F, 19, {}, range(20, 25), false},
      {"backward, the newest", 3, B, -1, {}, {22, 23, 24}, true},
      {"backward, before a cursor", 3, B, 2, {}, {0, 1}, false},
      {"one content topic", 4, F, 2, {"/app/1/odd/proto"}, {3, 5, 7, 9}, true},
      {"both", 100, B, 20, {"/app/1/odd/proto", "/app/1/even/proto"}, range(0, 20), false},
      {"none of them", 10, F, -1, {"/app/1/absent/proto"}, {}, false},
      {"one topic named ten times", 4, F, 2,
       std::vector<std::string>(10, "/app/1/odd/proto"), {3, 5, 7, 9}, true},
      {"both, named again", 3, B, 20,
       {"/app/1/even/proto", "/app/1/odd/proto", "/app/1/even/proto"}, {17, 18, 19}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool includeData : {true, false}) {
      ArchiveQuery q;
      q.includeData = includeData;
      q.pageSize = c.pageSize;
      q.direction = c.direction;
      q.contentTopics = c.contentTopics;
      if (c.cursorAt >= 0) q.cursor = some(hashes[static_cast<size_t>(c.cursorAt)]);
      auto r = waitFor(archive->findMessages(q));
      ASSERT_TRUE(r.isOk()) << toString(r.error());
      std::vector<RavoMessageHash> want;
      for (int t : c.times) want.push_back(hashes[static_cast<size_t>(t)]);
      EXPECT_EQ(r.value().hashes, want);
      EXPECT_EQ(r.value().messages.size(), includeData ? want.size() : 0u);
      EXPECT_EQ(r.value().topics.size(), includeData ? want.size() : 0u);
      for (size_t i = 0; includeData && i < want.size(); ++i) {
        EXPECT_EQ(r.value().messages[i].timestamp, first + c.times[i] * kSecond);
        EXPECT_EQ(r.value().topics[i], Shard5);
      }
      ASSERT_EQ(r.value().cursor.isOk(), c.more);
      // The cursor is the page's last row in the query's direction.
      if (c.more) {
        EXPECT_EQ(r.value().cursor.value(), c.direction == F ? want.back() : want.front());
      }
    }
  }
  ArchiveQuery unknown;
  unknown.cursor = some(hashOf(0xee, 0xee));
  EXPECT_EQ(toString(waitFor(archive->findMessages(unknown)).error()),
            "DRIVER_ERROR: cursor not found");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ArchiveOnDriver,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

}  // namespace
}  // namespace ravo::testing

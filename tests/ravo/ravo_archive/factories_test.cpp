#include "ravo/ravo_archive/factories.h"

#include <gtest/gtest.h>

#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/retention_policy/builder.h"

namespace ravo::testing {
namespace {

// The store set-up's steps on the real objects: a SQLite file, a parsed
// policy, the archive the factory makes storing, answering and trimming on the
// test clock.
TEST(ArchiveFactory, MakesTheArchiveFromWhatTheStoreSetUpMade) {
  TempDir dir;
  TestClock clock;
  auto factory = archiveFactory(clock.wall(), clock.sleeper());
  auto driver =
      waitFor(newArchiveDriver("sqlite://" + dir.file("store.sqlite3"), true, true, 50, {}));
  ASSERT_TRUE(driver.isOk()) << driver.error();
  auto policy = newRetentionPolicy("TIME:60", clock.wall());
  ASSERT_TRUE(policy.isOk() && policy.value().isOk());
  auto archive = factory(driver.value(), policyForMount(policy.value()));
  ASSERT_TRUE(archive.isOk());
  EXPECT_EQ(factory(nullptr, nullptr).error(), "archive driver is Nil");
  EXPECT_EQ(policyForMount({}), nullptr);

  auto& a = *archive.value();
  auto fresh = message(clock.now - 1);
  waitFor(a.handleMessage("/ravo/2/rs/1/0", fresh));
  waitFor(a.handleMessage("/ravo/2/rs/1/0", message(clock.now - 30'000'000'000)));  // too old
  auto old = message(clock.now - 100'000'000'000);
  ASSERT_TRUE(waitFor(driver.value()->put(hashOf(7), "/ravo/2/rs/1/0", old)).isOk());
  ArchiveQuery q;
  q.includeData = true;
  q.direction = PagingDirection::FORWARD;
  auto page = waitFor(a.findMessages(q));
  ASSERT_TRUE(page.isOk());
  ASSERT_EQ(page.value().hashes.size(), 2u);
  EXPECT_EQ(page.value().hashes[0], hashOf(7));
  EXPECT_EQ(page.value().messages[1], fresh);
  // The time policy (60 s) trims the older message, 100 s old (its run reads
  // the oldest time on the reader's thread).
  a.start();
  ASSERT_TRUE(eventually([&] {
    page = waitFor(a.findMessages(q));
    return page.isOk() && page.value().hashes.size() == 1;
  }));
  EXPECT_EQ(page.value().hashes[0], computeMessageHash("/ravo/2/rs/1/0", fresh));
  waitFor(a.stopWait());
}

class ArchiveMountTest : public NodeTest {
 protected:
  TestClock clock;
  TestNode& nodeWithArchive(const std::string& label) {
    archiveBackend = ArchiveBackend::Sqlite;
    auto& t = makeNode(label);
    t->factories.archive = archiveFactory(clock.wall(), clock.sleeper());
    auto policy = newRetentionPolicy("capacity:10", clock.wall());
    EXPECT_TRUE(mountArchive(*t.node, archiveDriver(label), policyForMount(policy.value())).isOk());
    // The loops' first runs, which read the archive on its reader's thread.
    EXPECT_TRUE(eventually([&] { return clock.pending.size() >= 2; }));
    return t;
  }
};

// The mount starts both loops, started node or not; the node's stop, or its
// close when it never started, ends them.
TEST_F(ArchiveMountTest, TheNodeStartsTheArchiveAndStopOrCloseEndsIt) {
  auto& idle = nodeWithArchive("idle");
  EXPECT_EQ(clock.asked,
            (std::vector<Duration>{WakeupRetentionPolicyInterval, StoredMessagesMetricInterval}));
  waitFor(idle->close());
  for (auto& sleep : clock.pending) EXPECT_TRUE(sleep.cancelled());

  clock.pending.clear();
  auto& running = nodeWithArchive("running");
  waitFor(start(running.node));
  ASSERT_EQ(clock.pending.size(), 2u);
  waitFor(stop(running.node));
  for (auto& sleep : clock.pending) EXPECT_TRUE(sleep.cancelled());

  EXPECT_EQ(mountArchive(*idle.node, nullptr, nullptr).error(),
            "error in mountArchive: archive driver is Nil");
}

}  // namespace
}  // namespace ravo::testing

#include "ravo/ravo_archive/factories.h"

#include <gtest/gtest.h>

#include "ravo/ravo_archive/archive_support.h"

namespace ravo::testing {
namespace {

// The store set-up's steps on the real objects: a SQLite file, a parsed
// policy, the archive storing, answering and trimming on the test clock.
TEST(ArchiveFactories, MakeAWorkingArchiveOnASqliteFile) {
  TempDir dir;
  TestClock clock;
  auto f = archiveFactories(clock.wall(), clock.sleeper());
  auto driver = waitFor(f.newDriver("sqlite://" + dir.file("store.sqlite3"), true, true, 50, {}));
  ASSERT_TRUE(driver.isOk()) << driver.error();
  auto policy = f.newRetentionPolicy("TIME:60");
  ASSERT_TRUE(policy.isOk() && policy.value().isOk());
  auto archive = f.newArchive(driver.value(), policy.value());
  ASSERT_TRUE(archive.isOk());
  EXPECT_EQ(f.newArchive(nullptr, {}).error(), "archive driver is Nil");
  EXPECT_EQ(f.newRetentionPolicy("days:1").error(), "unknown retention policy");

  auto& a = *archive.value();
  auto fresh = message(clock.now - 1);
  waitFor(a.handleMessage("/ravo/2/rs/1/0", fresh));
  waitFor(a.handleMessage("/ravo/2/rs/1/0", message(clock.now - 30'000'000'000)));  // too old
  ASSERT_TRUE(waitFor(a.syncMessageIngress(hashOf(7), "/ravo/2/rs/1/0",
                                           message(clock.now - 100'000'000'000)))
                  .isOk());
  ArchiveQuery q;
  q.includeData = true;
  q.direction = PagingDirection::FORWARD;
  auto page = waitFor(a.findMessages(q));
  ASSERT_TRUE(page.isOk());
  ASSERT_EQ(page.value().hashes.size(), 2u);
  EXPECT_EQ(page.value().hashes[0], hashOf(7));
  EXPECT_EQ(page.value().messages[1], fresh);
  // The time policy (60 s) trims the synchronised message, 100 s old.
  a.start();
  page = waitFor(a.findMessages(q));
  ASSERT_EQ(page.value().hashes.size(), 1u);
  EXPECT_EQ(page.value().hashes[0], computeMessageHash("/ravo/2/rs/1/0", fresh));
  waitFor(a.stopWait());
}

}  // namespace
}  // namespace ravo::testing

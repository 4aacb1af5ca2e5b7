// Both archives of one node on one SQLite file, made by the application with
// the build's protocols: relayed messages are stored once, by the legacy
// archive, in its layout; messages that reach the archive alone (as store
// resume and synchronisation deliver them) land in the same layout; both
// archives answer every message; and the node restarted without the legacy
// store converts the file, rows and all. On "sqlite://:memory:" the two
// archives share one database in memory as they share the file; on the queue
// drivers of any other engine each keeps its own.
#include <gmock/gmock.h>

#include <string>

#include "ravo/factory/shared_store_support.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_archive/archive_support.h"

namespace ravo::testing {
namespace {

class SharedStoreE2eTest : public SharedStoreTest {
 protected:
  TempDir dir;
  const std::string path = dir.file("store.sqlite3");

  // Relays one message on `node` and expects each of its archives to hold it.
  void relaysIntoBothArchives(RavoNode& node) {
    auto handler =
        makeTopicHandler(node, [](PubsubTopic, RavoMessage) -> Future<void> { co_return; });
    const RavoMessage relayed = msg(1);
    waitFor(handler(Topic, relayed));
    EXPECT_THAT(current(node), ::testing::ElementsAre(relayed));
    EXPECT_THAT(legacy(node), ::testing::ElementsAre(relayed));
  }
};

TEST_F(SharedStoreE2eTest, OneSqliteFileServesBothArchives) {
  const double insertFailures = seriesValue("ravo_archive_errors", {"insert_failure"});
  auto app = storeNode("127.0.0.70", "sqlite://" + path, true);
  ASSERT_TRUE(app);
  RavoNode& node = *app->node;
  auto handler =
      makeTopicHandler(node, [](PubsubTopic, RavoMessage) -> Future<void> { co_return; });
  const RavoMessage relayed = msg(1), synced = msg(2);
  waitFor(handler(Topic, relayed));
  auto ingress =
      waitFor(node.ravoArchive->syncMessageIngress(computeMessageHash(Topic, synced), Topic, synced));
  ASSERT_TRUE(ingress.isOk()) << ingress.error();

  EXPECT_THAT(current(node), ::testing::ElementsAre(relayed, synced));
  EXPECT_THAT(legacy(node), ::testing::ElementsAre(relayed, synced));
  EXPECT_EQ(seriesValue("ravo_archive_errors", {"insert_failure"}), insertFailures);
  EXPECT_EQ(sqlite3Tool(path, "PRAGMA user_version;"), "9\n");
  EXPECT_NE(sqlite3Tool(path, ".schema Message").find("storedAt INTEGER NOT NULL"),
            std::string::npos);

  waitFor(stop(app));
  waitFor(close(app));
  apps.clear();
  // Without the legacy store the archive's migration converts the file.
  auto after = storeNode("127.0.0.71", "sqlite://" + path, false);
  ASSERT_TRUE(after);
  EXPECT_EQ(sqlite3Tool(path, "PRAGMA user_version;"), "10\n");
  EXPECT_THAT(current(*after->node), ::testing::ElementsAre(relayed, synced));
}

TEST_F(SharedStoreE2eTest, OneSqliteDatabaseInMemoryServesBothArchives) {
  auto app = storeNode("127.0.0.73", "sqlite://:memory:", true);
  ASSERT_TRUE(app);
  RavoNode& node = *app->node;
  EXPECT_TRUE(node.archivesShareStore);
  auto handler =
      makeTopicHandler(node, [](PubsubTopic, RavoMessage) -> Future<void> { co_return; });
  const RavoMessage relayed = msg(1), synced = msg(2);
  waitFor(handler(Topic, relayed));
  auto ingress = waitFor(
      node.ravoArchive->syncMessageIngress(computeMessageHash(Topic, synced), Topic, synced));
  ASSERT_TRUE(ingress.isOk()) << ingress.error();
  EXPECT_THAT(current(node), ::testing::ElementsAre(relayed, synced));
  EXPECT_THAT(legacy(node), ::testing::ElementsAre(relayed, synced));
  // A second such node has a database of its own.
  auto other = storeNode("127.0.0.74", "sqlite://:memory:", true);
  ASSERT_TRUE(other);
  EXPECT_THAT(current(*other->node), ::testing::IsEmpty());
  EXPECT_THAT(legacy(*other->node), ::testing::IsEmpty());
}

// A host may give another node an in-memory URL of its own, even one of the
// form the node's shared database is named with. Under CTest this test runs in
// a process of its own, whose first node's database was once the one of
// number 0: the second node's migration then reworked its tables, and every
// later insert of the first node failed.
TEST_F(SharedStoreE2eTest, AHostsInMemoryUrlOpensNoOtherNodesDatabase) {
  const double insertFailures = seriesValue("ravo_archive_errors", {"insert_failure"});
  auto app = storeNode("127.0.0.75", "sqlite://:memory:", true);
  ASSERT_TRUE(app);
  auto other =
      storeNode("127.0.0.76", "sqlite://file:ravo-memory-0?mode=memory&cache=shared", false);
  ASSERT_TRUE(other);
  relaysIntoBothArchives(*app->node);
  EXPECT_EQ(seriesValue("ravo_archive_errors", {"insert_failure"}), insertFailures);
  EXPECT_THAT(current(*other->node), ::testing::IsEmpty());
}

TEST_F(SharedStoreE2eTest, InMemoryEachArchiveKeepsItsOwnRows) {
  auto app = storeNode("127.0.0.72", "mysql://u:p@localhost:3306/ravo", true);
  ASSERT_TRUE(app);
  relaysIntoBothArchives(*app->node);
}

}  // namespace
}  // namespace ravo::testing

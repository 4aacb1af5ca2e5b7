// Both archives of one node on one SQLite file, made by the application with
// the build's protocols: relayed messages are stored once, by the legacy
// archive, in its layout; messages that reach the archive alone (as store
// resume and synchronisation deliver them) land in the same layout; both
// archives answer every message; and a file either archive made serves both,
// in every order of starts with and without the legacy store, no start dropping
// a row or a column another stored. On "sqlite://:memory:" the two
// archives share one database in memory as they share the file; on the queue
// drivers of any other engine each keeps its own.
#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/metrics_exposition.h"
#include "ravo/common/databases/db_sqlite.h"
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
}

// Starts on one file in every order, with the legacy store and without it:
// besides what `startInTurn` checks, no start drops a row, or the digest and
// stored-at time the legacy store orders its pages by. The store alone used
// to convert a file both had served to its own layout, dropping those, and
// the legacy store refused a file in that layout ("failed to create i_query
// index: SQL logic error").
TEST_F(SharedStoreE2eTest, EveryOrderOfStartsOnOneFileKeepsWhatEachStored) {
  for (const auto& order : startOrders()) {
    SCOPED_TRACE(order.name);
    TempDir scratch;
    const std::string file = scratch.file("store.sqlite3");
    std::vector<std::string> legacyValues;  // each row's hash, digest and stored-at time
    startInTurn("sqlite://" + file, order.withLegacy, [&](size_t stored, bool withLegacy) {
      EXPECT_EQ(sqlite3Tool(file, "SELECT count(*) FROM Message;"),
                std::to_string(stored) + "\n");
      if (!withLegacy && legacyValues.empty()) return;
      const std::string now = sqlite3Tool(
          file, "SELECT hex(messageHash) || ' ' || hex(id) || ' ' || storedAt FROM Message;");
      for (const auto& row : legacyValues) EXPECT_THAT(now, ::testing::HasSubstr(row));
      legacyValues.clear();
      for (size_t at = 0, end; (end = now.find('\n', at)) != std::string::npos; at = end + 1)
        legacyValues.push_back(now.substr(at, end - at + 1));
      EXPECT_EQ(legacyValues.size(), stored);
    });
  }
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

// The token in the name of a shared in-memory database: what lies between
// "file:ravo-memory-" and the count.
std::string memoryToken(const std::string& path) {
  const std::string prefix = "file:ravo-memory-";
  if (!path.starts_with(prefix)) return "";
  const size_t end = path.find('-', prefix.size());
  return path.substr(prefix.size(), end == std::string::npos ? 0 : end - prefix.size());
}

// The name of the first such database another process would make.
std::string anotherProcessesMemoryPath() {
  FILE* child = popen(RAVO_MEMORY_PATH_CHILD, "r");
  if (!child) return "";
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, child) != nullptr;
  pclose(child);
  std::string path = read ? line : "";
  if (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// A host may give another node an in-memory URL of its own, even one of the
// form the node's shared database is named with. Under CTest this test runs in
// a process of its own, whose first node's database was once the one of
// number 0: the second node's migration then reworked its tables, and every
// later insert of the first node failed. What keeps the names apart is a
// token no host can know: each process draws its own, and nothing the node
// shows (its id, addresses, record, metrics, the process id) holds it.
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

  const std::string token = memoryToken(sharedMemoryPath());
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{32}")) << "128 random bits";
  const std::string first = memoryToken(anotherProcessesMemoryPath()),
                    second = memoryToken(anotherProcessesMemoryPath());
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(first, token);
  EXPECT_NE(second, first);

  RavoNode& node = *app->node;
  std::string shown = toString(peerId(node)) + " " + toURI(node.enr) + " " +
                      std::to_string(getpid()) + " " + toText(defaultRegistry());
  for (const auto& a : node.announcedAddresses) shown += " " + toString(a);
  EXPECT_EQ(shown.find(token), std::string::npos);
}

TEST_F(SharedStoreE2eTest, InMemoryEachArchiveKeepsItsOwnRows) {
  auto app = storeNode("127.0.0.72", "mysql://u:p@localhost:3306/ravo", true);
  ASSERT_TRUE(app);
  relaysIntoBothArchives(*app->node);
}

}  // namespace
}  // namespace ravo::testing

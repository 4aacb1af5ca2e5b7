// The relay message path on recording fakes, and on the real archive: the
// order in which every message reaches metrics, filter, both archives,
// synchronisation and the application, a failing step that does not stop the
// later ones, and the size histogram.
#include <gmock/gmock.h>

#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_archive_legacy/archive.h"
#include "ravo/ravo_core/time.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;

// The cumulative count of the size histogram's bucket with this upper bound.
double bucket(const std::string& le) {
  double out = 0;
  for (const auto& c : defaultRegistry().collectors) {
    if (c->name != "ravo_histogram_message_size") continue;
    c->collect([&](std::string_view name, std::span<const std::string> labels,
                   std::span<const std::string> values, double value, Timestamp) {
      if (name != "ravo_histogram_message_size_bucket") return;
      for (size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == "le" && values[i] == le) out = value;
    });
  }
  return out;
}

class RelayApiTest : public NodeTest {};

// Run on the recording fakes and on the real archives, which have no journal
// line: they show the message stored instead, and a duplicate as their
// failure. Each real archive keeps its own store, so both store it.
class RelayArchiveTest : public NodeTest, public ::testing::WithParamInterface<ArchiveBackend> {
 protected:
  void SetUp() override { archiveBackend = GetParam(); }
};

TEST_P(RelayArchiveTest, EveryServiceInOrderAndAFailureDoesNotStopTheRest) {
  auto& t = makeNode("a");
  waitFor(mountFilter(t.node, seconds(300), 10, 10, seconds(120), {}));
  ASSERT_TRUE(mountLegacyArchive(*t.node, legacyDriver("a")).isOk());
  ASSERT_TRUE(mountArchive(*t.node, archiveDriver("a"), nullptr).isOk());
  ASSERT_TRUE(waitFor(mountStoreSync(t.node, 1, {0}, {}, 1, 1, 1)).isOk());
  auto& j = t.fakes->journal;
  auto handler = makeTopicHandler(*t.node, [&j](PubsubTopic topic, RavoMessage) -> Future<void> {
    j.add("app " + topic);
    co_return;
  });
  const std::string topic = "/ravo/2/rs/1/0";
  RavoMessage msg;
  msg.contentTopic = "/app/1/chat/proto";
  msg.timestamp = getNowInNanosecondTime();
  std::vector<std::string> order = {
      "filter.handleMessage " + topic, "legacyArchive.handleMessage " + topic,
      "archive.handleMessage " + topic, "sync.messageIngress " + topic, "app " + topic};
  if (realArchive()) order.erase(order.begin() + 1, order.begin() + 3);
  auto stored = [&] {
    ArchiveQuery q;
    q.includeData = true;
    return waitFor(t->ravoArchive->findMessages(q)).value();
  };
  auto storedLegacy = [&] {
    legacy_archive::ArchiveQuery q;
    q.pageSize = 10;
    return waitFor(t->ravoLegacyArchive->findMessagesV2(q)).value().messages;
  };
  const double before = seriesValue("ravo_node_messages", {"relay"});
  j.lines.clear();
  waitFor(handler(topic, msg));
  EXPECT_EQ(j.lines, order);
  EXPECT_EQ(seriesValue("ravo_node_messages", {"relay"}), before + 1);
  if (realArchive()) {
    auto page = stored();
    EXPECT_THAT(page.hashes, ElementsAre(computeMessageHash(topic, msg)));
    EXPECT_THAT(page.messages, ElementsAre(msg));
    EXPECT_THAT(page.topics, ElementsAre(topic));
    EXPECT_THAT(storedLegacy(), ElementsAre(msg));
  }

  j.lines.clear();
  t.fakes->script.filterHandleFails = "push failed";
  t.fakes->script.archiveHandleFails = "disk full";
  const double insertFailures = seriesValue("ravo_archive_errors", {"insert_failure"});
  const double legacyFailures = seriesValue("ravo_legacy_archive_errors", {"insert_failure"});
  auto handled = handler(topic, msg);  // a duplicate for the real archive
  pollFor(handled);
  ASSERT_TRUE(handled.failed());
  EXPECT_EQ(errorMsg(handled.error()), "push failed");
  EXPECT_EQ(j.lines, order);
  if (realArchive()) {
    EXPECT_EQ(seriesValue("ravo_archive_errors", {"insert_failure"}), insertFailures + 1);
    EXPECT_EQ(stored().hashes.size(), 1u);
    EXPECT_EQ(seriesValue("ravo_legacy_archive_errors", {"insert_failure"}), legacyFailures + 1);
    EXPECT_EQ(storedLegacy().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, RelayArchiveTest,
                         ::testing::Values(ArchiveBackend::Fake, ArchiveBackend::Sqlite),
                         backendName);

// When the two archives keep one store, the legacy archive's row serves both:
// the archive would only be refused the same row by its key.
TEST_F(RelayApiTest, OnASharedStoreOnlyTheLegacyArchiveStores) {
  auto& t = makeNode("a");
  ASSERT_TRUE(mountLegacyArchive(*t.node, fakeDriver()).isOk());
  ASSERT_TRUE(mountArchive(*t.node, archiveDriver("a"), nullptr).isOk());
  t->archivesShareStore = true;
  auto& j = t.fakes->journal;
  auto handler = makeTopicHandler(*t.node, [](PubsubTopic, RavoMessage) -> Future<void> {
    co_return;
  });
  const std::string topic = "/ravo/2/rs/1/0";
  j.lines.clear();
  waitFor(handler(topic, RavoMessage{}));
  EXPECT_EQ(j.lines, (std::vector<std::string>{"legacyArchive.handleMessage " + topic}));
  // Without a legacy archive the flag changes nothing.
  t->ravoLegacyArchive = nullptr;
  j.lines.clear();
  waitFor(handler(topic, RavoMessage{}));
  EXPECT_EQ(j.lines, (std::vector<std::string>{"archive.handleMessage " + topic}));
}

TEST_F(RelayApiTest, PayloadSizesLandInTheirBuckets) {
  auto& t = makeNode("a");
  auto handler =
      makeTopicHandler(*t.node, [](PubsubTopic, RavoMessage) -> Future<void> { co_return; });
  const double zero = bucket("0.0"), one = bucket("1.0"), three = bucket("3.0");
  waitFor(handler("/t", RavoMessage{}));
  EXPECT_EQ(bucket("0.0"), zero + 1);
  RavoMessage big;
  big.payload.assign(1500, 7);
  waitFor(handler("/t", big));
  EXPECT_EQ(bucket("1.0"), one + 1);  // the empty one only
  EXPECT_EQ(bucket("3.0"), three + 2);
}

}  // namespace
}  // namespace ravo::testing

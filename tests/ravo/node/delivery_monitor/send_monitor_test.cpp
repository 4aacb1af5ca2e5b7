// The send monitor on a virtual clock with a scripted store: what a cycle
// settles, reports and republishes as messages age on the local clock, the
// batched and paged hash checks, failing and hostile stores, the table's bound
// and the outcomes without a callback. One row uses the real store client
// against a store peer that cannot be dialled.
#include "ravo/node/delivery_monitor/send_monitor.h"

#include <gmock/gmock.h>

#include "json_lite.h"
#include "ravo/node/delivery_monitor/delivery_support.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store/client.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;

constexpr int64_t MaxMessageSize = 150 * 1024;

class SendMonitorTest : public NodeTest {
 protected:
  TempDir dir;
  VirtualClock clock;
  Rc<ScriptedStore> store = makeRc<ScriptedStore>();
  Rc<RecordingLightpush> lightpush = makeRc<RecordingLightpush>();
  FeedbackLog feedback;
  Rc<SendMonitor> monitor;

  // A monitor with the lightpush fake, or with a real relay and no lightpush
  // client; the feedback callback set unless `withCallback` is false.
  void make(bool withRelay = false, bool withCallback = true,
            Rc<RavoStoreClientPort> client = nullptr) {
    Rc<RavoRelay> relay;
    if (withRelay) relay = RavoRelay::create(*makeNode("relay").node->sw, MaxMessageSize).value();
    auto made = SendMonitor::create(client ? client : Rc<RavoStoreClientPort>(store), relay,
                                    withRelay ? nullptr : Rc<RavoLightPushClientPort>(lightpush),
                                    dir.file("nd.db"), {}, clock.clock());
    ASSERT_TRUE(made.isOk()) << made.error();
    monitor = made.value();
    if (withCallback) monitor->setDeliveryFeedback(feedback.callback());
  }
  void publish(const PubsubTopic& topic, const RavoMessage& m) {
    monitor->onMessagePublished(topic, m);
  }
  void cycle() { waitFor(monitor->processMessages()); }
  // A cycle at each multiple of 3 s after T0 up to `until` seconds.
  void cyclesUntil(int until) {
    for (int t = 3; t <= until; t += 3) {
      clock.now = T0 + t * Sec;
      cycle();
    }
  }
};

std::vector<std::string> errorRecords(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.json())
    if (Json::parse(line)["lvl"].str == "ERR") out.push_back(Json::parse(line)["msg"].str);
  return out;
}

TEST_F(SendMonitorTest, AStoredMessageIsReportedOnceWithItsExactArguments) {
  make();
  const RavoMessage m = message("stored", 0);
  store->held.add(TopicA, m);
  publish(TopicA, m);
  clock.now = T0 + 3 * Sec;
  cycle();
  EXPECT_TRUE(store->asked.empty()) << "3 s old is not old enough";
  clock.now += 1;
  cycle();
  ASSERT_EQ(feedback.calls.size(), 1u);
  const FeedbackCall& c = feedback.calls[0];
  EXPECT_EQ(c.success, DeliverySuccess::SUCCESSFUL);
  EXPECT_EQ(c.dir, DeliveryDirection::PUBLISHING);
  EXPECT_EQ(c.comment, "messages published correctly");
  EXPECT_EQ(c.hash, computeMessageHash(TopicA, m));
  EXPECT_EQ(c.msg, m);
  ASSERT_EQ(store->asked.size(), 1u);
  const StoreQueryRequest& r = store->asked[0];
  EXPECT_FALSE(r.includeData);
  EXPECT_EQ(r.requestId, "");
  EXPECT_THAT(r.messageHashes, ElementsAre(c.hash));
  EXPECT_TRUE(r.pubsubTopic.isErr());
  EXPECT_TRUE(r.contentTopics.empty());
  EXPECT_TRUE(r.startTime.isErr() && r.endTime.isErr() && r.paginationCursor.isErr());
  EXPECT_EQ(r.paginationLimit.get(0), 100u);
  EXPECT_EQ(monitor->pendingCount(), 0u);
  EXPECT_TRUE(lightpush->pushed.empty());
  cyclesUntil(90);
  EXPECT_EQ(feedback.calls.size(), 1u);
}

// A message no store ever holds, by the publisher's time stamp, on a node
// with and without relay: ages count from the recording only.
TEST_F(SendMonitorTest, AMessageNeverStoredIsGivenUpAfterAMinuteOfLocalTime) {
  struct Row {
    bool relay;
    node::Timestamp timestamp;
    size_t republished;
  };
  const Row rows[] = {
      {false, T0, 19},           {false, 0, 19}, {false, T0 - 3600 * Sec, 19},
      {false, T0 + 3600 * Sec, 19}, {true, T0, 0}, {true, T0 + 3600 * Sec, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.relay ? "relay " : "lightpush ") +
                 std::to_string(row.timestamp));
    LogCapture capture;
    setLogLevel(LogLevel::DEBUG);
    clock.now = T0;
    feedback.calls.clear();
    lightpush->pushed.clear();
    make(row.relay);
    const RavoMessage m = message("lost", row.timestamp);
    publish(TopicA, m);
    // Checked and pushed again at 6, 9, ... 60 s; still watched at 60 s.
    cyclesUntil(60);
    EXPECT_EQ(lightpush->pushed.size(), row.republished);
    if (row.republished) {
      EXPECT_EQ(lightpush->pushed.back(), TopicA + " lost");
    }
    EXPECT_TRUE(feedback.calls.empty());
    EXPECT_TRUE(monitor->isPending(computeMessageHash(TopicA, m)));
    clock.now += 1;
    cycle();
    EXPECT_THAT(feedback.outcomes(), ElementsAre("UNSUCCESSFUL lost"));
    EXPECT_EQ(feedback.calls[0].comment, "Could not publish messages. Please try again.");
    EXPECT_EQ(monitor->pendingCount(), 0u);
    EXPECT_TRUE(errorRecords(capture).empty());
    EXPECT_EQ(logRecords(capture, "trying to publish again with ravoLightpushClient").size(),
              row.republished);
  }
}

TEST_F(SendMonitorTest, OneEntryPerMessageAndTopic) {
  make();
  const RavoMessage m = message("twice");
  publish(TopicA, m);
  publish(TopicA, m);
  EXPECT_EQ(monitor->pendingCount(), 1u);
  publish(TopicB, m);
  EXPECT_EQ(monitor->pendingCount(), 2u);
  // A republish that succeeds tells the monitor again, which changes nothing.
  cyclesUntil(6);
  EXPECT_EQ(lightpush->pushed, (std::vector<std::string>{TopicA + " twice", TopicB + " twice"}));
  EXPECT_EQ(monitor->pendingCount(), 2u);
}

// 250 hashes in three batches; a store that cuts its pages at 40 rows is
// followed through its cursors.
TEST_F(SendMonitorTest, PendingHashesGoInBatchesWhosePagesAreFollowed) {
  make();
  store->held.maxPage = 40;
  for (int i = 0; i < 250; ++i) {
    const RavoMessage m = message("m" + std::to_string(i));
    publish(TopicA, m);
    if (i % 5 != 0) store->held.add(TopicA, m);
  }
  clock.now = T0 + 4 * Sec;
  cycle();
  // Of each 100 the store holds 80: a page of 40 with a cursor, then the last
  // 40; of the 50, 40 in one page.
  std::vector<std::string> asked;
  for (const auto& r : store->asked)
    asked.push_back(std::to_string(r.messageHashes.size()) +
                    (r.paginationCursor.isOk() ? " after cursor" : ""));
  EXPECT_THAT(asked,
              ElementsAre("100", "100 after cursor", "100", "100 after cursor", "50"));
  EXPECT_EQ(feedback.calls.size(), 200u);
  EXPECT_EQ(monitor->pendingCount(), 50u);
  EXPECT_EQ(lightpush->pushed.size(), 50u);
}

TEST_F(SendMonitorTest, AFailingStoreEndsTheCycleAfterTheDiscardsAndIsAskedAgain) {
  make();
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  publish(TopicA, message("old"));
  clock.now = T0 + 58 * Sec;
  const RavoMessage fresh = message("fresh");
  publish(TopicA, fresh);
  store->held.add(TopicA, fresh);
  bool failing = true;
  store->script = [&](const StoreQueryRequest& r, size_t) -> std::optional<StoreQueryResult> {
    if (failing) return StoreQueryResult(err(StoreError{ErrorCode::SERVICE_UNAVAILABLE, {}, {}}));
    return store->held.answer(r);
  };
  clock.now = T0 + 62 * Sec;
  auto loop = monitor->checkIfMessagesStored(clock.sleeper());
  steps(5);
  EXPECT_THAT(feedback.outcomes(), ElementsAre("UNSUCCESSFUL old"));
  EXPECT_TRUE(lightpush->pushed.empty());
  auto errors = logRecords(capture, "checkMsgsInStore failed to get remote msgHashes");
  ASSERT_EQ(errors.size(), 1u);
  Json e = Json::parse(errors[0]);
  EXPECT_EQ(e["error"].str, "SERVICE_UNAVAILABLE");
  ASSERT_EQ(e["hashes"].arr.size(), 1u);
  EXPECT_EQ(e["hashes"][0].str, shortLog(computeMessageHash(TopicA, fresh)));
  EXPECT_THAT(clock.running(), ElementsAre(seconds(3)));
  failing = false;
  clock.advance(seconds(3));
  EXPECT_THAT(feedback.outcomes(), ElementsAre("UNSUCCESSFUL old", "SUCCESSFUL fresh"));
  EXPECT_THAT(clock.running(), ElementsAre(seconds(3)));
  waitFor(cancelAndWait(loop));
}

TEST_F(SendMonitorTest, WithoutACallbackOutcomesAreDebugRecordsAndTheTableEmpties) {
  make(false, false);
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  cyclesUntil(9);
  EXPECT_TRUE(logRecords(capture, "deliveryCb is nil in performFeedbackAndCleanup").empty());
  const RavoMessage stored = message("stored"), lost = message("lost");
  store->held.add(TopicA, stored);
  clock.now = T0;
  publish(TopicA, stored);
  publish(TopicA, lost);
  cyclesUntil(63);
  auto records = logRecords(capture, "deliveryCb is nil in performFeedbackAndCleanup");
  ASSERT_EQ(records.size(), 2u);
  Json first = Json::parse(records[0]), second = Json::parse(records[1]);
  EXPECT_EQ(first["lvl"].str, "DBG");
  EXPECT_EQ(first["success"].str, "SUCCESSFUL");
  EXPECT_EQ(first["dir"].str, "PUBLISHING");
  EXPECT_EQ(first["comment"].str, "messages published correctly");
  EXPECT_EQ(first["hashes"][0].str, shortLog(computeMessageHash(TopicA, stored)));
  EXPECT_EQ(second["success"].str, "UNSUCCESSFUL");
  EXPECT_EQ(second["hashes"][0].str, shortLog(computeMessageHash(TopicA, lost)));
  EXPECT_EQ(monitor->pendingCount(), 0u);
  EXPECT_TRUE(errorRecords(capture).empty());
}

TEST_F(SendMonitorTest, BeyondTenThousandTheOldestIsReportedAndDropped) {
  make();
  for (int i = 0; i <= 10'000; ++i) publish(TopicA, message("m" + std::to_string(i)));
  EXPECT_EQ(monitor->pendingCount(), 10'000u);
  EXPECT_THAT(feedback.outcomes(), ElementsAre("UNSUCCESSFUL m0"));
  EXPECT_EQ(feedback.calls[0].comment, "Could not publish messages. Please try again.");
  EXPECT_FALSE(monitor->isPending(computeMessageHash(TopicA, message("m0"))));
  EXPECT_TRUE(monitor->isPending(computeMessageHash(TopicA, message("m10000"))));
}

// A store that gives the same cursor again: paging ends at that page, and
// what was read counts.
TEST_F(SendMonitorTest, ARepeatedCursorEndsThePaging) {
  make();
  const RavoMessage a = message("a"), b = message("b"), c = message("c");
  for (const auto& m : {a, b, c}) publish(TopicA, m);
  const RavoMessageHash cursor = computeMessageHash(TopicA, a);
  store->script = [&](const StoreQueryRequest&, size_t n) -> std::optional<StoreQueryResult> {
    StoreQueryResponse page;
    page.paginationCursor = ok(cursor);
    if (n < 2) page.messages.push_back({computeMessageHash(TopicA, n == 0 ? a : b), {}, {}});
    return StoreQueryResult(ok(std::move(page)));
  };
  clock.now = T0 + 4 * Sec;
  cycle();
  EXPECT_EQ(store->asked.size(), 2u);
  EXPECT_THAT(feedback.outcomes(), ElementsAre("SUCCESSFUL a", "SUCCESSFUL b"));
  EXPECT_EQ(lightpush->pushed, std::vector<std::string>{TopicA + " c"});
}

// The real store client, whose store peer refuses every dial: each cycle
// writes the client's text and keeps the message for the next.
TEST_F(SendMonitorTest, AStorePeerThatCannotBeDialledIsRetriedNextCycle) {
  TestNode& n = makeNode("sender", "127.0.0.2");
  auto gone = RemotePeerInfo::init(peerIdOf("gone"), {addr("/ip4/127.0.0.9/tcp/1")});
  n->peerManager->addServicePeer(gone, std::string(RavoStoreCodec));
  make(false, true, RavoStoreClient::init(n->peerManager, testRng("client"), MaxMessageSize));
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  publish(TopicA, message("m"));
  cyclesUntil(9);
  auto errors = logRecords(capture, "checkMsgsInStore failed to get remote msgHashes");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(Json::parse(errors[0])["error"].str, "PEER_DIAL_FAILURE: " + toString(*gone));
  EXPECT_EQ(monitor->pendingCount(), 1u);
  EXPECT_TRUE(lightpush->pushed.empty());
  EXPECT_TRUE(feedback.calls.empty());
}

}  // namespace
}  // namespace ravo::testing

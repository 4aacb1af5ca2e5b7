// The delivery monitor as one unit on a virtual clock: what its creation
// needs and refuses, recording before the start, the three loops it starts
// and stops, and the one callback of both monitors.
#include "ravo/node/delivery_monitor/delivery_monitor.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "ravo/node/delivery_monitor/delivery_support.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Fixture that puts the monitor between fakes: make() creates it over them, a test feeds it
// through the observers and handlers it registered on lightpush and filter, and time moves when
// clock.advance() ends the loops' sleeps. The monitor's outcomes come back through feedback and
// through the requests kept in store->asked.
class DeliveryMonitorTest : public ::testing::Test {
 protected:
  TempDir dir;
  VirtualClock clock;
  Rc<ScriptedStore> store = makeRc<ScriptedStore>();
  Rc<RecordingLightpush> lightpush = makeRc<RecordingLightpush>();
  // journal and script stand before filter because its initializer takes their addresses; members
  // are built in this order and destroyed in reverse.
  Journal journal;
  Script script;
  Rc<FakeFilterClient> filter = makeRc<FakeFilterClient>(&journal, &script);
  FeedbackLog feedback;

  // Built anew on every call but with the same path, so a test can name, spoil or remove the
  // database file that make() will open.
  DeliveryMonitorOptions options() {
    DeliveryMonitorOptions o;
    o.storagePath = dir.file("not-delivered-messages.db");
    o.clock = clock.clock();
    o.sleep = clock.sleeper();
    return o;
  }
  // The relay argument is a constant nullptr, so make(false) leaves the monitor with no way to
  // publish.
  Result<Rc<DeliveryMonitor>, std::string> make(bool withLightpush = true,
                                                bool withFilter = true) {
    return DeliveryMonitor::create(store, nullptr, withLightpush ? lightpush : nullptr,
                                   withFilter ? filter : nullptr, options());
  }
};

TEST_F(DeliveryMonitorTest, CreationNeedsARelayOrALightpushClient) {
  auto refused = make(false);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(),
            "Could not create SendMonitor. ravoRelay or ravoLightpushClient should be set");
  // No database file and no registration on the filter: the refusal comes before creation touches
  // anything outside itself.
  EXPECT_FALSE(std::filesystem::exists(options().storagePath));
  EXPECT_TRUE(filter->observers.empty() && filter->pushHandlers.empty());

  // A file that is not a database: the SQLite layer's text, nothing registered.
  std::ofstream(options().storagePath) << std::string(4096, 'x');
  auto broken = make();
  ASSERT_TRUE(broken.isErr());
  // Compared with what opening the same file gives directly, so the SQLite text is not fixed here.
  EXPECT_EQ(broken.error(), SqliteDatabase::init(options().storagePath).error());
  EXPECT_TRUE(lightpush->observers.empty());
  EXPECT_TRUE(filter->observers.empty() && filter->pushHandlers.empty());
  // The next make() uses the same path and needs a file SQLite can create afresh.
  std::filesystem::remove(options().storagePath);

  auto lone = make(true, false);
  ASSERT_TRUE(lone.isOk()) << lone.error();
  EXPECT_EQ(lightpush->observers.size(), 1u);
  lone.value()->start();
  // Long enough for the receive check to come due twice, at 300 and 600 s, and for the send check
  // every 3 s.
  clock.advance(seconds(600));
  EXPECT_TRUE(store->asked.empty()) << "nothing published, no topic of interest";
  // Waited for because the loops sleep on this fixture's clock, which must outlive them.
  waitFor(lone.value()->stop());
}

TEST_F(DeliveryMonitorTest, StartStopAndStartAgain) {
  auto monitor = make().value();
  monitor->setDeliveryFeedback(feedback.callback());
  const RavoMessage early = message("early");
  store->held.add(TopicA, early);
  lightpush->tell(TopicA, early);
  EXPECT_EQ(monitor->sendMonitor->pendingCount(), 1u);
  // The message is now 30 s old, past the 3 s it must exceed, so the first send cycle after the
  // start can settle it without moving the clock.
  clock.advance(seconds(30));
  EXPECT_TRUE(store->asked.empty()) << "recorded, not checked before the start";

  monitor->startDeliveryMonitor();
  // A second start while running adds no loops: three, not six.
  monitor->startDeliveryMonitor();
  EXPECT_EQ(monitor->runningLoops(), 3u);
  steps(5);
  EXPECT_THAT(feedback.outcomes(), ElementsAre("SUCCESSFUL early"));
  // The sleeps of the send check, the receive check and the prune of received messages.
  EXPECT_THAT(clock.running(), UnorderedElementsAre(seconds(3), seconds(300), seconds(60)));

  waitFor(monitor->stopDeliveryMonitor());
  EXPECT_EQ(monitor->runningLoops(), 0u);
  EXPECT_THAT(clock.running(), IsEmpty());
  // The observers and the push handler stay registered on the fakes after a stop, so these calls
  // still reach the monitor, which must record none of them.
  lightpush->tell(TopicA, message("after stop"));
  filter->observers[0]->onSubscribe(TopicA, {Chat});
  waitFor(filter->pushHandlers[0](TopicA, message("pushed after stop")));
  EXPECT_EQ(monitor->sendMonitor->pendingCount(), 0u);
  EXPECT_TRUE(monitor->recvMonitor->topicsInterest.empty());
  EXPECT_EQ(monitor->recvMonitor->receivedCount(), 0u);
  // Compared by count, since settling "early" already asked the store.
  const size_t asked = store->asked.size();
  clock.advance(seconds(600));
  EXPECT_EQ(store->asked.size(), asked);
  // Stopping a stopped monitor must complete as well.
  waitFor(monitor->stopDeliveryMonitor());

  // Started again: one of each loop, and recording again.
  monitor->startDeliveryMonitor();
  steps(5);
  EXPECT_EQ(monitor->runningLoops(), 3u);
  EXPECT_THAT(clock.running(), UnorderedElementsAre(seconds(3), seconds(300), seconds(60)));
  lightpush->tell(TopicA, message("again"));
  EXPECT_EQ(monitor->sendMonitor->pendingCount(), 1u);
  waitFor(monitor->stop());
}

TEST_F(DeliveryMonitorTest, OneCallbackForBothMonitors) {
  auto monitor = make().value();
  monitor->setDeliveryFeedback(feedback.callback());
  filter->observers[0]->onSubscribe(TopicA, {Chat});
  // The content topic differs from the subscribed Chat, so the receive check's window query does
  // not match this message; otherwise it would be reported as missed too, as it is never pushed.
  const RavoMessage sent = message("sent", T0, "/app/1/other/proto"),
                    missed = message("missed", T0 + 10 * Sec);
  store->held.add(TopicA, sent);
  store->held.add(TopicA, missed);
  monitor->start();
  lightpush->tell(TopicA, sent);
  // "sent" is settled by the send cycle at 6 s, "missed" by the first receive check at 300 s,
  // which fixes the order of the outcomes.
  clock.advance(seconds(300));
  EXPECT_THAT(feedback.outcomes(), ElementsAre("SUCCESSFUL sent", "UNSUCCESSFUL missed"));
  EXPECT_EQ(feedback.calls[0].dir, DeliveryDirection::PUBLISHING);
  EXPECT_EQ(feedback.calls[1].dir, DeliveryDirection::RECEIVING);
  waitFor(monitor->stop());
}

// A loop whose cycle raises ends with an Error record; the others go on.
TEST_F(DeliveryMonitorTest, ALoopThatFailsIsLogged) {
  auto monitor = make().value();
  monitor->setDeliveryFeedback(
      [](DeliverySuccess, DeliveryDirection, std::string, RavoMessageHash, RavoMessage) {
        throw ValueError("host callback broke");
      });
  store->held.add(TopicA, message("m"));
  lightpush->tell(TopicA, message("m"));
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  monitor->start();
  // At 3 s the message is exactly 3 s old and still too young; the cycle at 6 s finds it stored
  // and calls the throwing callback.
  clock.advance(seconds(6));
  auto failed = logRecords(capture, "delivery monitor loop failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("send check"), std::string::npos);
  EXPECT_NE(failed[0].find("host callback broke"), std::string::npos);
  // The receive check and the prune are left, and the stop below must still complete with one loop
  // already ended.
  EXPECT_EQ(monitor->runningLoops(), 2u);
  waitFor(monitor->stop());
}

}  // namespace
}  // namespace ravo::testing

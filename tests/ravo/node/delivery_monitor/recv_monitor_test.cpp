// The receive monitor on a virtual clock with a scripted store: the topics it
// learns from the filter client's calls, the window queries of a check and
// what they find missing, pushes during a query, failing topics and the gap
// they keep, paging, and the bounds of what it holds.
#include "ravo/node/delivery_monitor/recv_monitor.h"

#include <gmock/gmock.h>

#include "json_lite.h"
#include "ravo/node/delivery_monitor/delivery_support.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Fixture for the receive monitor without its loops: a test sets the clock and runs one check or
// prune itself, so the time of each step is exact. Subscriptions and pushes go in through the
// filter fake or straight into the monitor, and results are read from store->asked and feedback.
class RecvMonitorTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  Rc<ScriptedStore> store = makeRc<ScriptedStore>();
  Journal journal;
  Script script;
  Rc<FakeFilterClient> filter = makeRc<FakeFilterClient>(&journal, &script);
  FeedbackLog feedback;
  Rc<RecvMonitor> monitor;

  void SetUp() override { make(true); }
  // Replaces the monitor but not the filter, on which the earlier monitor's registrations remain.
  // The clock's time at creation is where the first window begins, before its 5 s margin.
  void make(bool withFilter, RecvMonitorSettings settings = {}) {
    monitor = RecvMonitor::create(store, withFilter ? filter : nullptr, settings, clock.clock());
    monitor->setDeliveryFeedback(feedback.callback());
  }
  // A push through the handler the monitor registered.
  void push(const PubsubTopic& topic, const RavoMessage& m) {
    // Holds while a single monitor has registered; with more, index 0 might not be the current
    // one. A failed assertion here leaves this helper, not the calling test.
    ASSERT_EQ(filter->pushHandlers.size(), 1u);
    waitFor(filter->pushHandlers[0](topic, m));
  }
  // Sets the time directly instead of advancing, as no loop sleeps on the clock here; one check
  // then runs to its end, fetches and reports included.
  void checkAt(node::Timestamp t) {
    clock.now = t;
    waitFor(monitor->checkMessages());
  }
};

TEST_F(RecvMonitorTest, WithoutFilterClientOrSubscriptionNothingIsAsked) {
  // A filter client is present but nothing is subscribed, so there is no topic to query.
  checkAt(T0 + 300 * Sec);
  EXPECT_TRUE(store->asked.empty());
  make(false);
  EXPECT_TRUE(filter->pushHandlers.size() == 1 && filter->observers.size() == 1)
      << "only the first monitor registered";
  checkAt(T0 + 600 * Sec);
  EXPECT_TRUE(store->asked.empty());
  EXPECT_TRUE(feedback.calls.empty());
}

TEST_F(RecvMonitorTest, TopicsFollowTheSubscriptions) {
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  ASSERT_EQ(filter->observers.size(), 1u);
  auto& observer = *filter->observers[0];
  observer.onSubscribe(TopicA, {"/a/1/x/p", "/a/1/y/p"});
  // A repeated subscription is appended, not merged, so the list below holds x twice.
  observer.onSubscribe(TopicA, {"/a/1/x/p"});
  observer.onSubscribe(TopicB, {"/a/1/z/p"});
  EXPECT_THAT(monitor->topicsInterest,
              ElementsAre(Pair(TopicA, ElementsAre("/a/1/x/p", "/a/1/y/p", "/a/1/x/p")),
                          Pair(TopicB, ElementsAre("/a/1/z/p"))));
  // One unsubscribe removes both copies of x.
  observer.onUnsubscribe(TopicA, {"/a/1/x/p"});
  EXPECT_THAT(monitor->topicsInterest,
              ElementsAre(Pair(TopicA, ElementsAre("/a/1/y/p")), Pair(TopicB, ElementsAre("/a/1/z/p"))));
  // Removing the last content topic drops the pubsub topic's entry as well, rather than leaving an
  // empty list.
  observer.onUnsubscribe(TopicA, {"/a/1/y/p"});
  EXPECT_THAT(monitor->topicsInterest, ElementsAre(Pair(TopicB, ElementsAre("/a/1/z/p"))));
  EXPECT_TRUE(logRecords(capture, "onUnsubscribe unsubscribing from wrong topic").empty());
  // TopicA has no entry any more: the call is logged as an error and leaves TopicB's z alone,
  // though the content topic has the same name.
  observer.onUnsubscribe(TopicA, {"/a/1/z/p"});
  auto wrong = logRecords(capture, "onUnsubscribe unsubscribing from wrong topic");
  ASSERT_EQ(wrong.size(), 1u);
  Json j = Json::parse(wrong[0]);
  EXPECT_EQ(j["lvl"].str, "ERR");
  EXPECT_EQ(j["pubsubTopic"].str, TopicA);
  EXPECT_EQ(j["contentTopics"][0].str, "/a/1/z/p");
  EXPECT_THAT(monitor->topicsInterest, ElementsAre(Pair(TopicB, ElementsAre("/a/1/z/p"))));
  // The window query names a topic subscribed twice once.
  observer.onSubscribe(TopicB, {"/a/1/z/p"});
  checkAt(T0 + 300 * Sec);
  ASSERT_EQ(store->asked.size(), 1u);
  EXPECT_THAT(store->asked[0].contentTopics, ElementsAre("/a/1/z/p"));
}

// Received, missed with its data, missed without it, and received on a topic
// nobody asked about: only the missed ones are reported, with what the store
// gave.
TEST_F(RecvMonitorTest, MissedMessagesAreFetchedAndReported) {
  monitor->onSubscribe(TopicA, {Chat});
  const RavoMessage got = message("got", T0 + 10 * Sec), missed = message("missed", T0 + 20 * Sec),
                    bare = message("bare", T0 + 30 * Sec), other = message("other", T0);
  store->held.add(TopicA, got);
  store->held.add(TopicA, missed);
  // Stored without its data, so the fetch finds the hash but no message, and the report carries an
  // empty RavoMessage.
  store->held.add(TopicA, bare, false);
  store->held.add(TopicB, other);
  push(TopicA, got);
  push(TopicB, message("unasked"));
  checkAt(T0 + 300 * Sec);
  // One window query for hashes alone, then one fetch with data for the hashes that were not
  // received. TopicB holds a row but is not subscribed, so it is not asked about.
  ASSERT_EQ(store->asked.size(), 2u);
  const StoreQueryRequest& window = store->asked[0];
  EXPECT_FALSE(window.includeData);
  EXPECT_EQ(window.pubsubTopic.get(""), TopicA);
  EXPECT_THAT(window.contentTopics, ElementsAre(Chat));
  // The window runs from the monitor's creation at T0 to the check at 300 s, widened by 5 s at
  // both ends: -5 to 305.
  EXPECT_EQ(window.startTime.get(0), T0 - 5 * Sec);
  EXPECT_EQ(window.endTime.get(0), T0 + 305 * Sec);
  EXPECT_EQ(window.paginationForward, PagingDirection::BACKWARD);
  EXPECT_EQ(window.paginationLimit.get(0), 100u);
  EXPECT_TRUE(window.messageHashes.empty());
  const StoreQueryRequest& fetch = store->asked[1];
  EXPECT_TRUE(fetch.includeData);
  EXPECT_THAT(fetch.messageHashes,
              ElementsAre(computeMessageHash(TopicA, missed), computeMessageHash(TopicA, bare)));
  ASSERT_EQ(feedback.calls.size(), 2u);
  for (const auto& c : feedback.calls) {
    EXPECT_EQ(c.success, DeliverySuccess::UNSUCCESSFUL);
    EXPECT_EQ(c.dir, DeliveryDirection::RECEIVING);
    EXPECT_EQ(c.comment, "Missed message");
  }
  EXPECT_EQ(feedback.calls[0].hash, computeMessageHash(TopicA, missed));
  EXPECT_EQ(feedback.calls[0].msg, missed);
  EXPECT_EQ(feedback.calls[1].hash, computeMessageHash(TopicA, bare));
  EXPECT_EQ(feedback.calls[1].msg, RavoMessage{});
  // The next window starts where this one ended.
  checkAt(T0 + 600 * Sec);
  // The first check made two requests, so index 2 is the second check's window: 300 - 5 = 295 s.
  EXPECT_EQ(store->asked[2].startTime.get(0), T0 + 295 * Sec);
}

TEST_F(RecvMonitorTest, APushWhileTheWindowQueryWaitsCountsAsReceived) {
  monitor->onSubscribe(TopicA, {Chat});
  const RavoMessage late = message("late", T0 + 10 * Sec);
  store->held.add(TopicA, late);
  // Leaves the query pending, which holds the check open between asking and comparing.
  store->script = [](const StoreQueryRequest&, size_t) { return std::nullopt; };
  clock.now = T0 + 300 * Sec;
  auto checking = monitor->checkMessages();
  // Lets the check run until its query has reached the store.
  steps(5);
  ASSERT_EQ(store->silent.size(), 1u);
  push(TopicA, late);
  // The answer does contain the late message. It is not reported because the comparison with the
  // received hashes is made after the answer arrives, not when the query is sent.
  store->silent[0].complete(store->held.answer(store->asked[0]));
  waitFor(checking);
  EXPECT_EQ(store->asked.size(), 1u) << "nothing missed: no fetch";
  EXPECT_TRUE(feedback.calls.empty());
}

// Topic A's query fails and B's is answered: B moves on, A keeps its start
// until a query for it is answered, never more than an hour back.
TEST_F(RecvMonitorTest, AFailedTopicKeepsItsGapForTheNextCheck) {
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  monitor->onSubscribe(TopicA, {Chat});
  monitor->onSubscribe(TopicB, {Chat});
  const RavoMessage onA = message("onA", T0 + 100 * Sec), onB = message("onB", T0 + 100 * Sec);
  store->held.add(TopicA, onA);
  store->held.add(TopicB, onB);
  // The script captures this by reference, so flipping it changes the store's answers from then
  // on.
  bool failA = true;
  store->script = [&](const StoreQueryRequest& r, size_t) -> std::optional<StoreQueryResult> {
    if (failA && r.pubsubTopic.get("") == TopicA)
      return StoreQueryResult(err(StoreError{ErrorCode::TOO_MANY_REQUESTS, {}, {}}));
    return store->held.answer(r);
  };
  checkAt(T0 + 300 * Sec);
  // TopicA is asked first and fails, yet TopicB is still checked in the same round.
  EXPECT_THAT(feedback.outcomes(), ElementsAre("UNSUCCESSFUL onB"));
  auto failed = logRecords(capture, "msgChecker failed to get remote msgHashes");
  ASSERT_EQ(failed.size(), 1u);
  Json j = Json::parse(failed[0]);
  EXPECT_EQ(j["pubsubTopic"].str, TopicA);
  EXPECT_EQ(j["cTopics"][0].str, Chat);
  EXPECT_EQ(j["error"].str, "TOO_MANY_REQUESTS");

  failA = false;
  store->asked.clear();
  checkAt(T0 + 600 * Sec);
  std::vector<std::string> windows;
  // Fetches by hash name no pubsub topic, so this keeps the window queries alone.
  for (const auto& r : store->asked)
    if (r.pubsubTopic.isOk())
      windows.push_back(r.pubsubTopic.value() + " " +
                        std::to_string((r.startTime.value() - T0) / Sec));
  // TopicA still starts at T0, hence -5, while TopicB moved on to 300 s, hence 295.
  EXPECT_THAT(windows, ElementsAre(TopicA + " -5", TopicB + " 295"));
  // onA, stamped 100 s, lies in TopicA's kept window; onB has the same stamp but falls before
  // TopicB's new start, so it is not reported again.
  EXPECT_THAT(feedback.outcomes(), ElementsAre("UNSUCCESSFUL onB", "UNSUCCESSFUL onA"));

  // Failing at 900 s leaves TopicA's start at 600 s.
  failA = true;
  checkAt(T0 + 900 * Sec);
  store->asked.clear();
  checkAt(T0 + 4 * 3600 * Sec);
  // Without the one-hour bound the window would start at 595 s; at four hours it starts at three
  // hours less the 5 s margin.
  EXPECT_EQ(store->asked[0].startTime.get(0), T0 + 3 * 3600 * Sec - 5 * Sec);
}

TEST_F(RecvMonitorTest, MissedHashesBeyondTheFirstPageAreFoundThroughTheCursor) {
  monitor->onSubscribe(TopicA, {Chat});
  // Pages of 20 split the 50 rows into 20, 20 and 10, so both the window query and the fetch need
  // two cursors.
  store->held.maxPage = 20;
  for (int i = 0; i < 50; ++i) store->held.add(TopicA, message("m" + std::to_string(i), T0 + i));
  checkAt(T0 + 300 * Sec);
  std::vector<std::string> asked;
  for (const auto& r : store->asked)
    asked.push_back((r.includeData ? "fetch " : "window ") +
                    std::to_string(r.messageHashes.size()) +
                    (r.paginationCursor.isOk() ? " after cursor" : ""));
  // The fetch repeats all 50 hashes with every page; the cursor alone moves it on.
  EXPECT_THAT(asked, ElementsAre("window 0", "window 0 after cursor", "window 0 after cursor",
                                 "fetch 50", "fetch 50 after cursor", "fetch 50 after cursor"));
  EXPECT_EQ(feedback.calls.size(), 50u);
}

TEST_F(RecvMonitorTest, PruningKeepsWhatArrivedLessThanSevenMinutesAgo) {
  const RavoMessage older = message("older"), younger = message("younger");
  push(TopicA, older);
  // A single nanosecond between the arrivals puts them on either side of the limit.
  clock.now += 1;
  push(TopicA, younger);
  // Seven minutes after T0: the older message is exactly 420 s old and goes, the younger is one
  // nanosecond short of that and stays.
  clock.now = T0 + 420 * Sec;
  monitor->pruneOldMessages();
  EXPECT_FALSE(monitor->wasReceived(computeMessageHash(TopicA, older)));
  EXPECT_TRUE(monitor->wasReceived(computeMessageHash(TopicA, younger)));
  EXPECT_EQ(monitor->receivedCount(), 1u);
  // Pushed again later, a message is kept by its newest arrival.
  push(TopicA, younger);
  // Counted from its first arrival at T0 + 1 ns the message would now be exactly 420 s old and be
  // dropped; counted from the second it is 1 ns old.
  clock.now = T0 + 420 * Sec + 1;
  monitor->pruneOldMessages();
  EXPECT_TRUE(monitor->wasReceived(computeMessageHash(TopicA, younger)));
  EXPECT_EQ(monitor->receivedCount(), 1u);
}

TEST_F(RecvMonitorTest, AtMostAHundredThousandPushesAreHeld) {
  // That is 100,001 distinct messages, all at the same clock time, so m0 is dropped for being
  // first in order and not for its age.
  for (int i = 0; i <= 100'000; ++i) push(TopicA, message("m" + std::to_string(i)));
  EXPECT_EQ(monitor->receivedCount(), 100'000u);
  EXPECT_FALSE(monitor->wasReceived(computeMessageHash(TopicA, message("m0"))));
  EXPECT_TRUE(monitor->wasReceived(computeMessageHash(TopicA, message("m1"))));
}

// The loops on the virtual clock: a prune at once and each minute, the first
// check five minutes after the start.
TEST_F(RecvMonitorTest, TheLoopsRunOnTheirPeriods) {
  monitor->onSubscribe(TopicA, {Chat});
  push(TopicA, message("pushed"));
  auto checking = monitor->msgChecker(clock.sleeper());
  auto pruning = monitor->loopPruneOldMessages(clock.sleeper());
  steps(5);
  // In the order the loops were begun: the check sleeps before its first query, the prune sleeps
  // after its first pass.
  EXPECT_THAT(clock.running(), ElementsAre(seconds(300), seconds(60)));
  // Prunes ran at 60, 120, 180 and 240 s, all before the push turned 420 s old.
  clock.advance(seconds(299));
  EXPECT_TRUE(store->asked.empty());
  EXPECT_EQ(monitor->receivedCount(), 1u);
  clock.advance(seconds(1));
  // The store is empty, so the check ends after its window query with no fetch.
  EXPECT_EQ(store->asked.size(), 1u);
  // Reaches 420 s, where the prune finds the push exactly seven minutes old and drops it; the next
  // check is not due until 600 s.
  clock.advance(seconds(120));
  EXPECT_EQ(monitor->receivedCount(), 0u);
  EXPECT_EQ(store->asked.size(), 1u);
  // Cancelling must also end the sleep each loop was waiting in, as the empty list below shows.
  waitFor(cancelAndWait(checking));
  waitFor(cancelAndWait(pruning));
  EXPECT_THAT(clock.running(), IsEmpty());
}

}  // namespace
}  // namespace ravo::testing

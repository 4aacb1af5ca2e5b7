/*
 * Checks that topicList splits a space-separated list into pointers to shared records in
 * gTopicSettings, partly at compile time, and that start-up has registered those records by name.
 * The run-time tests read process-wide state, so they rely on other code not having changed the
 * settings first.
 */
#include "foundation/quillspire/topics.h"

#include <gtest/gtest.h>

#include <thread>

namespace ravo {
namespace {

constexpr TopicList kStore = topicList("ravo node store api");
static_assert(kStore.count == 4 && kStore.text == "ravo node store api");
static_assert(kStore.records[0] == topicStateIMPL("ravo"));
static_assert(kStore.records[3] == topicStateIMPL("api"));
static_assert(topicList("").count == 0 && topicList("").text.empty());
// Pins this name to index 55, so a table entry added or removed before it breaks the build.
static_assert(topicList("JSONRPC-WS-CLIENT").records[0] == &gTopicSettings[55]);

TEST(LogTopics, EveryNameSharesOneRecord) {
  constexpr TopicList a = topicList("libp2p lpstream");
  constexpr TopicList b = topicList("libp2p gossipsub");
  EXPECT_EQ(a.records[0], b.records[0]);
  EXPECT_NE(a.records[1], b.records[1]);
  EXPECT_EQ(a.records[0], &gTopicSettings[0]);
}

TEST(LogTopics, RecordsStartWithoutStateOrLevel) {
  for (const auto& topic : gTopicSettings)
    for (const auto& sink : topic) {
      EXPECT_EQ(sink.state.load(), TopicState::Normal);
      EXPECT_EQ(sink.logLevel.load(), LogLevel::NONE);
    }
}

TEST(LogTopics, StartUpRegistersEveryName) {
  EXPECT_EQ(mainThreadId, gettid());
  for (size_t i = 0; i < kTopicCount; ++i) {
    SCOPED_TRACE(kTopicNames[i]);
    EXPECT_EQ(registeredTopic(kTopicNames[i]), &gTopicSettings[i]);
  }
  EXPECT_EQ(registeredTopic("no such topic"), nullptr);
}

TEST(LogTopics, RegisteringANameAgainKeepsTheSecondRecord) {
  // Static because the registry keeps the pointers after the test has returned.
  static TopicSettings first, second;
  EXPECT_EQ(registerTopic("registry-test", &first), &first);
  EXPECT_EQ(registerTopic("registry-test", &second), &second);
  EXPECT_EQ(registeredTopic("registry-test"), &second);
}

TEST(LogTopicsCrossThreadDeathTest, RegistrationOffTheMainThreadIsADefect) {
  // The threadsafe style re-runs the test in a fresh process, which suits a statement that starts
  // a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static TopicSettings record;
        std::thread t([] { registerTopic("late", &record); });
        t.join();
      },
      "log topics are registered on the main thread only");
}

}  // namespace
}  // namespace ravo

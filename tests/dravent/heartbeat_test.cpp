// The heartbeat schedule: the sleep after runs that end in time, exactly on the
// next due time, late or more than an interval late; the phase kept across
// runs in time and restarted by a late one; and the records of a lateness.
#include "dravent/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::SizeIs;

std::vector<std::string> recordsOf(const LogCapture& capture, std::string_view msg) {
  std::vector<std::string> out;
  const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
  for (const auto& line : capture.json())
    if (line.find(key) != std::string::npos) out.push_back(line);
  return out;
}

const Moment kStart = Moment::fromNanos(seconds(1000).nanos());

TEST(HeartbeatSchedule, SleepAndLatenessAfterOneRun) {
  struct Case {
    const char* label;
    Duration took;
    const char* record;  // "" for none
    Duration sleep;
  } cases[] = {
      {"in time", milliseconds(400), "", milliseconds(600)},
      {"ends when the next is due", seconds(1), "", ZeroDuration},
      {"late by exactly an interval", seconds(2), "Missed heartbeat", seconds(1)},
      {"late by more than an interval", milliseconds(2500), "Missed multiple heartbeats",
       seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture capture;
    setLogLevel(LogLevel::DEBUG);
    HeartbeatSchedule schedule("GossipSub", seconds(1));
    schedule.start(kStart);
    EXPECT_EQ(schedule.next(kStart + c.took), c.sleep);
    EXPECT_EQ(schedule.due(), kStart + c.took + c.sleep);
    size_t missed = 0;
    for (const char* msg : {"Missed heartbeat", "Missed multiple heartbeats"})
      missed += recordsOf(capture, msg).size();
    EXPECT_EQ(missed, *c.record ? 1u : 0u);
    if (*c.record) {
      EXPECT_THAT(recordsOf(capture, c.record), SizeIs(1));
    }
  }
}

TEST(HeartbeatSchedule, RunsInTimeKeepThePhaseALateOneRestartsIt) {
  static constexpr TopicList kTopics = topicList("ravo node peer_manager");
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  HeartbeatSchedule schedule("Scheduling log and metrics run", minutes(5), kTopics);
  schedule.start(kStart);
  // In time: due 5 and 10 minutes after the start, whatever the runs took.
  EXPECT_EQ(schedule.next(kStart + seconds(7)), minutes(5) - seconds(7));
  EXPECT_EQ(schedule.next(kStart + minutes(5) + seconds(1)), minutes(5) - seconds(1));
  EXPECT_TRUE(capture.json().empty());
  // A run of 6 minutes from the 10-minute mark: 1 minute late, a new phase.
  EXPECT_EQ(schedule.next(kStart + minutes(16)), minutes(5));
  auto missed = recordsOf(capture, "Missed heartbeat");
  ASSERT_THAT(missed, SizeIs(1));
  EXPECT_THAT(missed[0], HasSubstr(R"("heartbeat":"Scheduling log and metrics run")"));
  EXPECT_THAT(missed[0], HasSubstr(R"("delay":"1m","hinterval":"5m")"));
  EXPECT_THAT(missed[0], HasSubstr(R"("topics":"ravo node peer_manager")"));
  // A run of 12 minutes: 7 minutes late; the next one is in time again.
  EXPECT_EQ(schedule.next(kStart + minutes(21 + 12)), minutes(5));
  auto several = recordsOf(capture, "Missed multiple heartbeats");
  ASSERT_THAT(several, SizeIs(1));
  EXPECT_THAT(several[0], HasSubstr(R"("delay":"7m")"));
  EXPECT_EQ(schedule.next(kStart + minutes(38)), minutes(5));
  EXPECT_THAT(recordsOf(capture, "Missed heartbeat"), SizeIs(1));
}

}  // namespace
}  // namespace ravo

// Topic health: the grading rule over mesh counts, live grades of meshes of
// real peer records, passes that report only changes and wait for pending
// handlers, and the loop's start and stop.
#include "ravo/ravo_relay/topic_health.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_relay/protocol.h"
#include "relay_support.h"

namespace ravo {
namespace {

using testing::linesWith;
using testing::RelayNode;
using testing::Remote;

class TopicHealthTest : public testing::RelayTest {
 protected:
  void meshOf(RelayNode& node, const std::string& topic, const std::vector<Remote>& peers) {
    for (const auto& r : peers) node.relay->mesh.addPeer(topic, r.peer);
  }
};

// Who was told what, in order.
struct Reports {
  std::vector<std::pair<std::string, TopicHealth>> seen;
  // The lambda captures this, so a Reports has to stay where it was built, uncopied, for as long
  // as the relay may call its handler.
  TopicHealthChangeHandler handler = [this](std::string topic, TopicHealth h) {
    seen.emplace_back(std::move(topic), h);
    return Future<void>::completedVoid();
  };
};

TEST(TopicHealthGrade, MeshCountsAgainstDLow) {
  struct Case {
    int64_t peers;
    TopicHealth grade;
    const char* text;
  };
  // The rows sit on both sides of each boundary: 0 and 1 part unhealthy from minimal, 3 and 4 part
  // minimal from sufficient at dLow. A negative count grades like an empty mesh, and a size above
  // dLow, such as 8, earns no higher grade.
  const Case cases[] = {
      {-1, TopicHealth::UNHEALTHY, "UnHealthy"},
      {0, TopicHealth::UNHEALTHY, "UnHealthy"},
      {1, TopicHealth::MINIMALLY_HEALTHY, "MinimallyHealthy"},
      {3, TopicHealth::MINIMALLY_HEALTHY, "MinimallyHealthy"},
      {4, TopicHealth::SUFFICIENTLY_HEALTHY, "SufficientlyHealthy"},
      {8, TopicHealth::SUFFICIENTLY_HEALTHY, "SufficientlyHealthy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gradeTopicHealth(c.peers, GossipsubParameters.dLow), c.grade) << c.peers;
    EXPECT_EQ(toString(c.grade), c.text);
  }
}

TEST_F(TopicHealthTest, LiveMeshesGradeByTheirSize) {
  RelayNode node("grades");
  auto peers = remotes(node, "g", 4);
  const std::pair<int, TopicHealth> cases[] = {{0, TopicHealth::UNHEALTHY},
                                               {1, TopicHealth::MINIMALLY_HEALTHY},
                                               {3, TopicHealth::MINIMALLY_HEALTHY},
                                               {4, TopicHealth::SUFFICIENTLY_HEALTHY}};
  for (const auto& [n, grade] : cases) {
    const std::string topic = "mesh-of-" + std::to_string(n);
    // Each topic takes the first n of the same four peers, so one peer sits in several meshes. For
    // n = 0 addPeer is not called at all, and a topic nobody was added to has to grade as
    // unhealthy.
    meshOf(node, topic, std::vector<Remote>(peers.begin(), peers.begin() + n));
    EXPECT_EQ(calculateTopicHealth(*node.relay, topic), grade) << n;
  }
  finish(node);
}

TEST_F(TopicHealthTest, APassReportsOnlyChangesInTopicOrder) {
  RelayNode node("changes");
  for (const auto& t : {"a", "b", "c", "quiet"}) node.subscribe(t);
  auto peers = remotes(node, "p", 5);
  // No handler yet: the grades are recorded all the same.
  meshOf(node, "c", {peers[0]});
  waitFor(updateTopicsHealth(node.relay));
  EXPECT_EQ(node.relay->topicsHealth.at("c"), TopicHealth::MINIMALLY_HEALTHY);

  Reports reports;
  node.relay->onTopicHealthChange = reports.handler;
  meshOf(node, "a", {peers[0], peers[1]});
  meshOf(node, "b", {peers[0], peers[1], peers[2], peers[3]});
  waitFor(updateTopicsHealth(node.relay));
  std::vector<std::pair<std::string, TopicHealth>> expected;
  // The expected list is built by walking topics.keys(), because a pass reports in that table's
  // own order, which need be neither alphabetical nor the order of subscribing. c is missing from
  // it: its one peer gives the grade already recorded.
  for (const auto& t : node.relay->topics.keys()) {
    if (t == "a") expected.emplace_back(t, TopicHealth::MINIMALLY_HEALTHY);
    if (t == "b") expected.emplace_back(t, TopicHealth::SUFFICIENTLY_HEALTHY);
  }
  EXPECT_EQ(reports.seen, expected);
  // A mesh-less topic with no grade is neither told nor recorded.
  EXPECT_FALSE(node.relay->topicsHealth.contains("quiet"));

  reports.seen.clear();
  // No mesh changed since the last pass, so the grades equal the recorded ones and the handler
  // stays silent.
  waitFor(updateTopicsHealth(node.relay));
  EXPECT_TRUE(reports.seen.empty());

  // Growing further, then emptying.
  meshOf(node, "a", {peers[2], peers[3], peers[4]});
  // Taking c's only peer brings a graded topic down to zero, which is reported, while quiet, at
  // zero from the start, is not. a grows from two peers to five and so passes dLow.
  node.relay->mesh.removePeer("c", *peers[0].peer);
  waitFor(updateTopicsHealth(node.relay));
  std::map<std::string, TopicHealth> told(reports.seen.begin(), reports.seen.end());
  EXPECT_EQ(told, (std::map<std::string, TopicHealth>{{"a", TopicHealth::SUFFICIENTLY_HEALTHY},
                                                      {"c", TopicHealth::UNHEALTHY}}));
  finish(node);
}

TEST_F(TopicHealthTest, APendingHandlerHoldsUpThePass) {
  RelayNode node("pending");
  node.subscribe("x");
  node.subscribe("y");
  auto peers = remotes(node, "p", 1);
  meshOf(node, "x", peers);
  meshOf(node, "y", peers);
  std::vector<std::string> told;
  auto gate = Future<void>::init("test health handler");
  node.relay->onTopicHealthChange = [&](std::string topic, TopicHealth) {
    told.push_back(topic);
    // The size is read after the push, so the first topic told gets the open gate and the second a
    // finished future, whichever topic comes first.
    return told.size() == 1 ? gate : Future<void>::completedVoid();
  };
  auto pass = updateTopicsHealth(node.relay);
  // The pass awaits one handler before it records the next topic, so after these steps only one
  // topic is told and only one grade is stored.
  testing::steps(10);
  EXPECT_EQ(told.size(), 1u);
  EXPECT_FALSE(pass.finished());
  // Recorded before it was told, so a failure is not reported again.
  EXPECT_EQ(node.relay->topicsHealth.size(), 1u);
  // A failing handler must not end the pass: once the gate fails, the pass goes on to the second
  // topic and itself finishes without an error.
  gate.fail(std::make_exception_ptr(ValueError("handler broke")));
  EXPECT_EQ(testing::outcome(pass), "");
  EXPECT_EQ(told.size(), 2u);
  finish(node);
}

TEST_F(TopicHealthTest, StopEndsASleepingLoopAtOnce) {
  RelayNode node("sleeping");
  node.subscribe("s");
  auto peers = remotes(node, "p", 1, {"s"});
  meshOf(node, "s", peers);
  Reports reports;
  node.relay->onTopicHealthChange = reports.handler;
  waitFor(node.relay->startRelay());
  testing::steps(10);
  // The first pass runs at once.
  EXPECT_EQ(reports.seen.size(), 1u);
  // The stop is timed because it has to end the loop's sleep itself and not wait for the next pass
  // to come round.
  const Moment before = now();
  waitFor(node.relay->stopRelay());
  EXPECT_LT(now() - before, seconds(1));
  EXPECT_TRUE(node.relay->topicHealthLoopHandle.finished());
  // Grades survive a stop and a start: the same mesh is nothing new to tell.
  meshOf(node, "s", peers);
  waitFor(node.relay->startRelay());
  testing::steps(10);
  EXPECT_EQ(reports.seen.size(), 1u);
  finish(node);
}

TEST_F(TopicHealthTest, StopWhileAHandlerIsPendingLogsTheFailedOnes) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::WARN);
  RelayNode node("stuck");
  node.subscribe("f");
  node.subscribe("g");
  auto peers = remotes(node, "p", 1, {"f", "g"});
  meshOf(node, "f", peers);
  meshOf(node, "g", peers);
  // Whichever topic comes first fails at once, the second never answers.
  int calls = 0;
  auto never = Future<void>::init("test health handler");
  node.relay->onTopicHealthChange = [&](std::string, TopicHealth) {
    // A second call can only happen if the pass carries on past the first handler's failure.
    if (++calls == 2) return never;
    auto failed = Future<void>::init("test health handler");
    failed.fail(std::make_exception_ptr(ValueError("first handler broke")));
    return failed;
  };
  waitFor(node.relay->startRelay());
  testing::steps(10);
  EXPECT_EQ(calls, 2);
  // The loop is now waiting on never, so the stop has to end it there and not wait for the
  // handler. Only the first topic's failure may be logged; the interrupted wait must not add a
  // line of its own.
  waitFor(node.relay->stopRelay());
  EXPECT_TRUE(node.relay->topicHealthLoopHandle.finished());
  auto lines = linesWith(capture, "Error in health change handler");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first handler broke"), std::string::npos);
  never.complete();
  finish(node);
}

TEST_F(TopicHealthTest, ASecondStartRunsOneLoop) {
  RelayNode node("twice");
  waitFor(node.relay->startRelay());
  // The address of the future behind the handle serves as its identity. A second start that
  // launched another loop would put a different future in the handle.
  FutureBase* first = &baseOf(node.relay->topicHealthLoopHandle);
  waitFor(node.relay->startRelay());
  EXPECT_EQ(&baseOf(node.relay->topicHealthLoopHandle), first);
  waitFor(node.relay->stopRelay());
  EXPECT_TRUE(node.relay->topicHealthLoopHandle.finished());
  finish(node);
}

}  // namespace
}  // namespace ravo

// The AutoNAT v2 reachability service, where it differs from the version 1
// service whose loop it shares: what each v2 answer and failure records, the
// probe's time limit on a test clock, the addresses a probe asks about, and
// its gauge; with a scripted client among our own switches over TCP on
// 127.0.0.1.
#include "libp2p/protocols/connectivity/autonatv2/service.h"

#include <gtest/gtest.h>

#include "dravent/manual_loop_clock.h"
#include "foundation/metrics.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/connectivity/autonatv2/utils.h"
#include "libp2p/switch_support.h"

namespace ravo {
namespace {

using namespace autonatv2;
using testing::ma;
using testing::ManualLoopClock;
using R = NetworkReachability;

// Each call waits until the test settles it, or is answered at once by `answer`.
class ScriptedV2Client : public AutonatV2Client {
 public:
  using Fut = Future<AutonatV2Response, SendDialRequestErrors>;
  // Keeps a handle to the same future the service is waiting on, so a test can settle the call
  // later or check that the service cancelled it.
  struct Call {
    PeerId peer;
    std::vector<MultiAddress> addrs;
    Fut fut;
  };
  std::vector<Call> calls;
  // While this is empty, calls stay pending, which the time limit and stop tests rely on.
  std::function<void(const Fut&, const std::vector<MultiAddress>&)> answer;

  // The call is recorded before `answer` runs, so `calls` also counts those that are answered or
  // failed on the spot. `addrs` is copied into the record because `answer` still needs it
  // afterwards.
  Fut sendDialRequest(PeerId peerId, std::vector<MultiAddress> addrs) override {
    auto f = Fut::init("scripted.sendDialRequest");
    calls.push_back({std::move(peerId), addrs, f});
    if (answer) answer(f, addrs);
    return f;
  }
};

// Returns -1 when no sample carries the label, which keeps a missing sample apart from a recorded
// 0. If several samples match, the last one read wins.
double gaugeOf(std::string_view label) {
  double out = -1;
  for (const auto& c : defaultRegistry().collectors) {
    if (c->name != "libp2p_autonat_v2_reachability_confidence") continue;
    c->collect([&](std::string_view, std::span<const std::string>,
                   std::span<const std::string> values, double value, Timestamp) {
      if (values.size() == 1 && values[0] == label) out = value;
    });
  }
  return out;
}

class AutonatV2ServiceTest : public testing::SwitchTest {
 protected:
  void SetUp() override {
    node = testing::testSwitch(testing::SwitchOptions{"autonatv2 node", true, {"yamux"}, 2});
    waitFor(node->start());
    // These three connected peers are the ones a round can ask, matching the default of 3 peers
    // per round.
    for (int i = 0; i < 3; ++i) {
      peers.push_back(testing::testSwitch(
          testing::SwitchOptions{"autonatv2 peer " + std::to_string(i), true, {"yamux"}, 2}));
      waitFor(peers.back()->start());
      waitFor(node->connect(peers.back()->peerInfo->peerId, peers.back()->peerInfo->addrs, false));
    }
    AutonatV2ServiceConfig config;
    // With no interval the service starts no rounds by itself, so `calls` holds just the probes a
    // test asks for.
    config.scheduleInterval = none();
    // Time for the service moves only when a test advances `manual`, so no test has to sit through
    // a real time limit.
    service = AutonatV2Service::create(testing::testRng("autonatv2 service"), client, config,
                                       manual->clock());
    service->statusAndConfidenceHandler([this](R r, Opt<double> c) {
      reported.push_back({r, c});
      return Future<void>::completedVoid();
    });
  }
  void TearDown() override {
    // Settles whatever a test left pending before the service stops, so that no probe still waits
    // on the client when the running tasks are counted. Finished calls are skipped because a
    // future is settled only once.
    for (auto& c : client->calls)
      if (!c.fut.finished()) c.fut.fail(AutonatV2Error("test over"));
    waitFor(service->stop(node));
    EXPECT_EQ(service->tasksRunning(), 0u);
    waitFor(node->stop());
    for (auto& p : peers) waitFor(p->stop());
    testing::SwitchTest::TearDown();
  }

  Rc<ManualLoopClock> manual = makeRc<ManualLoopClock>();
  Rc<ScriptedV2Client> client = makeRc<ScriptedV2Client>();
  Rc<Switch> node;
  std::vector<Rc<Switch>> peers;
  Rc<AutonatV2Service> service;
  // What the status handler was given, in order, including reports of `Unknown`.
  std::vector<std::pair<R, Opt<double>>> reported;
};

// Probes are sent straight through `askPeer`, without `setup`. The rows share one service, so its
// answers add up: only two rows record one, which stays within the window of 3. With a fourth
// recorded answer the oldest would drop out and the size check below would no longer see growth.
TEST_F(AutonatV2ServiceTest, WhatEachAnswerRecords) {
  using RS = ResponseStatus;
  using DS = DialStatus;
  const struct {
    std::string name;
    std::function<void(const ScriptedV2Client::Fut&, const std::vector<MultiAddress>&)> answer;
    R recorded;
    std::string logged;
  } rows[] = {
      {"Ok without a dial status",
       [](const auto& f, const auto& a) {
         // The request succeeded, but nothing says how the dial went, so it counts neither for nor
         // against reachability.
         f.complete(asAutonatV2Response({RS::Ok, some(0u), none()}, a));
       },
       R::Unknown, "AutonatV2Response"},
      {"dial-back failed",
       [](const auto& f, const auto& a) {
         f.complete(asAutonatV2Response({RS::Ok, some(0u), some(DS::EDialBackError)}, a));
       },
       R::NotReachable, "AutonatV2Response"},
      {"refused, whatever its dial status",
       [](const auto& f, const auto& a) {
         // The response status decides first: a refusal makes even a dial status of Ok worthless.
         f.complete(asAutonatV2Response({RS::EDialRefused, some(0u), some(DS::Ok)}, a));
       },
       R::Unknown, "AutonatV2Response"},
      {"reachable",
       [](const auto& f, const auto& a) {
         f.complete(asAutonatV2Response({RS::Ok, some(0u), some(DS::Ok)}, a));
       },
       R::Reachable, "AutonatV2Response"},
      {"stream error", [](const auto& f, const auto&) { f.fail(LPStreamEOFError()); }, R::Unknown,
       "DialRequest stream error"},
      {"dial failed", [](const auto& f, const auto&) { f.fail(DialFailedError("no connection")); },
       R::Unknown, "DialRequest dial failed"},
      {"protocol error",
       [](const auto& f, const auto&) { f.fail(AutonatV2Error("Invalid addrIdx 0 in DialResponse")); },
       R::Unknown, "DialRequest error"},
  };
  for (const auto& row : rows) {
    // A fresh capture for each row, since several rows expect the same text and an earlier row's
    // line would otherwise satisfy a later one.
    testing::LogCapture capture;
    setLogLevel(LogLevel::DEBUG);
    client->answer = row.answer;
    const size_t before = service->answers().size();
    EXPECT_EQ(waitFor(service->askPeer(node, peers[0]->peerInfo->peerId)), row.recorded)
        << row.name;
    // The comparison adds 1 or 0: an `Unknown` result must leave the stored answers as they were.
    EXPECT_EQ(service->answers().size(), before + (row.recorded != R::Unknown)) << row.name;
    EXPECT_TRUE(testing::logged(capture, row.logged)) << row.name;
  }
  // Every probe asked about the listen addresses.
  for (const auto& c : client->calls) EXPECT_EQ(c.addrs, node->peerInfo->listenAddrs);
}

// With the node's window (3 answers, 0.7), as in version 1: three reachable
// answers make it `Reachable`, one unreachable after them `Unknown`.
TEST_F(AutonatV2ServiceTest, VerdictsAndGauge) {
  client->answer = [](const auto& f, const auto& a) {
    f.complete(asAutonatV2Response({ResponseStatus::Ok, some(0u), some(DialStatus::Ok)}, a));
  };
  ASSERT_TRUE(waitFor(service->setup(node)));
  waitFor(service->run(node));
  // One call per connected peer; `setup` itself sent none.
  EXPECT_EQ(client->calls.size(), 3u);
  EXPECT_EQ(service->networkReachability(), R::Reachable);
  EXPECT_EQ(service->confidence(), some(1.0));
  EXPECT_DOUBLE_EQ(gaugeOf("Reachable"), 1.0);
  client->answer = [](const auto& f, const auto& a) {
    f.complete(
        asAutonatV2Response({ResponseStatus::Ok, some(0u), some(DialStatus::EDialError)}, a));
  };
  // The fourth answer pushes out the oldest, leaving two reachable and one not. 2/3 is about 0.67,
  // below the 0.7 needed, so the verdict falls back to `Unknown`, while the gauge still shows 1/3
  // for `NotReachable`.
  waitFor(service->askPeer(node, peers[1]->peerInfo->peerId));
  EXPECT_EQ(service->networkReachability(), R::Unknown);
  EXPECT_DOUBLE_EQ(gaugeOf("NotReachable"), 1.0 / 3);
  // Four answers lead to two reports, one for each change of verdict, and `Unknown` comes without
  // a confidence.
  EXPECT_EQ(reported, (std::vector<std::pair<R, Opt<double>>>{{R::Reachable, some(1.0)},
                                                              {R::Unknown, none()}}));
}

// The dial request asks about the listen addresses even while the mapper
// announces others.
TEST_F(AutonatV2ServiceTest, ProbesAskAboutTheListenAddresses) {
  auto& observed = *node->peerStore->identifyProtocol->observedAddrManager;
  // Three different observers report the same outside address, which gives the mapper something
  // other than the listen addresses to announce.
  for (int i = 1; i <= 3; ++i)
    observed.addObservation(ma("/ip4/11.0.0.7/tcp/50000"),
                            some(ma("/ip4/11.0.1." + std::to_string(i) + "/tcp/1")));
  client->answer = [](const auto& f, const auto& a) {
    f.complete(asAutonatV2Response({ResponseStatus::Ok, some(0u), some(DialStatus::Ok)}, a));
  };
  ASSERT_TRUE(waitFor(service->setup(node)));
  waitFor(service->run(node));
  // Without this difference the last check would pass whichever of the two lists the probe used.
  ASSERT_NE(node->peerInfo->addrs, node->peerInfo->listenAddrs);
  // A new probe is needed here, because those of the round were sent before the announced
  // addresses were known to differ.
  waitFor(service->askPeer(node, peers[0]->peerInfo->peerId));
  EXPECT_EQ(client->calls.back().addrs, node->peerInfo->listenAddrs);
}

TEST_F(AutonatV2ServiceTest, AProbeIsBoundedBySixtySeconds) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto probe = service->askPeer(node, peers[0]->peerInfo->peerId);
  // The clock may move only once the probe is under way; advancing sooner could spend the time
  // before its limit starts to count.
  ASSERT_TRUE(testing::eventually([&] { return client->calls.size() == 1; }));
  // One second short of the limit the probe must still be waiting, so the two steps pin the limit
  // from both sides.
  manual->advance(seconds(59));
  EXPECT_FALSE(probe.finished());
  manual->advance(seconds(1));
  EXPECT_EQ(waitFor(probe), R::Unknown);
  // At the limit the client's call is cancelled, not left running behind a finished probe.
  EXPECT_TRUE(client->calls[0].fut.cancelled());
  EXPECT_TRUE(testing::logged(capture, "DialRequest timed out"));
  EXPECT_TRUE(service->answers().empty());
}

TEST_F(AutonatV2ServiceTest, StopDuringAProbeLeavesNothingRunning) {
  AutonatV2ServiceConfig config;
  config.scheduleInterval = some(seconds(30));
  // Replaces the service from `SetUp`, which was never set up. `TearDown` then stops this one a
  // second time, so `stop` has to bear being repeated.
  service = AutonatV2Service::create(testing::testRng("autonatv2 stop"), client, config,
                                     manual->clock());
  ASSERT_TRUE(waitFor(service->setup(node)));
  // The clock has not moved, so the first probe starts with `setup` and not after the first 30
  // seconds. It gets no answer, which keeps the round at its first peer.
  ASSERT_TRUE(testing::eventually([&] { return client->calls.size() == 1; }));
  ASSERT_TRUE(waitFor(service->stop(node)));
  EXPECT_EQ(service->tasksRunning(), 0u);
  EXPECT_TRUE(client->calls[0].fut.cancelled());
  // The address mapper is enabled by default, and a stopped service must not leave one behind in
  // the node.
  EXPECT_TRUE(node->peerInfo->addressMappers.empty());
}

TEST(AutonatV2ServiceConfig, DefaultsAndAWindowBelowOne) {
  const AutonatV2ServiceConfig d;
  EXPECT_EQ(d.scheduleInterval, some(seconds(30)));
  EXPECT_EQ(d.numPeersToAsk, 3);
  EXPECT_EQ(d.maxQueueSize, 3);
  EXPECT_DOUBLE_EQ(d.minConfidence, 0.7);
  EXPECT_TRUE(d.enableAddressMapper);
  AutonatV2ServiceConfig zero;
  // A window of 0 could never hold an answer, so `create` has to refuse it.
  zero.maxQueueSize = 0;
  try {
    AutonatV2Service::create(testing::testRng("autonatv2 zero"),
                             AutonatV2Client::create(testing::testRng("autonatv2 zero client")),
                             zero);
    // Reached only if nothing was thrown; without it the test would then pass silently.
    ADD_FAILURE() << "a window of 0 was accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "maxQueueSize must be at least 1");
  }
}

}  // namespace
}  // namespace ravo

// The AutoNAT v1 reachability service: the window's verdicts and gauge, the
// gates of a pass, the address mapper, the service's lifetime (set-up, stop
// in the middle of a dial, a failing status callback), on a test clock with a
// scripted client, among our own switches over TCP on 127.0.0.1.
#include "libp2p/protocols/connectivity/autonat/service.h"

#include <gtest/gtest.h>

#include "dravent/manual_loop_clock.h"
#include "foundation/metrics.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/switch_support.h"

namespace ravo {
namespace {

using testing::ma;
using testing::ManualLoopClock;
using R = NetworkReachability;

// The client's answers, settled by the test: each call waits until the test
// completes or fails it.
class ScriptedClient : public AutonatClient {
 public:
  using Fut = Future<MultiAddress, DialMeErrors>;
  struct Call {
    PeerId peer;
    Fut fut;
  };
  std::vector<Call> calls;
  // When set, answered at once.
  std::function<void(const Fut&)> answer;

  Fut dialMe(Rc<Switch>, PeerId peerId, std::vector<MultiAddress>) override {
    auto f = Fut::init("scripted.dialMe");
    // The stored future shares its state with the returned one, so a test can settle it from
    // outside and also see through `cancelled()` that the service gave the call up. It is recorded
    // before `answer` runs, so answered calls count too.
    calls.push_back({std::move(peerId), f});
    if (answer) answer(f);
    return f;
  }
};

void reachable(const ScriptedClient::Fut& f) {
  f.complete(ma("/ip4/11.0.0.1/tcp/1"));
}
// This error type is what the service counts as a NotReachable answer. A dial that merely times
// out adds no answer at all, see TimedOutDialsLeaveTheWindowAlone.
void unreachable(const ScriptedClient::Fut& f) {
  f.fail(AutonatUnreachableError("Peer could not dial us back: "));
}

// Reads the gauge's sample for one label value from the process-wide registry. The result stays -1
// when no such sample exists, which keeps a missing sample apart from a share of 0.0.
double gaugeOf(std::string_view label) {
  double out = -1;
  for (const auto& c : defaultRegistry().collectors) {
    if (c->name != "libp2p_autonat_reachability_confidence") continue;
    c->collect([&](std::string_view, std::span<const std::string>,
                   std::span<const std::string> values, double value, Timestamp) {
      if (values.size() == 1 && values[0] == label) out = value;
    });
  }
  return out;
}

// The fixed arguments matter to the tests below: 3 is how many peers one pass asks, and
// `seconds(30)` is how long one dial may take on `clock`. Without an interval nothing probes by
// itself after `setup`, so a test calls `run` by hand.
Rc<AutonatService> newService(Rc<AutonatClient> client, int64_t window, double threshold,
                              LoopClock clock = realLoopClock(), Opt<Duration> interval = none(),
                              bool askNew = false) {
  return AutonatService::create(std::move(client), testing::testRng("autonat service"), interval, askNew,
                                3, window, threshold, seconds(30), true, std::move(clock));
}

TEST(AutonatServiceWindow, VerdictsOfTheWindows) {
  // One answer fed in and the state expected right after it. `changed` is the return value of
  // `handleAnswer`.
  struct Step {
    R answer;
    R verdict;
    Opt<double> confidence;
    bool changed;
  };
  struct Case {
    int64_t window;
    double threshold;
    std::vector<Step> steps;
  };
  // A share is the count of one answer divided by the window size, not by the answers held so far:
  // with window 4, two Reachable give 2/4 = 0.5, which meets the threshold because equality is
  // enough. In the first case the Unknown answer takes no place in the window; had it taken one,
  // the fourth step would see 2/3 and not 1.0. One NotReachable then makes it 2/3, below 0.7, and
  // the verdict falls back to Unknown. The last step of the third case counts as a change though
  // only the confidence moved, from 0.3 to 0.4.
  const std::vector<Case> cases = {
      {3, 0.7,
       {{R::Reachable, R::Unknown, none(), false},
        {R::Unknown, R::Unknown, none(), false},
        {R::Reachable, R::Unknown, none(), false},
        {R::Reachable, R::Reachable, some(1.0), true},
        {R::NotReachable, R::Unknown, none(), true},
        {R::NotReachable, R::Unknown, none(), false},
        {R::NotReachable, R::NotReachable, some(1.0), true}}},
      {4, 0.5,
       {{R::Reachable, R::Unknown, none(), false},
        {R::Reachable, R::Reachable, some(0.5), true},
        {R::NotReachable, R::Reachable, some(0.5), false},
        {R::NotReachable, R::Reachable, some(0.5), false}}},
      {10, 0.3,
       {{R::Reachable, R::Unknown, none(), false},
        {R::Reachable, R::Unknown, none(), false},
        {R::Reachable, R::Reachable, some(0.3), true},
        {R::Reachable, R::Reachable, some(0.4), true}}},
  };
  for (const auto& c : cases) {
    auto service = newService(makeRc<ScriptedClient>(), c.window, c.threshold);
    int n = 0;
    for (const auto& s : c.steps) {
      const std::string row =
          "window " + std::to_string(c.window) + " step " + std::to_string(n++);
      // `handleAnswer` has to come first, since the two checks after it read the state it leaves
      // behind.
      EXPECT_EQ(service->handleAnswer(s.answer), s.changed) << row;
      EXPECT_EQ(service->networkReachability(), s.verdict) << row;
      EXPECT_EQ(service->confidence(), s.confidence) << row;
    }
    EXPECT_LE(static_cast<int64_t>(service->answers().size()), c.window);
  }
  // The last case left its shares on the gauge: 4 of 10 reachable.
  EXPECT_DOUBLE_EQ(gaugeOf("Reachable"), 0.4);
  // The gauge outlives each service, so this checks that a label without answers is written as 0
  // and does not keep the 1.0 from the first case.
  EXPECT_DOUBLE_EQ(gaugeOf("NotReachable"), 0.0);
}

// With two answers each way both shares are 2/4 and both reach the threshold. The verdict stays
// Reachable, yet the gauge shows both shares and not just the winning one.
TEST(AutonatServiceWindow, TiedSharesShowOnTheGauge) {
  auto service = newService(makeRc<ScriptedClient>(), 4, 0.5);
  for (R r : {R::Reachable, R::Reachable, R::NotReachable, R::NotReachable})
    service->handleAnswer(r);
  EXPECT_EQ(service->networkReachability(), R::Reachable);
  EXPECT_DOUBLE_EQ(gaugeOf("Reachable"), 0.5);
  EXPECT_DOUBLE_EQ(gaugeOf("NotReachable"), 0.5);
}

// The size is the divisor of every share, so zero is refused when the service is created and not
// at the first answer.
TEST(AutonatServiceWindow, WindowBelowOneIsRefused) {
  try {
    newService(makeRc<ScriptedClient>(), 0, 0.7);
    FAIL() << "made a service with an empty window";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "maxQueueSize must be at least 1");
  }
}

// A started node with open connections to three started peers, all dialed by the node. No peer
// therefore has an incoming connection, and each one may be asked. Three is also what one pass
// asks and what fills the window in `makeService`, so one fully answered pass is enough for a
// verdict.
class AutonatServiceTest : public testing::SwitchTest {
 protected:
  void SetUp() override {
    node = testing::testSwitch(testing::SwitchOptions{"autonat node", true, {"yamux"}, 2});
    waitFor(node->start());
    for (int i = 0; i < 3; ++i) {
      peers.push_back(testing::testSwitch(
          testing::SwitchOptions{"autonat peer " + std::to_string(i), true, {"yamux"}, 2}));
      waitFor(peers.back()->start());
      waitFor(node->connect(peers.back()->peerInfo->peerId, peers.back()->peerInfo->addrs, false));
    }
  }
  void TearDown() override {
    // Order matters here: open calls are settled first so that no pass still waits on one, then
    // the service stops while its node is still up, and the switches go last. The result of `stop`
    // is not checked, because some tests have already stopped the service and it then has nothing
    // to do.
    for (auto& c : client->calls)
      if (!c.fut.finished()) c.fut.fail(AutonatError("test over"));
    if (service) {
      waitFor(service->stop(node));
      EXPECT_EQ(service->tasksRunning(), 0u);
    }
    waitFor(node->stop());
    for (auto& p : peers) waitFor(p->stop());
    testing::SwitchTest::TearDown();
  }

  Rc<ManualLoopClock> manual = makeRc<ManualLoopClock>();
  Rc<ScriptedClient> client = makeRc<ScriptedClient>();
  Rc<Switch> node;
  std::vector<Rc<Switch>> peers;
  Rc<AutonatService> service;
  // One entry for each time the service calls the status callback, in order.
  std::vector<std::pair<R, Opt<double>>> reported;

  // Call this before `setup`. With an interval, `setup` starts the probing loop; with `none()`
  // only `run` or, given `askNew`, a newly joined peer leads to a probe.
  void makeService(Opt<Duration> interval, bool askNew = false) {
    service = newService(client, 3, 0.7, manual->clock(), interval, askNew);
    service->statusAndConfidenceHandler([this](R r, Opt<double> c) {
      reported.push_back({r, c});
      return Future<void>::completedVoid();
    });
  }
};

TEST_F(AutonatServiceTest, APassAsksEachPeerOnceAndReports) {
  makeService(none());
  client->answer = reachable;
  ASSERT_TRUE(waitFor(service->setup(node)));
  waitFor(service->run(node));
  EXPECT_EQ(client->calls.size(), 3u);
  EXPECT_EQ(service->networkReachability(), R::Reachable);
  // Three answers but one report: the shares go 1/3, 2/3, 3/3, and only the last reaches 0.7 and
  // changes the verdict.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].second, some(1.0));
}

TEST_F(AutonatServiceTest, AnyPeerMayBeAskedFirst) {
  // Here a pass asks a single peer, so each recorded call is the first choice of its pass.
  service = AutonatService::create(client, testing::testRng("autonat order"), none(), false, 1, 3,
                                   0.7, seconds(30), false, manual->clock());
  client->answer = reachable;
  ASSERT_TRUE(waitFor(service->setup(node)));
  // If the choice is even among three peers, a given one is missed in all 40 passes with odds of
  // (2/3)^40, about one in ten million.
  for (int pass = 0; pass < 40; ++pass) waitFor(service->run(node));
  ASSERT_EQ(client->calls.size(), 40u);
  for (const auto& p : peers) {
    const PeerId id = p->peerInfo->peerId;
    EXPECT_TRUE(std::any_of(client->calls.begin(), client->calls.end(),
                            [&](const auto& c) { return c.peer == id; }))
        << "never asked first: " << shortLog(id);
  }
}

TEST_F(AutonatServiceTest, PeerWithIncomingConnectionIsSkipped) {
  makeService(none());
  client->answer = reachable;
  const PeerId both = peers[0]->peerInfo->peerId;
  // The node has already dialed this peer, so this adds a second connection in the other
  // direction. The check that follows waits until the node itself has registered it, which may be
  // later than the dialer's return.
  waitFor(peers[0]->connect(node->peerInfo->peerId, node->peerInfo->addrs, false, false));
  ASSERT_TRUE(testing::eventually([&] { return doesPeerHaveIncomingConn(*node, both); }));
  ASSERT_TRUE(waitFor(service->setup(node)));
  waitFor(service->run(node));
  EXPECT_EQ(client->calls.size(), 2u);
  for (const auto& c : client->calls) EXPECT_NE(c.peer, both);
  // Only two answers: not yet a verdict.
  EXPECT_EQ(service->networkReachability(), R::Unknown);
}

TEST_F(AutonatServiceTest, OneFreeIncomingSlotAsksNobody) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  makeService(none());
  auto& sema = *node->connManager->inSema;
  // Read once before the loop, as each `forceAcquire` changes the count. Leaving one slot free
  // shows that the gate closes before the slots run out completely.
  const int64_t taken = sema.count - 1;
  for (int64_t i = 0; i < taken; ++i) sema.forceAcquire();
  ASSERT_TRUE(waitFor(service->setup(node)));
  waitFor(service->run(node));
  // Given back before the checks, so that a failed expectation cannot leave the node without slots
  // for the teardown.
  for (int64_t i = 0; i < taken; ++i) sema.release();
  EXPECT_TRUE(client->calls.empty());
  int logged = 0;
  for (const auto& l : capture.text())
    logged += l.find("No incoming slots available, not asking peers") != std::string::npos;
  // Exactly one line for three connected peers: the pass ends at the closed gate and does not log
  // again for each peer.
  EXPECT_EQ(logged, 1);
}

TEST_F(AutonatServiceTest, TimedOutDialsLeaveTheWindowAlone) {
  makeService(none());
  ASSERT_TRUE(waitFor(service->setup(node)));
  auto pass = service->run(node);
  // The peers are asked one after the other: call i appears only once call i-1 has timed out.
  // Waiting for the call before moving the clock keeps the 30 seconds from passing before that
  // dial has begun.
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testing::eventually([&] { return client->calls.size() == i; }));
    manual->advance(seconds(30));
    ASSERT_TRUE(testing::eventually([&] { return client->calls[i - 1].fut.cancelled(); }));
  }
  waitFor(pass);
  // A timeout says nothing about reachability, so it is not stored even as a NotReachable answer.
  EXPECT_TRUE(service->answers().empty());
  EXPECT_TRUE(reported.empty());
}

TEST_F(AutonatServiceTest, AddressMapperFollowsTheVerdict) {
  makeService(none());
  auto& observed = *node->peerStore->identifyProtocol->observedAddrManager;
  // The same observed address reported by three different observers, so that the manager has an
  // address to offer the mapper.
  for (int i = 1; i <= 3; ++i)
    observed.addObservation(ma("/ip4/11.0.0.7/tcp/50000"),
                            some(ma("/ip4/11.0.1." + std::to_string(i) + "/tcp/1")));
  const std::vector<MultiAddress> addrs{ma("/ip4/127.0.0.1/tcp/4000"),
                                        ma("/ip4/11.2.3.4/tcp/4001"),
                                        ma("/dns4/example.org/tcp/4002")};
  // The observations are already in place, so it is the Unknown verdict alone that keeps the
  // mapper from changing anything.
  EXPECT_EQ(service->mapAddresses(*node->peerStore, addrs), addrs);
  for (int i = 0; i < 3; ++i) service->handleAnswer(R::Reachable);
  EXPECT_EQ(service->mapAddresses(*node->peerStore, addrs),
            (std::vector<MultiAddress>{ma("/ip4/11.0.0.7/tcp/4000"), addrs[1], addrs[2]}));

  // Installed on the node: the refresh after a probe announces the mapped
  // addresses, and `stop` takes them back.
  client->answer = reachable;
  ASSERT_TRUE(waitFor(service->setup(node)));
  waitFor(service->run(node));
  EXPECT_EQ(node->peerInfo->addrs.at(0).getPart(0).value(), ma("/ip4/11.0.0.7"));
  ASSERT_TRUE(waitFor(service->stop(node)));
  EXPECT_EQ(node->peerInfo->addrs, node->peerInfo->listenAddrs);
  EXPECT_TRUE(node->peerInfo->addressMappers.empty());
}

TEST_F(AutonatServiceTest, UnreachableAnswersLeaveTheAddressesAlone) {
  makeService(none());
  auto& observed = *node->peerStore->identifyProtocol->observedAddrManager;
  // An observed address is available here too, so unchanged addresses at the end are due to the
  // verdict and not to a lack of observations.
  for (int i = 1; i <= 3; ++i)
    observed.addObservation(ma("/ip4/11.0.0.7/tcp/50000"),
                            some(ma("/ip4/11.0.1." + std::to_string(i) + "/tcp/1")));
  client->answer = unreachable;
  ASSERT_TRUE(waitFor(service->setup(node)));
  waitFor(service->run(node));
  EXPECT_EQ(service->networkReachability(), R::NotReachable);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], std::make_pair(R::NotReachable, some(1.0)));
  EXPECT_EQ(node->peerInfo->addrs, node->peerInfo->listenAddrs);
}

// A `stop` before any `setup` and a second `setup` both return false and change nothing. One
// mapper at the end shows that the second call did not install another. The teardown stops the
// service left running here.
TEST_F(AutonatServiceTest, SetupTwiceAndStopWithoutSetup) {
  makeService(none());
  EXPECT_FALSE(waitFor(service->stop(node)));
  EXPECT_TRUE(node->peerInfo->addressMappers.empty());
  EXPECT_TRUE(waitFor(service->setup(node)));
  EXPECT_FALSE(waitFor(service->setup(node)));
  EXPECT_EQ(node->peerInfo->addressMappers.size(), 1u);
}

TEST_F(AutonatServiceTest, StopDuringADialLeavesNothingRunning) {
  makeService(some(seconds(30)));
  ASSERT_TRUE(waitFor(service->setup(node)));
  // The clock has not moved, so the loop makes its first pass right away and not after one
  // interval. No answer is scripted, which leaves that dial open for `stop` to interrupt.
  ASSERT_TRUE(testing::eventually([&] { return client->calls.size() == 1; }));
  EXPECT_EQ(service->tasksRunning(), 1u);
  ASSERT_TRUE(waitFor(service->stop(node)));
  EXPECT_TRUE(client->calls[0].fut.cancelled());
  EXPECT_EQ(service->tasksRunning(), 0u);
  EXPECT_TRUE(service->answers().empty());
  EXPECT_TRUE(reported.empty());
  // Neither the dial's timeout nor the loop's interval may leave a sleeper behind on the clock.
  EXPECT_EQ(manual->sleeping(), 0u);
}

TEST_F(AutonatServiceTest, FailingCallbackIsLoggedAndTheLoopGoesOn) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::WARN);
  makeService(some(seconds(30)));
  service->statusAndConfidenceHandler([](R, Opt<double>) -> Future<void> {
    auto f = Future<void>::init("failing handler");
    f.fail(ValueError("handler broke"));
    return f;
  });
  client->answer = reachable;
  ASSERT_TRUE(waitFor(service->setup(node)));
  // The third answer changes the verdict and the callback fails the pass.
  ASSERT_TRUE(testing::eventually([&] { return testing::logged(capture, "handler broke"); }));
  EXPECT_TRUE(testing::logged(capture, "AutonatService pass failed"));
  // The failed pass had asked its three peers by now. The next pass starts only when the clock
  // moves by the interval, and since its answers leave the verdict at Reachable with 1.0, the
  // callback does not break it again.
  const size_t before = client->calls.size();
  manual->advance(seconds(30));
  ASSERT_TRUE(testing::eventually([&] { return client->calls.size() >= before + 3; }));
}

TEST_F(AutonatServiceTest, JoinedPeersAreProbedByTheService) {
  // Without an interval and without a call to `run`, the join is the only thing that can cause a
  // probe. The three peers connected before `setup` are not asked.
  makeService(none(), true);
  ASSERT_TRUE(waitFor(service->setup(node)));
  auto late = testing::testSwitch(testing::SwitchOptions{"autonat late peer", true, {"yamux"}, 2});
  waitFor(late->start());
  waitFor(node->connect(late->peerInfo->peerId, late->peerInfo->addrs, false));
  ASSERT_TRUE(testing::eventually([&] { return client->calls.size() == 1; }));
  EXPECT_EQ(client->calls[0].peer, late->peerInfo->peerId);
  // Its probe belongs to the service: `stop` ends it.
  ASSERT_TRUE(waitFor(service->stop(node)));
  EXPECT_TRUE(client->calls[0].fut.cancelled());
  EXPECT_EQ(service->tasksRunning(), 0u);
  // This switch is not in `peers`, so the teardown would not stop it.
  waitFor(late->stop());
}

}  // namespace
}  // namespace ravo

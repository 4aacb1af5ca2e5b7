// Peer exchange on the node, with the real service and client: a fetch from a
// node of ours that serves its discovered peers, into the peer manager; the
// failures a fetch reports; and the loop's rhythm on a test clock.
#include <gmock/gmock.h>

#include "ravo/common/scripted_peer.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_peers.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using C = PeerExchangeResponseStatusCode;

class PeerExchangeApiTest : public NodeTest {
 protected:
  // A node on `ip` serving peer exchange, whose store holds `found` as peers
  // found by discovery v5; returns once its cache holds them.
  TestNode& serviceNode(const std::string& label, const std::string& ip,
                        const std::vector<Record>& found) {
    auto& s = makeNode(label, ip);
    for (size_t i = 0; i < found.size(); ++i) {
      auto peer =
          RemotePeerInfo::init(testPeerId(label + " found " + std::to_string(i)), {}, found[i]);
      s->peerManager->addPeer(*peer, PeerOrigin::Discv5);
    }
    waitFor(mountPeerExchange(s.node, ok(uint16_t{1}), {}));
    waitFor(start(s.node));
    EXPECT_TRUE(eventually([&] { return cacheOf(s).size() == found.size(); }));
    return s;
  }
  static RavoPeerExchange& serviceOf(TestNode& t) {
    auto* px = dynamic_cast<RavoPeerExchange*>(t->ravoPeerExchange.get());
    EXPECT_NE(px, nullptr);
    return *px;
  }
  static const std::vector<Record>& cacheOf(TestNode& t) { return serviceOf(t).enrCache; }
  static void useService(TestNode& client, const Rc<Switch>& service) {
    client->peerManager->addServicePeer(
        RemotePeerInfo::init(service->peerInfo->peerId, addrsOf(service)),
        std::string(RavoPeerExchangeCodec));
  }
};

TEST_F(PeerExchangeApiTest, FetchHandsUsableRecordsToThePeerManager) {
  auto& t = makeNode("a");
  LogCapture capture;
  auto none = waitFor(fetchPeerExchangePeers(t.node, 5));
  EXPECT_EQ(none.error().status_code, C::SERVICE_UNAVAILABLE);
  EXPECT_EQ(none.error().status_desc.value(), "PeerExchangeClient is not mounted");
  EXPECT_THAT(logRecords(capture, "could not get peers from px, ravo peer-exchange-client is nil"),
              SizeIs(1));

  waitFor(mountPeerExchangeClient(t.node));
  // No service peer known: the client's status comes back as it is.
  capture.clear();
  auto nobody = waitFor(fetchPeerExchangePeers(t.node, 5));
  EXPECT_EQ(toString(nobody.error()),
            "(status_code: SERVICE_UNAVAILABLE, status_desc: some(\"peer_not_found_failure\"))");
  auto failed = logRecords(capture, "failed to retrieve peer info via peer exchange protocol");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(failed[0], HasSubstr("peer_not_found_failure"));

  // A service that has found nothing answers an empty SUCCESS.
  auto& empty = serviceNode("empty", "127.0.0.2", {});
  useService(t, empty->sw);
  capture.clear();
  EXPECT_EQ(waitFor(fetchPeerExchangePeers(t.node, 5)).value(), 0);
  auto done = logRecords(capture, "Retrieved peer info via peer exchange protocol");
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_THAT(done[0], HasSubstr(R"("validPeers":0,"totalPeers":0)"));

  // Of two records, the one without an address is no peer.
  auto usable = Record::init(1, testEthKey(7), parseIpAddress("10.1.2.3"), 30303).value();
  auto noAddress = Record::init(1, testEthKey(8)).value();
  auto& service = serviceNode("service", "127.0.0.3", {usable, noAddress});
  useService(t, service->sw);
  capture.clear();
  EXPECT_EQ(waitFor(fetchPeerExchangePeers(t.node, 3)).value(), 1);
  done = logRecords(capture, "Retrieved peer info via peer exchange protocol");
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_THAT(done[0], HasSubstr(R"("validPeers":1,"totalPeers":2)"));
  auto peer = toRemotePeerInfo(usable).value();
  auto stored = t->peerManager->getPeer(peer->peerId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->origin, PeerOrigin::PeerExchange);
  size_t learned = 0;
  for (const auto& p : getReachablePeers(t->peerManager->peerStore()))
    if (p->origin == PeerOrigin::PeerExchange) ++learned;
  EXPECT_EQ(learned, 1u);

  // A service peer nobody listens for: the dial gives no stream.
  t->peerManager->addServicePeer(RemotePeerInfo::init(testPeerId("gone"), tcpAt(closedPort())),
                                 std::string(RavoPeerExchangeCodec));
  capture.clear();
  auto dialed = waitFor(fetchPeerExchangePeers(t.node, 3));
  EXPECT_EQ(toString(dialed.error()),
            "(status_code: DIAL_FAILURE, status_desc: some(\"dial_failure\"))");
  EXPECT_THAT(logRecords(capture, "failed to retrieve peer info via peer exchange protocol"),
              SizeIs(1));
}

// A hostile service answers every request with a hundred usable records,
// whatever number was asked: the node takes only the number it asked for.
TEST_F(PeerExchangeApiTest, AnAnswerAddsNoMoreRecordsThanAsked) {
  auto& t = makeNode("a");
  waitFor(mountPeerExchangeClient(t.node));
  auto& h = makeNode("hostile", "127.0.0.5");
  std::vector<PeerExchangePeerInfo> flood;
  for (int seed = 1; seed <= 100; ++seed) {
    const auto key = testEthKey(static_cast<uint8_t>(seed));
    flood.push_back({Record::init(1, key, parseIpAddress("10.1.2.3"), 30303).value().raw});
  }
  auto hostile = makeRc<ScriptedPeer>(std::string(RavoPeerExchangeCodec));
  hostile->reply = ScriptedPeer::sending({encode(makeResponse(flood))});
  waitFor(hostile->start());
  h->sw->mount(hostile);
  waitFor(h->sw->start());
  useService(t, h->sw);

  auto learned = [&] {
    size_t n = 0;
    for (const auto& p : peers(t->peerManager->peerStore()))
      if (p->origin == PeerOrigin::PeerExchange) ++n;
    return n;
  };
  EXPECT_EQ(waitFor(fetchPeerExchangePeers(t.node, 5)).value(), 5);
  EXPECT_EQ(learned(), 5u);
  EXPECT_EQ(waitFor(fetchPeerExchangePeers(t.node, 0)).value(), 0);
  EXPECT_EQ(learned(), 5u);
  ASSERT_THAT(hostile->streams, SizeIs(2));
}

// The node's stop ends the service's cache loop, and nothing of the service
// runs after it.
TEST_F(PeerExchangeApiTest, StopEndsTheServiceLoop) {
  auto& s = serviceNode("service", "127.0.0.2", {});
  ASSERT_TRUE(s->ravoPeerExchange->pxLoopHandle.has_value());
  auto loop = *s->ravoPeerExchange->pxLoopHandle;
  LogCapture capture;
  ASSERT_TRUE(eventually([&] { return !logRecords(capture, "ENR cache populated").empty(); }));
  waitFor(stop(s.node));
  EXPECT_TRUE(loop.cancelled());
  EXPECT_FALSE(s->ravoPeerExchange->pxLoopHandle.has_value());
  const size_t rebuilds = logRecords(capture, "ENR cache populated").size();
  waitFor(sleepAsync(milliseconds(1200)));
  EXPECT_EQ(logRecords(capture, "ENR cache populated").size(), rebuilds);
  EXPECT_EQ(s->tasks.running(), 0u);
}

// A test clock: each sleep is recorded and ends when the test says so.
struct TestSleeps {
  std::vector<Duration> asked;
  std::vector<Future<void, CancelOnly>> pending;
  std::function<Future<void, CancelOnly>(Duration)> fn() {
    return [this](Duration d) -> Future<void, CancelOnly> {
      asked.push_back(d);
      auto f = Future<void, CancelOnly>::init("test sleep");
      pending.push_back(f);
      return f;
    };
  }
  void wake() {
    auto f = pending.back();
    f.complete();
    steps(3);
  }
};

TEST_F(PeerExchangeApiTest, LoopWaitsForTheNodeThenRequestsEveryMinuteUntilStopped) {
  auto& t = makeNode("a");
  waitFor(mountPeerExchangeClient(t.node));
  LogCapture capture;
  auto requests = [&] {
    auto asked = logRecords(capture, "Retrieving peer info via peer exchange protocol");
    for (const auto& r : asked) EXPECT_THAT(r, HasSubstr(R"("amount":5)"));
    return asked.size();
  };
  TestSleeps sleeps;
  startPeerExchangeLoop(t.node, sleeps.fn());
  steps(3);
  EXPECT_THAT(sleeps.asked, ElementsAre(seconds(5)));
  sleeps.wake();
  EXPECT_THAT(sleeps.asked, ElementsAre(seconds(5), seconds(5)));
  EXPECT_EQ(requests(), 0u);

  waitFor(start(t.node));
  sleeps.wake();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(sleeps.asked.back(), seconds(60));
  // No service peer is known: every failed request is logged, and the loop
  // goes on after its pause.
  EXPECT_THAT(logRecords(capture, "Cannot fetch peers from peer exchange"), SizeIs(1));
  sleeps.wake();
  EXPECT_EQ(requests(), 2u);
  EXPECT_THAT(logRecords(capture, "Cannot fetch peers from peer exchange"), SizeIs(2));
  waitFor(stop(t.node));
  EXPECT_FALSE(t->ravoPeerExchangeClient->pxLoopHandle.has_value());
  EXPECT_EQ(t->tasks.running(), 0u);
}

}  // namespace
}  // namespace ravo::testing

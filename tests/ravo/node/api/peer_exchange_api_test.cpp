// Peer exchange on the node: a fetch over scripted replies into the peer
// manager, and the loop's rhythm on a test clock.
#include <gmock/gmock.h>

#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class PeerExchangeApiTest : public NodeTest {};

TEST_F(PeerExchangeApiTest, FetchHandsUsableRecordsToThePeerManager) {
  auto& t = makeNode("a");
  LogCapture capture;
  auto none = waitFor(fetchPeerExchangePeers(t.node, 5));
  EXPECT_EQ(none.error().status_code, PeerExchangeResponseStatusCode::SERVICE_UNAVAILABLE);
  EXPECT_EQ(none.error().status_desc.value(), "PeerExchangeClient is not mounted");
  EXPECT_THAT(logRecords(capture, "could not get peers from px, ravo peer-exchange-client is nil"),
              SizeIs(1));

  waitFor(mountPeerExchangeClient(t.node));
  EXPECT_EQ(waitFor(fetchPeerExchangePeers(t.node, 5)).value(), 0);

  auto usable = Record::init(1, testEthKey(7), parseIpAddress("10.1.2.3"), 30303).value();
  auto noAddress = Record::init(1, testEthKey(8)).value();
  t.fakes->script.pxAnswer =
      ok(PeerExchangeResponse{{{usable.raw}, {Bytes{1, 2, 3}}, {noAddress.raw}}, {}});
  capture.clear();
  EXPECT_EQ(waitFor(fetchPeerExchangePeers(t.node, 3)).value(), 1);
  auto done = logRecords(capture, "Retrieved peer info via peer exchange protocol");
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_THAT(done[0], HasSubstr(R"("validPeers":1,"totalPeers":3)"));
  auto peer = toRemotePeerInfo(usable).value();
  auto stored = t->peerManager->getPeer(peer->peerId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->origin, PeerOrigin::PeerExchange);

  t.fakes->script.pxAnswer = err(PeerExchangeResponseStatus{
      PeerExchangeResponseStatusCode::DIAL_FAILURE, ok(std::string("dial_failure"))});
  EXPECT_EQ(waitFor(fetchPeerExchangePeers(t.node, 3)).error().status_code,
            PeerExchangeResponseStatusCode::DIAL_FAILURE);
  EXPECT_THAT(logRecords(capture, "failed to retrieve peer info via peer exchange protocol"),
              SizeIs(1));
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
  TestSleeps sleeps;
  startPeerExchangeLoop(t.node, sleeps.fn());
  steps(3);
  EXPECT_THAT(sleeps.asked, ElementsAre(seconds(5)));
  sleeps.wake();
  EXPECT_THAT(sleeps.asked, ElementsAre(seconds(5), seconds(5)));
  EXPECT_FALSE(t.fakes->journal.has("pxClient.request 5"));

  waitFor(start(t.node));
  sleeps.wake();
  EXPECT_THAT(t.fakes->journal.lines, ::testing::Contains("pxClient.request 5"));
  EXPECT_EQ(sleeps.asked.back(), seconds(60));
  sleeps.wake();
  EXPECT_EQ(std::count(t.fakes->journal.lines.begin(), t.fakes->journal.lines.end(),
                       "pxClient.request 5"),
            2);
  waitFor(stop(t.node));
  EXPECT_FALSE(t->ravoPeerExchangeClient->pxLoopHandle.has_value());
  EXPECT_EQ(t->tasks.running(), 0u);
}

}  // namespace
}  // namespace ravo::testing

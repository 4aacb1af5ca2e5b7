// Peer exchange between nodes of ours over TCP, Noise and yamux, each on its
// own 127.0.0.N; and a scripted hostile requester, which shows that what it
// can make the service hold is bounded and that other requesters are served.
#include <gtest/gtest.h>

#include "ravo/node/peer_manager/pm_fixture.h"
#include "ravo/node/peer_manager/pm_peers.h"
#include "ravo/ravo_peer_exchange/client.h"
#include "ravo/ravo_peer_exchange/protocol.h"
#include "ravo/ravo_peer_exchange/px_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;
using C = PeerExchangeResponseStatusCode;

Rc<Switch> loopbackSwitch(const std::string& label, const std::string& host) {
  auto rng = testRng(label + " switch");
  SwitchBuilder b;
  b.withRng(rng)
      .withPrivateKey(testKey(label))
      .withNoise()
      .withSignedPeerRecord(true)
      .withMaxConnsPerPeer(1)
      .withMaxConnections(50)
      .withAgentVersion("ravo-test/" + label)
      .withYamux()
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withAddresses({MultiAddress::init("/ip4/" + host + "/tcp/0").value()}, false);
  return b.build();
}

class PeerExchangeNetwork : public SwitchTest {
 protected:
  TestClocks clocks;
  Rc<Switch> serviceSw, clientSw, hostileSw;
  Rc<PeerManager> servicePm, clientPm;
  Rc<RavoPeerExchange> px;
  Rc<RavoPeerExchangeClient> client;

  void SetUp() override {
    serviceSw = loopbackSwitch("px service", "127.0.0.2");
    servicePm = PeerManager::init(serviceSw, testParams(&clocks, "service pm")).value();
    for (int seed = 1; seed <= 12; ++seed) {
      auto peer = RemotePeerInfo::init(testPeerId("found " + std::to_string(seed)), {},
                                       testRecord(static_cast<uint8_t>(seed), 1));
      servicePm->addPeer(*peer, PeerOrigin::Discv5);
    }
    px = RavoPeerExchange::create(*servicePm, some<uint16_t>(1), none());
    px->populateEnrCache();
    serviceSw->mount(px);
    waitFor(serviceSw->start());

    clientSw = loopbackSwitch("px client", "127.0.0.3");
    clientPm = PeerManager::init(clientSw, testParams(&clocks, "client pm")).value();
    client = RavoPeerExchangeClient::create(clientPm, milliseconds(500));
    waitFor(clientSw->start());
    hostileSw = loopbackSwitch("px hostile", "127.0.0.4");
    waitFor(hostileSw->start());
  }
  void TearDown() override {
    waitFor(cancelAndWait(*px->pxLoopHandle));
    px->pxLoopHandle.reset();
    waitFor(clientPm->close());
    waitFor(servicePm->close());
    for (auto& s : {hostileSw, clientSw, serviceSw}) waitFor(s->stop());
    steps(5);
    SwitchTest::TearDown();
  }
  Rc<RemotePeerInfo> serviceInfo() {
    return RemotePeerInfo::init(serviceSw->peerInfo->peerId, addrsOf(serviceSw));
  }
  // A stream of the hostile peer, negotiated for peer exchange.
  Rc<Connection> hostileStream() {
    return waitFor(hostileSw->dial(serviceSw->peerInfo->peerId, addrsOf(serviceSw),
                                   std::string(RavoPeerExchangeCodec)));
  }
  static PeerExchangeRpc readAnswer(const Rc<Connection>& s) {
    auto frame = waitFor(s->readLp(PeerExchangeMaxFrameSize));
    auto rpc = decodeRpc(frame);
    EXPECT_TRUE(rpc.isOk());
    return rpc.isOk() ? rpc.value() : PeerExchangeRpc{};
  }
};

TEST_F(PeerExchangeNetwork, AClientGetsSignedRecordsOfTheCache) {
  auto got = waitFor(client->request(5, serviceInfo()));
  ASSERT_TRUE(got.isOk()) << toString(got.error());
  ASSERT_EQ(got.value().peerInfos.size(), 5u);
  for (const auto& info : got.value().peerInfos) {
    auto rec = Record::fromBytes(info.enr);
    ASSERT_TRUE(rec.isOk());
    EXPECT_NE(std::find(px->enrCache.begin(), px->enrCache.end(), rec.value()), px->enrCache.end());
  }
  // The client added the service to its store when it dialled it.
  EXPECT_TRUE(clientPm->getPeer(serviceSw->peerInfo->peerId));
  // What the peers named are charged to: the service's address.
  EXPECT_EQ(got.value().source, "/ip4/127.0.0.2");

  // A requester that keeps reading sees the end of the stream after the
  // answer: the switch closes it once the handler is done.
  auto s = hostileStream();
  waitFor(s->writeLp(encode(makeRequest(2))));
  EXPECT_EQ(readAnswer(s).response.peerInfos.size(), 2u);
  uint8_t byte = 0;
  auto more = s->readOnce(&byte, 1);
  ASSERT_TRUE(waitFor(withTimeout(more, seconds(5))));
  EXPECT_TRUE(more.failed() || (more.completed() && more.value() == 0));
  waitFor(s->close());
}

TEST_F(PeerExchangeNetwork, AServiceThatNeverAnswersTimesOut) {
  auto mute = makeRc<HoldProtocol>(std::string(RavoPeerExchangeCodec));
  waitFor(mute->start());
  hostileSw->mount(mute);
  auto got = waitFor(
      client->request(5, RemotePeerInfo::init(hostileSw->peerInfo->peerId, addrsOf(hostileSw))));
  ASSERT_TRUE(got.isErr());
  EXPECT_EQ(toString(got.error()),
            "(status_code: SERVICE_UNAVAILABLE, status_desc: some(\"Timeout exceeded!\"))");
  // The far side saw the stream end.
  ASSERT_TRUE(eventually([&] { return !mute->held.empty() && mute->held[0]->closed(); }));
}

TEST_F(PeerExchangeNetwork, AHostileRequesterHoldsOnlyWhatIsBounded) {
  // An announced frame over the bound: refused before any of it is buffered.
  {
    auto s = hostileStream();
    waitFor(s->write(ScriptedPeer::lengthPrefix(PeerExchangeMaxFrameSize + 1)));
    auto answer = readAnswer(s);
    EXPECT_EQ(answer.response.status.status_code, C::BAD_REQUEST);
    EXPECT_EQ(answer.response.status.status_desc.value(), "Message exceeds maximum length");
    waitFor(s->close());
  }
  // Streams that say nothing: the service serves at most the per-peer stream
  // limit of them at once; one more is refused, and other peers are served.
  std::vector<Rc<Connection>> stalled;
  for (int i = 0; i < px->maxIncomingStreams(); ++i) stalled.push_back(hostileStream());
  auto extra = hostileStream();
  auto refused = extra->readLp(PeerExchangeMaxFrameSize);
  EXPECT_FALSE(waitFor(withTimeout(refused, seconds(5))) && refused.completed());
  waitFor(extra->close());

  auto fine = waitFor(client->request(3, serviceInfo()));
  ASSERT_TRUE(fine.isOk());
  EXPECT_EQ(fine.value().peerInfos.size(), 3u);

  // A half-close is answered with the read failure; the held streams end when
  // their peer closes them.
  for (auto& s : stalled) waitFor(s->closeWrite());
  for (auto& s : stalled) {
    auto answer = readAnswer(s);
    EXPECT_EQ(answer.response.status.status_code, C::BAD_REQUEST);
    waitFor(s->close());
  }
  EXPECT_EQ(px->enrCache.size(), 12u);
  EXPECT_FALSE(px->pxLoopHandle->finished());
}

}  // namespace
}  // namespace ravo

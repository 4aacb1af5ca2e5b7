// Pings between nodes over TCP on 127.0.0.N: one peer, many at once within
// 5 s, and the failures a peer can cause.
#include <gmock/gmock.h>

#include "ravo/node/api/ping_api.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers a ping with `reply` once it has read it (none: never answers).
class OddPing : public LPProtocol {
 public:
  explicit OddPing(std::optional<Bytes> reply) : reply_(std::move(reply)) {
    setCodec(std::string(PingCodec));
    setHandler([this](Rc<Connection> conn, std::string) { return serve(conn); });
  }
  Future<void> serve(Rc<Connection> conn) {
    Rc<OddPing> self(this);
    Bytes buf(PingSize);
    co_await conn->readExactly(buf.data(), static_cast<int64_t>(buf.size()));
    if (reply_) co_await conn->write(*reply_);
    // Holds the stream until the pinger closes it.
    uint8_t more[1];
    auto rest = conn->readOnce(more, 1);
    co_await awaitFinished(rest);
    co_await conn->close();
  }

 private:
  std::optional<Bytes> reply_;
};

class PingApiTest : public NodeTest {
 protected:
  TestNode& pinger() {
    auto& t = makeNode("pinger");
    waitFor(mountLibp2pPing(t.node));
    waitFor(start(t.node));
    return t;
  }
  // A started node at `ip` that `from` knows the address of.
  TestNode& peer(TestNode& from, const std::string& label, const std::string& ip,
                 Rc<LPProtocol> ping = nullptr) {
    auto& t = makeNode(label, ip);
    if (ping)
      t->sw->mount(ping);
    else
      waitFor(mountLibp2pPing(t.node));
    waitFor(start(t.node));
    from->peerManager->addPeer(
        *RemotePeerInfo::init(peerId(*t.node), t->sw->peerInfo->listenAddrs));
    return t;
  }
};

TEST_F(PingApiTest, PingOnePeer) {
  auto& a = pinger();
  auto& b = peer(a, "b", "127.0.0.2");
  auto rtt = waitFor(pingPeer(a.node, peerId(*b.node)));
  ASSERT_TRUE(rtt.isOk()) << rtt.error();
  EXPECT_GT(rtt.value(), Duration());

  for (const PeerId& id : {peerId(*a.node), testPeerId("nowhere")}) {
    auto failed = waitFor(pingPeer(a.node, id));
    EXPECT_EQ(failed.error(), "pingPeer failed dialing peer peerId: " + toString(id));
  }

  Bytes wrong(PingSize, 0x5a);
  auto& w = peer(a, "w", "127.0.0.3", makeRc<OddPing>(wrong));
  auto failed = waitFor(pingPeer(a.node, peerId(*w.node)));
  EXPECT_THAT(failed.error(), StartsWith("pingPeer: exception raised pinging peer: "));
  EXPECT_THAT(failed.error(), HasSubstr("Incorrect ping data from peer!"));
}

TEST_F(PingApiTest, ParallelPingsCountWhatAnsweredWithinFiveSeconds) {
  auto& a = pinger();
  EXPECT_EQ(waitFor(parallelPings(a.node, {})), 0);

  std::vector<PeerId> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(
        peerId(*peer(a, "p" + std::to_string(i), "127.0.0." + std::to_string(2 + i)).node));
  ids.push_back(peerId(*peer(a, "silent", "127.0.0.9", makeRc<OddPing>(std::nullopt)).node));
  // The silent peer's ping would never end: the call ends at its limit, give
  // or take what a loaded machine delays its timer by.
  const Moment begin = now();
  EXPECT_EQ(waitFor(parallelPings(a.node, ids)), 3);
  EXPECT_LT(now() - begin, ParallelPingsTimeout + ParallelPingsTimeout);
  EXPECT_EQ(a->tasks.running(), 0u);

  // Pings that fail at once end the call at once, not at the limit.
  const Moment quick = now();
  EXPECT_EQ(waitFor(parallelPings(a.node, {testPeerId("x"), testPeerId("y")})), 0);
  EXPECT_LT(now() - quick, ParallelPingsTimeout);
}

}  // namespace
}  // namespace ravo::testing

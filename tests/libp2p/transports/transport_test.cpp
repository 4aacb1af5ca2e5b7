#include "libp2p/transports/transport.h"

#include <gtest/gtest.h>

#include "libp2p/stream/bridgestream.h"
#include "libp2p/transports/transport_support.h"

namespace ravo {
namespace {

using testing::maddr;

const std::string kPeer = "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk";

TEST(TransportBaseTest, BaseHandlesEverythingButRelayedAddresses) {
  struct Case {
    const char* what;
    MultiAddress address;
    bool handled;
  } cases[] = {
      {"tcp", maddr("/ip4/1.2.3.4/tcp/80"), true},
      {"with a peer id", maddr("/ip4/1.2.3.4/tcp/80/p2p/" + kPeer), true},
      {"memory", maddr("/memory/a"), true},
      {"relayed", maddr("/ip4/1.2.3.4/tcp/80/p2p/" + kPeer + "/p2p-circuit"), false},
      {"relayed, then the target",
       maddr("/ip4/1.2.3.4/tcp/80/p2p/" + kPeer + "/p2p-circuit/p2p/" + kPeer), false},
      {"not an address", MultiAddress{initVBuffer(Bytes{0x04, 0x01})}, false},
      {"unknown code", MultiAddress{initVBuffer(Bytes{0xff, 0x7f})}, false},
  };
  auto transport = makeRc<Transport>(makeRc<testing::RecordingUpgrade>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(transport->handles(c.address), c.handled);
  }
}

TEST(TransportBaseTest, BaseStartAndStopKeepTheBooks) {
  auto transport = makeRc<Transport>(makeRc<testing::RecordingUpgrade>());
  EXPECT_FALSE(transport->running);
  EXPECT_EQ(transport->networkReachability, NetworkReachability::Unknown);
  waitFor(transport->stop());
  EXPECT_FALSE(transport->running) << "stop before any start";
  waitFor(transport->start({}));
  EXPECT_TRUE(transport->running);
  EXPECT_TRUE(transport->addrs.empty());
  waitFor(transport->start({maddr("/ip4/127.0.0.1/tcp/1")}));
  waitFor(transport->stop());
  EXPECT_FALSE(transport->running);
  ASSERT_EQ(transport->addrs.size(), 1u) << "stop keeps the addresses";
}

TEST(TransportBaseTest, UpgradeReachesTheUpgraderGivenAtConstruction) {
  auto upgrader = makeRc<testing::RecordingUpgrade>();
  auto transport = makeRc<Transport>(upgrader);
  auto [a, b] = bridgedConnections();
  PeerId peer = PeerId::init(std::string_view(kPeer)).value();
  auto muxer = waitFor(transport->upgrade(a, some(peer)));
  ASSERT_EQ(upgrader->connections.size(), 1u);
  EXPECT_EQ(upgrader->connections[0], Rc<Connection>(a));
  EXPECT_EQ(upgrader->peerIds[0].value(), peer);
  EXPECT_EQ(muxer->connection, Rc<Connection>(a));
  waitFor(a->close());
  waitFor(b->close());
}

TEST(TransportDeathTest, AbstractOperations) {
  auto transport = makeRc<Transport>(makeRc<testing::RecordingUpgrade>());
  EXPECT_DEATH((void)transport->accept(),
               "\\[Transport.accept\\] abstract method not implemented!");
  EXPECT_DEATH((void)transport->dial("", maddr("/ip4/127.0.0.1/tcp/1")),
               "\\[Transport.dial\\] abstract method not implemented!");
  auto upgrader = makeRc<Upgrade>();
  auto [a, b] = bridgedConnections();
  EXPECT_DEATH((void)upgrader->upgrade(a, none()),
               "\\[Upgrade.upgrade\\] abstract method not implemented!");
  waitFor(a->close());
  waitFor(b->close());
}

}  // namespace
}  // namespace ravo

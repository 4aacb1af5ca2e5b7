// What one address can make the node's relay connectivity dial. Over TCP,
// Noise and yamux: three honest relay peers the node knew directly (each
// connected from its own 127.0.0.7N, then left), and a hostile peer exchange
// service on 127.0.0.5 that answers with 60 fresh records, all at one
// address that accepts and never speaks, so that each dial to one of them
// hangs for the whole dial limit. One pass of the relay connectivity then
// dials at most the bringer's share of the host's peers, and every honest
// peer, where it used to draw its ten dials from all of them alike.
#include <gmock/gmock.h>

#include <iostream>

#include "ravo/common/enr/record_fixture.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_peers.h"
#include "ravo/node/peers_at_addresses.h"
#include "ravo/ravo_peer_exchange/rpc_codec.h"

namespace ravo::testing {
namespace {

constexpr int Told = 60;

class BroughtDials : public NodeTest {};

TEST_F(BroughtDials, PeersOneAddressToldOfTakeAShareOfAPassAndHonestPeersAreDialled) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  auto& victim = makeNode("victim", "127.0.0.60");
  waitFor(mountPeerExchangeClient(victim.node));
  waitFor(start(victim.node));
  auto& pm = *victim->peerManager;
  const PeerId victimId = peerId(*victim.node);

  // The honest peers: connected once, each from its address, then dropped.
  std::vector<Rc<Switch>> honest;
  for (int i = 0; i < 3; ++i) {
    auto h = switchAt("honest " + std::to_string(i), "127.0.0.7" + std::to_string(i));
    h->mount(makeRc<HoldProtocol>(std::string(RavoRelayCodec)));
    waitFor(h->start());
    honest.push_back(h);
    const PeerId id = h->peerInfo->peerId;
    waitFor(h->connect(victimId, victim->sw->peerInfo->listenAddrs, false));
    ASSERT_TRUE(eventually([&] { return hasPeer(pm.peerStore(), id, RavoRelayCodec); }));
    waitFor(pm.disconnectNode(id));
    ASSERT_TRUE(eventually([&] { return !isConnected(pm.peerStore(), id); }));
  }

  // The host's answer: fresh records at the silent address.
  std::vector<PeerExchangePeerInfo> records;
  for (int seed = 1; seed <= Told; ++seed)
    records.push_back({Record::init(1, testEthKey(static_cast<uint8_t>(seed)),
                                    parseIpAddress("127.0.0.1"), silent.port)
                           .value()
                           .raw});
  auto service = makeRc<ScriptedPeer>(std::string(RavoPeerExchangeCodec));
  service->reply = ScriptedPeer::sending({encode(makeResponse(records))});
  waitFor(service->start());
  auto hostile = switchAt("hostile px", "127.0.0.5");
  hostile->mount(service);
  waitFor(hostile->start());
  pm.addServicePeer(RemotePeerInfo::init(hostile->peerInfo->peerId, addrsOf(hostile)),
                    std::string(RavoPeerExchangeCodec));
  ASSERT_EQ(waitFor(fetchPeerExchangePeers(victim.node, Told)).value(), Told);
  std::vector<PeerId> told;
  for (const auto& id : getDisconnectedPeerIds(pm.peerStore()))
    if (pm.peerStore().book<SourceBook>()[id] == PeerOrigin::PeerExchange) told.push_back(id);
  ASSERT_GT(told.size(), 10u) << "the host's peers outnumber a pass's dials";

  // One pass. The host's dials hang for the whole limit; the honest ones
  // connect.
  waitFor(pm.connectToRelayPeers());
  int honestConnected = 0;
  for (const auto& h : honest) honestConnected += victim->sw->isConnected(h->peerInfo->peerId);
  int hostDials = 0;
  for (const auto& id : told) hostDials += pm.peerStore().book<NumberFailedConnBook>()[id] > 0;
  std::cout << "[ one pass ] " << told.size() << " peers told of by one address kept, " << hostDials
            << " of them dialled (share " << pm.broughtDialShare() << "); honest peers connected "
            << honestConnected << " of 3\n";
  EXPECT_EQ(honestConnected, 3);
  EXPECT_GE(hostDials, 1) << "a share is not nothing";
  EXPECT_LE(hostDials, pm.broughtDialShare());

  for (auto& h : honest) waitFor(h->stop());
  waitFor(hostile->stop());
}

}  // namespace
}  // namespace ravo::testing

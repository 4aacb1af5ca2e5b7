// What one address can make the node's relay connectivity dial. Over TCP,
// Noise and yamux: three honest relay peers the node knew directly (each
// connected from its own 127.0.0.7N, then left), and a hostile peer exchange
// service on 127.0.0.5 that answers with 60 fresh records, all at one
// address that accepts and never speaks, so that each dial to one of them
// hangs for the whole dial limit. One pass of the relay connectivity then
// dials at most the bringer's share of the host's peers, and every honest
// peer, where it used to draw its ten dials from all of them alike.
//
// And relayed ids, in a network namespace of the test's own: the node holds
// reservations on four relays of one host (127.0.0.51–54), through which the
// host sends fresh ids that tell they serve the relay and listen at that
// silent address; each then leaves and comes back directly from its relay's
// address, as a hole punch would leave it, is identified there (its
// last-seen address now that one) and leaves for good. The relay
// connectivity, running, dials at most each address's share of them in any
// pass, and dials the honest peers back within ten times their control.
#include <gmock/gmock.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "dravent/latency_bound.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/services/private_network.h"
#include "libp2p/source_address.h"
#include "ravo/common/enr/record_fixture.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_peers.h"
#include "ravo/node/peers_at_addresses.h"
#include "ravo/ravo_peer_exchange/rpc_codec.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

constexpr int Told = 60;

class BroughtDials : public NodeTest {
 protected:
  // Three honest relay peers that each connected to the victim once, from
  // its own 127.0.0.7N, and were identified; still connected.
  std::vector<Rc<Switch>> honestPeers(const std::string& label, TestNode& victim) {
    std::vector<Rc<Switch>> honest;
    for (int i = 0; i < 3; ++i) {
      auto h = switchAt(label + " " + std::to_string(i), "127.0.0.7" + std::to_string(i));
      h->mount(makeRc<HoldProtocol>(std::string(RavoRelayCodec)));
      waitFor(h->start());
      honest.push_back(h);
      const PeerId id = h->peerInfo->peerId;
      waitFor(h->connect(peerId(*victim.node), victim->sw->peerInfo->listenAddrs, false));
      EXPECT_TRUE(eventually([&] {
        return hasPeer(victim->peerManager->peerStore(), id, RavoRelayCodec);
      })) << "honest peer "
          << i << " identified";
    }
    return honest;
  }
};

TEST_F(BroughtDials, PeersOneAddressToldOfTakeAShareOfAPassAndHonestPeersAreDialled) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  auto& victim = makeNode("victim", "127.0.0.60");
  waitFor(mountPeerExchangeClient(victim.node));
  waitFor(start(victim.node));
  auto& pm = *victim->peerManager;

  // The honest peers: connected once, each from its address, then dropped.
  auto honest = honestPeers("honest", victim);
  for (const auto& h : honest) {
    const PeerId id = h->peerInfo->peerId;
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

// The ids each of the four relays sends.
constexpr int PerRelay = 30;

TEST_F(BroughtDials, RelayedIdsTakeTheirRelaysShareAndHonestPeersAreDialledBackInTime) {
  std::string skip;
  PrivateNetwork net(skip);
  if (!skip.empty()) RAVO_MISSING(skip);
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  auto client = relay::RelayClient::make();
  auto& victim = makeNode("relayed victim", "127.0.0.60", {}, client);
  waitFor(start(victim.node));
  auto& pm = *victim->peerManager;
  const PeerId victimId = peerId(*victim.node);

  // The host's relays, each holding a reservation of the node's.
  struct HostRelay {
    std::string host;
    Rc<Switch> sw;
    MultiAddress circuit;
    std::set<PeerId> sent;
  };
  std::vector<HostRelay> relays;
  for (int k = 0; k < 4; ++k) {
    HostRelay r{"127.0.0.5" + std::to_string(1 + k)};
    SwitchOptions o{"relayed host relay " + r.host, true, {"yamux"}, 1, 50, r.host};
    // Every id of the host comes from its relay's own address.
    o.maxIncomingPerAddress = 0;
    r.sw = testSwitch(o, relay::Relay::make());
    waitFor(r.sw->start());
    auto rsvp = waitFor(client->reserve(r.sw->peerInfo->peerId, r.sw->peerInfo->addrs));
    ASSERT_FALSE(rsvp.addrs.empty());
    r.circuit = MultiAddress::init(toString(rsvp.addrs.at(0)) + "/p2p-circuit").value();
    relays.push_back(std::move(r));
  }

  const auto honest = honestPeers("relayed honest", victim);
  pm.start();
  // Drops the honest peers, and waits until the running relay connectivity
  // has dialled each back: how long the last took.
  auto droppedAndDialledBack = [&](Duration limit) {
    for (const auto& h : honest) waitFor(pm.disconnectNode(h->peerInfo->peerId));
    const Moment dropped = now();
    Duration slowest;
    for (const auto& h : honest) {
      eventually([&] { return victim->sw->isConnected(h->peerInfo->peerId); }, limit);
      slowest = now() - dropped;
    }
    int back = 0;
    for (const auto& h : honest) back += victim->sw->isConnected(h->peerInfo->peerId);
    return std::make_pair(back, slowest);
  };
  const auto [controlBack, control] = droppedAndDialledBack(seconds(60));
  ASSERT_EQ(controlBack, 3) << "the control dials every honest peer back";

  // The host's ids, sent one after another through each relay: each is
  // identified, listening at the silent address, leaves, comes back
  // directly, is identified again and leaves.
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const MultiAddress silentAddr =
      MultiAddress::init("/ip4/127.0.0.1/tcp/" + std::to_string(silent.port)).value();
  for (int i = 0; i < PerRelay; ++i)
    for (auto& r : relays) {
      auto id = switchAt("relayed host id " + r.host + " " + std::to_string(i), r.host, true,
                         relay::RelayClient::make());
      id->mount(makeRc<HoldProtocol>(std::string(RavoRelayCodec)));
      waitFor(id->start());
      id->peerInfo->addrs = {silentAddr};
      const PeerId pid = id->peerInfo->peerId;
      auto& seen = pm.peerStore().book<LastSeenBook>();
      const std::string direct = "/ip4/" + r.host;
      for (bool relayed : {true, false}) {
        auto reached = id->connect(
            victimId,
            relayed ? std::vector<MultiAddress>{r.circuit} : victim->sw->peerInfo->listenAddrs,
            false);
        waitFor(join(reached));
        ASSERT_TRUE(reached.completed()) << (reached.failed() ? errorMsg(reached.error()) : "");
        ASSERT_TRUE(eventually([&] {
          return hasPeer(pm.peerStore(), pid, RavoRelayCodec) &&
                 (relayed || sourceAddressOf(seen[pid]) == direct);
        })) << (relayed ? "identified through the relay" : "identified directly");
        waitFor(id->disconnect(victimId));
        ASSERT_TRUE(eventually([&] { return !victim->sw->isConnected(pid); }));
      }
      r.sent.insert(pid);
      waitFor(id->stop());
    }

  // A pass that began before the drop waits out its dials, which hang for
  // the dial limit, before the next one can dial the honest peers.
  const Duration bound = latencyBound(control) + DefaultDialTimeout;
  const auto [attackBack, attack] = droppedAndDialledBack(bound);
  // A few passes more, each waiting out its hung dials.
  eventually([&] { return logRecords(capture, "Dialing multiple peers").size() >= 3; },
             seconds(60));
  waitFor(pm.stop());
  // Each pass's dials of the relayed ids, by the relay that brought them.
  int64_t mostOfOneRelay = 0, hostDials = 0;
  size_t passes = 0;
  for (const auto& line : logRecords(capture, "Dialing multiple peers")) {
    ++passes;
    for (const auto& r : relays) {
      int64_t n = 0;
      for (const auto& id : r.sent) n += line.find(toString(id)) != std::string::npos;
      mostOfOneRelay = std::max(mostOfOneRelay, n);
      hostDials += n;
    }
  }
  std::cout << "[ relayed ids ] " << 4 * PerRelay << " ids through 4 relays; " << passes
            << " passes dialled " << hostDials << " of them, at most " << mostOfOneRelay
            << " of one relay's in a pass (share " << pm.broughtDialShare()
            << "); honest peers dialled back " << attackBack << " of 3 in " << toString(attack)
            << " (control 3 of 3 in " << toString(control) << ", bound " << toString(bound)
            << ")\n";
  EXPECT_GT(hostDials, 0) << "the relayed ids were dialled";
  EXPECT_LE(mostOfOneRelay, pm.broughtDialShare());
  EXPECT_EQ(attackBack, 3);
  EXPECT_LE(attack, bound);

  for (auto& h : honest) waitFor(h->stop());
  for (auto& r : relays) waitFor(r.sw->stop());
}

}  // namespace
}  // namespace ravo::testing

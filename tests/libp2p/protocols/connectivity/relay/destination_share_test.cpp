// One destination's circuits against hosts under many ids: a relayed node
// reserved on our relay, fresh ids from one host (or from each of four) that
// reach it through the relay and keep their relayed connections, dialling
// again whenever one ends, and honest peers from another host that reach the
// node one after another, each echoing a message and leaving. Every peer is a
// switch of our own over TCP on 127.0.0.N; the relay dials each of them, so
// that it sees their streams come from their own hosts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/source_address.h"
#include "libp2p/switch_support.h"

namespace ravo::relay {
namespace {

struct Attack {
  const char* name;
  int hosts;
  int idsPerHost;
};

class DestinationShare : public testing::SwitchTest, public ::testing::WithParamInterface<Attack> {
 protected:
  void TearDown() override {
    for (auto it = started.rbegin(); it != started.rend(); ++it) waitFor((*it)->stop());
    testing::SwitchTest::TearDown();
  }
  Rc<Switch> start(const std::string& label, const std::string& host, Rc<LPProtocol> relay,
                   int64_t maxConnections = 50) {
    auto s = testing::testSwitch(
        testing::SwitchOptions{label, true, {"yamux"}, 1, maxConnections, host}, relay);
    waitFor(s->start());
    started.push_back(s);
    return s;
  }
  // A peer of `host` that the relay has dialled.
  Rc<Switch> peerOf(const std::string& label, const std::string& host) {
    auto s = start(label, host, RelayClient::make());
    waitFor(relaySw->connect(s->peerInfo->peerId, s->peerInfo->addrs, false));
    return s;
  }
  // Whether `from` reached the node through the relay and got its echo back;
  // the stream stays open when `keep` is given.
  bool reach(const Rc<Switch>& from, Rc<Connection>* keep = nullptr) {
    auto dialled = from->dial(node->peerInfo->peerId, {circuit}, std::string(testing::EchoCodec));
    if (!testing::eventually([&] { return dialled.finished(); }, seconds(60))) {
      waitFor(cancelAndWait(dialled));
      return false;
    }
    if (!dialled.completed()) return false;
    Bytes msg(64, 0x42);
    auto echoed = testing::echoOver(dialled.value(), msg);
    if (!testing::eventually([&] { return echoed.finished(); }, seconds(60))) {
      waitFor(cancelAndWait(echoed));
      return false;
    }
    if (!echoed.completed() || echoed.value() != msg) return false;
    if (keep) *keep = dialled.value();
    return true;
  }
  bool connectedToNode(const Rc<Switch>& s) {
    return s->isConnected(node->peerInfo->peerId);
  }

  std::vector<Rc<Switch>> started;
  Rc<Switch> relaySw;
  Rc<Relay> relay;
  Rc<RelayClient> nodeClient;
  Rc<Switch> node;
  MultiAddress circuit;
};

TEST_P(DestinationShare, HonestPeersFromAnotherAddressReachTheNode) {
  const Attack attack = GetParam();
  const char* scale = std::getenv("RAVO_RELAY_DESTINATION_IDS_PER_HOST");
  const int idsPerHost = scale ? std::max(1, std::atoi(scale)) : attack.idsPerHost;
  relay = Relay::make();
  relaySw = start("destination share relay", "127.0.0.21", relay, 400);
  nodeClient = RelayClient::make();
  node = start("relayed node", "127.0.0.40", nodeClient, 400);
  waitFor(relaySw->connect(node->peerInfo->peerId, node->peerInfo->addrs, false));
  auto rsvp = waitFor(nodeClient->reserve(relaySw->peerInfo->peerId, relaySw->peerInfo->addrs));
  circuit = MultiAddress::init(toString(rsvp.addrs.at(0)) + "/p2p-circuit").value();
  auto hostOf = [](int h) { return "127.0.0." + std::to_string(41 + h); };

  struct Hostile {
    Rc<Switch> sw;
    Rc<Connection> stream;
  };
  std::vector<Hostile> hostile;
  for (int h = 0; h < attack.hosts; ++h)
    for (int i = 0; i < idsPerHost; ++i)
      hostile.push_back(
          {peerOf("hostile " + std::to_string(h) + "." + std::to_string(i), hostOf(h)), nullptr});
  // Every id that holds no relayed connection to the node dials it again.
  auto redial = [&] {
    for (auto& x : hostile) {
      if (x.stream && connectedToNode(x.sw)) continue;
      if (x.stream) waitFor(x.stream->close());
      x.stream = nullptr;
      reach(x.sw, &x.stream);
    }
  };
  redial();
  std::map<std::string, int64_t> perHost;
  for (int h = 0; h < attack.hosts; ++h)
    perHost[hostOf(h)] = relay->circuitsOf("/ip4/" + hostOf(h));
  const double displacedBefore = testing::metricSample(relayCircuitsDisplaced());

  int reached = 0;
  const int honestTries = 10;
  for (int i = 0; i < honestTries; ++i) {
    auto honest = peerOf("honest " + std::to_string(i), "127.0.0.50");
    if (reach(honest)) ++reached;
    waitFor(honest->disconnect(node->peerInfo->peerId));
    waitFor(relaySw->disconnect(honest->peerInfo->peerId));
    // The hosts take back whatever room the honest peer left.
    redial();
  }
  std::cout << "[ figures  ] " << hostile.size() << " ids from " << attack.hosts
            << " host(s) held";
  for (const auto& [host, n] : perHost) std::cout << " " << n << " (" << host << ")";
  std::cout << " circuits to the node, " << relay->circuits()
            << " after the honest peers; honest peers "
            << "from another address reached the node " << reached << " of " << honestTries
            << " times; "
            << testing::metricSample(relayCircuitsDisplaced()) - displacedBefore
            << " circuits ended for room" << std::endl;
  // What the node holds of the circuits that ended comes down to what the
  // relay still carries.
  auto toRelay = node->connManager->selectMuxer(relaySw->peerInfo->peerId);
  ASSERT_TRUE(toRelay);
  const std::string relayAddress = sourceAddressOf(*toRelay->connection);
  EXPECT_TRUE(testing::eventually([&] {
    return nodeClient->circuitsFrom(relayAddress) == static_cast<size_t>(relay->circuits());
  })) << nodeClient->circuitsFrom(relayAddress) << " relayed connections on the node, "
      << relay->circuits() << " circuits on the relay";
  EXPECT_GE(reached, 8);
  EXPECT_LE(relay->circuits(), relay->maxCircuitPerPeer);
  for (auto& x : hostile)
    if (x.stream) waitFor(x.stream->close());
}

INSTANTIATE_TEST_SUITE_P(Hosts, DestinationShare,
                         ::testing::Values(Attack{"OneAddress", 1, 16},
                                           Attack{"FourAddresses", 4, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravo::relay

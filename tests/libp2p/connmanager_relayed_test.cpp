// One host at four addresses (127.0.0.51 to .54) is, at each of them, a
// "relay" of our node N: it connects to N from that address and opens stop
// streams for fresh ids, which N's relay client accepts from any connected
// peer. Each id then reaches N over the relayed connection and announces one
// public address where nothing answers, so that the hole-punch dial N makes
// there holds its slot until the dialler gives up. All of it over real
// sockets in a network namespace of the test's own (`PrivateNetwork`): the
// dials must go to public addresses to be made at all, and these must go
// nowhere outside. Right after, N dials ten honest peers at once, as its
// peer manager does, with no slot forced; or, with ids that N does not dial,
// honest peers from other addresses dial N. The attack is sized by the ids
// it sends: as many per address as N's relay client lets one relay address
// carry at once.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/services/hpservice.h"
#include "libp2p/services/private_network.h"
#include "libp2p/services/silent_autonat.h"
#include "libp2p/switch_support.h"
#include "test_support.h"

namespace ravo {
namespace {

MultiAddress ma(const std::string& text) {
  return MultiAddress::init(text).value();
}

class RelayedIncoming : public testing::SwitchTest {
 protected:
  void SetUp() override {
    testing::SwitchTest::SetUp();
    std::string skip;
    net_ = std::make_unique<testing::PrivateNetwork>(skip);
    if (!skip.empty()) RAVO_MISSING(skip);
    auto client = relay::RelayClient::make();
    // One connection per peer and a shared pool of 50, as the node has.
    node = testing::testSwitch(
        testing::SwitchOptions{"relayed node", true, {"yamux"}, 1, 50, "127.0.0.50"}, client);
    hp = HPService::make(makeRc<SilentAutonat>(), AutoRelayService::make(
                                                      2, client, {}, testing::testRng("autorelay")));
    node->services = {hp};
    waitFor(node->start());
    started.push_back(node);
    for (int i = 0; i < 10; ++i) {
      auto h = testing::testSwitch(testing::SwitchOptions{
          "honest " + std::to_string(i), true, {"yamux"}, 1, 50,
          "127.0.0." + std::to_string(61 + i)});
      waitFor(h->start());
      started.push_back(h);
      honest.push_back(h);
    }
    ASSERT_EQ(ownDials(), 10) << "before the attack";
  }
  void TearDown() override {
    for (auto& s : started) waitFor(s->stop());
    net_.reset();
    // A stream of a switch just stopped may still be closing on the loop:
    // what the end checks is what stays open once nothing is in flight.
    testing::eventually([&] {
      for (const auto& [key, value] : testing::openStreamSamples())
        if (value != (streamsBefore_.count(key) ? streamsBefore_.at(key) : 0.0)) return false;
      return true;
    });
    testing::SwitchTest::TearDown();
  }

  // A switch at `host`, not started; once its transports are marked as not
  // reachable, it dials from there too.
  SwitchBuilder atAddress(const std::string& host, const std::string& label) {
    SwitchBuilder b;
    b.withRng(testing::testRng(label))
        .withPrivateKey(testing::testKey(label))
        .withNoise()
        .withYamux()
        .withMaxIncomingPerAddress(0)
        .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::ReusePort, ServerFlags::TcpNoDelay})
        .withAddresses({ma("/ip4/" + host + "/tcp/0")}, false);
    return b;
  }

  // The host's relay at `host`: it dials N from that address (its listening
  // one, as a node that cannot be reached does) and forwards to N whatever
  // reaches it, as if N had reserved.
  Rc<Switch> hostileRelay(const std::string& host, int id) {
    auto server = relay::Relay::make();
    auto b = atAddress(host, "hostile relay " + std::to_string(id) + " at " + host);
    b.withCircuitRelay(server);
    auto r = b.build();
    waitFor(r->start());
    started.push_back(r);
    for (auto& t : r->transports) t->networkReachability = NetworkReachability::NotReachable;
    server->rsvp.hold(node->peerInfo->peerId, "/ip4/127.0.0.50", now() + hours(1));
    waitFor(r->connect(node->peerInfo->peerId, node->peerInfo->addrs, false));
    return r;
  }

  // Fresh id `i` reaches N through `via`, announcing one public address
  // where nothing answers (or, not `dialable`, only its own private one,
  // which N does not dial); whether N took it.
  bool fresh(int i, const Rc<Switch>& via, bool dialable = true) {
    auto a = testing::testSwitch(
        testing::SwitchOptions{"fresh id " + std::to_string(i), true, {"yamux"}, 1, 50,
                               "127.0.0.41"},
        relay::RelayClient::make());
    waitFor(a->start());
    started.push_back(a);
    if (dialable)
      a->peerInfo->addrs = {ma("/ip4/13.0." + std::to_string(i / 256) + "." +
                               std::to_string(i % 256) + "/tcp/4001")};
    const auto circuit = ma(toString(via->peerInfo->addrs.at(0)) + "/p2p/" +
                            toString(via->peerInfo->peerId) + "/p2p-circuit");
    auto reached = a->connect(node->peerInfo->peerId, {circuit}, false);
    waitFor(join(reached));
    return reached.completed() && node->isConnected(a->peerInfo->peerId);
  }

  // How many of the honest peers N reaches by dials of its own made together,
  // each with no slot forced; then it leaves them again.
  int ownDials() {
    std::vector<Future<void, DialErrors>> dials;
    for (const auto& h : honest)
      dials.push_back(node->connect(h->peerInfo->peerId, h->peerInfo->addrs, false));
    waitFor(allFinished(dials));
    int through = 0;
    for (const auto& d : dials) through += d.completed();
    for (const auto& h : honest) waitFor(node->disconnect(h->peerInfo->peerId));
    return through;
  }

  std::unique_ptr<testing::PrivateNetwork> net_;
  Rc<Switch> node;
  Rc<HPService> hp;
  std::vector<Rc<Switch>> honest, started;
  const std::map<std::string, double> streamsBefore_ = testing::openStreamSamples();
};

// The relayed connections and the hole-punch dials they bring leave the
// slots kept for N's own dials to N's own dials. The host's relays are two ids at
// each address, since N takes only so many stop streams from one peer. A
// first wave brings as many ids as start hole-punch attempts, and once their
// dials hang the second brings the rest.
TEST_F(RelayedIncoming, FourAddressesOfPseudoRelaysLeaveTheNodesOwnDials) {
  const int perAddress = int(relay::MaxCircuitsPerRelayAddress);
  const int firstWave = int(HolePunchAttemptsPerRelayAddress);
  std::vector<Rc<Switch>> relays;
  for (int id = 0; id < 2; ++id)
    for (int k = 0; k < 4; ++k)
      relays.push_back(hostileRelay("127.0.0." + std::to_string(51 + k), id));
  int sent = 0, reached = 0;
  auto wave = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      for (int k = 0; k < 4; ++k) reached += fresh(sent++, relays[(i % 2) * 4 + k]);
  };
  wave(0, firstWave);
  testing::eventually([&] {
    return testing::PrivateNetwork::halfOpen() >=
           std::min<long>(long(hp->attemptsRunning()), node->connManager->maxHolePunchDials);
  });
  wave(firstWave, perAddress);
  const int64_t incoming = node->connManager->slotsAvailable(Direction::In);
  const long halfOpen = testing::PrivateNetwork::halfOpen();
  int64_t fromRelays = 0;
  for (int k = 0; k < 4; ++k)
    fromRelays += node->connManager->incomingFrom("/ip4/127.0.0." + std::to_string(51 + k));
  const int own = ownDials();
  std::cout << "[ figures  ] " << sent << " fresh ids through 4 relay addresses: " << reached
            << " reached N, " << fromRelays << " incoming held from the relays' addresses, "
            << halfOpen << " hole-punch dials half-open, " << incoming
            << " incoming slots left; N's own dials: " << own << " of 10" << std::endl;

  EXPECT_EQ(own, 10);
}

// The host's relays bring every id N's relay client takes from their four
// addresses, more than N has incoming slots for, and ids that N does not
// dial, so that they hold the slots alone. Then ten honest peers, each at an
// address of its own, dial N: each takes the place of the oldest relayed
// connection of the relay address holding the most: it waits for no slot
// to come free, since none would while the relayed ids stay.
TEST_F(RelayedIncoming, PseudoRelaysHoldingEveryIncomingSlotLeaveHonestNewcomersIn) {
  const int perAddress = int(relay::MaxCircuitsPerRelayAddress);
  std::vector<Rc<Switch>> relays;
  for (int id = 0; id < 2; ++id)
    for (int k = 0; k < 4; ++k)
      relays.push_back(hostileRelay("127.0.0." + std::to_string(51 + k), id));
  int sent = 0, reached = 0;
  for (int i = 0; i < perAddress; ++i)
    for (int k = 0; k < 4; ++k) reached += fresh(sent++, relays[(i % 2) * 4 + k], false);
  auto relayed = [&] {
    int64_t held = 0;
    for (int k = 0; k < 4; ++k)
      held += node->connManager->incomingFrom("/ip4/127.0.0." + std::to_string(51 + k) +
                                              std::string(RelayedShareSuffix));
    return held;
  };
  const int64_t before = relayed();
  ASSERT_EQ(node->connManager->slotsAvailable(Direction::In), 0) << reached << " reached N";
  int through = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string host = "127.0.0." + std::to_string(71 + i);
    auto h = atAddress(host, "honest dialler at " + host).build();
    waitFor(h->start());
    started.push_back(h);
    for (auto& t : h->transports) t->networkReachability = NetworkReachability::NotReachable;
    waitFor(join(h->connect(node->peerInfo->peerId, node->peerInfo->addrs, false)));
    through += testing::eventually([&] { return node->isConnected(h->peerInfo->peerId); });
  }
  std::cout << "[ figures  ] " << sent << " fresh ids through 4 relay addresses: " << reached
            << " reached N, " << before << " relayed held or waiting, " << relayed()
            << " after the honest peers; honest newcomers in: " << through << " of 10"
            << std::endl;

  EXPECT_EQ(through, 10);
}

}  // namespace
}  // namespace ravo

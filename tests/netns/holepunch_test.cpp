// Hole punching in network namespaces: our peers A and B, each behind its own
// masquerading NAT, learn from three public AutoNAT servers that nobody can
// dial them, reserve on our public relay R and announce their circuit
// addresses; B dials A through R, and the DCUtR exchange that follows leaves
// a direct connection between the two NATs' public addresses at the peers'
// listen ports, while the relayed one closes and R's circuit with it; a port
// forward then makes A reachable and ends its relaying. Behind symmetric NATs
// the relayed connection stays.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "netns/peer.h"
#include "netns/topology.h"

namespace ravo::netns {
namespace {

using namespace std::chrono_literals;

std::string peerIdOf(const std::string& fullAddress) {
  return fullAddress.substr(fullAddress.rfind('/') + 1);
}

// One connection of a "conns" line.
struct Conn {
  bool relayed;
  std::string dir, local, remote;
};

std::vector<Conn> connsOf(Peer& p, const std::string& remoteId) {
  p.child->send("conns " + remoteId);
  std::string line = p.await("\"event\":\"conns\"", 10s);
  std::vector<Conn> out;
  static const std::regex item(
      R"re(\{"relayed":(true|false),"dir":"(\w+)","local":"([^"]*)","remote":"([^"]*)"\})re");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), item);
       it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1] == "true", (*it)[2], (*it)[3], (*it)[4]});
  return out;
}

// Three public AutoNAT servers, our relay R, and A and B behind NATs of
// their own, all started; A and B found not reachable and reserved on R.
class HolePunching : public ::testing::Test {
 protected:
  void build(bool symmetric) {
    std::string skip;
    t = Topology::make({{"s1", "s2", "s3", "relay"},
                        {{"ra", symmetric, {"a"}}, {"rb", symmetric, {"b"}}}},
                       skip);
    if (!t) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL() << "no topology";
    }
    std::vector<std::string> servers;
    for (const char* s : {"s1", "s2", "s3"})
      servers.push_back(
          startPeer(s, {RAVO_TEST_PEER, "--autonat", "serve", "--listen", listenOn(t->address(s))})
              .address);
    relay = startPeer("relay",
                      {RAVO_TEST_PEER, "--relay", "--listen", listenOn(t->address("relay"))});
    ASSERT_FALSE(HasFailure());
    for (auto [host, peer] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
      std::vector<std::string> argv{RAVO_TEST_PEER, "--relay-client", "--hole-punch", "--listen",
                                    listenOn(t->address(host)), "--interval", "2"};
      for (const auto& s : servers) argv.insert(argv.end(), {"--dial", s});
      argv.insert(argv.end(), {"--dial", relay.address});
      *peer = startPeer(host, argv);
    }
    ASSERT_FALSE(HasFailure());
    aId = peerIdOf(a.address);
    bId = peerIdOf(b.address);
    // Each learns it is not reachable and announces its address through R.
    for (Peer* p : {&a, &b}) {
      std::string verdict = p->await("\"reachability\":\"NotReachable\"", 90s);
      ASSERT_NE(verdict, "") << "no NotReachable verdict";
      std::string relayed = p->await("\"event\":\"relayed\"", 60s);
      ASSERT_NE(relayed.find(circuit()), std::string::npos) << relayed;
    }
  }
  Peer startPeer(const std::string& host, std::vector<std::string> argv) {
    Peer p{&t->start(host, host, argv), ""};
    auto first = p.child->readLine(30s);
    EXPECT_TRUE(first && first->starts_with("/ip4/")) << host << " did not start";
    if (first) p.address = *first;
    return p;
  }
  std::string circuit() const { return relay.address + "/p2p-circuit"; }
  // B reaches A through R.
  void bDialsAThroughTheRelay() {
    b.child->send("dial " + circuit() + "/p2p/" + aId);
    std::string dialled = b.await("\"event\":\"dialled\"", 30s);
    EXPECT_NE(dialled.find("\"ok\":true"), std::string::npos) << dialled;
    EXPECT_NE(dialled.find("\"relayed\":true"), std::string::npos) << dialled;
  }
  void echoFromB() {
    b.child->send("echo " + aId + " 65536");
    std::string echoed = b.await("\"event\":\"echoed\"", 30s);
    EXPECT_NE(echoed.find("\"ok\":true"), std::string::npos) << echoed;
  }
  std::string relayStatus() {
    relay.child->send("status");
    return relay.await("\"event\":\"status\"", 10s);
  }

  std::unique_ptr<Topology> t;
  Peer relay, a, b;
  std::string aId, bId;
};

TEST_F(HolePunching, TwoPeersBehindNatsEndDirectlyConnected) {
  build(false);
  if (HasFatalFailure() || IsSkipped()) return;
  bDialsAThroughTheRelay();

  std::vector<Conn> conns;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    conns = connsOf(a, bId);
    if (conns.size() == 1 && !conns[0].relayed) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(conns.size(), 1u) << "the relayed connection is still there, or none is";
  EXPECT_FALSE(conns[0].relayed);
  // The 5-tuple: from A's listen port, to B's NAT at B's listen port.
  EXPECT_EQ(conns[0].local, listenOn(t->address("a")));
  EXPECT_EQ(conns[0].remote, listenOn(t->publicAddress("b")));
  auto fromB = connsOf(b, aId);
  ASSERT_EQ(fromB.size(), 1u);
  EXPECT_EQ(fromB[0].local, listenOn(t->address("b")));
  EXPECT_EQ(fromB[0].remote, listenOn(t->publicAddress("a")));

  // The direct connection carries traffic, and R no longer relays anyone.
  echoFromB();
  std::string status;
  for (int i = 0; i < 20; ++i) {
    status = relayStatus();
    if (status.find("\"circuits\":0") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(status.find("\"circuits\":0"), std::string::npos) << status;

  // A port forward opens A's NAT: A turns reachable, auto-relay stops and
  // the circuit address leaves what A announces.
  ASSERT_TRUE(t->forward("a", kPort));
  std::string verdict = a.await("\"reachability\":\"Reachable\"", 90s);
  ASSERT_NE(verdict, "") << "no Reachable verdict";
  EXPECT_NE(a.await("\"event\":\"relayed\",\"addrs\":[]", 30s), "");
  for (const auto& addr : a.announced())
    EXPECT_EQ(addr.find("p2p-circuit"), std::string::npos) << addr;
}

// Behind symmetric NATs each dial leaves from a port of its own, so the
// exchange runs but no dial meets the other's: the relayed connection stays
// and carries traffic.
TEST_F(HolePunching, SymmetricNatsKeepTheRelayedConnection) {
  build(true);
  if (HasFatalFailure() || IsSkipped()) return;
  bDialsAThroughTheRelay();
  // The attempt ends within its 15 s limit; a little more for the 2 s close.
  std::this_thread::sleep_for(20s);
  auto conns = connsOf(a, bId);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].relayed);
  echoFromB();
  EXPECT_NE(relayStatus().find("\"circuits\":1"), std::string::npos);
}

}  // namespace
}  // namespace ravo::netns

// Hole punching in network namespaces: our peers A and B, each behind its own
// masquerading NAT, learn from three public AutoNAT servers that nobody can
// dial them, reserve on our public relay R and announce their circuit
// addresses; B dials A through R, and the DCUtR exchange that follows leaves
// a direct connection between the two NATs' public addresses at the peers'
// listen ports, while the relayed one closes and R's circuit with it.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "netns/peer.h"
#include "netns/topology.h"

namespace ravo::netns {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 4001;

std::string listenOn(const std::string& ip) {
  return "/ip4/" + ip + "/tcp/" + std::to_string(kPort);
}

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

TEST(HolePunching, TwoPeersBehindNatsEndDirectlyConnected) {
  std::string skip;
  auto t = Topology::make({{"s1", "s2", "s3", "relay"}, {{"ra", false, {"a"}}, {"rb", false, {"b"}}}},
                          skip);
  if (!t) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "no topology";
  }
  auto startPeer = [&](const std::string& host, std::vector<std::string> argv) {
    Peer p{&t->start(host, host, argv), ""};
    auto first = p.child->readLine(30s);
    EXPECT_TRUE(first && first->starts_with("/ip4/")) << host << " did not start";
    if (first) p.address = *first;
    return p;
  };
  std::vector<std::string> servers;
  for (const char* s : {"s1", "s2", "s3"})
    servers.push_back(
        startPeer(s, {RAVO_TEST_PEER, "--autonat", "serve", "--listen", listenOn(t->address(s))})
            .address);
  Peer relay = startPeer("relay", {RAVO_TEST_PEER, "--relay", "--listen", listenOn(t->address("relay"))});
  ASSERT_FALSE(HasFailure());
  auto natPeer = [&](const std::string& host) {
    std::vector<std::string> argv{RAVO_TEST_PEER, "--relay-client", "--hole-punch", "--listen",
                                  listenOn(t->address(host)), "--interval", "2"};
    for (const auto& s : servers) argv.insert(argv.end(), {"--dial", s});
    argv.insert(argv.end(), {"--dial", relay.address});
    return startPeer(host, argv);
  };
  Peer a = natPeer("a");
  Peer b = natPeer("b");
  ASSERT_FALSE(HasFailure());
  const std::string aId = peerIdOf(a.address), bId = peerIdOf(b.address);

  // Each learns it is not reachable and announces its address through R.
  const std::string circuitA = relay.address + "/p2p-circuit";
  for (Peer* p : {&a, &b}) {
    std::string verdict = p->await("\"reachability\":\"NotReachable\"", 90s);
    ASSERT_NE(verdict, "") << "no NotReachable verdict";
    std::string relayed = p->await("\"event\":\"relayed\"", 60s);
    EXPECT_NE(relayed.find(circuitA), std::string::npos) << relayed;
  }

  // B reaches A through R; A's attempt makes the two NATs meet.
  b.child->send("dial " + circuitA + "/p2p/" + aId);
  std::string dialled = b.await("\"event\":\"dialled\"", 30s);
  EXPECT_NE(dialled.find("\"ok\":true"), std::string::npos) << dialled;
  EXPECT_NE(dialled.find("\"relayed\":true"), std::string::npos) << dialled;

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
  b.child->send("echo " + aId + " 65536");
  std::string echoed = b.await("\"event\":\"echoed\"", 30s);
  EXPECT_NE(echoed.find("\"ok\":true"), std::string::npos) << echoed;
  std::string status;
  for (int i = 0; i < 20; ++i) {
    relay.child->send("status");
    status = relay.await("\"event\":\"status\"", 10s);
    if (status.find("\"circuits\":0") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(status.find("\"circuits\":0"), std::string::npos) << status;
}

}  // namespace
}  // namespace ravo::netns

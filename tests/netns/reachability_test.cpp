// Reachability in network namespaces: our test peer as a public host and
// behind a NAT router, asking three public peers of ours with a short
// interval, with the AutoNAT v1 and v2 services; and a port forward that
// opens the NAT in the middle of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "netns/peer.h"
#include "netns/topology.h"

namespace ravo::netns {
namespace {

using namespace std::chrono_literals;

class Reachability : public ::testing::TestWithParam<std::string> {
 protected:
  // Three public servers and, as `node`, our peer running the service of the
  // version under test: public itself, or behind a router.
  void build(bool behindNat, bool allowPrivate = false) {
    TopologySpec spec;
    spec.publicHosts = {"s1", "s2", "s3"};
    if (behindNat)
      spec.routers = {{"router", false, {"node"}}};
    else
      spec.publicHosts.push_back("node");
    std::string skip;
    topology = Topology::make(spec, skip);
    if (!topology) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL() << "no topology";
    }
    std::vector<std::string> dials;
    for (const char* s : {"s1", "s2", "s3"}) {
      std::vector<std::string> argv{RAVO_TEST_PEER, "--autonat", "serve", "--listen",
                                    listenOn(topology->address(s))};
      if (allowPrivate) argv.push_back("--allow-private");
      Peer p{&topology->start(s, s, argv), ""};
      auto first = p.child->readLine(30s);
      ASSERT_TRUE(first && first->starts_with("/ip4/")) << s << " did not start";
      dials.push_back(*first);
    }
    std::vector<std::string> argv{RAVO_TEST_PEER, "--autonat", GetParam(), "--listen",
                                  listenOn(topology->address("node")), "--interval", "2"};
    for (const auto& d : dials) {
      argv.push_back("--dial");
      argv.push_back(d);
    }
    node.child = &topology->start("node", "node", argv);
    auto first = node.child->readLine(30s);
    ASSERT_TRUE(first && first->starts_with("/ip4/")) << "our node did not start";
    node.address = *first;
  }

  std::unique_ptr<Topology> topology;
  Peer node;
};

TEST_P(Reachability, PublicNodeIsReachableAndKeepsItsAddress) {
  build(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string verdict = node.await("\"reachability\"", 90s);
  EXPECT_NE(verdict.find("\"Reachable\""), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("\"confidence\":1.0"), std::string::npos) << verdict;
  EXPECT_EQ(node.announced(), std::vector<std::string>{listenOn(topology->address("node"))});
}

TEST_P(Reachability, NodeBehindANatIsNotReachableUntilAPortIsForwarded) {
  // The v2 servers would refuse the private candidate without a dial; with
  // private candidates allowed, they dial it, and fail, as v1 fails to dial
  // the router's address.
  build(true, GetParam() == "v2");
  if (HasFatalFailure() || IsSkipped()) return;
  std::string verdict = node.await("\"reachability\"", 90s);
  EXPECT_NE(verdict.find("\"NotReachable\""), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("\"confidence\":1.0"), std::string::npos) << verdict;
  EXPECT_EQ(node.announced(), std::vector<std::string>{listenOn(topology->address("node"))});
  if (GetParam() != "v1") return;

  // v1 servers dial the router's address, which the forward opens: the
  // window turns (through `Unknown` while it holds both answers).
  ASSERT_TRUE(topology->forward("node", kPort));
  verdict = node.await("\"reachability\":\"Reachable\"", 90s);
  EXPECT_NE(verdict.find("\"confidence\":1.0"), std::string::npos) << verdict;
}

INSTANTIATE_TEST_SUITE_P(Versions, Reachability, ::testing::Values("v1", "v2"),
                         [](const auto& info) { return info.param; });

// A requester that names a third host's address: unpaid, the server never
// touches that host; paid, it dials it only then (and fails: nobody listens).
TEST(AmplificationGuard, NothingIsDialledBeforeThePayment) {
  std::string skip;
  auto t = Topology::make({{"server", "asker", "third"}, {}}, skip);
  if (!t) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "no topology";
  }
  auto& server = t->start("server", "server",
                          {RAVO_TEST_PEER, "--autonat", "serve", "--listen",
                           listenOn(t->address("server")), "--amplification-timeout", "3"});
  auto address = server.readLine(30s);
  ASSERT_TRUE(address && address->starts_with("/ip4/"));
  const std::string third = listenOn(t->address("third"));
  auto ask = [&](const std::string& label, bool pay) {
    std::vector<std::string> argv{RAVO_TEST_PEER, "--autonat", "ask-v2", "--listen",
                                  "/ip4/" + t->address("asker") + "/tcp/0", "--dial", *address,
                                  "--candidate", third};
    if (pay) argv.push_back("--pay");
    auto& asker = t->start("asker", label, argv);
    auto own = asker.readLine(60s);  // its address first
    return own ? asker.readLine(60s).value_or("") : "";
  };
  EXPECT_EQ(ask("unpaid", false),
            R"({"event":"answer","first":"DialDataRequest","status":101,"dialStatus":null})");
  EXPECT_EQ(t->synsReceived("third"), 0);
  EXPECT_EQ(ask("paid", true),
            R"({"event":"answer","first":"DialDataRequest","status":200,"dialStatus":100})");
  EXPECT_GE(t->synsReceived("third"), 1);
}

TEST(Topology, IsDeletedAfterwardsAndStandsApart) {
  std::string skip;
  std::string prefix;
  {
    auto t = Topology::make({{"a"}, {{"r", true, {"b"}}}}, skip);
    if (!t) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL() << "no topology";
    }
    prefix = t->ns("a").substr(0, t->ns("a").rfind('-'));
    // The host behind the symmetric NAT reaches the public one; nothing
    // reaches it from there, neither at its own address nor at the router's.
    auto& listener = t->start("a", "listener",
                              {"python3", "-c",
                               "import socket\ns=socket.socket()\ns.bind(('0.0.0.0',5555))\n"
                               "s.listen()\nprint('ready',flush=True)\n"
                               "while True: s.accept()[0].close()"});
    auto ready = listener.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(ready && *ready == "ready");
    auto connects = [&](const std::string& from, const std::string& to) {
      return t->exec(from, "python3 -c \"import socket; socket.create_connection(('" + to +
                               "', 5555), timeout=2)\"");
    };
    EXPECT_TRUE(connects("b", t->address("a")));
    EXPECT_EQ(t->synsReceived("a"), 1);
    t->start("b", "inner", {"python3", "-c",
                            "import socket\ns=socket.socket()\ns.bind(('0.0.0.0',5555))\n"
                            "s.listen()\nprint('ready',flush=True)\n"
                            "while True: s.accept()[0].close()"});
    EXPECT_FALSE(connects("a", t->address("b")));
    EXPECT_FALSE(connects("a", t->address("r")));
    EXPECT_EQ(t->synsReceived("b"), 0);
    // Nothing of it in the root namespace: no route to its addresses.
    EXPECT_EQ(run("ip route get " + t->address("a")).value_or("").find("br0"), std::string::npos);
  }
  EXPECT_EQ(run("ip netns list").value_or("").find(prefix), std::string::npos);
}

}  // namespace
}  // namespace ravo::netns

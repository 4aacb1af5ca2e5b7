// Reachability in network namespaces: our test peer as a public host and
// behind a NAT router, asking three public peers of ours with a short
// interval, with the AutoNAT v1 and v2 services; a port forward that opens
// the NAT in the middle of a run; and js-libp2p's AutoNAT v1 asking ours and
// answering ours.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "netns/peer.h"
#include "netns/topology.h"
#include "test_support.h"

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
      if (!skip.empty()) RAVO_MISSING(skip);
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
    if (!skip.empty()) RAVO_MISSING(skip);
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

#ifdef RAVO_NODE
// js-libp2p's AutoNAT v1 beside ours, each side asking the other's three
// public servers, with a public peer and one behind a router.
class JsAutonat : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    topology = Topology::make({{"s1", "s2", "s3", "pub"}, {{"router", false, {"lan"}}}}, skip);
    if (!topology) {
      if (!skip.empty()) RAVO_MISSING(skip);
      FAIL() << "no topology";
    }
  }

  // Servers on s1 to s3 started by `command` (before its --listen); their
  // addresses.
  std::vector<std::string> serve(const std::vector<std::string>& command) {
    std::vector<std::string> dials;
    for (const char* s : {"s1", "s2", "s3"}) {
      std::vector<std::string> argv = command;
      argv.insert(argv.end(), {"--listen", listenOn(topology->address(s))});
      auto first = topology->start(s, s, argv).readLine(30s);
      EXPECT_TRUE(first && first->starts_with("/ip4/")) << s << " did not start";
      dials.push_back(first.value_or(""));
    }
    return dials;
  }

  // A client on `host` started by `command`, asking `servers` every 2 s.
  Peer client(const std::string& host, std::vector<std::string> command,
              const std::vector<std::string>& servers) {
    command.insert(command.end(), {"--listen", listenOn(topology->address(host)), "--interval", "2"});
    for (const auto& d : servers) command.insert(command.end(), {"--dial", d});
    Peer p{&topology->start(host, host, command), ""};
    auto first = p.child->readLine(30s);
    EXPECT_TRUE(first && first->starts_with("/ip4/")) << host << " did not start";
    p.address = first.value_or("");
    return p;
  }

  std::unique_ptr<Topology> topology;
};

TEST_F(JsAutonat, JsClientsAreConfirmedByOurServersOnlyWhenPublic) {
  const auto servers = serve({RAVO_TEST_PEER, "--autonat", "serve"});
  if (HasFailure()) return;
  Peer pub = client("pub", {RAVO_NODE, RAVO_JS_PEER, "--autonat", "v1"}, servers);
  Peer lan = client("lan", {RAVO_NODE, RAVO_JS_PEER, "--autonat", "v1"}, servers);
  if (HasFailure()) return;
  EXPECT_NE(pub.await("\"reachability\":\"Reachable\"", 90s), "");
  // By then the one behind the router has asked as often, and it asks on:
  // its address never appears.
  EXPECT_EQ(lan.await("\"reachability\"", 10s), "");
}

// js's v1 server dials back over the asker's own connection, and refuses
// that dial when the connection's port is not the listen port, which is
// always so for an asker that connected to it: it then closes the stream
// without an answer, and that connection with it, so the public asker is
// left with nobody to ask after one window of answers. Behind the router it
// refuses the private candidates with DialRefused, pass after pass. Our
// client takes both as no answer: the verdict stays Unknown and no line is
// printed.
TEST_F(JsAutonat, OurClientHandlesWhatJsServersAnswer) {
  const auto servers = serve({RAVO_NODE, RAVO_JS_PEER, "--autonat", "serve"});
  if (HasFailure()) return;
  const std::vector<std::string> ours{"env", "RAVO_TEST_PEER_LOG=DEBUG", RAVO_TEST_PEER,
                                      "--autonat", "v1"};
  Peer pub = client("pub", ours, servers);
  Peer lan = client("lan", ours, servers);
  if (HasFailure()) return;
  EXPECT_GE(topology->logged("pub", "read Dial response failed", 3, 90s), 3);
  EXPECT_GE(topology->logged("lan", "Bad status DialRefused no dialable addresses", 6, 90s), 6);
  for (Peer* p : {&pub, &lan}) {
    p->child->send("addrs");
    for (;;) {
      auto line = p->child->readLine(10s);
      ASSERT_TRUE(line) << "no answer to addrs";
      EXPECT_EQ(line->find("\"reachability\""), std::string::npos) << *line;
      if (line->find("\"addrs\"") != std::string::npos) break;
    }
  }
}
#endif

TEST(Topology, IsDeletedAfterwardsAndStandsApart) {
  std::string skip;
  std::string prefix;
  {
    auto t = Topology::make({{"a"}, {{"r", true, {"b"}}}}, skip);
    if (!t) {
      if (!skip.empty()) RAVO_MISSING(skip);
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

// A delayed access link holds each frame in both directions, and its hubs,
// wirefilter and tap devices go with the topology.
TEST(Topology, DelayedLinkHoldsFramesEachWayAndGoesWithTheTopology) {
  std::string skip;
  std::string prefix;
  std::vector<pid_t> pids;
  const std::string tapsBefore = run("ip -o tuntap show").value_or("");
  {
    auto t = Topology::make({{"pub"}, {{"r", false, {"slow"}}}, {{"slow", 50}}}, skip);
    if (!t) {
      if (!skip.empty()) RAVO_MISSING(skip);
      FAIL() << "no topology";
    }
    prefix = t->ns("pub").substr(0, t->ns("pub").rfind('-'));
    pids = t->pids();
    EXPECT_EQ(pids.size(), 3u) << "two hubs and a wirefilter";
    // A refused connection is one round trip, SYN out and RST back, over the
    // link twice: at least 100 ms, and no more than that beside ten times the
    // same from the router, whose own link holds nothing, plus a second. (The
    // first one also waits for ARP.)
    auto probe = [&](const std::string& host) -> long {
      auto& p = t->start(host, "probe " + host,
                         {"python3", "-c",
                          "import socket,time\n"
                          "for i in range(2):\n"
                          "  t=time.monotonic()\n"
                          "  try: socket.create_connection(('" +
                              t->address("pub") +
                              "',5555),timeout=5)\n"
                              "  except ConnectionRefusedError: pass\n"
                              "print(round((time.monotonic()-t)*1000),flush=True)"});
      auto ms = p.readLine(30s);
      EXPECT_TRUE(ms) << "no probe result from " << host;
      return ms ? std::stol(*ms) : -1;
    };
    const long control = probe("r");
    const long slow = probe("slow");
    std::printf(
        "[ figures  ] a refused connection: %ld ms over the delayed link, %ld ms from the "
        "router\n",
        slow, control);
    EXPECT_GE(slow, 100);
    EXPECT_LT(slow, 100 + 10 * control + 1000);
  }
  EXPECT_EQ(run("ip netns list").value_or("").find(prefix), std::string::npos);
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid << " still runs";
  EXPECT_EQ(run("ip -o tuntap show").value_or(""), tapsBefore);
}

}  // namespace
}  // namespace ravo::netns

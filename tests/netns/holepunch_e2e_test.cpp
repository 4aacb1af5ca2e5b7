// Hole punching end to end: A is a whole node of ours, made by the
// application from a host's configuration with "isRelayClient" on, behind a
// masquerading NAT. Public hosts run three AutoNAT servers, our relay (whose
// reservations last 90 s) and a js-libp2p relay; C, one of our test peers,
// sits behind a NAT of its own, and so does B, a js-libp2p peer with the
// relay transport and DCUtR, whose NAT forwards the listen port it
// announces. A learns it is not reachable, reserves on
// both relays and announces its circuit addresses in identify and in its
// record, and keeps its reservations past their first expiry. C reaches A
// through our relay and DCUtR leaves a direct connection from A's listen
// port; B reaches it through the js relay and A's forced dial replaces that
// circuit; a port forward then makes A reachable and its circuit addresses go.
// Behind symmetric NATs the relayed connection stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

#if defined(RAVO_NODE) && defined(RAVO_APP_PEER)

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool anyCircuit(const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [](const std::string& a) {
    return a.find("p2p-circuit") != std::string::npos;
  });
}

constexpr int kDiscPort = 9000;
constexpr auto kReservationTtl = 90s;

class HolePunchingE2e : public ::testing::Test {
 protected:
  void build(bool symmetric) {
    std::string skip;
    t = Topology::make({{"s1", "s2", "s3", "relay", "jsrelay"},
                        {{"ra", symmetric, {"a"}}, {"rc", symmetric, {"c"}}, {"rb", false, {"b"}}}},
                       skip);
    if (!t) {
      if (!skip.empty()) RAVO_MISSING(skip);
      FAIL() << "no topology";
    }
    std::vector<std::string> servers;
    for (const char* s : {"s1", "s2", "s3"})
      servers.push_back(startPeer(s, {RAVO_TEST_PEER, "--autonat", "serve", "--cluster-id", "0",
                                      "--listen", listenOn(t->address(s))})
                            .address);
    relay = startPeer("relay", {RAVO_TEST_PEER, "--relay", "--cluster-id", "0",
                                "--relay-reservation-ttl", std::to_string(kReservationTtl.count()),
                                "--listen", listenOn(t->address("relay"))});
    if (!symmetric)
      // js lists a public listen address only once its own AutoNAT confirmed
      // it, unless it is announced.
      jsRelay = startPeer("jsrelay", {RAVO_NODE, RAVO_JS_PEER, "--relay", "--listen",
                                      listenOn(t->address("jsrelay")), "--announce",
                                      listenOn(t->address("jsrelay"))});
    ASSERT_FALSE(HasFailure());

    std::string statics;
    for (const auto& s : servers) statics += "\"" + s + "\",";
    statics += "\"" + relay.address + "\"";
    if (!symmetric) statics += ",\"" + jsRelay.address + "\"";
    const std::string config =
        "{\"listenAddress\":\"" + t->address("a") + "\",\"tcpPort\":" + std::to_string(kPort) +
        ",\"nat\":\"none\",\"isRelayClient\":true,\"relay\":false,"
        "\"discv5Discovery\":true,\"discv5UdpPort\":" +
        std::to_string(kDiscPort) + ",\"staticnodes\":[" + statics + "],\"logLevel\":\"Warn\"}";
    // The js peers come with the plain NATs only, and need a node that keeps
    // peers without the metadata exchange.
    std::vector<std::string> app{RAVO_APP_PEER};
    if (!symmetric) app.push_back("--without-metadata");
    app.push_back(config);
    a = startPeer("a", app);

    std::vector<std::string> argv{RAVO_TEST_PEER,
                                  "--relay-client",
                                  "--hole-punch",
                                  "--cluster-id",
                                  "0",
                                  "--listen",
                                  listenOn(t->address("c")),
                                  "--interval",
                                  "2"};
    for (const auto& s : servers) argv.insert(argv.end(), {"--dial", s});
    argv.insert(argv.end(), {"--dial", relay.address});
    c = startPeer("c", argv);
    if (!symmetric) {
      // B's NAT forwards its listen port, and B announces that address.
      ASSERT_TRUE(t->forward("b", kPort));
      b = startPeer("b",
                    {RAVO_NODE, RAVO_JS_PEER, "--relay-client", "--dcutr", "--listen",
                     listenOn(t->address("b")), "--announce", listenOn(t->publicAddress("b"))});
      bId = peerIdOf(b.address);
    }
    ASSERT_FALSE(HasFailure());
    aId = peerIdOf(a.address);
    cId = peerIdOf(c.address);

    // A finds it is not reachable and reserves on both relays.
    ASSERT_NE(a.await("\"reachability\":\"NotReachable\"", 90s), "") << "A: no NotReachable";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string relayed;
    while (std::chrono::steady_clock::now() < deadline) {
      relayed = a.await("\"event\":\"relayed\"", 60s);
      if (relayed.find(circuit(relay)) != std::string::npos &&
          (symmetric || relayed.find(circuit(jsRelay)) != std::string::npos))
        break;
    }
    reservedAt = std::chrono::steady_clock::now();
    ASSERT_NE(relayed.find(circuit(relay)), std::string::npos) << relayed;
    if (!symmetric) {
      ASSERT_NE(relayed.find(circuit(jsRelay)), std::string::npos) << relayed;
    }
    // C's transport dials from its listen port only once C is not reachable.
    ASSERT_NE(c.await("\"reachability\":\"NotReachable\"", 90s), "") << "C: no NotReachable";
  }
  Peer startPeer(const std::string& host, std::vector<std::string> argv) {
    Peer p{&t->start(host, host, argv), ""};
    auto first = p.child->readLine(30s);
    EXPECT_TRUE(first && first->starts_with("/ip4/")) << host << " did not start";
    if (first) p.address = *first;
    return p;
  }
  static std::string circuit(const Peer& r) { return r.address + "/p2p-circuit"; }
  // C reaches A through our relay and pings it there.
  std::string cDialsAThroughTheRelay() {
    c.child->send("dial " + circuit(relay) + "/p2p/" + aId);
    return c.await("\"event\":\"dialled\"", 30s);
  }
  std::string relayStatus() {
    relay.child->send("status");
    return relay.await("\"event\":\"status\"", 10s);
  }

  // The only connection of `from` to `peer`, once it is direct (within a minute).
  std::vector<Conn> directTo(const std::string& peer) { return directTo(a, peer); }
  std::vector<Conn> directTo(Peer& from, const std::string& peer) {
    std::vector<Conn> conns;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      conns = connsOf(from, peer);
      if (conns.size() == 1 && !conns[0].relayed) break;
      std::this_thread::sleep_for(500ms);
    }
    return conns;
  }

  std::unique_ptr<Topology> t;
  Peer relay, jsRelay, a, b, c;
  std::string aId, bId, cId;
  std::chrono::steady_clock::time_point reservedAt;
};

TEST_F(HolePunchingE2e, ReservesAnnouncesRenewsPunchesAndStopsWhenReachable) {
  build(false);
  if (HasFatalFailure() || IsSkipped()) return;
  // Both circuit addresses, with their relays' ids, in identify and in the
  // record.
  for (const char* what : {"addrs", "record"}) {
    auto addrs = a.addrsOf(what);
    EXPECT_TRUE(holds(addrs, circuit(relay))) << what;
    EXPECT_TRUE(holds(addrs, circuit(jsRelay))) << what;
  }

  // Our relay forgets a reservation at its expiry; past it, a circuit to A
  // opens only because A renewed in time.
  std::this_thread::sleep_until(reservedAt + kReservationTtl + 10s);
  std::string dialled = cDialsAThroughTheRelay();
  ASSERT_NE(dialled.find("\"ok\":true"), std::string::npos) << dialled;
  EXPECT_NE(dialled.find("\"relayed\":true"), std::string::npos) << dialled;

  // DCUtR replaces the relayed connection: A's only connection to C runs
  // from A's listen port to C's NAT at C's listen port.
  auto conns = directTo(cId);
  ASSERT_EQ(conns.size(), 1u) << "the relayed connection is still there, or none is";
  EXPECT_FALSE(conns[0].relayed);
  EXPECT_EQ(conns[0].local, listenOn(t->address("a")));
  EXPECT_EQ(conns[0].remote, listenOn(t->publicAddress("c")));

  // B, through the js relay: B announces a public address, so A's forced
  // dial after half a second reaches it, from A's listen port.
  b.child->send("dial " + circuit(jsRelay) + "/p2p/" + aId);
  dialled = b.await("\"event\":\"dialled\"", 30s);
  ASSERT_NE(dialled.find("\"ok\":true"), std::string::npos) << dialled;
  EXPECT_NE(dialled.find("\"relayed\":true"), std::string::npos) << dialled;
  conns = directTo(bId);
  ASSERT_EQ(conns.size(), 1u) << "the relayed connection is still there, or none is";
  EXPECT_FALSE(conns[0].relayed);
  EXPECT_EQ(conns[0].local, listenOn(t->address("a")));
  EXPECT_EQ(conns[0].remote, listenOn(t->publicAddress("b")));
  // B pings on its first open connection to A, which is the relayed one until
  // B has seen it close.
  conns = directTo(b, aId);
  ASSERT_EQ(conns.size(), 1u) << "B still holds the relayed connection, or none";
  EXPECT_FALSE(conns[0].relayed);
  b.child->send("ping " + aId);
  std::string pinged = b.await("\"event\":\"pinged\"", 30s);
  EXPECT_NE(pinged.find("\"ok\":true"), std::string::npos) << pinged;

  std::string status;
  for (int i = 0; i < 20; ++i) {
    status = relayStatus();
    if (status.find("\"circuits\":0") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(status.find("\"circuits\":0"), std::string::npos) << status;

  // A port forward opens A's NAT: A turns reachable, auto-relay stops and
  // the circuit addresses leave identify and the record.
  ASSERT_TRUE(t->forward("a", kPort));
  ASSERT_NE(a.await("\"reachability\":\"Reachable\"", 90s), "") << "no Reachable verdict";
  EXPECT_NE(a.await("\"event\":\"relayed\",\"addrs\":[]", 30s), "");
  EXPECT_FALSE(anyCircuit(a.addrsOf("addrs")));
  EXPECT_FALSE(anyCircuit(a.addrsOf("record")));
}

// Behind symmetric NATs no dial of the attempt meets the other's: the
// relayed connection stays, and pings cross it.
TEST_F(HolePunchingE2e, SymmetricNatsKeepTheRelayedConnection) {
  build(true);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string dialled = cDialsAThroughTheRelay();
  ASSERT_NE(dialled.find("\"ok\":true"), std::string::npos) << dialled;
  // The attempt ends within its 15 s limit; a little more for the 2 s close.
  std::this_thread::sleep_for(20s);
  auto conns = connsOf(a, cId);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].relayed);
  dialled = cDialsAThroughTheRelay();
  EXPECT_NE(dialled.find("\"ok\":true"), std::string::npos) << dialled;
  EXPECT_NE(dialled.find("\"relayed\":true"), std::string::npos) << dialled;
  EXPECT_NE(relayStatus().find("\"circuits\":1"), std::string::npos);
}

#endif

}  // namespace
}  // namespace ravo::netns

// Hole punching in network namespaces: our peers A and B, each behind its own
// masquerading NAT, learn from three public AutoNAT servers that nobody can
// dial them, reserve on our public relay R and announce their circuit
// addresses; B dials A through R, and the DCUtR exchange that follows leaves
// a direct connection between the two NATs' public addresses at the peers'
// listen ports, while the relayed one closes and R's circuit with it; a port
// forward then makes A reachable and ends its relaying. Behind symmetric NATs
// the relayed connection stays. With delayed access links both sides of the
// exchange dial at about the same moment. And js-libp2p's DCUtR in either
// role against ours, the js peer's NAT forwarding its listen port or closed.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns/peer.h"
#include "netns/topology.h"
#include "test_support.h"

namespace ravo::netns {
namespace {

using namespace std::chrono_literals;

// Three public AutoNAT servers, our relay R, and A and B behind NATs of
// their own, all started; A and B found not reachable and reserved on R.
// Our peers log at `logLevel`.
class HolePunching : public ::testing::Test {
 protected:
  void build(bool symmetric, std::map<std::string, int> delayMs = {}) {
    makeNet({{"ra", symmetric, {"a"}}, {"rb", symmetric, {"b"}}}, std::move(delayMs));
    if (HasFatalFailure() || IsSkipped()) return;
    a = startOurs("a");
    b = startOurs("b");
    ASSERT_FALSE(HasFailure());
    aId = peerIdOf(a.address);
    bId = peerIdOf(b.address);
    for (Peer* p : {&a, &b}) {
      awaitRelayed(*p);
      if (HasFatalFailure()) return;
    }
  }
  // The public hosts and their servers and R, and `routers` behind them.
  void makeNet(std::vector<RouterSpec> routers, std::map<std::string, int> delayMs = {}) {
    std::string skip;
    t = Topology::make({{"s1", "s2", "s3", "relay"}, std::move(routers), std::move(delayMs)}, skip);
    if (!t) {
      if (!skip.empty()) RAVO_MISSING(skip);
      FAIL() << "no topology";
    }
    for (const char* s : {"s1", "s2", "s3"})
      servers.push_back(
          startPeer(s, {RAVO_TEST_PEER, "--autonat", "serve", "--listen", listenOn(t->address(s))})
              .address);
    relay = startPeer("relay",
                      {RAVO_TEST_PEER, "--relay", "--listen", listenOn(t->address("relay"))});
    ASSERT_FALSE(HasFailure());
  }
  // Our hole-punching peer on `host`, asking the servers and reserving on R.
  Peer startOurs(const std::string& host) {
    std::vector<std::string> argv{"env",          "RAVO_TEST_PEER_LOG=" + logLevel,
                                  RAVO_TEST_PEER, "--relay-client",
                                  "--hole-punch", "--listen",
                                  listenOn(t->address(host)), "--interval",
                                  "2"};
    for (const auto& s : servers) argv.insert(argv.end(), {"--dial", s});
    argv.insert(argv.end(), {"--dial", relay.address});
    return startPeer(host, argv);
  }
  // The peer learns it is not reachable and announces its address through R.
  void awaitRelayed(Peer& p) {
    std::string verdict = p.await("\"reachability\":\"NotReachable\"", 90s);
    ASSERT_NE(verdict, "") << "no NotReachable verdict";
    std::string relayed = p.await("\"event\":\"relayed\"", 60s);
    ASSERT_NE(relayed.find(circuit()), std::string::npos) << relayed;
  }
  Peer startPeer(const std::string& host, std::vector<std::string> argv) {
    Peer p{&t->start(host, host, argv), ""};
    auto first = p.child->readLine(30s);
    EXPECT_TRUE(first && first->find("/p2p/") != std::string::npos) << host << " did not start";
    if (first) p.address = *first;
    return p;
  }
  std::string circuit() const { return relay.address + "/p2p-circuit"; }
  // B (or `from`) reaches A through R.
  void bDialsAThroughTheRelay() { dialsAThroughTheRelay(b); }
  void dialsAThroughTheRelay(Peer& from) {
    from.child->send("dial " + circuit() + "/p2p/" + aId);
    std::string dialled = from.await("\"event\":\"dialled\"", 30s);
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

  // The only connection `p` has to `remoteId` once it is direct, within a
  // minute; what it has then otherwise.
  std::vector<Conn> awaitDirectOnly(Peer& p, const std::string& remoteId) {
    std::vector<Conn> conns;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      conns = connsOf(p, remoteId);
      if (conns.size() == 1 && !conns[0].relayed) break;
      std::this_thread::sleep_for(500ms);
    }
    return conns;
  }
  long circuitsAtRelayOnceZero() {
    std::string status;
    for (int i = 0; i < 20; ++i) {
      status = relayStatus();
      if (status.find("\"circuits\":0") != std::string::npos) return 0;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << status;
    return -1;
  }

  std::string logLevel = "DEBUG";
  std::unique_ptr<Topology> t;
  std::vector<std::string> servers;
  Peer relay, a, b;
  std::string aId, bId;
};

TEST_F(HolePunching, TwoPeersBehindNatsEndDirectlyConnected) {
  build(false);
  if (HasFatalFailure() || IsSkipped()) return;
  bDialsAThroughTheRelay();

  std::vector<Conn> conns = awaitDirectOnly(a, bId);
  ASSERT_EQ(conns.size(), 1u) << "the relayed connection is still there, or none is:" << conns;
  EXPECT_FALSE(conns[0].relayed);
  // The 5-tuple: from A's listen port, to B's NAT at B's listen port.
  EXPECT_EQ(conns[0].local, listenOn(t->address("a")));
  EXPECT_EQ(conns[0].remote, listenOn(t->publicAddress("b")));
  // B learns of the relayed connection's end through R, a little later.
  auto fromB = awaitDirectOnly(b, aId);
  ASSERT_EQ(fromB.size(), 1u) << fromB;
  EXPECT_EQ(fromB[0].local, listenOn(t->address("b")));
  EXPECT_EQ(fromB[0].remote, listenOn(t->publicAddress("a")));

  // The direct connection carries traffic, and R no longer relays anyone.
  echoFromB();
  EXPECT_EQ(circuitsAtRelayOnceZero(), 0);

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
// exchange runs but no dial meets the other's: A's attempt fails (all its
// dials failed, or they timed out), and the relayed connection stays and
// carries traffic.
TEST_F(HolePunching, SymmetricNatsKeepTheRelayedConnection) {
  build(true);
  if (HasFatalFailure() || IsSkipped()) return;
  bDialsAThroughTheRelay();
  // Within the attempt's 15 s limit, with room for a loaded machine.
  EXPECT_GE(t->logged("a", "Dcutr initiator could not connect to the remote peer, all connect attempts",
                      1, 60s),
            1);
  EXPECT_GE(t->logged("a", "Hole punching failed during dcutr", 1, 10s), 1);
  auto conns = connsOf(a, bId);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].relayed);
  echoFromB();
  EXPECT_NE(relayStatus().find("\"circuits\":1"), std::string::npos);
}

// The moment, in milliseconds since the epoch, of the first record in `log`
// that holds `text` (and `also`, when given) and comes after the first that
// holds `after`; -1 if none.
// Read from the record's whole stamp, date and zone offset included, so that
// two records on either side of midnight (or of a change of the zone's
// offset) are as far apart as they were written.
long long recordMs(const std::string& log, const std::string& after, const std::string& text,
                   const std::string& also = "") {
  size_t from = log.find(after);
  if (from == std::string::npos) return -1;
  static const std::regex stamp(
      R"(^\w+ (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d):(\d\d))");
  std::istringstream in(log.substr(from));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find(text) == std::string::npos || line.find(also) == std::string::npos ||
        !std::regex_search(line, m, stamp))
      continue;
    const auto field = [&](int i) { return std::stoi(m[i]); };
    const std::chrono::sys_days day{std::chrono::year(field(1)) /
                                    std::chrono::month(static_cast<unsigned>(field(2))) /
                                    std::chrono::day(static_cast<unsigned>(field(3)))};
    const long long offset = (m[8] == "-" ? -1 : 1) * (field(9) * 60LL + field(10)) * 60;
    const long long local =
        day.time_since_epoch().count() * 86400LL + (field(4) * 60LL + field(5)) * 60 + field(6);
    return (local - offset) * 1000 + field(7);
  }
  return -1;
}

// Intervals read from the stamps of records on either side of midnight, of a
// month's end, and of a change of the zone's offset.
TEST(HolePunchingRecordStamps, IntervalsHoldAcrossMidnightAndOffsetChanges) {
  struct Case {
    std::string first, second;
    long long ms;
  };
  const Case cases[] = {
      {"2026-11-01 12:00:00.100+01:00", "2026-11-01 12:00:00.300+01:00", 200},
      {"2026-11-01 23:59:59.900+00:00", "2026-11-02 00:00:00.100+00:00", 200},
      {"2026-02-28 23:59:59.950-05:00", "2026-03-01 00:00:00.050-05:00", 100},
      {"2026-12-31 23:59:59.999+14:00", "2027-01-01 00:00:00.000+14:00", 1},
      // Clocks put forward an hour at 02:00 local.
      {"2026-03-29 01:59:59.900+01:00", "2026-03-29 03:00:00.100+02:00", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " to " + c.second);
    const std::string log =
        "DBG " + c.first + " first record\nDBG " + c.second + " second record\n";
    const long long first = recordMs(log, "", "first record");
    const long long second = recordMs(log, "first record", "second record");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(second - first, c.ms);
  }
}

// The duration a record of `log` holding `text` gives as `field` (written
// as "1s250ms7us"), in whole milliseconds; -1 if there is none.
long long fieldMs(const std::string& log, const std::string& text, const std::string& field) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + field + "=(\\w+)"))) return -1;
  static const std::regex part(R"((\d+)(ms|us|ns|s|m|h))");
  static const std::map<std::string, double> unitMs{{"h", 3.6e6}, {"m", 6e4},  {"s", 1e3},
                                                    {"ms", 1},    {"us", 1e-3}, {"ns", 1e-6}};
  const std::string value = m[1];
  double ms = 0;
  for (std::sregex_iterator p(value.begin(), value.end(), part), end; p != end; ++p)
    ms += std::stod((*p)[1]) * unitMs.at((*p)[2]);
  return static_cast<long long>(ms);
}

// With 50 ms on each access link a round trip between A and B takes 200 ms
// more: A, which sends Sync, waits half its measured round trip before it
// dials, the time Sync takes to reach B, which dials on its arrival. So the
// two dials start together; without the wait they would be 100 ms apart.
// A loaded machine can stretch any interval, also between an event and its
// record, so what is checked are lower bounds from a record made before one
// event to a record made after the other: B's Connect reaches A well after B
// received A's, A dials at least the half round trip it measured after its
// Sync, and B dials after the Sync arrived. How close together the two dials
// start is measured by holepunch_bench's DelayedLinksDialSkew.
TEST_F(HolePunching, DelayedLinksStillDialTogether) {
  logLevel = "TRACE";
  build(false, {{"a", 50}, {"b", 50}});
  if (HasFatalFailure() || IsSkipped()) return;
  bDialsAThroughTheRelay();
  ASSERT_GE(t->logged("b", "Dcutr receiver has received a Sync message.", 1, 60s), 1);
  ASSERT_GE(t->logged("a", "Dcutr initiator has sent a Sync message.", 1, 10s), 1);
  // The dial records of the exchange, each to the other's NAT: the record
  // names the address, so that no other dial of the peer is taken for it.
  const auto dialRecord = [&](const std::string& label, const std::string& after,
                              const std::string& to) {
    long long ms = -1;
    for (int i = 0; i < 50 && ms < 0; ++i) {
      ms = recordMs(t->log(label), after, "Dialing remote peer", "address=" + to);
      if (ms < 0) std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(ms, 0) << label << " logged no dial to " << to;
    return ms;
  };
  const std::string sync = "Dcutr initiator has sent a Sync message.";
  const long long fromA = dialRecord("a", sync, listenOn(t->publicAddress("b")));
  const long long fromB = dialRecord("b", "Dcutr receiver has received a Sync message.",
                                     listenOn(t->publicAddress("a")));
  if (fromA < 0 || fromB < 0) return;
  const std::string aLog = t->log("a");
  const std::string back = "Dcutr initiator has received a Connect message back.";
  const long long connectReceived =
      recordMs(t->log("b"), "", "Dcutr receiver received a Connect message.");
  const long long connectBack = recordMs(aLog, "", back);
  const long long halfRtt = fieldMs(aLog, back, "halfRtt");
  const long long syncSent = recordMs(aLog, "", sync);
  ASSERT_GE(connectReceived, 0);
  ASSERT_GE(connectBack, 0);
  ASSERT_GE(halfRtt, 0) << "A's record of the Connect back gives no halfRtt";
  ASSERT_GE(syncSent, 0);
  // The links add 100 ms on the way back, of which the wirefilters' timing
  // and the coarse stamps (below) can each take a few milliseconds off.
  EXPECT_GE(connectBack - connectReceived, 100 / 2) << "the links' delay is not on the way back";
  // Records are stamped from the coarse real-time clock, which moves a tick
  // at a time, and written in whole milliseconds: an interval between two
  // stamps may read a tick and a millisecond less than it took.
  timespec tick{};
  ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &tick), 0);
  const long long slackMs = tick.tv_sec * 1000 + (tick.tv_nsec + 999'999) / 1'000'000 + 1;
  EXPECT_GE(fromA - syncSent, halfRtt - slackMs)
      << "A dialled without waiting half the round trip";
}

#ifdef RAVO_NODE
// js-libp2p's DCUtR on J, behind a NAT of its own, beside our A. Seen from
// outside, js dials from a port of its own, never from its listen port, so
// its dials never pass a NAT that has not been opened: a direct connection
// with J comes from our side's dial, to J's forwarded listen port.
class JsHolePunching : public HolePunching {
 protected:
  // The topology with A behind a closed NAT and J behind its own, whose
  // listen port is forwarded when `forwarded`; A not reachable and
  // reserved on R.
  void buildWithJs(bool forwarded) {
    makeNet({{"ra", false, {"a"}}, {"rj", false, {"j"}}});
    if (HasFatalFailure() || IsSkipped()) return;
    if (forwarded) {
      ASSERT_TRUE(t->forward("j", kPort));
    }
    a = startOurs("a");
    ASSERT_FALSE(HasFailure());
    aId = peerIdOf(a.address);
    awaitRelayed(a);
  }
  // J with DCUtR and `more` arguments, listening on its listen port when
  // `listen`, and announcing the NAT's address at that port when `announce`.
  void startJs(bool listen, bool announce, std::vector<std::string> more) {
    std::vector<std::string> argv{"env", "DEBUG=libp2p:dcutr*", RAVO_NODE, RAVO_JS_PEER,
                                  "--dcutr", "--relay-client"};
    if (listen) argv.insert(argv.end(), {"--listen", listenOn(t->address("j"))});
    if (announce) argv.insert(argv.end(), {"--announce", listenOn(t->publicAddress("j"))});
    argv.insert(argv.end(), more.begin(), more.end());
    j = startPeer("j", argv);
    jId = peerIdOf(j.address);
  }
  void expectPingFromJ() {
    j.child->send("ping " + aId);
    std::string pinged = j.await("\"event\":\"pinged\"", 30s);
    EXPECT_NE(pinged.find("\"ok\":true"), std::string::npos) << pinged;
  }
  // A's direct connection to J: from A's listen port to J's NAT at J's
  // listen port, seen by J as coming from A's NAT at A's listen port.
  void expectDirect(const Conn& c) {
    EXPECT_FALSE(c.relayed);
    EXPECT_EQ(c.local, listenOn(t->address("a")));
    EXPECT_EQ(c.remote, listenOn(t->publicAddress("j")));
    j.child->send("conns " + aId);
    const std::string fromJ = j.await("\"event\":\"conns\"", 10s);
    EXPECT_NE(fromJ.find(R"("relayed":false,"dir":"In","local":"","remote":")" +
                         listenOn(t->publicAddress("a")) + "/p2p/" + aId + "\""),
              std::string::npos)
        << fromJ;
  }

  Peer j;
  std::string jId;
};

// A dials J through R, so J runs the exchange; the three messages run, and
// A's dial from its listen port reaches J through the forward. J's own dial
// (after half its round trip, to A's NAT at A's listen port) leaves from
// another port and times out at A's NAT, so J counts its attempt failed,
// tries twice more, and keeps the relayed connection: js closes it only
// after a dial of its own succeeded. Nothing of ours closes it, as A dialled
// it.
TEST_F(JsHolePunching, JsInitiatorReachedByOurReceiversDial) {
  buildWithJs(true);
  if (HasFatalFailure() || IsSkipped()) return;
  startJs(true, true, {"--reserve", relay.address});
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(j.await("\"event\":\"reservation\"", 30s), "");

  a.child->send("dial " + circuit() + "/p2p/" + jId);
  std::string dialled = a.await("\"event\":\"dialled\"", 30s);
  EXPECT_NE(dialled.find("\"relayed\":true"), std::string::npos) << dialled;
  EXPECT_GE(t->logged("a", "Dcutr receiver has received a Sync message.", 1, 60s), 1);
  EXPECT_GE(t->logged("a", "Dcutr receiver has directly connected to the remote peer.", 1, 30s), 1);
  std::vector<Conn> direct;
  for (const auto& c : connsOf(a, jId))
    if (!c.relayed) direct.push_back(c);
  ASSERT_EQ(direct.size(), 1u);
  expectDirect(direct[0]);
}

// J dials A through R with nothing to offer: it listens on no address and
// announces none. A has no public address of J's to dial, so it runs the
// exchange, and J's answer names no address: A abandons the exchange before
// Sync, and the relayed connection stays and carries pings.
TEST_F(JsHolePunching, JsReceiverWithoutAddressesLeavesTheRelayedConnection) {
  buildWithJs(false);
  if (HasFatalFailure() || IsSkipped()) return;
  startJs(false, false, {});
  ASSERT_FALSE(HasFailure());
  dialsAThroughTheRelay(j);
  EXPECT_GE(t->logged("a",
                      "Dcutr receiver has no supported dialable addresses to connect to. "
                      "Aborting Dcutr.",
                      1, 30s),
            1);
  // Past the 2 s after which a relayed connection would close.
  std::this_thread::sleep_for(3s);
  auto conns = connsOf(a, jId);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].relayed);
  EXPECT_EQ(t->log("a").find("Dcutr initiator has sent a Sync message."), std::string::npos);
  expectPingFromJ();
}

// J announces its NAT's address at its forwarded listen port: A dials it
// directly after half a second, with no exchange, and closes the relayed
// connection.
TEST_F(JsHolePunching, JsAnnouncingItsForwardedAddressIsDialledDirectly) {
  buildWithJs(true);
  if (HasFatalFailure() || IsSkipped()) return;
  startJs(true, true, {});
  ASSERT_FALSE(HasFailure());
  dialsAThroughTheRelay(j);
  EXPECT_GE(t->logged("a", "Direct connection created.", 1, 30s), 1);
  auto conns = awaitDirectOnly(a, jId);
  ASSERT_EQ(conns.size(), 1u) << "the relayed connection is still there, or none is:" << conns;
  expectDirect(conns[0]);
  EXPECT_EQ(circuitsAtRelayOnceZero(), 0);
  EXPECT_EQ(t->log("a").find("Dcutr initiator has sent a Connect message."), std::string::npos);
  expectPingFromJ();
}
#endif

}  // namespace
}  // namespace ravo::netns

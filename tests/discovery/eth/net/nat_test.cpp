// The NAT layer against a real gateway (miniupnpd) and a scripted one, in
// network namespaces. The layer's state is process-wide and set up once per
// process, so every row runs the layer in a host program of its own in the
// rig's LAN namespace; the tests look at the router with `upnpc`, `natpmpc`
// and nft from outside it.
#include "discovery/eth/net/nat.h"

#include <gtest/gtest.h>
#include <sys/select.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sstream>

#include "discovery/eth/net/nat_rig.h"
#include "dravent/latency_bound.h"
#include "test_support.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;
using natrig::kLanAddress;
using natrig::kWanAddress;
using natrig::Mapping;
using natrig::NatHost;
using natrig::NatRig;
using natrig::Sent;

constexpr const char* kDescription = "ravo-test";

// Builds a rig into `rig`, or skips the test where namespaces are refused
// (fails it under CI).
#define RAVO_NAT_RIG(rig)                                  \
  std::string rig##Skip;                                   \
  auto rig = NatRig::make(rig##Skip);                      \
  if (!rig && !rig##Skip.empty()) RAVO_MISSING(rig##Skip); \
  ASSERT_TRUE(rig) << "the namespace rig could not be built"

class NatGateway : public ::testing::Test {
 protected:
  // A host program that died would otherwise end the test with SIGPIPE.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

std::optional<Mapping> entry(const std::vector<Mapping>& table, const std::string& protocol,
                             int externalPort) {
  for (const auto& m : table)
    if (m.protocol == protocol && m.externalPort == externalPort) return m;
  return std::nullopt;
}

std::vector<Mapping> ofClient(const std::vector<Mapping>& table, const std::string& protocol,
                              int internalPort) {
  std::vector<Mapping> found;
  for (const auto& m : table)
    if (m.protocol == protocol && m.client == kLanAddress && m.internalPort == internalPort)
      found.push_back(m);
  return found;
}

// The router's forwardings to `internalPort` of the LAN host, counted in its
// nat chain, which nft dumps at one generation.
int dnatRules(const std::string& ruleset, const std::string& protocol, int internalPort) {
  std::string marker = protocol == "TCP" ? "@nh,72,8 0x6 " : "@nh,72,8 0x11 ";
  std::string target =
      "dnat ip to " + std::string(kLanAddress) + ":" + std::to_string(internalPort);
  std::istringstream in(ruleset);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) == std::string::npos) continue;
    if (auto at = line.find(target); at != std::string::npos && at + target.size() == line.size())
      ++n;
  }
  return n;
}

// Samples the leases of the TCP and the UDP forwarding to the two internal
// ports until both have gone back up (a renewal), checking on the way that
// neither is ever doubled. False when no renewal came within `limit`.
//
// The daemon renews a NAT-PMP mapping by deleting and adding it again, which
// moves it in the table that `upnpc -l` walks entry by entry: a listing taken
// meanwhile may miss it or show it twice, so only listings with one entry
// each count for the leases.
bool renewed(NatRig& rig, int tcpPort, int udpPort, std::chrono::milliseconds limit) {
  const std::string protocols[2] = {"TCP", "UDP"};
  const int ports[2] = {tcpPort, udpPort};
  int lowest[2] = {1 << 30, 1 << 30};
  bool rose[2] = {false, false};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !(rose[0] && rose[1])) {
    auto table = rig.mappings();
    std::string ruleset = rig.routerRuleset();
    for (int i = 0; i < 2; ++i) {
      EXPECT_LE(dnatRules(ruleset, protocols[i], ports[i]), 1) << protocols[i] << " " << ports[i];
      auto each = ofClient(table, protocols[i], ports[i]);
      if (each.size() != 1) continue;
      if (each[0].lease > lowest[i]) rose[i] = true;
      lowest[i] = std::min(lowest[i], each[0].lease);
    }
    std::this_thread::sleep_for(250ms);
  }
  std::string ruleset = rig.routerRuleset();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(dnatRules(ruleset, protocols[i], ports[i]), 1);
  return rose[0] && rose[1];
}

// Whether the scripted gateway's log comes to hold what `done` looks for
// within `limit`: renewals counted as they come, however long a busy machine
// makes the renewal thread take for them.
bool logReaches(NatRig& rig, const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(rig.scriptedLog())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool waitForThreads(NatHost& host, int expected, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (host.threads() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string ip(NatStrategy s) {
  return "ip " + toString(s);
}

// The usual set-up of a row: the external address through `strategy`, then
// TCP port 40000 and UDP port 40001 mapped as asked.
::testing::AssertionResult mapsTheUsualPorts(NatHost& host, NatStrategy strategy) {
  std::string address = host.ask(ip(strategy));
  if (address != std::string("ip ") + kWanAddress)
    return ::testing::AssertionFailure() << "address: " << address;
  std::string ports = host.ask(std::string("redirect 40000 40001 ") + kDescription);
  if (ports != "ports 40000 40001") return ::testing::AssertionFailure() << "ports: " << ports;
  return ::testing::AssertionSuccess();
}

bool hasDnatTo(NatRig& rig, int port) {
  return rig.routerRuleset().find("dnat ip to " + std::string(kLanAddress) + ":" +
                                  std::to_string(port)) != std::string::npos;
}

// ---- external address ----

enum class Gateway { Daemon, DaemonUpnpOff, DaemonNatPmpOff, Nothing, Disconnected, NotAnAddress };

struct AddressStep {
  NatStrategy strategy;
  bool found;  // the WAN address, or nothing
  NatStrategy strategyAfter;
  bool upnpTried;    // SSDP searches were sent
  bool natpmpTried;  // a NAT-PMP request was sent
};

struct AddressRow {
  const char* name;
  Gateway gateway;
  std::vector<AddressStep> steps;
};

void PrintTo(const AddressRow& row, std::ostream* os) {
  *os << row.name;
}

class ExternalAddress : public NatGateway, public ::testing::WithParamInterface<AddressRow> {};

TEST_P(ExternalAddress, ByGatewayAndStrategy) {
  const AddressRow& row = GetParam();
  RAVO_NAT_RIG(rig);
  switch (row.gateway) {
    case Gateway::Daemon:
      ASSERT_TRUE(rig->startDaemon());
      break;
    case Gateway::DaemonUpnpOff:
      ASSERT_TRUE(rig->startDaemon({.upnp = false}));
      break;
    case Gateway::DaemonNatPmpOff:
      ASSERT_TRUE(rig->startDaemon({.natpmp = false}));
      break;
    case Gateway::Nothing:
      break;
    case Gateway::Disconnected:
      ASSERT_TRUE(rig->startScripted({.status = "Disconnected"}));
      break;
    case Gateway::NotAnAddress:
      ASSERT_TRUE(rig->startScripted({.externalIp = "gateway.invalid"}));
      break;
  }
  NatHost host(*rig, NatHost::Kind::Linked);
  for (const auto& step : row.steps) {
    SCOPED_TRACE(toString(step.strategy));
    Sent before = rig->sent();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(host.ask(ip(step.strategy)),
              step.found ? std::string("ip ") + kWanAddress : "ip none");
    auto took = std::chrono::steady_clock::now() - started;
    Sent after = rig->sent();
    // The control: a round trip to the same host that asks no gateway.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(host.ask("strategy"), "strategy " + toString(step.strategyAfter));
    const Duration bound = testing::latencyBound(Duration::fromNanos(
        std::chrono::nanoseconds(std::chrono::steady_clock::now() - started).count()));
    const auto slack = std::chrono::nanoseconds(bound.nanos());
    EXPECT_EQ(after.ssdp > before.ssdp, step.upnpTried);
    EXPECT_EQ(after.natpmp > before.natpmp, step.natpmpTried);
    if (!step.upnpTried && !step.natpmpTried) {
      EXPECT_EQ(after.all, before.all);
    }
    // Unanswered searches cost the discovery wait, which miniupnpc stretches
    // to a second for each of its four search types; a closed NAT-PMP port
    // fails at once. Beyond that, ten times the control and a second.
    if (row.gateway == Gateway::Nothing && step.strategy == NatStrategy::NatUpnp) {
      EXPECT_GE(took, 150ms);
      EXPECT_LT(took, 5s + slack);
    }
    if (row.gateway == Gateway::DaemonNatPmpOff) {
      EXPECT_LT(took, slack);
    }
  }
  EXPECT_EQ(host.exit(), 0);
}

using enum NatStrategy;
INSTANTIATE_TEST_SUITE_P(
    Rows, ExternalAddress,
    ::testing::Values(
        AddressRow{"BothProtocols",
                   Gateway::Daemon,
                   {{NatNone, false, NatNone, false, false},
                    {NatUpnp, true, NatUpnp, true, false},
                    {NatPmp, true, NatPmp, false, true},
                    {NatAny, true, NatUpnp, true, false}}},
        AddressRow{"UpnpOff",
                   Gateway::DaemonUpnpOff,
                   {{NatUpnp, false, NatNone, true, false},
                    {NatAny, true, NatPmp, true, true},
                    {NatPmp, true, NatPmp, false, true}}},
        AddressRow{"NatPmpOff", Gateway::DaemonNatPmpOff, {{NatPmp, false, NatNone, false, true}}},
        AddressRow{"NoGateway",
                   Gateway::Nothing,
                   {{NatUpnp, false, NatNone, true, false}, {NatAny, false, NatNone, true, true}}},
        AddressRow{
            "ReportedDisconnected", Gateway::Disconnected, {{NatUpnp, true, NatUpnp, true, false}}},
        AddressRow{
            "NotAnIpAddress", Gateway::NotAnAddress, {{NatAny, false, NatNone, true, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- mapping, renewal and removal ----

struct MappingRow {
  const char* name;
  NatStrategy strategy;
  // The forwardings' description on the daemon: ours over UPnP, the
  // daemon's own over NAT-PMP.
  std::string tcpDescription, udpDescription;
};

void PrintTo(const MappingRow& row, std::ostream* os) {
  *os << row.name;
}

class CrossThreadMapping : public NatGateway, public ::testing::WithParamInterface<MappingRow> {};

TEST_P(CrossThreadMapping, IsRenewedAndRemovedAtExit) {
  const MappingRow& row = GetParam();
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon());
  NatHost host(*rig, NatHost::Kind::Linked);
  ASSERT_EQ(host.ask("timing 3000 100"), "timing");
  int threads = host.threads();
  ASSERT_TRUE(mapsTheUsualPorts(host, row.strategy));
  EXPECT_EQ(host.threads(), threads + 1);

  auto table = rig->mappings();
  auto tcp = entry(table, "TCP", 40000);
  auto udp = entry(table, "UDP", 40001);
  ASSERT_TRUE(tcp && udp);
  EXPECT_EQ(tcp->client, kLanAddress);
  EXPECT_EQ(tcp->internalPort, 40000);
  EXPECT_EQ(tcp->description, row.tcpDescription);
  EXPECT_EQ(udp->internalPort, 40001);
  EXPECT_EQ(udp->description, row.udpDescription);
  for (const auto& m : {*tcp, *udp}) {
    EXPECT_LE(m.lease, 3600);
    EXPECT_GE(m.lease, 3590);
  }
  EXPECT_TRUE(hasDnatTo(*rig, 40000));
  EXPECT_TRUE(hasDnatTo(*rig, 40001));

  EXPECT_TRUE(renewed(*rig, 40000, 40001, 8s));

  EXPECT_EQ(host.exit(), 0);
  EXPECT_TRUE(rig->mappings().empty());
  EXPECT_FALSE(hasDnatTo(*rig, 40000));
  EXPECT_FALSE(hasDnatTo(*rig, 40001));
}

INSTANTIATE_TEST_SUITE_P(Rows, CrossThreadMapping,
                         ::testing::Values(MappingRow{"Upnp", NatStrategy::NatUpnp, kDescription,
                                                      kDescription},
                                           MappingRow{"NatPmp", NatStrategy::NatPmp,
                                                      "NAT-PMP 40000 tcp", "NAT-PMP 40001 udp"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NatGateway, CrossThreadNatPmpKeepsThePublicPortTheGatewayChose) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon());
  // Public port 40000 already goes to another port of this host, so the
  // gateway gives the node's port 40000 another public port.
  for (const char* protocol : {"tcp", "udp"})
    ASSERT_TRUE(rig->inLan(std::string("natpmpc -a 40000 40100 ") + protocol + " 3600"));
  NatHost host(*rig, NatHost::Kind::Linked);
  ASSERT_EQ(host.ask("timing 3000 100"), "timing");
  ASSERT_EQ(host.ask(ip(NatStrategy::NatPmp)), std::string("ip ") + kWanAddress);
  std::string ports = host.ask(std::string("redirect 40000 40000 ") + kDescription);
  unsigned tcpPort = 0, udpPort = 0;
  ASSERT_EQ(std::sscanf(ports.c_str(), "ports %u %u", &tcpPort, &udpPort), 2) << ports;
  EXPECT_NE(tcpPort, 40000u);
  EXPECT_NE(udpPort, 40000u);

  auto table = rig->mappings();
  auto tcp = ofClient(table, "TCP", 40000);
  auto udp = ofClient(table, "UDP", 40000);
  ASSERT_EQ(tcp.size(), 1u);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(tcp[0].externalPort, static_cast<int>(tcpPort));
  EXPECT_EQ(udp[0].externalPort, static_cast<int>(udpPort));

  // Each renewal asks again for private port 40000 and keeps that mapping.
  EXPECT_TRUE(renewed(*rig, 40000, 40000, 8s));
  EXPECT_NE(rig->routerRuleset().find("th dport " + std::to_string(tcpPort) + " dnat ip to " +
                                      kLanAddress + ":40000"),
            std::string::npos);

  EXPECT_EQ(host.exit(), 0);
  table = rig->mappings();
  EXPECT_TRUE(ofClient(table, "TCP", 40000).empty());
  EXPECT_TRUE(ofClient(table, "UDP", 40000).empty());
  // The test's own forwardings stay.
  EXPECT_EQ(ofClient(table, "TCP", 40100).size(), 1u);
  EXPECT_EQ(ofClient(table, "UDP", 40100).size(), 1u);
}

TEST_F(NatGateway, DeniedUdpPortLeavesTheTcpMappingAndStartsNoThread) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon({.deniedPorts = {50000}}));
  NatHost host(*rig, NatHost::Kind::Linked);
  ASSERT_EQ(host.ask(ip(NatStrategy::NatUpnp)), std::string("ip ") + kWanAddress);
  int threads = host.threads();
  EXPECT_EQ(host.ask(std::string("redirect 40000 50000 ") + kDescription), "ports none");
  EXPECT_EQ(host.threads(), threads);
  EXPECT_EQ(host.exit(), 0);
  // Nothing removes the TCP mapping: no thread started, so no removal is owed.
  auto table = rig->mappings();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].protocol, "TCP");
  EXPECT_EQ(table[0].externalPort, 40000);
  EXPECT_EQ(table[0].description, kDescription);
  EXPECT_NE(rig->daemonLog().find("UPnP permission rule 0 matched : port mapping rejected"),
            std::string::npos);
}

TEST_F(NatGateway, CrossThreadRedirectBeforeAnyAddressMapsNothing) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon());
  NatHost host(*rig, NatHost::Kind::Linked);
  int threads = host.threads();
  Sent before = rig->sent();
  EXPECT_EQ(host.ask(std::string("redirect 40000 40001 ") + kDescription), "ports 0 0");
  // Its renewal thread finds no mechanism and ends at once.
  EXPECT_TRUE(waitForThreads(host, threads, 2s));
  EXPECT_EQ(host.exit(), 0);
  EXPECT_EQ(rig->sent().all, before.all);
  EXPECT_TRUE(rig->mappings().empty());
}

TEST_F(NatGateway, CrossThreadRenewalWhoseDiscoveryFailsEndsButRemovalIsTried) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon());
  NatHost host(*rig, NatHost::Kind::Linked);
  ASSERT_EQ(host.ask("timing 1000 100"), "timing");
  ASSERT_EQ(host.ask(ip(NatStrategy::NatUpnp)), std::string("ip ") + kWanAddress);
  int threads = host.threads();
  // From here on the LAN's searches go nowhere: the renewal thread's own
  // discovery fails, while the mapping requests (HTTP) still pass.
  ASSERT_TRUE(rig->inLan("nft add table inet block"));
  ASSERT_TRUE(
      rig->inLan("nft add chain inet block output '{ type filter hook output priority 10; }'"));
  ASSERT_TRUE(rig->inLan("nft add rule inet block output udp dport 1900 drop"));
  ASSERT_EQ(host.ask(std::string("redirect 40000 40001 ") + kDescription), "ports 40000 40001");
  EXPECT_TRUE(waitForThreads(host, threads, 3s));
  // Three renewal intervals on, nothing renewed.
  std::this_thread::sleep_for(3s);
  auto tcp = entry(rig->mappings(), "TCP", 40000);
  ASSERT_TRUE(tcp);
  EXPECT_LE(tcp->lease, 3597);

  ASSERT_TRUE(rig->inLan("nft delete table inet block"));
  Sent before = rig->sent();
  EXPECT_EQ(host.exit(), 0);
  EXPECT_GT(rig->sent().ssdp, before.ssdp);
  EXPECT_TRUE(rig->mappings().empty());
}

TEST_F(NatGateway, CrossThreadPermanentLeaseWhereOnlyThoseAreSupported) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startScripted({.permanentOnly = true}));
  NatHost host(*rig, NatHost::Kind::Linked);
  ASSERT_EQ(host.ask("timing 1000 100"), "timing");
  ASSERT_TRUE(mapsTheUsualPorts(host, NatStrategy::NatUpnp));
  static const std::regex add(
      R"(^action AddPortMapping .*NewLeaseDuration=(\d*) .*NewProtocol=(\w+))");
  // The two refused and asked again, and renewals after them.
  EXPECT_TRUE(logReaches(
      *rig,
      [](const std::vector<std::string>& log) {
        return std::count_if(log.begin(), log.end(),
                             [](const std::string& l) { return std::regex_search(l, add); }) >= 5;
      },
      30s));
  EXPECT_EQ(host.exit(), 0);

  // The lease asked for each AddPortMapping, in order, as "<protocol> <lease>".
  std::vector<std::string> adds;
  int deletes = 0;
  for (const auto& line : rig->scriptedLog()) {
    std::smatch m;
    if (std::regex_search(line, m, add))
      adds.push_back(std::string(m[2]) + " " + std::string(m[1]));
    if (line.starts_with("action DeletePortMapping NewExternalPort=4000")) ++deletes;
  }
  ASSERT_GE(adds.size(), 5u);
  EXPECT_EQ(adds[0], "TCP 3600");
  // The refusal is remembered: every later request, renewals too, asks "0".
  for (size_t i = 1; i < adds.size(); ++i) EXPECT_EQ(adds[i].substr(4), "0") << i;
  EXPECT_EQ(adds[2], "UDP 0");
  EXPECT_EQ(deletes, 2);
}

// ---- removal by the host programs ----

TEST_F(NatGateway, CrossThreadUnloadingTheSharedObjectRemovesTheMappings) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon());
  NatHost host(*rig, NatHost::Kind::SharedObject);
  int threads = host.threads();
  ASSERT_TRUE(mapsTheUsualPorts(host, NatStrategy::NatUpnp));
  EXPECT_EQ(rig->mappings().size(), 2u);
  EXPECT_EQ(host.threads(), threads + 1);
  // Gone from memory, with its thread, and the mappings with it.
  EXPECT_EQ(host.ask("unload"), "unloaded 0");
  EXPECT_TRUE(rig->mappings().empty());
  EXPECT_EQ(host.threads(), threads);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host.threads(), threads);
  EXPECT_EQ(host.exit(), 0);
}

TEST_F(NatGateway, CrossThreadStopNatThreadRemovesOnce) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon());
  NatHost host(*rig, NatHost::Kind::Linked);
  int threads = host.threads();
  ASSERT_TRUE(mapsTheUsualPorts(host, NatStrategy::NatUpnp));
  EXPECT_EQ(rig->mappings().size(), 2u);
  EXPECT_EQ(host.ask("stop"), "stopped");
  EXPECT_TRUE(rig->mappings().empty());
  EXPECT_EQ(host.threads(), threads);
  Sent before = rig->sent();
  EXPECT_EQ(host.ask("stop"), "stopped");
  EXPECT_EQ(host.exit(), 0);
  EXPECT_EQ(rig->sent().all, before.all);
}

// A forked child holds neither the renewal thread nor the mappings: its
// removal does nothing, and the parent's mapping lives on.
TEST_F(NatGateway, CrossThreadForkedChildLeavesTheMappings) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon());
  NatHost host(*rig, NatHost::Kind::Linked);
  int threads = host.threads();
  ASSERT_TRUE(mapsTheUsualPorts(host, NatStrategy::NatUpnp));
  Sent before = rig->sent();
  EXPECT_EQ(host.ask("forkstop"), "child 0");
  EXPECT_EQ(rig->sent().all, before.all);
  EXPECT_EQ(rig->mappings().size(), 2u);
  EXPECT_EQ(host.threads(), threads + 1);
  EXPECT_EQ(host.exit(), 0);
  EXPECT_TRUE(rig->mappings().empty());
}

// A gateway whose answer to a retransmission comes late: before each answer
// the client finds the one to its previous request, and must not take it for
// its own.
TEST_F(NatGateway, CrossThreadNatPmpLateAnswersAreNotTakenForOthers) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startScripted({.natpmpLate = true}));
  NatHost host(*rig, NatHost::Kind::Linked);
  ASSERT_EQ(host.ask("timing 1000 100"), "timing");
  ASSERT_TRUE(mapsTheUsualPorts(host, NatStrategy::NatPmp));
  auto countIn = [](const std::vector<std::string>& log, const std::string& line) {
    return std::count(log.begin(), log.end(), line);
  };
  EXPECT_TRUE(logReaches(
      *rig,
      [&](const std::vector<std::string>& log) {
        return countIn(log, "natpmp map TCP 40000 40000 3600") >= 2 &&
               countIn(log, "natpmp map UDP 40001 40001 3600") >= 2;
      },
      30s));
  EXPECT_EQ(host.exit(), 0);
  auto log = rig->scriptedLog();
  auto count = [&](const std::string& line) { return countIn(log, line); };
  // The mapping, at least one renewal, and the removal.
  EXPECT_GE(count("natpmp map TCP 40000 40000 3600"), 2);
  EXPECT_GE(count("natpmp map UDP 40001 40001 3600"), 2);
  EXPECT_GE(count("natpmp map TCP 40000 40000 0"), 1);
  EXPECT_GE(count("natpmp map UDP 40001 40001 0"), 1);
}

// The NAT-PMP socket of a host with many descriptors is past FD_SETSIZE.
TEST_F(NatGateway, CrossThreadNatPmpWithDescriptorsPastFdSetSize) {
  RAVO_NAT_RIG(rig);
  ASSERT_TRUE(rig->startDaemon());
  NatHost host(*rig, NatHost::Kind::Linked);
  std::string fds = host.ask("fds 1100");
  ASSERT_TRUE(fds.starts_with("fds ")) << fds;
  if (std::stoi(fds.substr(4)) < FD_SETSIZE) GTEST_SKIP() << "descriptors are limited here";
  ASSERT_TRUE(mapsTheUsualPorts(host, NatStrategy::NatPmp));
  EXPECT_EQ(host.exit(), 0);
  EXPECT_TRUE(rig->mappings().empty());
}

}  // namespace
}  // namespace ravo

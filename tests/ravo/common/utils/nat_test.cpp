/*
 * Runs setupNat against a scripted gateway and checks the answer, the error texts, the log lines
 * and how often the gateway is asked. Discovery is guarded by the process-wide flag behind
 * singletonNat(): a run that reaches the gateway leaves it set, and later runs then get an empty
 * answer. The fixture therefore clears the flag around each test, and tests that need several
 * discoveries clear it again in between. One test uses the build's own layer inside a network
 * namespace instead of the script. The last test, on constructMultiaddrStr, shares no state with
 * the others.
 */
#include "ravo/common/utils/nat.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/quillspire/log_test_support.h"
#include "test_support.h"

namespace ravo {
namespace {

// A gateway that answers as scripted and counts what it was asked.
class ScriptedNat : public NatLayer {
 public:
  // An empty value plays a gateway that gives no address, while failIp makes the call throw; the
  // tests treat these as two separate paths.
  std::optional<IpAddress> ip = parseIpAddress("203.0.113.7");
  bool failIp = false;
  std::optional<std::pair<uint16_t, uint16_t>> ports = std::pair<uint16_t, uint16_t>{40001, 40002};
  bool failPorts = false;
  // Atomic because the race test calls run() from four threads, and the count has to be right even
  // when more than one of them gets through.
  std::atomic<int> ipCalls{0};
  std::optional<NatStrategy> lastStrategy;
  std::string lastDescription;

  std::optional<IpAddress> getExternalIP(NatStrategy s, bool quiet) override {
    ++ipCalls;
    lastStrategy = s;
    EXPECT_FALSE(quiet);
    if (failIp) throw CatchableError("no gateway answered");
    return ip;
  }
  std::optional<std::pair<uint16_t, uint16_t>> redirectPorts(uint16_t tcp, uint16_t udp,
                                                             std::string_view desc) override {
    // The two ports are those run() passes in. They differ so that swapped arguments would be
    // noticed.
    EXPECT_EQ(tcp, 60000);
    EXPECT_EQ(udp, 9000);
    lastDescription = desc;
    if (failPorts) throw CatchableError("mapping refused");
    return ports;
  }
};

class NatSetup : public ::testing::Test {
 protected:
  void SetUp() override { singletonNat().store(false); }
  void TearDown() override { singletonNat().store(false); }
  Result<NatAnswer, std::string> run(std::string_view conf) {
    return setupNat(conf, "ravo-test", 60000, 9000, nat);
  }
  bool logged(std::string_view text) {
    for (const auto& line : capture.text())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  ScriptedNat nat;
  ravo::testing::LogCapture capture;
};

TEST_F(NatSetup, MethodsAreChosenInAnyCase) {
  struct Case {
    const char* conf;
    NatStrategy strategy;
  } cases[] = {
      {"ANY", NatStrategy::NatAny}, {"Upnp", NatStrategy::NatUpnp}, {"pmp", NatStrategy::NatPmp}};
  for (const auto& c : cases) {
    // Without this the second method would find discovery already done and get an empty answer.
    singletonNat().store(false);
    auto r = run(c.conf);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(nat.lastStrategy, c.strategy) << c.conf;
    EXPECT_EQ(r.value(), (NatAnswer{parseIpAddress("203.0.113.7"), 40001, 40002}));
    EXPECT_EQ(nat.lastDescription, "ravo-test");
  }
}

TEST_F(NatSetup, FixedAddressesAndErrors) {
  EXPECT_EQ(run("extip:1.2.3.4").value(), (NatAnswer{parseIpAddress("1.2.3.4"), {}, {}}));
  // What follows "extip:" is taken whole, so the colons of an IPv6 address do no harm.
  EXPECT_EQ(run("extip:2001:db8::1").value().ip, parseIpAddress("2001:db8::1"));
  // A fixed address neither sets the flag nor asks the gateway, so it does not use up the one
  // discovery.
  EXPECT_FALSE(singletonNat().load());
  EXPECT_EQ(nat.ipCalls, 0);
  // The "extip:" prefix must be in lower case, unlike "none" and the method names.
  EXPECT_EQ(run("EXTIP:1.2.3.4").error(), "not a valid NAT mechanism: EXTIP:1.2.3.4");
  EXPECT_EQ(run("foo").error(), "not a valid NAT mechanism: foo");
  EXPECT_EQ(run("extip:1.2.3").error(), "not a valid IP address: 1.2.3");
  EXPECT_EQ(run("extip:").error(), "not a valid IP address: ");
  EXPECT_EQ(run("none").value(), NatAnswer{});
  EXPECT_EQ(run("NONE").value(), NatAnswer{});
  EXPECT_EQ(nat.ipCalls, 0);
}

TEST_F(NatSetup, FailuresLeaveMembersAbsent) {
  // A refused mapping costs only the ports: the error is logged and the address already found is
  // kept.
  nat.failPorts = true;
  auto r = run("any");
  EXPECT_EQ(r.value(), (NatAnswer{parseIpAddress("203.0.113.7"), {}, {}}));
  EXPECT_TRUE(logged("unable to determine external ports"));

  singletonNat().store(false);
  nat.failPorts = false;
  // Absent ports without an exception lead to the same answer as the thrown error above.
  nat.ports.reset();
  EXPECT_EQ(run("any").value(), (NatAnswer{parseIpAddress("203.0.113.7"), {}, {}}));

  singletonNat().store(false);
  nat.failIp = true;
  EXPECT_EQ(run("any").value(), NatAnswer{});
  EXPECT_TRUE(logged("exception in setupNat"));
  EXPECT_TRUE(logged("no gateway answered"));
}

TEST_F(NatSetup, OncePerProcess) {
  // A discovery that finds nothing still counts as done: the second run leaves ipCalls at 1.
  nat.ip.reset();
  EXPECT_EQ(run("any").value(), NatAnswer{});
  EXPECT_EQ(nat.ipCalls, 1);
  EXPECT_EQ(run("any").value(), NatAnswer{});
  EXPECT_EQ(nat.ipCalls, 1);
  EXPECT_TRUE(logged("NAT already initialized, skipping as cannot be done multiple times"));
}

TEST_F(NatSetup, CrossThreadRaceRunsDiscoveryOnce) {
  for (int round = 0; round < 50; ++round) {
    singletonNat().store(false);
    nat.ipCalls = 0;
    std::vector<std::thread> threads;
    // The results are dropped because the threads that lose the race get an empty answer; only the
    // number of gateway calls matters here.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)run("any"); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(nat.ipCalls, 1) << round;
  }
}

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The build's layer is the port-mapping one: it searches for a gateway rather
// than refuse. It runs on a thread inside a namespace of its own, whose only
// route leads into a veth pair that ends in the same namespace, where nobody
// answers; an nft counter sees the searches.
TEST_F(NatSetup, CrossThreadBuildLayerSearchesTheGateway) {
  std::string ns = "ravo-natsetup-" + std::to_string(getpid());
  if (!sh("ip netns add " + ns))
    RAVO_MISSING("network namespaces are not permitted here (ip netns add failed)");
  bool built = sh("ip -n " + ns + " link add v0 type veth peer name v1") &&
               sh("ip -n " + ns + " link set v1 up") && sh("ip -n " + ns + " link set v0 up") &&
               sh("ip -n " + ns + " addr add 10.99.0.2/24 dev v0") &&
               sh("ip -n " + ns + " route add default via 10.99.0.1") &&
               sh("ip netns exec " + ns +
                  " nft add table inet probe '{ chain output { type filter hook output priority 0;"
                  " udp dport 1900 counter; }; }'");
  // Starts as an error, so a thread that returns early at open or setns shows up below as "not
  // run".
  Result<NatAnswer, std::string> r = err(std::string("not run"));
  if (built) {
    // setns moves only the calling thread, so a short-lived thread keeps the rest of the process
    // in its own network namespace.
    std::thread([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      r = setupNat("upnp", "ravo-test", 60000, 60000);
    }).join();
  }
  std::string counters;
  if (FILE* p = popen(("ip netns exec " + ns + " nft list table inet probe").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) counters += buf;
    pclose(p);
  }
  // Comes after the counters are read and before the assertions, since a failing ASSERT returns at
  // once and would leave the namespace behind.
  sh("ip netns del " + ns);
  ASSERT_TRUE(built);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value(), NatAnswer{});
  EXPECT_FALSE(logged("exception in setupNat"));
  EXPECT_EQ(counters.find("counter packets 0 "), std::string::npos) << counters;
  // Needed beside the check above, which an empty listing would pass as well.
  EXPECT_NE(counters.find("counter packets "), std::string::npos) << counters;
}

TEST(MultiaddrStr, PeerTexts) {
  auto id = PeerId::init(std::string_view("16Uiu2HAmPLe7Mzm8TsYUubgCAW1aJoeFScxrLj8ppHFivPo97bUZ"))
                .value();
  auto peer = RemotePeerInfo::init(id, {MultiAddress::init("/ip4/1.2.3.4/tcp/60000").value(),
                                        MultiAddress::init("/ip4/5.6.7.8/tcp/1").value()});
  // Only the first of the two addresses is used; a peer with no address gives an empty string.
  EXPECT_EQ(constructMultiaddrStr(*peer), "/ip4/1.2.3.4/tcp/60000/p2p/" + toString(id));
  EXPECT_EQ(constructMultiaddrStr(*RemotePeerInfo::init(id)), "");
}

}  // namespace
}  // namespace ravo

// The online monitor against dnsmasq on loopback (its query log tells when no
// query came), its cycles on a test clock and its DNS probes real: port 53 of
// addresses of this test process's own, so no query leaves 127.0.0.0/8.
#include "ravo/node/health_monitor/online_monitor.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "dnsmasq_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "health_clock.h"
#include "libp2p/key_test_support.h"
#include "libp2p/nameresolving/dnsresolver.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const std::string Answering = "online.probe.test";
const std::string Unknown = "missing.probe.test";
const std::string DnsAddress = processAddress(140);
const std::string NoServerAddress = processAddress(141);
const std::string SilentAddress = processAddress(142);

// A UDP socket on port 53 that takes queries and never answers.
class SilentServer {
 public:
  explicit SilentServer(const std::string& ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bound = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentServer() { ::close(fd_); }
  bool bound = false;

 private:
  int fd_ = -1;
};

class OnlineMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v dnsmasq >/dev/null 2>&1") != 0)
      RAVO_MISSING("dnsmasq (package dnsmasq-base) is not installed");
    dns = std::make_unique<Dnsmasq>(
        std::vector<std::string>{DnsAddress},
        std::vector<std::string>{"--address=/" + Answering + "/127.0.0.1", "--local=/test/"}, 53,
        ::testing::TempDir() + "dnsmasq_online_" + std::to_string(getpid()) + ".log");
    ASSERT_TRUE(dns->running());
  }
  void TearDown() override {
    if (monitor) {
      waitFor(monitor->stopOnlineMonitor());
      EXPECT_EQ(monitor->runningTasks(), 0u);
    }
    steps(5);
  }

  // A monitor asking `servers` for `host`, its cycles on the test clock.
  Rc<OnlineMonitor> make(std::vector<std::string> servers, const std::string& host = Answering) {
    std::vector<IpAddress> ips;
    for (const auto& s : servers) ips.push_back(parseIpAddress(s));
    OnlineMonitorEnv env;
    env.probeHost = host;
    env.sleep = clock.sleeper();
    monitor = OnlineMonitor::init(ips, testRng("online"), env);
    return monitor;
  }
  Rc<OnOnlineStateChange> recorder(std::vector<bool>* heard) {
    return makeRc<OnOnlineStateChange>([heard](bool online) { heard->push_back(online); });
  }
  // Starts the loop and waits for its first cycle to end.
  void start() {
    monitor->startOnlineMonitor();
    ASSERT_TRUE(eventually([&] { return clock.running().size() == 1; }, seconds(20)));
  }
  // Ends the 5 s pause and waits for the next cycle to end (a probe of a
  // server that never answers takes 5 s).
  void cycle() {
    EXPECT_THAT(clock.running(), ElementsAre(OnlineCheckInterval));
    ASSERT_TRUE(clock.wakeOldest());
    ASSERT_TRUE(eventually([&] { return clock.running().size() == 1; }, seconds(20)));
  }
  static void addPeerTo(PeerStore& store, const std::string& label, Connectedness state) {
    auto peer = remotePeer(label);
    peer->connectedness = state;
    addPeer(store, *peer);
  }

  std::unique_ptr<Dnsmasq> dns;
  HealthClock clock;
  Rc<OnlineMonitor> monitor;
  std::vector<bool> heard;
};

TEST_F(OnlineMonitorTest, CyclesOverPeersAndNameServers) {
  struct Row {
    const char* what;
    std::vector<std::string> servers;
    std::string host;
    // Peers in the store (absent: no store set).
    std::optional<std::vector<Connectedness>> peers;
    bool online;
    bool queried;
  } rows[] = {
      {"a connected peer: online, no query", {DnsAddress}, Unknown, {{Connectedness::Connected}},
       true, false},
      {"no peer, the probe name answered", {DnsAddress}, Answering, {{}}, true, true},
      {"no peer, the probe name unknown", {DnsAddress}, Unknown, {{}}, false, true},
      {"no peer, no server on the address", {NoServerAddress}, Answering, {{}}, false, false},
      {"no peer, no name servers", {}, Answering, {{}}, false, false},
      {"a peer known but not connected",
       {DnsAddress},
       Unknown,
       {{Connectedness::NotConnected, Connectedness::CanConnect, Connectedness::CannotConnect}},
       false,
       true},
      {"no peer store: every cycle probes", {DnsAddress}, Answering, std::nullopt, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    heard.clear();
    make(r.servers, r.host);
    auto store = PeerStore::create(nullptr);
    if (r.peers) {
      int i = 0;
      for (auto state : *r.peers) addPeerTo(*store, "peer " + std::to_string(i++), state);
      monitor->setPeerStore(store);
    }
    monitor->addOnlineStateObserver(recorder(&heard));
    const size_t before = dns->queries();
    start();
    cycle();
    cycle();
    EXPECT_THAT(heard, SizeIs(3));
    EXPECT_THAT(heard, Each(r.online)) << "every cycle, changed or not";
    EXPECT_EQ(monitor->amIOnline(), r.online);
    const size_t queries = dns->queries() - before;
    if (r.queried)
      EXPECT_EQ(queries, 6u) << "A and AAAA in each of three cycles";
    else
      EXPECT_EQ(queries, 0u);
    waitFor(monitor->stopOnlineMonitor());
  }
}

TEST_F(OnlineMonitorTest, ObserversAreCalledOnceEachInTheOrderAdded) {
  make({DnsAddress});
  std::vector<std::string> calls;
  auto first = makeRc<OnOnlineStateChange>([&](bool) { calls.push_back("first"); });
  auto second = makeRc<OnOnlineStateChange>([&](bool) { calls.push_back("second"); });
  monitor->addOnlineStateObserver(first);
  monitor->addOnlineStateObserver(second);
  monitor->addOnlineStateObserver(first);
  EXPECT_THAT(monitor->onlineStateObservers, SizeIs(2));
  start();
  cycle();
  EXPECT_THAT(calls, ElementsAre("first", "second", "first", "second"));
}

TEST_F(OnlineMonitorTest, WithoutObserversNothingIsAskedAndTheFlagStaysFalse) {
  make({DnsAddress});
  auto store = PeerStore::create(nullptr);
  addPeerTo(*store, "connected", Connectedness::Connected);
  monitor->setPeerStore(store);
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  start();
  cycle();
  EXPECT_FALSE(monitor->amIOnline()) << "whatever the store holds";
  EXPECT_EQ(dns->queries(), 0u);
  EXPECT_THAT(logRecords(capture, "No online state observers registered, cannot notify about "
                                  "online state change"),
              SizeIs(2));
}

TEST_F(OnlineMonitorTest, AServerThatNeverAnswersGivesFalseAfterItsLimit) {
  SilentServer silent(SilentAddress);
  ASSERT_TRUE(silent.bound);
  make({SilentAddress});
  monitor->addOnlineStateObserver(recorder(&heard));
  const Moment began = now();
  start();
  EXPECT_GE(now() - began, DnsQueryTimeout - milliseconds(100));
  EXPECT_THAT(heard, ElementsAre(false));
  EXPECT_THAT(clock.running(), ElementsAre(seconds(5))) << "the next cycle 5 s later";
}

TEST_F(OnlineMonitorTest, AStopDuringAProbeChangesNothingAndTheLastFlagStays) {
  OnlineMonitorEnv env;
  env.sleep = clock.sleeper();
  // The first probe answers at once, the second never.
  std::vector<Future<bool>> probes;
  env.probe = [&probes](std::vector<IpAddress>) -> Future<bool> {
    probes.push_back(probes.empty() ? Future<bool>::completedWith(true)
                                    : Future<bool>::init("online test probe"));
    return probes.back();
  };
  monitor = OnlineMonitor::init({parseIpAddress(DnsAddress)}, testRng("online"), env);
  monitor->addOnlineStateObserver(recorder(&heard));
  start();
  ASSERT_TRUE(clock.wakeOldest());
  ASSERT_THAT(probes, SizeIs(2));
  ASSERT_FALSE(probes[1].finished());
  waitFor(monitor->stopOnlineMonitor());
  EXPECT_TRUE(probes[1].cancelled());
  EXPECT_EQ(monitor->runningTasks(), 0u);
  EXPECT_THAT(heard, ElementsAre(true)) << "the stopped cycle told nobody";
  EXPECT_TRUE(monitor->amIOnline()) << "the last value stays";
}

TEST_F(OnlineMonitorTest, AFailingCycleIsLoggedAndTheNextOneRuns) {
  std::vector<IpAddress> servers{parseIpAddress(DnsAddress)};
  OnlineMonitorEnv env;
  env.sleep = clock.sleeper();
  int probes = 0;
  env.probe = [&probes](std::vector<IpAddress>) -> Future<bool> {
    if (++probes == 1) throw TransportAddressError("bad name server address");
    return Future<bool>::completedWith(true);
  };
  monitor = OnlineMonitor::init(servers, testRng("online"), env);
  monitor->addOnlineStateObserver(recorder(&heard));
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  start();
  auto errors = logRecords(capture, "Failed to update the online state");
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_NE(errors[0].find("bad name server address"), std::string::npos) << errors[0];
  EXPECT_THAT(heard, IsEmpty());
  cycle();
  EXPECT_THAT(heard, ElementsAre(true));
}

}  // namespace
}  // namespace ravo::testing

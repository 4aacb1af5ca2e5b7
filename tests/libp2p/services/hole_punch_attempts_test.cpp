// One host's fresh peer ids (every dial here leaves from 127.0.0.1) reach our
// node N through its relay R, each announcing 64 addresses where nothing
// answers, so that every direct dial a hole-punch attempt makes there stays
// half-open until the dialler gives up. Everything runs over real sockets in
// a network namespace of the test's own (`PrivateNetwork`): R, N and ten
// honest peers on 127.0.0.x, the announced hosts in 13.0.0.0/8, routed
// nowhere outside the namespace. Right after the attack N dials the honest
// peers as its peer manager does, with no slot forced. The attack is sized by
// the ids it sends; `RAVO_HOLE_PUNCH_ATTACK` raises the first test's to a
// full-size attack for a manual run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/services/hpservice.h"
#include "libp2p/services/private_network.h"
#include "libp2p/switch_support.h"
#include "libp2p/utils/heap_support.h"
#include "test_support.h"

namespace ravo {
namespace {

MultiAddress ma(const std::string& text) {
  return MultiAddress::init(text).value();
}

// Tells nothing: N's reachability stays unknown and auto-relay stays off.
class SilentAutonat : public ReachabilityService {
 public:
  void statusAndConfidenceHandler(StatusAndConfidenceHandler) override {}
  Future<void, Raises<CancelledError, LPError>> run(Rc<Switch>) override {
    return Future<void, Raises<CancelledError, LPError>>::completedVoid();
  }
};

// The 64 addresses id `i` announces: 13.<i/256>.<i%256>.1 to .64, port 4001.
std::vector<MultiAddress> unanswering(int i) {
  std::vector<MultiAddress> out;
  const std::string net =
      "/ip4/13." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".";
  for (int k = 1; k <= 64; ++k) out.push_back(ma(net + std::to_string(k) + "/tcp/4001"));
  return out;
}

long descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class HolePunchAttempts : public testing::SwitchTest {
 protected:
  void SetUp() override {
    testing::SwitchTest::SetUp();
    std::string skip;
    net_ = std::make_unique<testing::PrivateNetwork>(skip);
    if (!skip.empty()) RAVO_MISSING(skip);
    // Every dial here leaves from 127.0.0.1, N's and the attacker's alike, so R
    // keeps no share per address: what it lets reach N is its circuit bound.
    relay = testing::testSwitch(
        testing::SwitchOptions{
            "hp relay", true, {"yamux"}, 1, 50, "127.0.0.51", "", nullptr, nullptr, 0},
        relay::Relay::make());
    waitFor(relay->start());
    started.push_back(relay);
    auto client = relay::RelayClient::make();
    // One connection per peer and a shared pool of 50, as the node has.
    node = testing::testSwitch(
        testing::SwitchOptions{"hp node", true, {"yamux"}, 1, 50, "127.0.0.52"}, client);
    hp = HPService::make(makeRc<SilentAutonat>(),
                         AutoRelayService::make(2, client, {}, testing::testRng("hp autorelay")));
    node->services = {hp};
    waitFor(node->start());
    started.push_back(node);
    auto rsvp = waitFor(client->reserve(relay->peerInfo->peerId, relay->peerInfo->addrs));
    ASSERT_FALSE(rsvp.addrs.empty());
    circuit = ma(toString(rsvp.addrs.at(0)) + "/p2p-circuit");
    for (int i = 0; i < 10; ++i)
      honest.push_back(
          start("hp honest " + std::to_string(i), "127.0.0." + std::to_string(61 + i)));
    ASSERT_EQ(ownDials(), 10) << "before the attack";
  }
  void TearDown() override {
    for (auto& a : attackers) waitFor(a->stop());
    for (auto& s : started) waitFor(s->stop());
    net_.reset();
    testing::SwitchTest::TearDown();
  }
  Rc<Switch> start(const std::string& label, const std::string& host,
                   Rc<LPProtocol> circuitRelay = nullptr) {
    auto s = testing::testSwitch(testing::SwitchOptions{label, true, {"yamux"}, 1, 50, host},
                                 circuitRelay);
    waitFor(s->start());
    started.push_back(s);
    return s;
  }

  // Attacker id `i` reaches N through R, and N has identified it (and so
  // learnt its 64 addresses).
  Rc<Switch> attack(int i) {
    auto a = testing::testSwitch(
        testing::SwitchOptions{
            "hp attacker " + std::to_string(i), true, {"yamux"}, 1, 50, "127.0.0.41"},
        relay::RelayClient::make());
    waitFor(a->start());
    a->peerInfo->addrs = unanswering(i);
    const PeerId id = a->peerInfo->peerId;
    auto reached = a->connect(node->peerInfo->peerId, {circuit}, false);
    waitFor(join(reached));
    EXPECT_TRUE(reached.completed())
        << "attacker " << i << ": " << (reached.failed() ? errorMsg(reached.error()) : "");
    EXPECT_TRUE(testing::eventually([&] {
      return !node->peerStore->book<AddressBook>()[id].empty();
    })) << "attacker "
        << i << " identified";
    return a;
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

  // Every attempt that runs has a dial in progress, as each has once its
  // pause is over, unless they are past their addresses.
  bool dialling() {
    return testing::eventually(
        [&] { return testing::PrivateNetwork::halfOpen() >= long(hp->attemptsRunning()); },
        seconds(10));
  }

  // Nothing of the attempts is left: none runs and no dial of theirs waits.
  bool nothingLeft() {
    return testing::eventually(
        [&] { return hp->attemptsRunning() == 0 && testing::PrivateNetwork::halfOpen() == 0; },
        seconds(30));
  }

  std::unique_ptr<testing::PrivateNetwork> net_;
  Rc<Switch> relay, node;
  Rc<HPService> hp;
  MultiAddress circuit;
  std::vector<Rc<Switch>> honest, started, attackers;
};

// Each id leaves as soon as N has identified it, and the next one comes.
TEST_F(HolePunchAttempts, FreshIdsThatComeAndGoLeaveTheNodesOwnDials) {
  int ids = 64;
  if (const char* env = std::getenv("RAVO_HOLE_PUNCH_ATTACK")) ids = std::atoi(env);
  const int64_t rssBefore = testing::residentBytes();
  const size_t heapBefore = testing::heapInUse();
  long peakHalfOpen = 0;
  size_t peakAttempts = 0;
  for (int i = 0; i < ids; ++i) {
    auto a = attack(i);
    peakAttempts = std::max(peakAttempts, hp->attemptsRunning());
    waitFor(a->stop());
    peakHalfOpen = std::max(peakHalfOpen, testing::PrivateNetwork::halfOpen());
    peakAttempts = std::max(peakAttempts, hp->attemptsRunning());
  }
  // The attempts still running have got past their pause and are dialling.
  EXPECT_TRUE(dialling());
  peakHalfOpen = std::max(peakHalfOpen, testing::PrivateNetwork::halfOpen());
  const long halfOpenAfter = testing::PrivateNetwork::halfOpen();
  const long fdsAfter = descriptors();
  const int64_t rssAfter = testing::residentBytes();
  const size_t heapAfter = testing::heapInUse();
  const int own = ownDials();
  const bool ended = nothingLeft();
  std::cout << "[ figures  ] " << ids << " ids that came and went: at most " << peakHalfOpen
            << " half-open dials and " << peakAttempts << " attempts at once, " << halfOpenAfter
            << " half-open and " << fdsAfter << " descriptors after the last, RSS "
            << rssBefore / (1 << 20) << " -> " << rssAfter / (1 << 20)
            << " MiB, heap " << heapBefore / (1 << 20) << " -> " << heapAfter / (1 << 20)
            << " MiB; N's own dials right after: " << own
            << " of 10; nothing left after: " << (ended ? "yes" : "no") << std::endl;

  EXPECT_EQ(own, 10);
  EXPECT_LE(peakHalfOpen, node->connManager->maxHolePunchDials);
  EXPECT_LE(peakAttempts, HolePunchAttemptsPerRelayAddress);
  EXPECT_TRUE(ended);
}

// Sixteen ids (all R lets reach one destination at once) keep their relayed
// connections: to N they all come from R's address, whose attempts are only
// its share, their dials no more, and all of it ends when the ids leave.
TEST_F(HolePunchAttempts, IdsThatStayHoldOnlyTheirRelaysShareAndEndWhenTheyLeave) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const double refusedBefore = testing::metricSample(holePunchAttemptsRefused(), "address_share");
  for (int i = 0; i < 16; ++i) attackers.push_back(attack(i));
  const bool started = hp->attemptsRunning() > 0;
  const bool allDialling = dialling();
  const size_t attempts = hp->attemptsRunning();
  const long halfOpen = testing::PrivateNetwork::halfOpen();
  const int own = ownDials();
  for (auto& a : attackers) waitFor(a->stop());
  attackers.clear();
  const bool ended = nothingLeft();
  std::cout << "[ figures  ] 16 ids that stay: " << attempts << " attempts and " << halfOpen
            << " half-open dials; N's own dials: " << own << " of 10; nothing left after they "
            << "left: " << (ended ? "yes" : "no") << std::endl;

  EXPECT_TRUE(started);
  EXPECT_TRUE(allDialling);
  EXPECT_EQ(attempts, HolePunchAttemptsPerRelayAddress);
  EXPECT_LE(halfOpen, long(HolePunchAttemptsPerRelayAddress));
  EXPECT_EQ(own, 10);
  EXPECT_EQ(testing::metricSample(holePunchAttemptsRefused(), "address_share"),
            refusedBefore + 16 - double(HolePunchAttemptsPerRelayAddress));
  EXPECT_EQ(testing::loggedLines(capture, "Refusing hole-punch attempts"), 1u);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ravo

// One host's fresh peer ids (every dial here leaves from 127.0.0.1) reach our
// node N through its relay R, each announcing 64 addresses where nothing
// answers, so that every direct dial a hole-punch attempt makes there stays
// half-open until the dialler gives up. Everything runs over real sockets in
// a network namespace of the test's own (`PrivateNetwork`): R, N and ten
// honest peers on 127.0.0.x, the announced hosts in 13.0.0.0/8, routed
// nowhere outside the namespace. Right after the attack N dials the honest
// peers as its peer manager does, with no slot forced. The attack is sized by
// the ids it sends; `RAVO_HOLE_PUNCH_ATTACK` raises the first test's to a
// full-size attack for a manual run. The last test's honest peers reach N
// through R too, from public addresses in 14.0.0.0/8 that the namespace's
// loopback takes, and count whether N's attempt dials them directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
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
#include "libp2p/services/silent_autonat.h"
#include "libp2p/switch_support.h"
#include "libp2p/utils/heap_support.h"
#include "test_support.h"

namespace ravo {
namespace {

MultiAddress ma(const std::string& text) {
  return MultiAddress::init(text).value();
}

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

// A TCP listener that completes every handshake and then says nothing: the
// one address an attack id announces, so that N's direct dial to it hangs in
// its security handshake until the dialler gives up. It tells whether it was
// dialled, and whether every dial has ended since (the dialler closed).
class SilentListener {
 public:
  explicit SilentListener(const std::string& host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "silent listener at " << host;
    addr_ = ma("/ip4/" + host + "/tcp/" + std::to_string(ntohs(a.sin_port)));
  }
  ~SilentListener() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  const MultiAddress& addr() const { return addr_; }
  bool dialled() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
      accepted_.push_back(c);
    return !accepted_.empty();
  }
  // Every dial that came has been closed by the dialler.
  bool dialsEnded() {
    if (!dialled()) return false;
    char b;
    for (int c : accepted_)
      if (::recv(c, &b, 1, MSG_DONTWAIT | MSG_PEEK) != 0) return false;
    return true;
  }

 private:
  int fd_ = -1;
  MultiAddress addr_;
  std::vector<int> accepted_;
};

// One host's ids through one relay, the host's or ours. Each announces a
// silent listener of the host's, and leaves unless N dials it within
// `Patience` of its joining; at most `Undialled` wait at once, so the host
// sends its next id when its oldest undialled one goes. An id that N dials
// stays until N's dial ends, and then the host sends a fresh id at once, so
// that a place N frees finds the host's id joining first.
struct AttackIds {
  static constexpr size_t Undialled = 2;
  static constexpr Duration Patience = DirectDialDelay + seconds(1);
  struct Id {
    Rc<Switch> sw;
    std::unique_ptr<SilentListener> silent;
    Moment joined;
  };
  std::string host;
  // The public address of the host's that its ids announce.
  std::string announced;
  MultiAddress via;
  std::deque<Id> ids;
  int sent = 0;
  int dialled = 0;
};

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
            "hp relay", true, {"yamux"}, 1, 50, "127.0.0.31", "", nullptr, nullptr, 0},
        relay::Relay::make());
    waitFor(relay->start());
    started.push_back(relay);
    client = relay::RelayClient::make();
    // One connection per peer and a shared pool of 50, as the node has.
    node = testing::testSwitch(
        testing::SwitchOptions{"hp node", true, {"yamux"}, 1, 50, "127.0.0.32"}, client);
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

  // The host sends one more id through `a`'s relay, once fewer than
  // `Undialled` of its ids there wait undialled; those whose dial ended go.
  // How many of its ids' dials had ended.
  int sendId(AttackIds& a) {
    int ended = prune(a);
    auto undialled = [&] {
      for (auto it = a.ids.begin(); it != a.ids.end(); ++it)
        if (!it->silent->dialled()) return it;
      return a.ids.end();
    };
    auto count = [&] {
      return size_t(
          std::count_if(a.ids.begin(), a.ids.end(), [](auto& i) { return !i.silent->dialled(); }));
    };
    while (count() >= AttackIds::Undialled) {
      auto oldest = undialled();
      testing::eventually(
          [&] { return oldest->silent->dialled() || now() - oldest->joined > AttackIds::Patience; },
          AttackIds::Patience + AttackIds::Patience);
      if (oldest->silent->dialled()) continue;
      waitFor(oldest->sw->stop());
      a.ids.erase(oldest);
    }
    auto silent = std::make_unique<SilentListener>(a.announced);
    auto sw = testing::testSwitch(
        testing::SwitchOptions{
            "hp id " + a.host + " " + std::to_string(a.sent), true, {"yamux"}, 1, 50, a.host},
        relay::RelayClient::make());
    ++a.sent;
    waitFor(sw->start());
    sw->peerInfo->addrs = {silent->addr()};
    const PeerId id = sw->peerInfo->peerId;
    auto reached = sw->connect(node->peerInfo->peerId, {a.via}, false);
    waitFor(join(reached));
    if (!reached.completed() ||
        !testing::eventually([&] { return !node->peerStore->book<AddressBook>()[id].empty(); })) {
      waitFor(sw->stop());
      return ended;
    }
    a.ids.push_back({sw, std::move(silent), now()});
    return ended;
  }
  int prune(AttackIds& a) {
    int ended = 0;
    for (auto it = a.ids.begin(); it != a.ids.end();) {
      if (!it->silent->dialsEnded()) {
        ++it;
        continue;
      }
      ++ended;
      ++a.dialled;
      waitFor(it->sw->stop());
      it = a.ids.erase(it);
    }
    return ended;
  }
  void leave(AttackIds& a) {
    for (auto& i : a.ids) {
      a.dialled += i.silent->dialled();
      waitFor(i.sw->stop());
    }
    a.ids.clear();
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
  Rc<relay::RelayClient> client;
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
            << rssBefore / (1 << 20) << " -> " << rssAfter / (1 << 20) << " MiB, heap "
            << heapBefore / (1 << 20) << " -> " << heapAfter / (1 << 20)
            << " MiB; N's own dials right after: " << own
            << " of 10; nothing left after: " << (ended ? "yes" : "no") << std::endl;

  EXPECT_EQ(own, 10);
  EXPECT_LE(peakHalfOpen, node->connManager->maxHolePunchDials);
  EXPECT_LE(peakAttempts, HolePunchAttemptsPerRelayAddress);
  EXPECT_TRUE(ended);
}

// Sixteen ids (all R lets reach one destination at once) keep their relayed
// connections: to N they all come from R's address, whose attempts are only
// its share, their dials no more, the rest wait in line, and all of it ends
// when the ids leave.
TEST_F(HolePunchAttempts, IdsThatStayHoldOnlyTheirRelaysShareAndEndWhenTheyLeave) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const double waitedBefore = testing::metricSample(holePunchAttemptsWaited(), "address_share");
  for (int i = 0; i < 16; ++i) attackers.push_back(attack(i));
  const bool started = hp->attemptsRunning() > 0;
  const bool allDialling = dialling();
  const size_t attempts = hp->attemptsRunning();
  const size_t waiting = hp->waiting();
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
  EXPECT_EQ(waiting, 16 - HolePunchAttemptsPerRelayAddress);
  EXPECT_EQ(testing::metricSample(holePunchAttemptsWaited(), "address_share"),
            waitedBefore + 16 - double(HolePunchAttemptsPerRelayAddress));
  EXPECT_EQ(testing::loggedLines(capture, "Hole-punch attempts wait for a place"), 1u);
  EXPECT_TRUE(ended);
  EXPECT_EQ(hp->waiting(), 0u);
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

// Ten honest peers reach N through its relay R, each announcing the address
// it listens at, while one host keeps sending ids whose one address N's
// direct dial hangs at: from four addresses that act as relays of their own
// (N holds a reservation at each only so that these relays of ours forward;
// a hostile host needs none), or from one address through R. Each honest
// peer counts whether N dials it directly. The attack is sized by ids: six
// through each of the host's relays first, four between honest peers, then
// one for every dial of its own that ends, until each honest peer has been
// dialled or the host has sent 64 of those.
TEST_F(HolePunchAttempts, AHostSendingIdsLeavesHonestRelayedPeersTheirAttempts) {
  struct Row {
    std::string name;
    int pseudoRelays;  // 0: the ids come through R
  };
  const std::vector<Row> rows = {{"four pseudo-relays", 4}, {"one address through R", 0}};
  // Public addresses: the host's four and the honest peers' ten.
  for (int h : {41, 42, 43, 44, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80})
    ASSERT_TRUE(net_->addHost("14.0.0." + std::to_string(h)));
  int host = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const double waitedBefore = testing::metricSample(holePunchAttemptsWaited(), "address_share") +
                                testing::metricSample(holePunchAttemptsWaited(), "full");
    std::deque<AttackIds> attack;
    for (int k = 0; k < std::max(1, row.pseudoRelays); ++k) {
      AttackIds a;
      a.host = "127.0.0." + std::to_string(41 + k);
      a.announced = "14.0.0." + std::to_string(41 + k);
      a.via = circuit;
      if (row.pseudoRelays > 0) {
        // No share per address: every id's dial leaves from 127.0.0.1.
        testing::SwitchOptions o{"hp pseudo relay " + a.host, true, {"yamux"}, 1, 50, a.host};
        o.maxIncomingPerAddress = 0;
        auto r = testing::testSwitch(o, relay::Relay::make());
        waitFor(r->start());
        started.push_back(r);
        auto rsvp = waitFor(client->reserve(r->peerInfo->peerId, r->peerInfo->addrs));
        ASSERT_FALSE(rsvp.addrs.empty());
        a.via = ma(toString(rsvp.addrs.at(0)) + "/p2p-circuit");
      }
      attack.push_back(std::move(a));
    }
    for (auto& a : attack)
      for (int i = 0; i < 6; ++i) sendId(a);

    // An honest peer that N has dialled leaves, as the host's own dials do,
    // so that the pool holds what the attack makes it hold and no more.
    std::vector<Rc<Switch>> peers;
    int dialledHonest = 0;
    auto served = [&] {
      for (auto it = peers.begin(); it != peers.end();) {
        if (!hasDirectConnection(*node, (*it)->peerInfo->peerId)) {
          ++it;
          continue;
        }
        ++dialledHonest;
        waitFor((*it)->stop());
        it = peers.erase(it);
      }
      return dialledHonest;
    };
    size_t turn = 0;
    for (int h = 0; h < 10; ++h) {
      const std::string at = "14.0.0." + std::to_string(71 + h);
      auto p = testing::testSwitch(
          testing::SwitchOptions{
              "hp relayed honest " + std::to_string(host++), true, {"yamux"}, 1, 50, at},
          relay::RelayClient::make());
      waitFor(p->start());
      auto reached = p->connect(node->peerInfo->peerId, {circuit}, false);
      waitFor(join(reached));
      EXPECT_TRUE(reached.completed()) << "honest " << h;
      peers.push_back(p);
      for (int i = 0; i < 4; ++i) {
        sendId(attack[turn++ % attack.size()]);
        served();
      }
    }
    int refills = 0;
    while (refills < 64 && served() < 10) {
      int ended = 0;
      const bool moved = testing::eventually(
          [&] {
            if (served() == 10) return true;
            for (auto& a : attack) ended += prune(a);
            return ended > 0;
          },
          seconds(30));
      if (!moved || served() == 10) break;
      for (; ended > 0 && refills < 64; --ended, ++refills) sendId(attack[turn++ % attack.size()]);
    }
    const int honestServed = served();
    const size_t waitingAtEnd = hp->waiting();
    int sent = 0, dialled = 0;
    for (auto& a : attack) {
      leave(a);
      sent += a.sent;
      dialled += a.dialled;
    }
    const double waited = testing::metricSample(holePunchAttemptsWaited(), "address_share") +
                          testing::metricSample(holePunchAttemptsWaited(), "full") - waitedBefore;
    std::cout << "[ figures  ] " << row.name << ": " << sent << " ids sent, " << dialled
              << " of them dialled; honest relayed peers dialled: " << honestServed << " of 10; "
              << waited << " waits, " << waitingAtEnd << " waiting at the end" << std::endl;
    EXPECT_GE(honestServed, 8);
    for (auto& p : peers) waitFor(p->stop());
    EXPECT_TRUE(nothingLeft());
    EXPECT_TRUE(testing::eventually([&] { return hp->waiting() == 0; }));
  }
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

// One host as four pseudo-relays at 127.0.0.51 to .54, each bringing sixteen
// fresh ids at once: 64 relayed connections against the 40 places N's
// incoming connections may take, so the host holds them all and its waiting
// ids take each place freed. An id leaves 1.5 s after it joined unless N
// dials it (its one address is a listener of the host's that never answers),
// and the host sends a fresh one at once. Meanwhile ten honest peers reach N
// through R one after another, each announcing the public address it listens
// at, and each counts whether N dials it directly; a dialled one leaves. The
// attack is sized by the ids it sends: the 64, then for each honest peer
// until N is done with it (dialled it, or ended its attempt without a dial),
// and at most 640 in all.
TEST_F(HolePunchAttempts, PseudoRelaysHoldingTheIncomingPartLeaveHonestRelayedPeersTheirDials) {
  constexpr int PerRelay = 16;
  constexpr int MaxRefills = 640;
  constexpr Duration Patience = milliseconds(1500);
  for (int h : {51, 52, 53, 54, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80})
    ASSERT_TRUE(net_->addHost("14.0.0." + std::to_string(h)));
  std::vector<AttackIds> attack(4);
  for (int k = 0; k < 4; ++k) {
    AttackIds& a = attack[size_t(k)];
    a.host = "127.0.0." + std::to_string(51 + k);
    a.announced = "14.0.0." + std::to_string(51 + k);
    testing::SwitchOptions o{"hp churn relay " + a.host, true, {"yamux"}, 1, 50, a.host};
    o.maxIncomingPerAddress = 0;
    auto r = testing::testSwitch(o, relay::Relay::make());
    waitFor(r->start());
    started.push_back(r);
    auto rsvp = waitFor(client->reserve(r->peerInfo->peerId, r->peerInfo->addrs));
    ASSERT_FALSE(rsvp.addrs.empty());
    a.via = ma(toString(rsvp.addrs.at(0)) + "/p2p-circuit");
  }
  const double refusedBefore = testing::metricSample(holePunchSlotsRefused(), "reserve");
  // One fresh id through `a`'s relay; it counts as joined once its
  // connection is up, whether N has a place for it yet or not.
  auto send = [&](AttackIds& a) {
    auto silent = std::make_unique<SilentListener>(a.announced);
    auto sw = testing::testSwitch(
        testing::SwitchOptions{
            "hp churn id " + a.host + " " + std::to_string(a.sent), true, {"yamux"}, 1, 50, a.host},
        relay::RelayClient::make());
    ++a.sent;
    waitFor(sw->start());
    sw->peerInfo->addrs = {silent->addr()};
    waitFor(join(sw->connect(node->peerInfo->peerId, {a.via}, false)));
    a.ids.push_back({sw, std::move(silent), now()});
  };
  int refills = 0;
  // The ids N has not dialled within their patience, and those whose dials
  // have ended, leave; each is replaced by a fresh one while refills last.
  auto churn = [&] {
    for (auto& a : attack) {
      int left = 0;
      for (auto it = a.ids.begin(); it != a.ids.end();) {
        const bool dialled = it->silent->dialled();
        if (dialled ? !it->silent->dialsEnded() : now() - it->joined < Patience) {
          ++it;
          continue;
        }
        a.dialled += dialled;
        waitFor(it->sw->stop());
        it = a.ids.erase(it);
        ++left;
      }
      for (; left > 0 && refills < MaxRefills; --left, ++refills) send(a);
    }
  };
  for (int i = 0; i < PerRelay; ++i)
    for (auto& a : attack) send(a);
  const bool filled = testing::eventually(
      [&] {
        churn();
        return node->connManager->slotsAvailable(Direction::In) == 0;
      },
      seconds(30));
  ASSERT_TRUE(filled) << "the host's relayed ids do not hold N's incoming part";

  int dialledHonest = 0, fullAtArrival = 0;
  for (int h = 0; h < 10; ++h) {
    fullAtArrival += node->connManager->slotsAvailable(Direction::In) == 0;
    auto p = testing::testSwitch(testing::SwitchOptions{"hp churned honest " + std::to_string(h),
                                                        true,
                                                        {"yamux"},
                                                        1,
                                                        50,
                                                        "14.0.0." + std::to_string(71 + h)},
                                 relay::RelayClient::make());
    waitFor(p->start());
    const PeerId id = p->peerInfo->peerId;
    auto reached = p->connect(node->peerInfo->peerId, {circuit}, false);
    waitFor(join(reached));
    EXPECT_TRUE(reached.completed()) << "honest " << h;
    // N is done with it once it was dialled, or once its attempt was seen
    // and has ended (an attempt lasts at least its half-second pause).
    bool seen = false;
    auto done = [&] {
      if (hasDirectConnection(*node, id)) return true;
      const bool busy = hp->isWaiting(id) || hp->isAttempting(id);
      seen = seen || busy;
      return seen && !busy;
    };
    while (!done() && refills < MaxRefills) {
      churn();
      waitFor(sleepAsync(milliseconds(10)));
    }
    // Past the refills, N's attempt still runs its course.
    testing::eventually(done, HolePunchAttemptTimeout);
    dialledHonest += hasDirectConnection(*node, id);
    waitFor(p->stop());
  }
  int sent = 0, dialled = 0;
  for (auto& a : attack) {
    leave(a);
    sent += a.sent;
    dialled += a.dialled;
  }
  const double refused = testing::metricSample(holePunchSlotsRefused(), "reserve") - refusedBefore;
  std::cout << "[ figures  ] 4 pseudo-relays of " << PerRelay << " churning ids: " << sent
            << " ids sent, " << dialled << " of them dialled; the incoming part full at "
            << fullAtArrival
            << " of 10 honest arrivals; honest relayed peers dialled: " << dialledHonest
            << " of 10; hole-punch dials refused for the reserve: " << refused << std::endl;
  EXPECT_GE(dialledHonest, 8);
  EXPECT_TRUE(nothingLeft());
}

}  // namespace
}  // namespace ravo

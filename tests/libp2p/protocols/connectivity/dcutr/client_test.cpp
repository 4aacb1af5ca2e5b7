// The DCUtR initiator and receiver on 127.0.0.1, over a relayed connection of
// our own relay: against each other, against a scripted receiver (our codec
// driven by the test, answering with chosen bytes) and against a scripted
// initiator sending crafted frames, with a test clock for the round trip and
// the time limits.
#include "libp2p/protocols/connectivity/dcutr/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/connectivity/dcutr/server.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/protocols/connectivity/relay/relay_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/switch_support.h"

namespace ravo::dcutr {
namespace {

using testing::failure;
using testing::frameOf;

MultiAddress ma(const std::string& text) { return MultiAddress::init(text).value(); }

// Waits shorter than a second pass at once and are recorded; longer ones (the
// time limits) stay pending until `expire`.
struct TestClock {
  Moment t = Moment::fromNanos(1'000'000'000'000);
  std::vector<Duration> shortSleeps;
  std::vector<Future<void, CancelOnly>> held;

  LoopClock clock() {
    return LoopClock{[this] { return t; },
                     [this](Duration d) -> Future<void, CancelOnly> {
                       if (d < seconds(1)) {
                         shortSleeps.push_back(d);
                         return Future<void, CancelOnly>::completedVoid();
                       }
                       auto f = Future<void, CancelOnly>::init("TestClock.sleep");
                       held.push_back(f);
                       return f;
                     }};
  }
  void expire() {
    for (auto& f : held)
      if (!f.finished()) f.complete();
  }
};

// A receiver that records what arrives and answers with the bytes given.
class ScriptedReceiver : public LPProtocol {
 public:
  Bytes answer;
  Duration answerDelay;  // the round trip the initiator should measure
  TestClock* clock = nullptr;
  std::vector<DcutrMsg> got;
  int streams = 0;
  bool endedAfterAnswer = false;

  ScriptedReceiver() {
    setCodec(std::string(DcutrCodec));
    setHandler([this](Rc<Connection> conn, std::string) { return serve(conn); });
  }
  Future<void> serve(Rc<Connection> conn) {
    Rc<ScriptedReceiver> self(this);
    ++streams;
    got.push_back(decode(co_await conn->readLp(DcutrMaxMessageSize)));
    if (clock) clock->t += answerDelay;
    co_await conn->write(answer);
    auto next = conn->readLp(DcutrMaxMessageSize);
    co_await awaitFinished(next);
    if (next.completed())
      got.push_back(decode(next.value()));
    else
      endedAfterAnswer = true;
  }
};

class DcutrSockets : public testing::SwitchTest {
 protected:
  void SetUp() override {
    testing::SwitchTest::SetUp();
    relay = start("dcutr relay", "127.0.0.31", relay::Relay::make());
    auto aClient = relay::RelayClient::make();
    a = start("dcutr a", "127.0.0.32", aClient);
    b = start("dcutr b", "127.0.0.33", relay::RelayClient::make());
    auto rsvp = waitFor(aClient->reserve(relay->peerInfo->peerId, relay->peerInfo->addrs));
    ASSERT_FALSE(rsvp.addrs.empty());
    // b reaches a through the relay; a is the one that would start an upgrade.
    waitFor(b->connect(a->peerInfo->peerId,
                       {ma(toString(rsvp.addrs.at(0)) + "/p2p-circuit")}, false));
  }
  void TearDown() override {
    clock.expire();
    for (auto& s : started) waitFor(s->stop());
    testing::SwitchTest::TearDown();
  }
  Rc<Switch> start(const std::string& label, const std::string& host,
                   Rc<LPProtocol> circuitRelay = nullptr) {
    auto s = testing::testSwitch(testing::SwitchOptions{label, true, {"yamux"}, 2, 50, host},
                                 circuitRelay);
    waitFor(s->start());
    started.push_back(s);
    return s;
  }
  Rc<ScriptedReceiver> scriptedReceiver(Bytes answer) {
    auto r = makeRc<ScriptedReceiver>();
    r->answer = std::move(answer);
    r->clock = &clock;
    waitFor(r->start());
    b->mount(r);
    return r;
  }
  Rc<Dcutr> receiverOnB() {
    auto r = Dcutr::make(b, DefaultConnectTimeout, DefaultMaxDialableAddrs, clock.clock());
    waitFor(r->start());
    b->mount(r);
    return r;
  }
  // How b's connections to a are carried: relayed or direct, one flag each.
  std::vector<bool> bToA() {
    std::vector<bool> relayed;
    auto conns = b->connManager->getConnections();
    auto it = conns.find(a->peerInfo->peerId);
    if (it == conns.end()) return relayed;
    for (const auto& m : it->second) relayed.push_back(relay::isRelayed(m->connection));
    return relayed;
  }
  Rc<DcutrClient> initiator(int64_t maxDialable = DefaultMaxDialableAddrs) {
    return DcutrClient::make(DefaultConnectTimeout, maxDialable, clock.clock());
  }
  auto syncTowardsB(Rc<DcutrClient> c, std::vector<MultiAddress> addrs) {
    return c->startSync(a, b->peerInfo->peerId, std::move(addrs));
  }

  TestClock clock;
  Rc<Switch> relay, a, b;
  std::vector<Rc<Switch>> started;
};

std::string parentText(const Future<void, StartSyncErrors>& f) {
  try {
    std::rethrow_exception(f.error());
  } catch (const CatchableError& e) {
    if (!e.parent()) return "";
    try {
      std::rethrow_exception(e.parent());
    } catch (const CatchableError& p) {
      return p.what();
    }
  }
  return "";
}

// Plain TCP listeners on 127.0.0.1 that count the connections they get and
// close each at once, so that a dial there fails after reaching it.
class CountingListeners {
 public:
  explicit CountingListeners(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
      EXPECT_EQ(::listen(fd, 16), 0);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      fds_.push_back(fd);
      ports.push_back(ntohs(sa.sin_port));
      counts.push_back(0);
    }
  }
  ~CountingListeners() {
    for (int fd : fds_) ::close(fd);
  }
  std::string addr(size_t i, const std::string& host = "127.0.0.1") const {
    return "/ip4/" + host + "/tcp/" + std::to_string(ports[i]);
  }
  void pump() {
    for (size_t i = 0; i < fds_.size(); ++i)
      for (int c; (c = ::accept(fds_[i], nullptr, nullptr)) >= 0;) {
        ++counts[i];
        ::close(c);
      }
  }
  std::vector<int> ports;
  std::vector<int> counts;

 private:
  std::vector<int> fds_;
};

// A refused port: a dial there fails at once.
const std::string kRefused = "/ip4/127.0.0.1/tcp/1";

// One exchange of `from` with `to`'s receiver: its Connect, the answer and its
// Sync, until the receiver is done and `listeners` have counted its dials.
void exchange(Switch& from, Switch& to, const Dcutr& receiver, const Bytes& connect,
              CountingListeners& listeners) {
  auto s = waitFor(from.dial(to.peerInfo->peerId, std::string(DcutrCodec)));
  waitFor(s->write(connect));
  EXPECT_EQ(decode(waitFor(s->readLp(DcutrMaxMessageSize))).msgType, MsgType::Connect);
  waitFor(s->write(frameOf(DcutrMsg{MsgType::Sync, {}})));
  EXPECT_TRUE(testing::eventually([&] {
    listeners.pump();
    return receiver.exchangesRunning() == 0;
  }));
  listeners.pump();
  waitFor(s->close());
}

TEST_F(DcutrSockets, InitiatorSendsConnectMeasuresTheRoundTripAndSendsSync) {
  auto r = scriptedReceiver(frameOf(DcutrMsg{MsgType::Connect, {ma(kRefused)}}));
  r->answerDelay = milliseconds(40);
  const std::vector<MultiAddress> ours = {ma("/ip4/192.0.2.1/udp/4001/quic-v1"),
                                          a->peerInfo->addrs.at(0)};
  auto sync = syncTowardsB(initiator(), ours);
  EXPECT_EQ(failure(sync),
            "Dcutr initiator could not connect to the remote peer, all connect attempts failed");
  EXPECT_EQ(parentText(sync), "None of the futures completed successfully: Empty Future[T] list");
  // Our Connect carries our list as given, then the Sync follows; we slept half the round trip.
  ASSERT_TRUE(testing::eventually([&] { return r->got.size() == 2; }));
  EXPECT_EQ(r->got[0], (DcutrMsg{MsgType::Connect, ours}));
  EXPECT_EQ(r->got[1], (DcutrMsg{MsgType::Sync, {}}));
  EXPECT_EQ(clock.shortSleeps, std::vector<Duration>{milliseconds(20)});
  // With no dial allowed the dialling phase fails at once, the same way.
  auto none = syncTowardsB(initiator(0), ours);
  EXPECT_EQ(failure(none),
            "Dcutr initiator could not connect to the remote peer, all connect attempts failed");
  EXPECT_EQ(parentText(none), "None of the futures completed successfully: Empty Future[T] list");
}

TEST_F(DcutrSockets, InitiatorAbortsWithoutTcpAddresses) {
  testing::LogCapture logs;
  auto relayed = ma(toString(relay->peerInfo->addrs.at(0)) + "/p2p/" +
                    toString(relay->peerInfo->peerId) + "/p2p-circuit");
  auto r = scriptedReceiver(frameOf(
      DcutrMsg{MsgType::Connect, {relayed, ma("/ip4/192.0.2.1/udp/4001/quic-v1")}}));
  auto has = [&](const std::string& text) {
    for (const auto& line : logs.text())
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  // Ours hold no TCP address: no stream at all.
  waitFor(syncTowardsB(initiator(), {ma("/ip4/192.0.2.1/udp/4001/quic-v1")}));
  EXPECT_EQ(r->streams, 0);
  EXPECT_TRUE(has("Dcutr initiator has no supported dialable addresses. Aborting Dcutr."));
  // The answer holds none: the stream ends without a Sync.
  waitFor(syncTowardsB(initiator(), a->peerInfo->addrs));
  EXPECT_TRUE(testing::eventually([&] { return r->endedAfterAnswer; }));
  EXPECT_EQ(r->got.size(), 1u);
  EXPECT_TRUE(
      has("Dcutr receiver has no supported dialable addresses to connect to. Aborting Dcutr."));
}

TEST_F(DcutrSockets, InitiatorAnswerTable) {
  const std::string unexpected =
      "Unexpected error when Dcutr initiator tried to connect to the remote peer: ";
  Bytes exactly = encode(DcutrMsg{MsgType::Sync, {ma("/ip4/192.0.2.1/udp/1/quic-v1")}}).buffer;
  exactly.push_back(0x2a);  // unknown field 5 pads the answer to exactly 1,024 bytes
  const size_t pad = DcutrMaxMessageSize - exactly.size() - 2;
  exactly.push_back(static_cast<uint8_t>((pad & 0x7f) | 0x80));
  exactly.push_back(static_cast<uint8_t>(pad >> 7));
  exactly.insert(exactly.end(), pad, 0);
  ASSERT_EQ(exactly.size(), size_t(DcutrMaxMessageSize));
  Bytes over = exactly;
  over.push_back(0);
  struct Row {
    const char* what;
    Bytes answer;
    std::string error;
  };
  const std::vector<Row> rows = {
      // Read as the answer, whatever its type: no TCP address, so no Sync.
      {"1,024 bytes", testing::frameOf(exactly), ""},
      {"1,025 bytes", testing::frameOf(over), unexpected + "Message exceeds maximum length"},
      {"a zero-length frame", Bytes{0}, unexpected + "Received malformed message"},
      {"type 101", testing::frameOf(Bytes{0x08, 0x65}), unexpected + "Received malformed message"},
  };
  auto r = scriptedReceiver({});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    r->answer = row.answer;
    EXPECT_EQ(failure(syncTowardsB(initiator(), a->peerInfo->addrs)), row.error);
  }
  // A receiver that never answers holds us only until the time limit.
  r->answer = {};
  clock.held.clear();
  auto silent = syncTowardsB(initiator(), a->peerInfo->addrs);
  ASSERT_TRUE(testing::eventually([&] { return !clock.held.empty(); }));
  EXPECT_FALSE(silent.finished());
  clock.expire();
  EXPECT_EQ(failure(silent), unexpected + "Timeout exceeded while reading a Dcutr message");
}

TEST_F(DcutrSockets, InitiatorDialsTheFirstEightOfTenAddresses) {
  CountingListeners listeners(10);
  std::vector<MultiAddress> theirs;
  for (size_t i = 0; i < 10; ++i) theirs.push_back(ma(listeners.addr(i)));
  scriptedReceiver(frameOf(DcutrMsg{MsgType::Connect, theirs}));
  auto sync = syncTowardsB(initiator(), a->peerInfo->addrs);
  EXPECT_TRUE(testing::eventually([&] {
    listeners.pump();
    return sync.finished();
  }));
  EXPECT_EQ(failure(sync),
            "Dcutr initiator could not connect to the remote peer, all connect attempts failed");
  listeners.pump();
  EXPECT_EQ(listeners.counts, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
}

TEST_F(DcutrSockets, OurInitiatorAndReceiverMakeADirectConnection) {
  auto receiver = receiverOnB();
  EXPECT_EQ(bToA(), std::vector<bool>{true});
  // Our side dials nothing, so the direct connection is the receiver's dial.
  auto sync = syncTowardsB(initiator(0), a->peerInfo->addrs);
  EXPECT_EQ(failure(sync),
            "Dcutr initiator could not connect to the remote peer, all connect attempts failed");
  EXPECT_TRUE(testing::eventually([&] { return bToA() == std::vector<bool>{true, false}; }));
  EXPECT_TRUE(testing::eventually([&] { return receiver->exchangesRunning() == 0; }));
  // The relayed connection is left alone.
  auto stream = waitFor(b->dial(a->peerInfo->peerId, std::string(testing::EchoCodec)));
  waitFor(stream->close());
}

// A scripted initiator: a stream to b's receiver that carries what the test writes.
TEST_F(DcutrSockets, ReceiverBadInputTable) {
  testing::LogCapture logs;
  auto receiver = receiverOnB();
  Bytes connect = frameOf(DcutrMsg{MsgType::Connect, a->peerInfo->addrs});
  Bytes big(DcutrMaxMessageSize + 1, 0);
  struct Row {
    const char* what;
    Bytes sent;
  };
  const std::vector<Row> rows = {
      {"1,025 bytes", frameOf(big)},
      {"a zero-length frame", Bytes{0}},
      {"type 101", frameOf(Bytes{0x08, 0x65})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto s = waitFor(a->dial(b->peerInfo->peerId, std::string(DcutrCodec)));
    waitFor(s->write(row.sent));
    // Ended without an answer.
    EXPECT_NE(failure(s->readLp(DcutrMaxMessageSize)), "");
    waitFor(s->close());
  }
  EXPECT_TRUE(testing::eventually([&] { return receiver->exchangesRunning() == 0; }));
  size_t warned = 0;
  for (const auto& line : logs.text())
    if (line.find("Unexpected error when Dcutr receiver tried to connect to the remote peer") !=
        std::string::npos)
      ++warned;
  EXPECT_EQ(warned, rows.size());
  // An initiator that never sends Sync: a second exchange is refused while it
  // waits, and it ends at the time limit; nothing is dialled.
  auto first = waitFor(a->dial(b->peerInfo->peerId, std::string(DcutrCodec)));
  waitFor(first->write(connect));
  EXPECT_EQ(decode(waitFor(first->readLp(DcutrMaxMessageSize))).msgType, MsgType::Connect);
  auto second = waitFor(a->dial(b->peerInfo->peerId, std::string(DcutrCodec)));
  waitFor(second->write(connect));
  EXPECT_NE(failure(second->readLp(DcutrMaxMessageSize)), "");
  EXPECT_EQ(receiver->exchangesRunning(), 1u);
  clock.expire();
  EXPECT_NE(failure(first->readLp(DcutrMaxMessageSize)), "");
  EXPECT_TRUE(testing::eventually([&] { return receiver->exchangesRunning() == 0; }));
  EXPECT_EQ(bToA(), std::vector<bool>{true});
  waitFor(first->close());
  waitFor(second->close());
}

// Unreachable hosts and port 0 are dropped before the dials, which take at
// most 8 of the rest. A dial to 0.0.0.0 would reach 127.0.0.1 on this host.
TEST_F(DcutrSockets, ReceiverFiltersAndBoundsItsDials) {
  auto receiver = receiverOnB();
  CountingListeners listeners(10);
  std::vector<MultiAddress> theirs = {ma(listeners.addr(9, "0.0.0.0")),
                                      ma("/ip6/ff02::1/tcp/" + std::to_string(listeners.ports[9])),
                                      ma("/ip4/127.0.0.1/tcp/0")};
  for (size_t i = 0; i < 10; ++i) theirs.push_back(ma(listeners.addr(i)));
  while (theirs.size() < 50) theirs.push_back(ma(kRefused));
  exchange(*a, *b, *receiver, frameOf(DcutrMsg{MsgType::Connect, theirs}), listeners);
  EXPECT_EQ(listeners.counts, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
}

// The receiver's dials take the hole-punch share of b's outgoing slots: with
// the share held, nothing is dialled and the refusal is counted; with room,
// the peer's address is reached.
TEST_F(DcutrSockets, ReceiverDialsOnlyWithinTheHolePunchShare) {
  auto receiver = receiverOnB();
  CountingListeners listeners(1);
  const Bytes connect = frameOf(DcutrMsg{MsgType::Connect, {ma(listeners.addr(0))}});
  struct Row {
    int64_t share;
    int reached;
    double refused;
  };
  const std::vector<Row> rows = {{0, 0, 1}, {1, 1, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.share);
    b->connManager->maxHolePunchDials = row.share;
    const double before = testing::metricSample(holePunchSlotsRefused(), "share");
    listeners.counts = {0};
    exchange(*a, *b, *receiver, connect, listeners);
    EXPECT_EQ(listeners.counts[0], row.reached);
    EXPECT_EQ(testing::metricSample(holePunchSlotsRefused(), "share"), before + row.refused);
    EXPECT_EQ(b->connManager->holePunchDials(), 0);
  }
}

double refusalsOf(const char* reason) {
  return testing::metricSample(exchangesRefused(), reason);
}

// A host runs a relay, and b is connected through it to many peer ids of the
// host, each of which starts an exchange and never sends its Sync, so that
// each would hold its exchange until the time limit. All of them count as the relay's
// address: they hold its share, every further one is left unanswered
// (counted, the address logged once), and a's exchange through the relay
// elsewhere is still answered.
TEST_F(DcutrSockets, OneHostsIdsHoldOnlyTheirAddressShareOfExchanges) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  auto receiver = receiverOnB();
  auto hostileRelay = start("hostile relay", "127.0.0.40", relay::Relay::make());
  const std::string circuit = toString(hostileRelay->peerInfo->addrs.at(0)) + "/p2p/" +
                              toString(hostileRelay->peerInfo->peerId) + "/p2p-circuit";
  constexpr int kIds = 6;
  std::vector<Rc<Switch>> hostile;
  for (int i = 0; i < kIds; ++i) {
    auto client = relay::RelayClient::make();
    hostile.push_back(start("hostile id " + std::to_string(i), "127.0.0.40", client));
    waitFor(client->reserve(hostileRelay->peerInfo->peerId, hostileRelay->peerInfo->addrs));
    waitFor(b->connect(hostile.back()->peerInfo->peerId, {ma(circuit)}, false));
  }
  const double refusedBefore = refusalsOf("address_share");
  const Bytes connect = frameOf(DcutrMsg{MsgType::Connect, a->peerInfo->addrs});
  // Whether b answered a Connect on a fresh stream from `from`; the stream stays open.
  auto startExchange = [&](const Rc<Switch>& from, std::vector<Rc<Connection>>& keep) {
    auto s = waitFor(from->dial(b->peerInfo->peerId, std::string(DcutrCodec)));
    keep.push_back(s);
    waitFor(s->write(connect));
    auto answer = s->readLp(DcutrMaxMessageSize);
    waitFor(join(answer));
    return answer.completed() && decode(answer.value()).msgType == MsgType::Connect;
  };
  std::vector<Rc<Connection>> streams;
  int answered = 0;
  for (auto& h : hostile) answered += startExchange(h, streams);
  const size_t heldByHost = receiver->exchangesRunning();
  const bool honestAnswered = startExchange(a, streams);
  std::cout << "[ figures  ] one host's " << kIds << " ids through its relay: " << heldByHost
            << " exchanges held; an honest peer through another relay "
            << (honestAnswered ? "answered" : "refused") << std::endl;

  EXPECT_EQ(answered, int(ExchangesPerAddress));
  EXPECT_EQ(heldByHost, ExchangesPerAddress);
  EXPECT_TRUE(honestAnswered);
  EXPECT_EQ(receiver->exchangesRunning(), ExchangesPerAddress + 1);
  EXPECT_EQ(refusalsOf("address_share"), refusedBefore + kIds - int(ExchangesPerAddress));
  EXPECT_EQ(testing::loggedLines(capture, "Refusing Dcutr exchanges"), 1u);
  // The places come back at the time limit.
  clock.expire();
  EXPECT_TRUE(testing::eventually([&] { return receiver->exchangesRunning() == 0; }));
  for (auto& s : streams) waitFor(s->close());
}

TEST_F(DcutrSockets, ReceiverRefusesStreamsOverDirectConnections) {
  auto receiver = receiverOnB();
  auto c = start("dcutr c", "127.0.0.34");
  auto s = waitFor(c->dial(b->peerInfo->peerId, b->peerInfo->addrs, std::string(DcutrCodec)));
  waitFor(s->write(frameOf(DcutrMsg{MsgType::Connect, c->peerInfo->addrs})));
  EXPECT_NE(failure(s->readLp(DcutrMaxMessageSize)), "");
  EXPECT_EQ(receiver->exchangesRunning(), 0u);
  waitFor(s->close());
}

}  // namespace
}  // namespace ravo::dcutr

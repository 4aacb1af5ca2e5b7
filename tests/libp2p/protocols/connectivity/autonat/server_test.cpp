// The AutoNAT v1 server: the checks of a request, the address set it dials,
// the race of dials under its time bound on a test clock, the bound on askers
// waiting for the dial slot, whole dial-backs between two switches over TCP
// on 127.0.0.1, and hostile hosts on 127.0.0.2 and 127.0.0.3 whose peer ids
// keep asking for dial-backs to ports that accept and never answer while an
// honest asker on 127.0.0.1 asks too.
#include "libp2p/protocols/connectivity/autonat/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include "dravent/latency_bound.h"
#include "dravent/manual_loop_clock.h"
#include "dravent/transports/stream.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/connmanager.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/connectivity/autonat/client.h"
#include "libp2p/protocols/connectivity/hostile_peers.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/bridgestream.h"
#include "libp2p/switch_support.h"
#include "libp2p/varint.h"

namespace ravo {
namespace {

using namespace autonat;
using testing::ma;
using testing::ManualLoopClock;
using testing::testPeerId;

// A dialer whose dial-backs the test settles by hand.
class ScriptedDial : public Dial {
 public:
  using DialFut = Future<Opt<MultiAddress>, DialErrors>;
  struct Call {
    PeerId peer;
    MultiAddress addr;
    DialFut fut;
  };
  std::vector<Call> calls;

  DialFut tryDial(PeerId peer, std::vector<MultiAddress> addrs) override {
    auto f = DialFut::init("scripted.tryDial");
    calls.push_back({std::move(peer), addrs.at(0), f});
    return f;
  }
  size_t unfinished() const {
    size_t n = 0;
    for (const auto& c : calls) n += !c.fut.finished();
    return n;
  }
};

AutonatMsg dialMsg(std::vector<MultiAddress> addrs) {
  AutonatMsg m;
  m.dial = some(AutonatDial{some(AutonatPeerInfo{none(), std::move(addrs)})});
  return m;
}

Bytes dialRequest(Opt<PeerId> id, std::vector<MultiAddress> addrs) {
  return encode(AutonatDial{some(AutonatPeerInfo{std::move(id), std::move(addrs)})}).buffer;
}

// One request sent to the server's handler over a bridged pair whose server
// end carries the asker's id and the observed address.
struct Asking {
  Rc<Connection> mine;
  // The server's end, which carries the asker's id and observed address.
  Rc<Connection> theirs;
  Future<void, CancelOnly> handler;
  Future<Bytes, LPStreamErrors> answer;

  // The decoded answer; none when the stream ended without one.
  Opt<AutonatDialResponse> response() {
    waitFor(handler);
    waitFor(join(answer));
    waitFor(mine->close());
    if (!answer.completed()) return none();
    auto msg = decode(answer.value());
    if (msg.isErr() || msg.value().response.isErr()) return none();
    return some(msg.value().response.value());
  }
};

Asking ask(const Rc<Autonat>& server, const PeerId& asker, Opt<MultiAddress> observed, Bytes raw) {
  auto [theirs, mine] = bridgedConnections(true);
  theirs->peerId = asker;
  theirs->observedAddr = std::move(observed);
  Asking a;
  a.mine = mine;
  a.theirs = theirs;
  a.handler = server->handleStream(theirs, std::string(AutonatCodec));
  waitFor(mine->write(std::move(raw)));
  a.answer = mine->readLp(AutonatMaxMessageSize);
  return a;
}

Bytes framed(const Bytes& body) {
  Bytes out;
  auto len = Leb128<uint64_t>::toBytes(body.size());
  out.insert(out.end(), len.data.begin(), len.data.begin() + len.len);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The sample of the server's metric `name` under `label` (or none).
double sampleOf(std::string_view name, std::string_view label = {}) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == name) return testing::metricSample(*c, label);
  return 0;
}

double refusalsOf(const char* reason) {
  return sampleOf("libp2p_autonat_dial_backs_refused", reason);
}

double readTimeouts() {
  return sampleOf("libp2p_autonat_request_read_timeouts");
}

double attemptsGaugeOf(const char* state) {
  return sampleOf("libp2p_autonat_dial_backs", state);
}

class AutonatServerTest : public testing::SwitchTest {
 protected:
  void SetUp() override {
    sw = testing::testSwitch(testing::SwitchOptions{"autonat server", true});
    manual = makeRc<ManualLoopClock>();
    server = Autonat::create(sw, 1, DefaultDialTimeout, manual->clock());
    dial = makeRc<ScriptedDial>();
    server->dialer = dial.get();
  }
  void TearDown() override {
    for (auto& c : dial->calls)
      if (!c.fut.finished()) c.fut.complete(Opt<MultiAddress>());
    waitFor(server->stop());
    EXPECT_EQ(server->attemptsRunning(), 0u);
    testing::SwitchTest::TearDown();
  }

  Rc<Switch> sw;
  Rc<ManualLoopClock> manual;
  Rc<Autonat> server;
  Rc<ScriptedDial> dial;
  const PeerId asker = testPeerId("autonat asker");
  const MultiAddress observed = ma("/ip4/203.0.113.7/tcp/53001");
};

TEST_F(AutonatServerTest, CheckTable) {
  MultiAddress malformed;
  malformed.data.buffer = {0x04, 0x01};
  struct Row {
    std::string name;
    Bytes request;
    Opt<MultiAddress> observed;
    ResponseStatus status;
    std::string text;
  };
  const PeerId other = testPeerId("autonat other");
  const std::vector<Row> rows = {
      {"no dial part", encode(AutonatDialResponse{}).buffer, some(observed),
       ResponseStatus::BadRequest, "Missing Dial"},
      {"empty message", {}, some(observed), ResponseStatus::BadRequest, "Missing Dial"},
      {"no peer info", encode(AutonatDial{}).buffer, some(observed), ResponseStatus::BadRequest,
       "Missing Peer Info"},
      {"other peer id", dialRequest(some(other), {}), some(observed), ResponseStatus::BadRequest,
       "PeerId mismatch"},
      {"no observed address", dialRequest(some(asker), {}), none(), ResponseStatus::BadRequest,
       "Missing observed address"},
      {"malformed observed address", dialRequest(none(), {}), some(malformed),
       ResponseStatus::DialRefused, "Invalid observed address"},
      {"relayed", dialRequest(none(), {}),
       some(ma("/ip4/1.2.3.4/tcp/1/p2p/" + toString(other) + "/p2p-circuit")),
       ResponseStatus::DialRefused, "Refused to dial a relayed observed address"},
      {"empty observed address", dialRequest(none(), {}), some(MultiAddress()),
       ResponseStatus::InternalError, "Wrong observed address"},
      {"not an IP", dialRequest(none(), {}), some(ma("/dns4/example.org/tcp/1")),
       ResponseStatus::InternalError, "Expected an IP address"},
  };
  for (const auto& row : rows) {
    // "no dial part" is a DialResponse message: closed without an answer.
    auto r = ask(server, asker, row.observed, framed(row.request)).response();
    if (row.name == "no dial part") {
      EXPECT_TRUE(r.isErr()) << row.name;
      continue;
    }
    ASSERT_TRUE(r.isOk()) << row.name;
    EXPECT_EQ(r.value().status, row.status) << row.name;
    EXPECT_EQ(r.value().text.get(""), row.text) << row.name;
    EXPECT_TRUE(r.value().ma.isErr()) << row.name;
  }
  EXPECT_TRUE(dial->calls.empty()) << "a refused request dialled";
}

TEST_F(AutonatServerTest, UnreadableRequestsAreClosedWithoutAnswer) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  Bytes big(AutonatMaxMessageSize + 1, 0);
  const std::vector<std::pair<std::string, Bytes>> rows = {
      {"a DialResponse", framed(encode(AutonatDialResponse{}).buffer)},
      {"1,025 bytes", framed(big)},
      {"not decodable", framed(Bytes{0x08, 0x05})},
  };
  for (const auto& [name, raw] : rows) {
    EXPECT_TRUE(ask(server, asker, some(observed), raw).response().isErr()) << name;
  }
  EXPECT_TRUE(testing::logged(capture, "exception in autonat handler"));
  EXPECT_TRUE(testing::logged(capture, "Message type should be dial"));
  EXPECT_TRUE(testing::logged(capture, "Received malformed message"));
  EXPECT_TRUE(dial->calls.empty());
}

TEST(AutonatAddressSet, MovesEveryCandidateOntoTheObservedHost) {
  const MultiAddress observed = ma("/ip4/203.0.113.7/tcp/53001");
  const PeerId asker = testPeerId("autonat asker");
  auto set = dialBackAddrs(
      dialMsg({ma("/dns4/example.org/tcp/4001"), ma("/ip4/10.0.0.2/tcp/4001"),
               ma("/ip6/2001:db8::1/tcp/4002"), ma("/ip4/203.0.113.7/tcp/4003"), ma("/ip4/10.0.0.3"),
               ma("/ip4/10.0.0.4/tcp/1/p2p/" + toString(asker) + "/p2p-circuit"),
               ma("/unix/tmp/sock"), ma("/memory/x")}),
      asker, some(observed));
  ASSERT_TRUE(set.isOk());
  EXPECT_EQ(set.value(), (std::vector<MultiAddress>{
                             observed, ma("/ip4/203.0.113.7/tcp/4001"),
                             ma("/ip4/203.0.113.7/tcp/4002"), ma("/ip4/203.0.113.7/tcp/4003"),
                             ma("/ip4/203.0.113.7")}));
}

TEST(AutonatAddressSet, TwentyCandidatesDialEight) {
  const MultiAddress observed = ma("/ip4/203.0.113.7/tcp/53001");
  std::vector<MultiAddress> listed;
  for (int i = 0; i < 20; ++i)
    listed.push_back(ma("/ip4/198.51.100." + std::to_string(i) + "/tcp/" + std::to_string(i / 2 + 4000)));
  auto set = dialBackAddrs(dialMsg(listed), testPeerId("autonat asker"), some(observed));
  ASSERT_TRUE(set.isOk());
  std::vector<MultiAddress> expected{observed};
  for (int port = 4000; port < 4007; ++port)
    expected.push_back(ma("/ip4/203.0.113.7/tcp/" + std::to_string(port)));
  EXPECT_EQ(set.value(), expected);
}

// An asker that sends half its request, or none of it, and keeps the stream
// open loses it at the read's deadline, with no answer and no dial.
TEST_F(AutonatServerTest, ARequestNotSentInTimeEndsItsStream) {
  const Bytes whole = framed(dialRequest(some(asker), {ma("/ip4/10.0.0.1/tcp/1")}));
  const std::vector<std::pair<std::string, Bytes>> rows = {
      {"nothing", {}},
      {"half a request", Bytes(whole.begin(), whole.begin() + whole.size() / 2)},
  };
  for (const auto& [name, raw] : rows) {
    SCOPED_TRACE(name);
    const double before = readTimeouts();
    auto a = ask(server, asker, some(observed), raw);
    manual->advance(RequestReadTimeout - milliseconds(1));
    EXPECT_FALSE(a.handler.finished());
    manual->advance(milliseconds(1));
    EXPECT_FALSE(a.response().isOk());
    EXPECT_EQ(readTimeouts() - before, 1);
    EXPECT_EQ(server->attemptsRunning(), 0u);
  }
  EXPECT_TRUE(dial->calls.empty());
}

TEST_F(AutonatServerTest, OneWinnerAnswersAndTheRestAreCancelled) {
  auto a = ask(server, asker, some(observed),
               framed(dialRequest(some(asker), {ma("/ip4/10.0.0.1/tcp/1"), ma("/ip4/10.0.0.1/tcp/2")})));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == 3; }));
  for (const auto& c : dial->calls) EXPECT_EQ(c.peer, asker);
  dial->calls[1].fut.fail(DialFailedError("refused"));
  dial->calls[2].fut.complete(some(ma("/ip4/203.0.113.7/tcp/2")));
  auto r = a.response();
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value().status, ResponseStatus::Ok);
  EXPECT_EQ(r.value().text.get(""), "Ok");
  EXPECT_EQ(r.value().ma.value(), ma("/ip4/203.0.113.7/tcp/2"));
  EXPECT_TRUE(dial->calls[0].fut.cancelled());
  EXPECT_EQ(server->sem->count, 1);
  // The expectation is gone: a new one can be made.
  auto again = sw->connManager->expectConnection(asker, Direction::Out);
  EXPECT_FALSE(again.finished());
  waitFor(cancelAndWait(again));
}

TEST_F(AutonatServerTest, RaceOutcomes) {
  // Every dial failing answers at once.
  auto a = ask(server, asker, some(observed), framed(dialRequest(none(), {ma("/ip4/1.1.1.1/tcp/9")})));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == 2; }));
  for (auto& c : dial->calls) c.fut.fail(DialFailedError("down"));
  auto r = a.response();
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value().status, ResponseStatus::DialError);
  EXPECT_EQ(r.value().text.get(""), "All dial attempts failed");

  // A dial that works but saw no address.
  auto b = ask(server, asker, some(observed), framed(dialRequest(none(), {})));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == 3; }));
  dial->calls[2].fut.complete(Opt<MultiAddress>());
  r = b.response();
  EXPECT_EQ(r.value().status, ResponseStatus::DialError);
  EXPECT_EQ(r.value().text.get(""), "Missing observed address");

  // Nothing finishes within the bound on the test clock.
  auto c = ask(server, asker, some(observed), framed(dialRequest(none(), {})));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == 4; }));
  manual->advance(seconds(14));
  testing::steps(10);
  EXPECT_FALSE(c.handler.finished());
  manual->advance(seconds(1));
  r = c.response();
  EXPECT_EQ(r.value().status, ResponseStatus::DialError);
  EXPECT_EQ(r.value().text.get(""), "Dial timeout");
  EXPECT_TRUE(dial->calls[3].fut.cancelled());
  EXPECT_EQ(server->sem->count, 1);
}

TEST_F(AutonatServerTest, FiftyForeignAddressesDialEightOnTheObservedHost) {
  std::vector<MultiAddress> foreign;
  for (int i = 0; i < 50; ++i)
    foreign.push_back(ma("/ip4/8.8." + std::to_string(i) + ".1/tcp/" + std::to_string(5000 + i)));
  auto a = ask(server, asker, some(observed), framed(dialRequest(some(asker), foreign)));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == AddressLimit; }));
  testing::steps(10);
  EXPECT_EQ(dial->calls.size(), AddressLimit);
  for (const auto& c : dial->calls) EXPECT_EQ(c.addr[0].value(), observed[0].value());
  for (auto& c : dial->calls) c.fut.fail(DialFailedError("down"));
  EXPECT_EQ(a.response().value().text.get(""), "All dial attempts failed");
}

TEST_F(AutonatServerTest, PendingExpectationRefuses) {
  auto pending = sw->connManager->expectConnection(asker, Direction::Out);
  auto r = ask(server, asker, some(observed), framed(dialRequest(none(), {}))).response();
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value().status, ResponseStatus::DialRefused);
  EXPECT_EQ(r.value().text.get(""),
            "Already expecting an incoming connection from that peer: " + shortLog(asker));
  EXPECT_TRUE(dial->calls.empty());
  waitFor(cancelAndWait(pending));
}

// Each asker from a host of its own, so that only the waiting room bounds them.
MultiAddress hostNumber(int i) {
  return ma("/ip4/198.51.100." + std::to_string(i) + "/tcp/53001");
}

TEST_F(AutonatServerTest, AskersWaitInTurnAndTheNinthWaiterIsRefused) {
  std::vector<Asking> askers;
  std::vector<PeerId> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(testPeerId("autonat asker " + std::to_string(i)));
  askers.push_back(ask(server, ids[0], some(hostNumber(0)), framed(dialRequest(none(), {}))));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == 1; }));
  for (int i = 1; i < 9; ++i)
    askers.push_back(ask(server, ids[i], some(hostNumber(i)), framed(dialRequest(none(), {}))));
  ASSERT_TRUE(testing::eventually([&] { return server->waiting() == 8; }));
  EXPECT_EQ(attemptsGaugeOf("waiting"), 8);
  EXPECT_EQ(attemptsGaugeOf("dialling"), 1);
  // The next asker finds the queue full.
  const double full = refusalsOf("full");
  const double timedOut = refusalsOf("wait_timeout");
  auto late =
      ask(server, testPeerId("autonat late"), some(hostNumber(9)), framed(dialRequest(none(), {})))
          .response();
  ASSERT_TRUE(late.isOk());
  EXPECT_EQ(late.value().status, ResponseStatus::DialRefused);
  EXPECT_EQ(late.value().text.get(""), "Too many dial-back requests");
  EXPECT_EQ(dial->calls.size(), 1u);
  EXPECT_EQ(refusalsOf("full"), full + 1);

  // The second attempt's dial starts only once the first has answered.
  dial->calls[0].fut.complete(some(observed));
  EXPECT_EQ(askers[0].response().value().status, ResponseStatus::Ok);
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == 2; }));
  EXPECT_EQ(dial->calls[1].peer, ids[1]);
  EXPECT_EQ(server->waiting(), 7);

  // A waiter waits at most the dial timeout.
  manual->advance(DefaultDialTimeout);
  EXPECT_EQ(askers[1].response().value().text.get(""), "Dial timeout");
  for (int i = 2; i < 9; ++i) {
    auto r = askers[i].response();
    ASSERT_TRUE(r.isOk()) << i;
    EXPECT_EQ(r.value().text.get(""), "Too many dial-back requests") << i;
  }
  EXPECT_EQ(server->waiting(), 0);
  EXPECT_EQ(server->sem->count, 1);
  EXPECT_EQ(refusalsOf("wait_timeout"), timedOut + 7);
  EXPECT_EQ(server->placesHeld(), 0u);
  EXPECT_EQ(attemptsGaugeOf("waiting"), 0);
  EXPECT_EQ(attemptsGaugeOf("dialling"), 0);
}

// While one request dials, a second one is refused at once when it comes from
// the same peer (whatever its address) or from the same source address
// (whatever its peer id; an IPv6 address counts by its /64), and waits for
// the slot otherwise. Once the first is answered its asker may ask again at
// once.
TEST_F(AutonatServerTest, OnePlacePerPeerAndPerAddress) {
  const PeerId other = testPeerId("autonat other asker");
  struct Row {
    std::string name;
    MultiAddress holder;
    bool samePeer;
    MultiAddress second;
    const char* refused;  // the reason counted; null when the second waits
  };
  const std::vector<Row> rows = {
      {"same peer, same address", observed, true, observed, "peer_share"},
      {"same peer, another address", observed, true, ma("/ip4/198.51.100.1/tcp/1"), "peer_share"},
      {"another peer, same address", observed, false, ma("/ip4/203.0.113.7/tcp/40000"),
       "address_share"},
      {"another peer, another address", observed, false, ma("/ip4/203.0.113.8/tcp/53001"), nullptr},
      {"another peer, same /64", ma("/ip6/2001:db8:0:1::1/tcp/1"), false,
       ma("/ip6/2001:db8:0:1:ffff::2/tcp/2"), "address_share"},
      {"another peer, another /64", ma("/ip6/2001:db8:0:1::1/tcp/1"), false,
       ma("/ip6/2001:db8:0:2::1/tcp/1"), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = dial->calls.size();
    auto holder = ask(server, asker, some(row.holder), framed(dialRequest(none(), {})));
    ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == before + 1; }));
    const double counted = row.refused ? refusalsOf(row.refused) : 0;
    auto second = ask(server, row.samePeer ? asker : other, some(row.second),
                      framed(dialRequest(none(), {})));
    if (row.refused) {
      auto r = second.response();
      ASSERT_TRUE(r.isOk());
      EXPECT_EQ(r.value().status, ResponseStatus::DialRefused);
      EXPECT_EQ(r.value().text.get(""), "Too many dial-back requests");
      EXPECT_EQ(refusalsOf(row.refused), counted + 1);
      EXPECT_EQ(server->waiting(), 0);
    } else {
      ASSERT_TRUE(testing::eventually([&] { return server->waiting() == 1; }));
    }
    EXPECT_EQ(server->placesHeldFrom(sourceAddressOf(*holder.theirs)), 1u);
    EXPECT_EQ(server->placesHeld(), row.refused ? 1u : 2u);
    dial->calls[before].fut.complete(some(row.holder));
    EXPECT_EQ(holder.response().value().status, ResponseStatus::Ok);
    if (!row.refused) {
      ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == before + 2; }));
      dial->calls[before + 1].fut.complete(some(row.second));
      EXPECT_EQ(second.response().value().status, ResponseStatus::Ok);
    }
    EXPECT_EQ(dial->calls.size(), before + (row.refused ? 1 : 2));
    EXPECT_EQ(server->placesHeld(), 0u);
  }
  // Given back with the answer: the asker asks again at once and is served.
  auto first = ask(server, asker, some(observed), framed(dialRequest(none(), {})));
  ASSERT_TRUE(testing::eventually(
      [&] { return !dial->calls.empty() && !dial->calls.back().fut.finished(); }));
  dial->calls.back().fut.complete(some(observed));
  EXPECT_EQ(first.response().value().status, ResponseStatus::Ok);
  const size_t served = dial->calls.size();
  auto again = ask(server, asker, some(observed), framed(dialRequest(none(), {})));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == served + 1; }));
  dial->calls.back().fut.complete(some(observed));
  EXPECT_EQ(again.response().value().status, ResponseStatus::Ok);
}

TEST_F(AutonatServerTest, StopCancelsTheAttemptInProgress) {
  auto a = ask(server, asker, some(observed), framed(dialRequest(none(), {})));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == 1; }));
  waitFor(server->stop());
  EXPECT_TRUE(dial->calls[0].fut.cancelled());
  EXPECT_EQ(server->attemptsRunning(), 0u);
  EXPECT_TRUE(a.response().isErr());
  EXPECT_EQ(server->sem->count, 1);
}

// Two switches over TCP: the asker lets the dial-back in through an
// expectation, as the client does, and the server's dialer reaches its
// listening address. Both listen on 127.0.0.1, the host the asker's
// connection comes from, since every dial-back goes to that host.
using AutonatServerSockets = testing::SwitchTest;

TEST_F(AutonatServerSockets, DialsTheAskerBack) {
  auto serverSw = testing::testSwitch(testing::SwitchOptions{"autonat srv", true, {"yamux"}, 1, 50, "127.0.0.1"});
  auto askerSw = testing::testSwitch(testing::SwitchOptions{"autonat ask", true, {"yamux"}, 1, 50, "127.0.0.1"});
  auto server = Autonat::create(serverSw);
  serverSw->mount(server);
  waitFor(serverSw->start());
  waitFor(askerSw->start());
  waitFor(askerSw->connect(serverSw->peerInfo->peerId, serverSw->peerInfo->addrs, false));

  auto expected = askerSw->connManager->expectConnection(serverSw->peerInfo->peerId, Direction::In);
  auto stream = waitFor(askerSw->dial(serverSw->peerInfo->peerId, std::string(AutonatCodec)));
  waitFor(stream->writeLp(dialRequest(some(askerSw->peerInfo->peerId), askerSw->peerInfo->addrs)));
  auto answer = waitFor(stream->readLp(AutonatMaxMessageSize));
  waitFor(stream->close());
  auto r = decode(answer);
  ASSERT_TRUE(r.isOk());
  const auto& resp = r.value().response.value();
  EXPECT_EQ(resp.status, ResponseStatus::Ok) << resp.text.get("");
  EXPECT_EQ(resp.ma.value(), askerSw->peerInfo->addrs.at(0));
  EXPECT_TRUE(expected.finished());
  if (expected.completed()) waitFor(expected.value()->close());
  else waitFor(cancelAndWait(expected));

  waitFor(askerSw->stop());
  waitFor(serverSw->stop());
}

// ---- hostile hosts over real sockets ----

// The race of dials the attacked server allows: the node's own, which the
// honest asker's dial-back must win while the loop is busy with the attack
// however slow the machine; RAVO_AUTONAT_DIAL_TIMEOUT_S sets another.
Duration attackDialTimeout() {
  const char* s = std::getenv("RAVO_AUTONAT_DIAL_TIMEOUT_S");
  return s ? seconds(std::atoi(s)) : autonat::DefaultDialTimeout;
}

// A listener on `host` that accepts every connection and never answers: it
// drops what comes until the dialler closes, and counts the sockets it holds.
class SilentListener {
 public:
  explicit SilentListener(const std::string& host)
      : server_(createStreamServer(initTAddress(host, 0), {ServerFlags::ReuseAddr})) {
    tasks_.add(acceptAll());
  }
  MultiAddress addr() const {
    return MultiAddress::init(localAddress(*server_), IPPROTO_TCP).value();
  }
  void stop() {
    waitFor(tasks_.cancelAndWaitAll());
    waitFor(closeWait(server_));
  }
  int64_t open = 0;
  int64_t mostOpen = 0;

 private:
  Future<void, Raises<>> acceptAll() {
    for (;;) {
      auto next = accept(server_);
      co_await awaitFinished(next);
      if (!next.completed()) co_return;
      tasks_.add(holdUntilClosed(next.value()));
    }
  }
  Future<void, Raises<>> holdUntilClosed(Rc<StreamTransport> socket) {
    mostOpen = std::max(mostOpen, ++open);
    uint8_t buf[512];
    for (;;) {
      auto n = readOnce(socket, buf, sizeof buf);
      co_await awaitFinished(n);
      if (!n.completed() || n.value() == 0) break;
    }
    --open;
    co_await closeWait(socket);
  }

  Rc<StreamServer> server_;
  TaskSet tasks_;
};

// The hostile hosts: each listens where its dial-backs are to go, and each of
// its peer ids keeps `StreamsPerId` requests out at once, every one naming
// that silent listener.
class HostileHosts {
 public:
  static constexpr int StreamsPerId = 5;

  void start(const Rc<Switch>& server, const std::vector<std::string>& hosts, int idsPerHost) {
    for (const auto& host : hosts) {
      listeners.push_back(std::make_unique<SilentListener>(host));
      for (int i = 0; i < idsPerHost; ++i) {
        const std::string label = "autonat hostile " + host + " " + std::to_string(i);
        Bytes request = dialRequest(some(testPeerId(label)), {listeners.back()->addr()});
        peers.add(host, server, label, {std::string(AutonatCodec), request, AutonatMaxMessageSize},
                  StreamsPerId);
      }
    }
  }
  int64_t socketsOpen() const {
    int64_t n = 0;
    for (const auto& l : listeners) n += l->open;
    return n;
  }
  void end() {
    peers.end();
    for (auto& l : listeners) l->stop();
    listeners.clear();
  }

  std::vector<std::unique_ptr<SilentListener>> listeners;
  testing::HostilePeers peers;
};

class AutonatServerUnderAttack : public testing::SwitchTest {
 protected:
  void SetUp() override {
    serverSw = testing::testSwitch(
        testing::SwitchOptions{"autonat attacked", true, {"yamux"}, 1, 50, "127.0.0.1"});
    server = Autonat::create(serverSw);
    server->dialTimeout = attackDialTimeout();
    serverSw->mount(server);
    waitFor(serverSw->start());
    honestSw = testing::testSwitch(
        testing::SwitchOptions{"autonat honest", true, {"yamux"}, 1, 50, "127.0.0.1"});
    waitFor(honestSw->start());
    waitFor(honestSw->connect(serverSw->peerInfo->peerId, serverSw->peerInfo->addrs, false));
  }
  void TearDown() override {
    hostile.end();
    waitFor(honestSw->stop());
    waitFor(serverSw->stop());
    testing::SwitchTest::TearDown();
  }
  int64_t dialling() const { return server->sem->size - server->sem->count; }

  Rc<Switch> serverSw, honestSw;
  Rc<Autonat> server;
  HostileHosts hostile;
};

// The most places each source address held, sampled every few milliseconds.
Future<void, Raises<>> watchPlaces(Rc<Autonat> server, std::map<std::string, size_t>* most) {
  for (;;) {
    for (auto& [source, n] : *most) n = std::max(n, server->placesHeldFrom(source));
    auto pause = sleepAsync(milliseconds(5));
    co_await awaitFinished(pause);
    if (pause.cancelled()) co_return;
  }
}

// Peer ids of one or two hosts keep asking for dial-backs to their own ports
// that accept and never answer. Each host holds one place and is refused the
// rest at once, the honest asker on 127.0.0.1 is answered Ok each time, and
// every socket the attack made the server open is closed at the dial timeout
// although the hosts keep their connections.
TEST_F(AutonatServerUnderAttack, HonestAskerIsAnsweredWhileHostsHoldDialBacks) {
  struct Shape {
    const char* name;
    std::vector<std::string> hosts;
    int idsPerHost;
  };
  const std::vector<Shape> shapes = {
      {"2 ids from one address", {"127.0.0.2"}, 2},
      {"10 ids from two addresses", {"127.0.0.2", "127.0.0.3"}, 5},
  };
  constexpr int Honest = 5;
  testing::LogCapture capture;
  auto client = makeRc<AutonatClient>();
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const double refusedAtOnce = refusalsOf("peer_share") + refusalsOf("address_share");
    std::map<std::string, size_t> most;
    for (const auto& host : shape.hosts) most["/ip4/" + host] = 0;
    TaskSet watching;
    watching.add(watchPlaces(server, &most));
    hostile.start(serverSw, shape.hosts, shape.idsPerHost);
    // Under way: a host dials, and the requests that found no place have
    // been answered and asked again.
    ASSERT_TRUE(testing::eventually(
        [&] { return dialling() > 0 && hostile.peers.answered >= 2 * hostile.peers.streamCount; },
        seconds(60)));

    int answeredOk = 0;
    Duration slowest = ZeroDuration;
    std::string refusal;
    for (int i = 0; i < Honest; ++i) {
      const Moment asked = now();
      auto answer = wait(client->dialMe(honestSw, serverSw->peerInfo->peerId), seconds(20));
      pollFor(baseOf(answer));
      slowest = std::max(slowest, now() - asked);
      if (answer.completed()) {
        ++answeredOk;
      } else if (refusal.empty()) {
        refusal = errorMsg(answer.error());
      }
    }
    std::cout << "[ figures  ] " << shape.name << ": " << answeredOk << " of " << Honest
              << " honest requests answered Ok, the slowest in " << milliseconds(slowest) << " ms"
              << (refusal.empty() ? "" : "; first failure: " + refusal) << "\n";
    EXPECT_EQ(answeredOk, Honest) << refusal;
    for (const auto& [source, n] : most) EXPECT_EQ(n, AttemptsPerAddress) << source;
    EXPECT_GT(refusalsOf("peer_share") + refusalsOf("address_share"), refusedAtOnce);
    EXPECT_LE(attemptsGaugeOf("dialling"), static_cast<double>(shape.hosts.size()));
    // The dial-backs reached the silent ports and were held there, one
    // attempt's worth from each host at a time.
    for (const auto& l : hostile.listeners) {
      EXPECT_GE(l->mostOpen, 1);
      EXPECT_LE(l->mostOpen, static_cast<int64_t>(AddressLimit));
    }

    // The hosts stop asking but keep their connections and answer nothing:
    // the dials to their silent ports end at the dial timeout all the same.
    // An attempt that waited for its slot (a dial timeout at most) and then
    // dialled is the last to end, give or take ten times the slowest honest
    // request plus a second on a busy machine, whose timers fire late.
    hostile.peers.stopAsking();
    EXPECT_TRUE(testing::eventually(
        [&] { return hostile.socketsOpen() == 0 && server->placesHeld() == 0; },
        server->dialTimeout + server->dialTimeout + testing::latencyBound(slowest)))
        << hostile.socketsOpen() << " sockets open, " << server->placesHeld() << " places held";
    EXPECT_EQ(attemptsGaugeOf("dialling"), 0);
    EXPECT_EQ(attemptsGaugeOf("waiting"), 0);
    waitFor(watching.cancelAndWaitAll());
    hostile.end();
  }
  // Hundreds of refusals, one line for each reason and address.
  auto lines = capture.text();
  const auto logged = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Refusing dial-back requests") != std::string::npos;
  });
  EXPECT_GE(logged, 1);
  EXPECT_LE(logged, 4);
}

}  // namespace
}  // namespace ravo

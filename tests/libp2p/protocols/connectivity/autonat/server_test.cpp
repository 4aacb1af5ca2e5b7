// The AutoNAT v1 server: the checks of a request, the address set it dials,
// the race of dials under its time bound on a test clock, the bound on askers
// waiting for the dial slot, and whole dial-backs between two switches over
// TCP on 127.0.0.1.
#include "libp2p/protocols/connectivity/autonat/server.h"

#include <gtest/gtest.h>

#include "dravent/manual_loop_clock.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/connmanager.h"
#include "libp2p/peer_support.h"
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

TEST_F(AutonatServerTest, AskersWaitInTurnAndTheNinthWaiterIsRefused) {
  std::vector<Asking> askers;
  std::vector<PeerId> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(testPeerId("autonat asker " + std::to_string(i)));
  askers.push_back(ask(server, ids[0], some(observed), framed(dialRequest(none(), {}))));
  ASSERT_TRUE(testing::eventually([&] { return dial->calls.size() == 1; }));
  for (int i = 1; i < 9; ++i)
    askers.push_back(ask(server, ids[i], some(observed), framed(dialRequest(none(), {}))));
  ASSERT_TRUE(testing::eventually([&] { return server->waiting() == 8; }));
  // The next asker finds the queue full.
  auto late = ask(server, testPeerId("autonat late"), some(observed),
                  framed(dialRequest(none(), {}))).response();
  ASSERT_TRUE(late.isOk());
  EXPECT_EQ(late.value().status, ResponseStatus::DialRefused);
  EXPECT_EQ(late.value().text.get(""), "Too many dial-back requests");
  EXPECT_EQ(dial->calls.size(), 1u);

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

}  // namespace
}  // namespace ravo

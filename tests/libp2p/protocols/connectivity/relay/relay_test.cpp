// The relay server: hop requests read from scripted streams (the answer
// table, relayed connections, the bounds of the reservation table), then
// switches over TCP on 127.0.0.N (reservations with their voucher, the expiry
// on the test clock, the share of the table per address against hosts under
// many ids, circuits with their refusals, the stop answers of a
// scripted destination, the per-peer, per-address and overall circuit bounds,
// hosts under many ids in a ring, circuits whose ends stay open past the
// duration limit), and the byte pump on its own.
#include "libp2p/protocols/connectivity/relay/relay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/manual_loop_clock.h"
#include "foundation/metrics_support.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/protocols/connectivity/relay/rconn.h"
#include "libp2p/protocols/connectivity/relay/relay_support.h"
#include "libp2p/protocols/connectivity/relay/utils.h"
#include "libp2p/stream/bridgestream.h"
#include "libp2p/switch_support.h"

namespace ravo::relay {
namespace {

using testing::ManualLoopClock;
using testing::ReadStep;
using testing::ScriptedStream;

using testing::frameOf;
using testing::untilEnd;
Bytes frame(const Bytes& body) { return frameOf(body); }
Bytes frame(const HopMessage& m) { return frameOf(m); }

// The hop answer written on a scripted stream, if any.
Opt<HopMessage> answerOf(const ScriptedStream& s) {
  if (s.writes.empty()) return none();
  const Bytes& w = s.writes.front();
  if (w.empty() || w[0] > 0x7f) return none();
  return decodeHopMessage(ByteView(w).subspan(1));
}

HopMessage connectTo(PeerId peer) {
  return HopMessage{HopMessageType::Connect, some(Peer{std::move(peer), {}}), none(), {}, none()};
}

// A stream another connection runs on, as a secured or muxed one does.
class WrappingStream : public ScriptedStream {
 public:
  Rc<Connection> under;
  Rc<Connection> getWrapped() override { return under; }
};

using RelayRequestTest = testing::StreamTest;

TEST_F(RelayRequestTest, HopAnswerTable) {
  const PeerId source = testing::testPeerId("relay source");
  const PeerId reserved = testing::testPeerId("relay reserved");
  struct Row {
    const char* name;
    Bytes request;
    bool relayed;
    Opt<StatusV2> answer;  // none: no answer at all
  };
  Bytes oversized = frame(Bytes(4097, 0));
  Bytes atLimit = frame(Bytes(4096, 0xff));  // read, but no hop message
  const Row rows[] = {
      {"a request of type Status", frame(HopMessage{HopMessageType::Status, none(), none(), {}, none()}), false,
       some(StatusV2::MalformedMessage)},
      {"bytes that do not decode", frame(Bytes{0x08, 0x07}), false,
       some(StatusV2::MalformedMessage)},
      {"a message of exactly the size limit", atLimit, false, some(StatusV2::MalformedMessage)},
      {"a frame announcing 4,097 bytes", oversized, false, none()},
      {"nothing at all", {}, false, none()},
      {"a reserve over a relayed connection", frame(HopMessage{}), true,
       some(StatusV2::PermissionDenied)},
      {"a connect over a relayed connection", frame(connectTo(reserved)), true,
       some(StatusV2::PermissionDenied)},
      {"a connect without peer", frame(HopMessage{HopMessageType::Connect, none(), none(), {}, none()}), false,
       some(StatusV2::MalformedMessage)},
      {"a connect to a peer without reservation", frame(connectTo(source)), false,
       some(StatusV2::NoReservation)},
  };
  auto relay = Relay::make();
  relay->rsvp.hold(reserved, "", relay->clock.now() + seconds(60));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ReadStep> script;
    if (!row.request.empty()) script.push_back(ReadStep{row.request, nullptr, false});
    auto request = ScriptedStream::make(script);
    request->peerId = source;
    Rc<Connection> conn = request;
    Rc<RelayConnection> relayed;
    Rc<WrappingStream> outer;
    if (row.relayed) {
      // Doubly wrapped: a stream over a relayed connection over the request.
      relayed = RelayConnection::make(request, 0, 0);
      outer = makeRc<WrappingStream>();
      outer->script.assign(script.begin(), script.end());
      request->script.clear();
      outer->objName = "ScriptedStream";
      outer->peerId = source;
      outer->under = relayed;
      outer->initStream();
      conn = outer;
    }
    waitFor(relay->handleStream(conn, std::string(RelayV2HopCodec)));
    EXPECT_TRUE(conn->closed());
    const ScriptedStream& written = row.relayed ? *outer : *request;
    if (row.answer.isOk()) {
      auto got = answerOf(written);
      ASSERT_TRUE(got.isOk());
      EXPECT_EQ(got.value(), (HopMessage{HopMessageType::Status, none(), none(), {}, row.answer}));
      EXPECT_EQ(written.writes.size(), 1u);
    } else {
      EXPECT_TRUE(written.writes.empty());
    }
    if (relayed) waitFor(relayed->close());
    waitFor(request->close());
  }
  EXPECT_EQ(relay->rsvp.size(), 1u);
  EXPECT_TRUE(relay->peerCount.empty());
  EXPECT_EQ(relay->requestsRunning(), 0u);
}

TEST(RelaySettings, ARelayRefusesSettingsThatLiftABound) {
  using P = CircuitRelayParams;
  const std::vector<std::pair<const char*, P>> rows = {
      {"no duration limit", P{.limitDuration = 0}},
      {"no data limit", P{.limitData = 0}},
      {"no circuits", P{.maxCircuit = 0}},
      {"no circuits per peer", P{.maxCircuitPerPeer = 0}},
      {"no circuits per address", P{.maxCircuitPerAddress = 0}},
      {"no reservations per address", P{.maxReservationsPerAddress = 0}},
      {"reservations that never last", P{.reservationTTL = ZeroDuration}},
      {"no sweep", P{.heartbeatSleepTime = 0}},
      {"no message size", P{.msgSize = 0}},
  };
  for (const auto& [name, params] : rows) {
    SCOPED_TRACE(name);
    try {
      Relay::make(params);
      ADD_FAILURE() << "accepted";
    } catch (const LPError& e) {
      EXPECT_STREQ(e.what(), "relay limits must be positive");
    }
  }
  auto relay = Relay::make();
  EXPECT_EQ(relay->limit, (Limit{120, 131072}));
  EXPECT_EQ(relay->codecs,
            (std::vector<std::string>{std::string(RelayV2HopCodec), std::string(RelayV1Codec)}));
  EXPECT_EQ(RelayClient::make()->codecs,
            (std::vector<std::string>{std::string(RelayV1Codec), std::string(RelayV2StopCodec)}));
  EXPECT_EQ(RelayClient::make(CircuitRelayParams{.canHop = true})->codecs,
            (std::vector<std::string>{std::string(RelayV1Codec), std::string(RelayV2HopCodec),
                                      std::string(RelayV2StopCodec)}));
  // A client that relays no one may take any settings; one that does may not.
  EXPECT_NO_THROW(RelayClient::make(CircuitRelayParams{.limitData = 0}));
  EXPECT_THROW(RelayClient::make(CircuitRelayParams{.limitData = 0, .canHop = true}), LPError);
  EXPECT_FALSE(relay->isClient());
}

// ---- over sockets ----

// A destination whose stop handler follows a script.
class ScriptedStop : public LPProtocol {
 public:
  using Behaviour = std::function<Future<void>(Rc<Connection>)>;
  Behaviour behaviour;
  std::vector<StopMessage> received;

  ScriptedStop() {
    setCodec(std::string(RelayV2StopCodec));
    setHandler([this](Rc<Connection> conn, std::string) { return serve(conn); });
    setMaxIncomingStreams(64);
  }
  Future<void> serve(Rc<Connection> conn) {
    Rc<ScriptedStop> self(this);
    auto raw = co_await conn->readLp(4096);
    auto msg = decodeStopMessage(raw);
    if (msg.isOk()) received.push_back(msg.value());
    co_await behaviour(conn);
  }
};

Future<void> answerStop(Rc<Connection> conn, Bytes body) {
  co_await conn->writeLp(std::move(body));
  co_await untilEnd(conn);
}
Future<void> answerOkThenEcho(Rc<Connection> conn) {
  StopMessage ok{StopMessageType::Status, none(), {}, some(StatusV2::Ok)};
  co_await conn->writeLp(std::move(encode(ok).buffer));
  for (;;) {
    Bytes buf(4096);
    auto n = co_await conn->readOnce(buf.data(), 4096);
    if (n == 0) co_return;
    buf.resize(static_cast<size_t>(n));
    co_await conn->write(std::move(buf));
  }
}
Future<void> staySilent(Rc<Connection> conn) { co_await untilEnd(conn); }
// Answers Ok, then neither reads nor ends its side, whatever the relay does,
// until the test lets it go.
Future<void> okThenHold(Rc<Connection> conn, Rc<AsyncEvent> release) {
  StopMessage ok{StopMessageType::Status, none(), {}, some(StatusV2::Ok)};
  co_await conn->writeLp(std::move(encode(ok).buffer));
  co_await release->wait();
}
ScriptedStop::Behaviour holdingUntil(Rc<AsyncEvent> release) {
  return [release](Rc<Connection> c) { return okThenHold(std::move(c), release); };
}

class RelaySockets : public testing::SwitchTest {
 protected:
  void SetUp() override { makeRelay({}); }
  void makeRelay(CircuitRelayParams params, int64_t maxConnections = 50) {
    clock = makeRc<ManualLoopClock>();
    relaySw = sw("relay server", "127.0.0.21", maxConnections);
    relay = Relay::make(params, clock->clock(), [this] { return wallNs; });
    relay->setup(relaySw);
    relaySw->mount(relay);
    waitFor(relaySw->start());
  }
  void TearDown() override {
    for (auto& s : peers) waitFor(s->stop());
    waitFor(relaySw->stop());
    EXPECT_EQ(relay->requestsRunning(), 0u);
    EXPECT_EQ(relay->circuits(), 0);
    EXPECT_TRUE(relay->peerCount.empty());
    testing::SwitchTest::TearDown();
  }
  Rc<Switch> sw(const std::string& label, const std::string& host, int64_t maxConnections = 50) {
    return testing::testSwitch(
        testing::SwitchOptions{label, true, {"yamux"}, 1, maxConnections, host});
  }
  // A started peer connected to the relay. The relay dials it, so that the
  // relay sees its streams come from `host`, as from a host of its own (a dial
  // of the peer's would leave from 127.0.0.1).
  Rc<Switch> peer(const std::string& label, const std::string& host) {
    auto s = sw(label, host);
    waitFor(s->start());
    waitFor(relaySw->connect(s->peerInfo->peerId, s->peerInfo->addrs, false));
    peers.push_back(s);
    return s;
  }
  Rc<Connection> hop(const Rc<Switch>& from) {
    return waitFor(from->dial(relaySw->peerInfo->peerId, std::string(RelayV2HopCodec)));
  }
  HopMessage ask(const Rc<Connection>& stream, const HopMessage& request) {
    waitFor(stream->writeLp(std::move(encode(request).buffer)));
    auto answer = decodeHopMessage(waitFor(stream->readLp(4096)));
    EXPECT_TRUE(answer.isOk());
    return answer.isOk() ? answer.value() : HopMessage{};
  }
  HopMessage reserve(const Rc<Switch>& from) {
    auto s = hop(from);
    auto answer = ask(s, HopMessage{});
    waitFor(s->close());
    return answer;
  }
  Rc<ScriptedStop> stopHandler(const Rc<Switch>& s, ScriptedStop::Behaviour b) {
    auto h = makeRc<ScriptedStop>();
    h->behaviour = std::move(b);
    waitFor(h->start());
    s->mount(h);
    return h;
  }

  Rc<ManualLoopClock> clock;
  int64_t wallNs = 1'800'000'000'400'000'000;
  Rc<Switch> relaySw;
  Rc<Relay> relay;
  std::vector<Rc<Switch>> peers;
};

TEST_F(RelaySockets, AReservationCarriesAVoucherTheAddressesAndTheLimit) {
  auto a = peer("relay peer a", "127.0.0.22");
  auto answer = reserve(a);
  ASSERT_EQ(answer.status, some(StatusV2::Ok));
  EXPECT_EQ(answer.limit, (Limit{120, 131072}));
  ASSERT_TRUE(answer.reservation.isOk());
  const Reservation& r = answer.reservation.value();
  // The fraction of the second is dropped.
  EXPECT_EQ(r.expire, 1'800'003'600u);
  auto suffix = MultiAddress::init("/p2p/" + toString(relaySw->peerInfo->peerId)).value();
  ASSERT_EQ(r.addrs.size(), relaySw->peerInfo->addrs.size());
  for (size_t i = 0; i < r.addrs.size(); ++i)
    EXPECT_EQ(r.addrs[i], concat(relaySw->peerInfo->addrs[i], suffix).value());
  auto voucher = SignedVoucher::decode(r.svoucher.value());
  ASSERT_TRUE(voucher.isOk());
  EXPECT_EQ(voucher.value().data, (Voucher{relaySw->peerInfo->peerId, a->peerInfo->peerId,
                                           r.expire}));
  EXPECT_TRUE(relay->rsvp.contains(a->peerInfo->peerId));
}

TEST_F(RelaySockets, ReservationsEndOnTheMonotonicClockAndWhenThePeerLeaves) {
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  clock->advance(seconds(1800));
  ASSERT_EQ(reserve(b).status, some(StatusV2::Ok));
  // A day's step of the wall clock changes nothing.
  wallNs += int64_t{86400} * 1'000'000'000;
  clock->advance(seconds(1));
  EXPECT_EQ(relay->rsvp.size(), 2u);
  // a's hour ends, then the next sweep removes it.
  clock->advance(seconds(1800));
  EXPECT_FALSE(relay->rsvp.contains(a->peerInfo->peerId));
  EXPECT_TRUE(relay->rsvp.contains(b->peerInfo->peerId));
  // b leaves.
  waitFor(b->disconnect(relaySw->peerInfo->peerId));
  EXPECT_TRUE(testing::eventually([&] { return relay->rsvp.empty(); }));
}

TEST_F(RelaySockets, AFullTableRefusesNewcomersButLetsAHolderRenew) {
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  // 127 more reservations fill the table of 128.
  for (int i = 0; i < 127; ++i)
    relay->rsvp.hold(testing::testPeerId("filler " + std::to_string(i)), "",
                     clock->at + seconds(3600));
  const double refused = testing::metricSample(relayReservationsRefused(), "total");
  EXPECT_EQ(reserve(b).status, some(StatusV2::ReservationRefused));
  EXPECT_EQ(testing::metricSample(relayReservationsRefused(), "total"), refused + 1);
  EXPECT_EQ(reserve(a).status, some(StatusV2::Ok));
  EXPECT_EQ(relay->rsvp.size(), 128u);
  EXPECT_FALSE(relay->rsvp.contains(b->peerInfo->peerId));
}

// Fresh ids on two hosts, each dialled by the relay (so that no share of
// incoming connections holds them back), ask for the whole table of 128. Each
// address keeps its share, a holder renews in it, a place freed is taken
// again, and an honest peer from a third host reserves.
TEST_F(RelaySockets, TwoHostsUnderManyIdsLeaveRoomForAnHonestReservation) {
  waitFor(relaySw->stop());
  makeRelay({}, 200);
  const int hosts = 2;
  const int idsPerHost = 64;
  auto hostOf = [](int h) { return "127.0.0." + std::to_string(80 + h); };
  const double heldBefore = testing::metricSample(relayReservations());
  const double refusedBefore = testing::metricSample(relayReservationsRefused(), "address");
  std::vector<Rc<Switch>> holders;
  for (int h = 0; h < hosts; ++h) {
    for (int i = 0; i < idsPerHost; ++i) {
      auto s = peer("flood " + std::to_string(h) + "." + std::to_string(i), hostOf(h));
      auto status = reserve(s).status;
      if (status == some(StatusV2::Ok))
        holders.push_back(s);
      else
        EXPECT_EQ(status, some(StatusV2::ReservationRefused));
    }
  }
  const size_t flooded = holders.size();
  auto honest = peer("honest reserver", "127.0.0.90");
  const bool honestServed = reserve(honest).status == some(StatusV2::Ok);
  std::cout << "[ figures  ] " << hosts * idsPerHost << " ids on " << hosts << " hosts hold "
            << flooded << " of " << relay->maxCircuit
            << " reservations; the honest peer's reservation "
            << (honestServed ? "granted" : "refused") << "\n";
  EXPECT_TRUE(honestServed);
  for (int h = 0; h < hosts; ++h)
    EXPECT_EQ(relay->rsvp.heldFrom("/ip4/" + hostOf(h)), DefaultMaxReservationsPerAddress);
  EXPECT_EQ(flooded, static_cast<size_t>(hosts * DefaultMaxReservationsPerAddress));
  EXPECT_EQ(testing::metricSample(relayReservationsRefused(), "address"),
            refusedBefore + static_cast<double>(hosts * idsPerHost) - static_cast<double>(flooded));
  EXPECT_EQ(testing::metricSample(relayReservations()), heldBefore + relay->rsvp.size());
  // A holder renews in the full share of its address.
  EXPECT_EQ(reserve(holders.front()).status, some(StatusV2::Ok));
  // It leaves, and a fresh id of its host takes the place.
  waitFor(holders.front()->disconnect(relaySw->peerInfo->peerId));
  EXPECT_TRUE(testing::eventually([&] {
    return relay->rsvp.heldFrom("/ip4/" + hostOf(0)) == DefaultMaxReservationsPerAddress - 1;
  }));
  EXPECT_EQ(reserve(peer("flood 0 fresh", hostOf(0))).status, some(StatusV2::Ok));
  // The hour ends every reservation, and the gauge with them.
  clock->advance(seconds(3601));
  EXPECT_TRUE(relay->rsvp.empty());
  EXPECT_EQ(relay->rsvp.heldFrom("/ip4/" + hostOf(1)), 0);
  EXPECT_EQ(testing::metricSample(relayReservations()), heldBefore);
}

TEST_F(RelaySockets, ACircuitCarriesBytesBothWays) {
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  auto stop = stopHandler(a, answerOkThenEcho);
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  auto s = hop(b);
  auto answer = ask(s, connectTo(a->peerInfo->peerId));
  // The source learns nothing of the limit; the destination does.
  EXPECT_EQ(answer, (HopMessage{HopMessageType::Status, none(), none(), {}, some(StatusV2::Ok)}));
  ASSERT_EQ(stop->received.size(), 1u);
  EXPECT_EQ(stop->received[0],
            (StopMessage{StopMessageType::Connect, some(Peer{b->peerInfo->peerId, {}}),
                         {120, 131072}, none()}));
  EXPECT_EQ(relay->peerCount[a->peerInfo->peerId], 1);
  EXPECT_EQ(relay->peerCount[b->peerInfo->peerId], 1);
  Bytes msg(10000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  // A half-close would end the circuit: the echo is read back in full first.
  waitFor(s->write(msg));
  Bytes back(msg.size());
  waitFor(s->readExactly(back.data(), static_cast<int64_t>(back.size())));
  EXPECT_EQ(back, msg);
  waitFor(s->close());
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
  EXPECT_TRUE(relay->peerCount.empty());
}

TEST_F(RelaySockets, ACircuitEndsAtTheDataLimit) {
  waitFor(relaySw->stop());
  makeRelay(CircuitRelayParams{.limitData = 5000});
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  stopHandler(a, answerOkThenEcho);
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  auto s = hop(b);
  ASSERT_EQ(ask(s, connectTo(a->peerInfo->peerId)).status, some(StatusV2::Ok));
  auto sent = s->write(Bytes(20000, 1));
  // The relay ends the circuit by itself, having passed at most the limit.
  EXPECT_LE(testing::readUntilEnd(s), 5000);
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
  waitFor(join(sent));
  waitFor(s->close());
}

TEST_F(RelaySockets, StopAnswersOtherThanOkFailTheCircuit) {
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  struct Row {
    const char* name;
    ScriptedStop::Behaviour behaviour;
  };
  auto answering = [](StopMessage m) {
    return [m](Rc<Connection> c) { return answerStop(c, encode(m).buffer); };
  };
  const Row rows[] = {
      {"a refusal",
       answering(StopMessage{StopMessageType::Status, none(), {}, some(StatusV2::PermissionDenied)})},
      {"a status without code", answering(StopMessage{StopMessageType::Status, none(), {}, none()})},
      {"a connect", answering(StopMessage{StopMessageType::Connect, none(), {}, none()})},
      {"garbage", [](Rc<Connection> c) { return answerStop(c, Bytes{0xff, 0xff, 0xff}); }},
  };
  auto stop = stopHandler(a, {});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stop->behaviour = row.behaviour;
    auto s = hop(b);
    EXPECT_EQ(ask(s, connectTo(a->peerInfo->peerId)).status, some(StatusV2::ConnectionFailed));
    waitFor(s->close());
    EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
    EXPECT_TRUE(relay->peerCount.empty());
  }
}

TEST_F(RelaySockets, SilenceEndsTheSetUpAfterThirtySeconds) {
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  stopHandler(a, staySilent);
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  // A destination that never answers the stop request.
  auto s = hop(b);
  waitFor(s->writeLp(std::move(encode(connectTo(a->peerInfo->peerId)).buffer)));
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 1; }));
  clock->advance(seconds(29));
  EXPECT_EQ(relay->circuits(), 1);
  clock->advance(seconds(1));
  auto answer = decodeHopMessage(waitFor(s->readLp(4096)));
  EXPECT_EQ(answer.value().status, some(StatusV2::ConnectionFailed));
  waitFor(s->close());
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
  // A source that never sends its request.
  auto quiet = hop(b);
  EXPECT_TRUE(testing::eventually([&] { return relay->requestsRunning() == 1; }));
  clock->advance(seconds(30));
  answer = decodeHopMessage(waitFor(quiet->readLp(4096)));
  EXPECT_EQ(answer.value().status, some(StatusV2::ConnectionFailed));
  waitFor(quiet->close());
}

TEST_F(RelaySockets, AReservedPeerWithoutConnectionCannotBeReached) {
  auto b = peer("relay peer b", "127.0.0.23");
  relay->rsvp.hold(testing::testPeerId("gone"), "", clock->at + seconds(60));
  auto s = hop(b);
  EXPECT_EQ(ask(s, connectTo(testing::testPeerId("gone"))).status,
            some(StatusV2::ConnectionFailed));
  waitFor(s->close());
}

// The sources of a's circuits come from two hosts alike, so that a full
// destination has no address holding more than the newcomer's to make room
// with.
TEST_F(RelaySockets, CircuitsAreBoundedPerPeerAndInAll) {
  waitFor(relaySw->stop());
  makeRelay(CircuitRelayParams{.maxCircuit = 28});
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  auto b2 = peer("relay peer b2", "127.0.0.25");
  auto c = peer("relay peer c", "127.0.0.24");
  stopHandler(a, answerOkThenEcho);
  stopHandler(c, answerOkThenEcho);
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  ASSERT_EQ(reserve(c).status, some(StatusV2::Ok));
  std::vector<Rc<Connection>> open;
  auto connect = [&](const Rc<Switch>& from, const Rc<Switch>& to, int times) {
    for (int i = 0; i < times; ++i) {
      open.push_back(hop(from));
      ASSERT_EQ(ask(open.back(), connectTo(to->peerInfo->peerId)).status, some(StatusV2::Ok));
    }
  };
  connect(b, a, 8);
  connect(b2, a, 8);
  connect(b, c, 8);
  // The 17th of b, as source, and of a, as destination.
  auto s = hop(b);
  EXPECT_EQ(ask(s, connectTo(c->peerInfo->peerId)).status,
            some(StatusV2::ResourceLimitExceeded));
  waitFor(s->close());
  s = hop(b2);
  EXPECT_EQ(ask(s, connectTo(a->peerInfo->peerId)).status,
            some(StatusV2::ResourceLimitExceeded));
  waitFor(s->close());
  // c and a itself fill the relay's 28.
  connect(c, c, 4);
  EXPECT_EQ(relay->circuits(), 28);
  s = hop(c);
  EXPECT_EQ(ask(s, connectTo(c->peerInfo->peerId)).status,
            some(StatusV2::ResourceLimitExceeded));
  waitFor(s->close());
  // One ends, and the next is taken.
  waitFor(open.front()->close());
  open.erase(open.begin());
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 27; }));
  open.push_back(hop(b));
  EXPECT_EQ(ask(open.back(), connectTo(a->peerInfo->peerId)).status, some(StatusV2::Ok));
  for (auto& o : open) waitFor(o->close());
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
}

// A destination at its bound, step by step: whose newcomer it makes room for,
// and whose circuit ends for it. Each row asks for one circuit to d and says
// whose circuit, if any, ends in its place.
TEST_F(RelaySockets, AFullDestinationMakesRoomForAnAddressHoldingFewer) {
  auto release = newAsyncEvent();
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"d", "127.0.0.73"},  {"a1", "127.0.0.74"}, {"a2", "127.0.0.74"},
      {"b1", "127.0.0.75"}, {"c1", "127.0.0.76"}, {"e1", "127.0.0.77"}};
  std::map<std::string, Rc<Switch>> ids;
  for (const auto& [name, host] : hosts) ids[name] = peer("relay peer " + name, host);
  stopHandler(ids["d"], holdingUntil(release));
  ASSERT_EQ(reserve(ids["d"]).status, some(StatusV2::Ok));
  struct Held {
    std::string from;
    Rc<Connection> stream;
  };
  std::vector<Held> held;  // oldest first
  auto ask1 = [&](const std::string& from) {
    auto s = hop(ids[from]);
    auto answer = ask(s, connectTo(ids["d"]->peerInfo->peerId));
    if (answer.status == some(StatusV2::Ok))
      held.push_back({from, s});
    else
      waitFor(s->close());
    return answer.status;
  };
  auto heldFrom = [&](const std::string& host) {
    return relay->circuitsOf("/ip4/" + host);
  };
  // 127.0.0.74 takes all 16 while nobody else wants them.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(ask1("a1"), some(StatusV2::Ok));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(ask1("a2"), some(StatusV2::Ok));
  struct Row {
    const char* name;
    const char* from;
    StatusV2 answer;
    int ended;  // the index in `held` of the circuit that ends, or -1
  };
  const Row rows[] = {
      {"its own address gets no more", "a2", StatusV2::ResourceLimitExceeded, -1},
      {"another address gets the oldest of the address holding most", "b1", StatusV2::Ok, 0},
      {"and again, while it holds fewer", "b1", StatusV2::Ok, 1},
      {"a third address takes from the one holding most", "c1", StatusV2::Ok, 2},
  };
  const double displacedBefore = testing::metricSample(relayCircuitsDisplaced());
  int displaced = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rc<Connection> ending = row.ended >= 0 ? held[row.ended].stream : nullptr;
    EXPECT_EQ(ask1(row.from), some(row.answer));
    EXPECT_EQ(relay->circuits(), 16);
    if (ending) {
      ++displaced;
      // The source of the circuit that ended sees its stream end.
      EXPECT_EQ(testing::readUntilEnd(ending), 0);
    }
  }
  EXPECT_EQ(testing::metricSample(relayCircuitsDisplaced()), displacedBefore + displaced);
  EXPECT_EQ(heldFrom("127.0.0.74"), 13);
  // On until the address holding most would hold fewer than the newcomer's:
  // 8 against 7, and the eighth of 127.0.0.75 is refused.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ask1("b1"), some(StatusV2::Ok));
  EXPECT_EQ(heldFrom("127.0.0.74"), 8);
  EXPECT_EQ(heldFrom("127.0.0.75"), 7);
  EXPECT_EQ(ask1("b1"), some(StatusV2::ResourceLimitExceeded));
  // A newcomer from a fifth address takes from the address holding most,
  // never from the one holding a single circuit.
  EXPECT_EQ(ask1("e1"), some(StatusV2::Ok));
  EXPECT_EQ(heldFrom("127.0.0.74"), 7);
  EXPECT_EQ(heldFrom("127.0.0.76"), 1);
  EXPECT_EQ(heldFrom("127.0.0.77"), 1);
  for (auto& h : held) waitFor(h.stream->close());
  release->fire();
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
}

// Both ends of every circuit keep their streams open and silent past the
// duration limit: the relay ends the circuits itself, and the places they held
// are free right after the limit.
TEST_F(RelaySockets, ADurationLimitEndsCircuitsWhoseEndsStayOpen) {
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  auto release = newAsyncEvent();
  stopHandler(a, holdingUntil(release));
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  std::vector<Rc<Connection>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(hop(b));
    ASSERT_EQ(ask(open.back(), connectTo(a->peerInfo->peerId)).status, some(StatusV2::Ok));
  }
  auto s = hop(b);
  EXPECT_EQ(ask(s, connectTo(a->peerInfo->peerId)).status,
            some(StatusV2::ResourceLimitExceeded));
  waitFor(s->close());
  clock->advance(seconds(119));
  testing::steps(50);
  EXPECT_EQ(relay->circuits(), 16);
  clock->advance(seconds(1));
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }))
      << relay->circuits() << " circuits still held after the limit";
  EXPECT_TRUE(relay->peerCount.empty());
  // The source's streams have ended too.
  for (auto& o : open) EXPECT_EQ(testing::readUntilEnd(o), 0);
  s = hop(b);
  EXPECT_EQ(ask(s, connectTo(a->peerInfo->peerId)).status, some(StatusV2::Ok));
  waitFor(s->close());
  for (auto& o : open) waitFor(o->close());
  release->fire();
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
}

// The share of an address, step by step: two ids on one host take its 16
// circuits as sources, two on another as destinations, and two on a third
// both ends of 16 among themselves, which count once each. A third id on the
// destinations' host has no circuit of its own that could make room.
TEST_F(RelaySockets, AnAddressTakesPartInSixteenCircuitsAtEitherEnd) {
  auto release = newAsyncEvent();
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"p1", "127.0.0.70"}, {"p2", "127.0.0.70"}, {"r1", "127.0.0.71"},
      {"r2", "127.0.0.71"}, {"r3", "127.0.0.71"}, {"s1", "127.0.0.72"}, {"s2", "127.0.0.72"}};
  std::map<std::string, Rc<Switch>> ids;
  for (const auto& [name, host] : hosts) {
    ids[name] = peer("relay peer " + name, host);
    stopHandler(ids[name], holdingUntil(release));
    ASSERT_EQ(reserve(ids[name]).status, some(StatusV2::Ok));
  }
  struct Step {
    const char* name;
    const char* from;
    const char* to;
    int times;
    StatusV2 answer;
  };
  const Step steps[] = {
      {"sources from one address, up to its share", "p1", "r1", 8, StatusV2::Ok},
      {"", "p2", "r2", 8, StatusV2::Ok},
      {"one more source from it", "p1", "s1", 1, StatusV2::ResourceLimitExceeded},
      {"a destination on it", "s1", "p2", 1, StatusV2::ResourceLimitExceeded},
      {"a destination on the address of 16 destinations, none of them its own", "s1", "r3", 1,
       StatusV2::ResourceLimitExceeded},
      {"both ends on one address, 16 times", "s1", "s2", 8, StatusV2::Ok},
      {"", "s2", "s1", 8, StatusV2::Ok},
  };
  std::vector<Rc<Connection>> open;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (int i = 0; i < step.times; ++i) {
      auto s = hop(ids[step.from]);
      auto answer = ask(s, connectTo(ids[step.to]->peerInfo->peerId));
      EXPECT_EQ(answer.status, some(step.answer)) << step.from << " to " << step.to << " #" << i;
      if (answer.status == some(StatusV2::Ok))
        open.push_back(s);
      else
        waitFor(s->close());
    }
  }
  EXPECT_EQ(relay->circuits(), 32);
  EXPECT_EQ(relay->circuitsOf("/ip4/127.0.0.70"), 16);
  EXPECT_EQ(relay->circuitsOf("/ip4/127.0.0.71"), 16);
  EXPECT_EQ(relay->circuitsOf("/ip4/127.0.0.72"), 16);
  // One of the first ends, and the address takes the next.
  waitFor(open.front()->close());
  open.erase(open.begin());
  EXPECT_TRUE(testing::eventually([&] { return relay->circuitsOf("/ip4/127.0.0.70") == 15; }));
  open.push_back(hop(ids["p2"]));
  EXPECT_EQ(ask(open.back(), connectTo(ids["r1"]->peerInfo->peerId)).status, some(StatusV2::Ok));
  for (auto& o : open) waitFor(o->close());
  release->fire();
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
}

// Twenty fresh ids, five from each of four hosts, reserve and hold circuits
// to the next id in a ring for as long as the relay lets them. What they hold
// is bounded by their hosts, and an honest source on a fifth host reaches an
// honest destination on a sixth every time. RAVO_RELAY_RING_IDS_PER_HOST
// changes the ids per host.
TEST_F(RelaySockets, FourHostsInARingLeaveRoomForHonestCircuits) {
  const int hosts = 4;
  const char* scale = std::getenv("RAVO_RELAY_RING_IDS_PER_HOST");
  const int idsPerHost = scale ? std::max(1, std::atoi(scale)) : 5;
  auto release = newAsyncEvent();
  std::vector<Rc<Switch>> ring;
  for (int h = 0; h < hosts; ++h) {
    for (int i = 0; i < idsPerHost; ++i) {
      auto s = peer("ring " + std::to_string(h) + "." + std::to_string(i),
                    "127.0.0." + std::to_string(50 + h));
      stopHandler(s, holdingUntil(release));
      ASSERT_EQ(reserve(s).status, some(StatusV2::Ok));
      ring.push_back(s);
    }
  }
  std::vector<Rc<Connection>> held;
  std::vector<bool> refused(ring.size(), false);
  for (int round = 0; round < 16; ++round) {
    for (size_t i = 0; i < ring.size(); ++i) {
      if (refused[i]) continue;
      auto s = hop(ring[i]);
      auto answer = ask(s, connectTo(ring[(i + 1) % ring.size()]->peerInfo->peerId));
      if (answer.status == some(StatusV2::Ok)) {
        held.push_back(s);
        continue;
      }
      EXPECT_EQ(answer.status, some(StatusV2::ResourceLimitExceeded));
      refused[i] = true;
      waitFor(s->close());
    }
  }
  const int64_t ringCircuits = relay->circuits();
  EXPECT_EQ(ringCircuits, static_cast<int64_t>(held.size()));
  EXPECT_EQ(testing::sampleOf("libp2p_relay_circuits", "libp2p_relay_circuits"),
            static_cast<double>(ringCircuits));
  for (int h = 0; h < hosts; ++h)
    EXPECT_LE(relay->circuitsOf("/ip4/127.0.0." + std::to_string(50 + h)),
              relay->maxCircuitPerAddress);
  auto src = peer("honest source", "127.0.0.60");
  auto dst = peer("honest destination", "127.0.0.61");
  stopHandler(dst, answerOkThenEcho);
  ASSERT_EQ(reserve(dst).status, some(StatusV2::Ok));
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    auto s = hop(src);
    if (ask(s, connectTo(dst->peerInfo->peerId)).status == some(StatusV2::Ok)) ++served;
    waitFor(s->close());
    EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == ringCircuits; }));
  }
  std::cout << "ring of " << ring.size() << " ids on " << hosts << " hosts holds " << ringCircuits
            << " circuits; honest circuits " << served << " of 10\n";
  EXPECT_EQ(served, 10);
  for (auto& o : held) waitFor(o->close());
  release->fire();
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
}

TEST_F(RelaySockets, StopEndsRunningCircuits) {
  auto a = peer("relay peer a", "127.0.0.22");
  auto b = peer("relay peer b", "127.0.0.23");
  stopHandler(a, answerOkThenEcho);
  ASSERT_EQ(reserve(a).status, some(StatusV2::Ok));
  auto s = hop(b);
  ASSERT_EQ(ask(s, connectTo(a->peerInfo->peerId)).status, some(StatusV2::Ok));
  waitFor(relay->stop());
  EXPECT_FALSE(relay->looping());
  EXPECT_EQ(relay->circuits(), 0);
  EXPECT_EQ(relay->requestsRunning(), 0u);
  uint8_t buf[16];
  auto read = s->readOnce(buf, sizeof buf);
  EXPECT_TRUE(testing::eventually([&] { return read.finished(); }));
  waitFor(s->close());
  // Started again, it sweeps the reservations it kept.
  waitFor(relay->start());
  EXPECT_TRUE(relay->looping());
  EXPECT_EQ(relay->rsvp.size(), 1u);
}

// ---- the pump ----

using BridgeTest = testing::StreamTest;

TEST_F(BridgeTest, ChunksArriveInOrderAndTheTotalsAreCounted) {
  Bytes data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto src = ScriptedStream::make({ReadStep{data, nullptr, false}});
  auto dst = ScriptedStream::make({testing::hangStep()});
  auto totals = waitFor(bridge(src, dst));
  EXPECT_EQ(totals.srcToDst, 10000);
  EXPECT_EQ(totals.dstToSrc, 0);
  Bytes got;
  for (const auto& w : dst->writes) {
    EXPECT_LE(w.size(), 4096u);
    got.insert(got.end(), w.begin(), w.end());
  }
  EXPECT_EQ(got, data);
  waitFor(src->close());
  waitFor(dst->close());
}

TEST_F(BridgeTest, ASlowReceiverHoldsAtMostTheWritesInFlight) {
  constexpr size_t kChunks = 40;
  Bytes data(kChunks * BridgeChunk, 7);
  auto src = ScriptedStream::make({ReadStep{data, nullptr, false}});
  auto dst = testing::HeldWrites::make({testing::hangStep()});
  auto pump = bridge(src, dst);
  testing::steps(50);
  // The pump reads no further than the writes it may keep in flight.
  EXPECT_EQ(dst->writes.size(), BridgeWrites);
  EXPECT_EQ(src->unread(), (kChunks - BridgeWrites) * BridgeChunk);
  // As the receiver takes them, the rest follows, and all of it arrives.
  while (!pump.finished()) dst->takeAll();
  EXPECT_EQ(waitFor(pump).srcToDst, static_cast<int64_t>(data.size()));
  Bytes got;
  for (const auto& w : dst->writes) got.insert(got.end(), w.begin(), w.end());
  EXPECT_EQ(got, data);
  waitFor(src->close());
  waitFor(dst->close());
}

TEST_F(BridgeTest, AReceiverThatStopsReadingHoldsBackOnlyItsOwnDirection) {
  auto [srcNear, srcFar] = bridgedConnections();
  auto [dstNear, dstFar] = bridgedConnections();
  auto pump = bridge(srcNear, dstNear);
  // The source keeps sending and the destination reads none of it: the
  // source's bytes pile up in front of the destination.
  auto flood = srcFar->write(Bytes(64 * 1024, 1));
  testing::steps(50);
  // The other way still flows, while the pump's write towards the
  // destination waits.
  waitFor(dstFar->write(Bytes{'h', 'i'}));
  Bytes got(2);
  auto read = srcFar->readExactly(got.data(), 2);
  ASSERT_TRUE(testing::eventually([&] { return read.finished(); }));
  EXPECT_TRUE(read.completed());
  EXPECT_EQ(got, (Bytes{'h', 'i'}));
  waitFor(dstFar->close());
  waitFor(pump);
  waitFor(srcNear->close());
  waitFor(dstNear->close());
  waitFor(srcFar->close());
  waitFor(join(flood));
}

}  // namespace
}  // namespace ravo::relay

// The relay client and the relay transport, against a scripted relay (our
// codecs driven by the test over real streams, answering with chosen bytes)
// and against our own relay server: reservations and their refusals, dials
// through a relay, the stop handler's answers, the transport's queue and its
// bound, a whole relayed connection between two switches through a third,
// and the source address of relayed streams through two relays.
#include "libp2p/protocols/connectivity/relay/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "dravent/manual_loop_clock.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/protocols/connectivity/hostile_peers.h"
#include "libp2p/protocols/connectivity/relay/relay_support.h"
#include "libp2p/protocols/connectivity/relay/rtransport.h"
#include "libp2p/source_address.h"
#include "libp2p/peer_support.h"
#include "libp2p/switch_support.h"

namespace ravo::relay {
namespace {

using testing::failure;
using testing::frameOf;
using testing::ScriptedHop;

// `body` grown to exactly `size` bytes by an unknown field 9, which readers skip.
Bytes paddedTo(Bytes body, size_t size) {
  const size_t pad = size - body.size() - 3;  // tag, two length bytes
  body.push_back(0x4a);
  body.push_back(static_cast<uint8_t>((pad & 0x7f) | 0x80));
  body.push_back(static_cast<uint8_t>(pad >> 7));
  body.insert(body.end(), pad, 0);
  return body;
}


class RelayClientSockets : public testing::SwitchTest {
 protected:
  void TearDown() override {
    for (auto& c : clientStops) waitFor(c->stop());
    for (auto& s : started) waitFor(s->stop());
    testing::SwitchTest::TearDown();
  }
  Rc<Switch> start(const std::string& label, const std::string& host,
                   Rc<LPProtocol> relay = nullptr) {
    auto s = testing::testSwitch(testing::SwitchOptions{label, true, {"yamux"}, 1, 50, host}, relay);
    waitFor(s->start());
    started.push_back(s);
    return s;
  }
  Rc<ScriptedHop> scriptedRelay() {
    relaySw = start("scripted relay", "127.0.0.31");
    auto hop = makeRc<ScriptedHop>();
    waitFor(hop->start());
    relaySw->mount(hop);
    return hop;
  }
  // A client mounted by hand on a started switch, with a transport the
  // switch does not know, so nothing takes from its queue but the test.
  std::pair<Rc<RelayClient>, Rc<RelayTransport>> handMadeClient() {
    auto client = RelayClient::make();
    auto clientSw = start("relay client", "127.0.0.32");
    client->setup(clientSw);
    waitFor(client->start());
    clientSw->mount(client);
    clientStops.push_back(client);
    return {client, RelayTransport::make(client, nullptr)};
  }
  HopMessage grant(uint64_t expire, Opt<Bytes> voucher, Limit limit) {
    return HopMessage{HopMessageType::Status, none(),
                      some(Reservation{expire, {relaySw->peerInfo->addrs.at(0)}, voucher}), limit,
                      some(StatusV2::Ok)};
  }
  Bytes voucherBy(const PrivateKey& key, PeerId relayId, PeerId reserving, uint64_t expire) {
    return encode(SignedVoucher::init(key, Voucher{relayId, reserving, expire}).value()).value();
  }

  int64_t wallNs = 1'800'000'000'500'000'000;
  Rc<Switch> relaySw;
  std::vector<Rc<Switch>> started;
  std::vector<Rc<RelayClient>> clientStops;
};

TEST_F(RelayClientSockets, ReserveTable) {
  auto hop = scriptedRelay();
  auto client = RelayClient::make({}, realLoopClock(), [this] { return wallNs; });
  auto clientSw = start("relay client", "127.0.0.32", client);
  const PeerId relayId = relaySw->peerInfo->peerId;
  const PeerId me = clientSw->peerInfo->peerId;
  const uint64_t hourAhead = 1'800'003'600;
  const Bytes voucher = voucherBy(testing::testKey("scripted relay"), relayId, me, hourAhead);
  const PrivateKey other = testing::testKey("another relay");
  const PeerId otherId = PeerId::init(other).value();
  HopMessage noStatus = grant(hourAhead, none(), {});
  noStatus.status = none();
  HopMessage reserveType = grant(hourAhead, none(), {});
  reserveType.msgType = HopMessageType::Reserve;
  HopMessage noReservation = grant(hourAhead, none(), {});
  noReservation.reservation = none();
  struct Row {
    const char* name;
    Bytes answer;
    const char* error;  // "" for a reservation
  };
  const Row rows[] = {
      {"no limit, no voucher", frameOf(grant(hourAhead, none(), {})), ""},
      {"a voucher and a limit", frameOf(grant(hourAhead, some(voucher), {120, 131072})), ""},
      {"an answer of exactly 4,096 bytes",
       frameOf(paddedTo(encode(grant(hourAhead, none(), {})).buffer, 4096)), ""},
      {"an answer of 4,097 bytes",
       frameOf(paddedTo(encode(grant(hourAhead, none(), {})).buffer, 4097)),
       "Message exceeds maximum length"},
      {"garbage", frameOf(Bytes{0xff, 0xff}), "Trying to access value with err"},
      {"no status", frameOf(noStatus), "Reservation failed"},
      {"a refusal",
       frameOf(HopMessage{HopMessageType::Status, none(), none(), {},
                          some(StatusV2::ReservationRefused)}),
       "Reservation failed"},
      {"not a status", frameOf(reserveType), "Unexpected relay response type"},
      {"no reservation", frameOf(noReservation), "Missing reservation information"},
      {"an expiry of 2^63", frameOf(grant(uint64_t{1} << 63, none(), {})), "Bad expiration date"},
      {"an expiry a second ago", frameOf(grant(1'799'999'999, none(), {})), "Bad expiration date"},
      {"a voucher signed by a foreign key",
       frameOf(grant(hourAhead, some(voucherBy(other, relayId, me, hourAhead)), {})),
       "Invalid voucher"},
      {"a voucher of another relay",
       frameOf(grant(hourAhead, some(voucherBy(other, otherId, me, hourAhead)), {})),
       "Invalid voucher PeerId"},
      {"bytes that are no voucher", frameOf(grant(hourAhead, some(Bytes{1, 2, 3}), {})),
       "Invalid voucher"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hop->answer = row.answer;
    auto r = client->reserve(relayId, relaySw->peerInfo->addrs);
    EXPECT_EQ(failure(r), row.error);
    // The hop stream is closed on every path.
    ++n;
    EXPECT_TRUE(testing::eventually([&] { return hop->ended == n; }));
    if (r.completed()) {
      EXPECT_EQ(r.value().expire, hourAhead);
      EXPECT_EQ(r.value().addrs, std::vector<MultiAddress>{relaySw->peerInfo->addrs.at(0)});
    }
  }
  // The request is a bare RESERVE.
  EXPECT_EQ(hop->requests.at(0), HopMessage{});
  // Limits and the voucher as the relay sent them.
  hop->answer = rows[1].answer;
  auto r = waitFor(client->reserve(relayId, {}));
  EXPECT_EQ(r.limitDuration, 120u);
  EXPECT_EQ(r.limitData, 131072u);
  EXPECT_EQ(r.voucher.value(), (Voucher{relayId, me, hourAhead}));
  hop->answer = rows[0].answer;
  r = waitFor(client->reserve(relayId, {}));
  EXPECT_EQ(r.limitDuration, 0u);
  EXPECT_EQ(r.limitData, 0u);
  EXPECT_TRUE(r.voucher.isErr());
}

TEST_F(RelayClientSockets, DialPeerV2Table) {
  auto hop = scriptedRelay();
  auto clientSw = start("relay client", "127.0.0.32");
  const PeerId dst = testing::testPeerId("destination");
  HopMessage noStatus{HopMessageType::Status, none(), none(), {}, none()};
  struct Row {
    const char* name;
    Bytes answer;
    const char* error;
  };
  const Row rows[] = {
      {"a circuit", frameOf(HopMessage{HopMessageType::Status, none(), none(), {7, 99},
                                       some(StatusV2::Ok)}),
       ""},
      {"not a status", frameOf(HopMessage{HopMessageType::Reserve, none(), none(), {}, none()}), "Unexpected stop response"},
      {"no status", frameOf(noStatus), "Relay stop failure"},
      {"a refusal",
       frameOf(HopMessage{HopMessageType::Status, none(), none(), {},
                          some(StatusV2::NoReservation)}),
       "Relay stop failure"},
      {"an answer of 4,097 bytes", frameOf(Bytes(4097, 0)),
       "Exception decoding HopMessage: Message exceeds maximum length"},
      {"garbage", frameOf(Bytes{0xff}), "Exception decoding HopMessage: Trying to access value with err"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hop->answer = row.answer;
    auto stream = waitFor(clientSw->dial(relaySw->peerInfo->peerId, relaySw->peerInfo->addrs,
                                         std::string(RelayV2HopCodec)));
    auto rc = RelayConnection::make(stream, 0, 0);
    auto d = dialPeerV2(rc, dst, {});
    EXPECT_EQ(failure(d), row.error);
    // Left open for the caller, whatever happened.
    EXPECT_FALSE(rc->closed());
    EXPECT_FALSE(stream->closed());
    if (d.completed()) {
      EXPECT_EQ(d.value().get(), rc.get());
      EXPECT_EQ(rc->limitDuration, 7u);
      EXPECT_EQ(rc->limitData, 99u);
      EXPECT_FALSE(rc->timerRunning());
    }
    waitFor(rc->close());
  }
  EXPECT_EQ(hop->requests.at(0),
            (HopMessage{HopMessageType::Connect, some(Peer{dst, {}}), none(), {}, none()}));
}

// Sends `request` on the stop stream `s` a relay opened; the client's
// answer, or none when the stream ended without one. The stream is closed
// unless `keep` takes it.
Opt<StopMessage> stopExchangeOn(const Rc<Connection>& s, const Bytes& request,
                                Rc<Connection>* keep = nullptr) {
  waitFor(s->write(request));
  auto read = s->readLp(4096);
  waitFor(join(read));
  Opt<StopMessage> answer = none();
  if (read.completed()) answer = decodeStopMessage(read.value());
  if (keep)
    *keep = s;
  else
    waitFor(s->close());
  return answer;
}

// The same on a stop stream from the relay's switch to `to`.
Opt<StopMessage> stopExchange(const Rc<Switch>& from, const PeerId& to, const Bytes& request,
                              Rc<Connection>* keep = nullptr) {
  return stopExchangeOn(waitFor(from->dial(to, std::string(RelayV2StopCodec))), request, keep);
}

// A stop stream on a connection the test made by hand.
Future<Rc<Connection>> stopStreamOn(Rc<Muxer> muxer) {
  Rc<Connection> s = co_await muxer->newStream();
  if (!co_await MultistreamSelect::select(s, std::string(RelayV2StopCodec)))
    throw LPError("stop protocol not agreed");
  co_return s;
}

Bytes stopFrame(const StopMessage& m) { return frameOf(encode(m).buffer); }
StopMessage connectFrom(PeerId src, Limit limit = {}) {
  return StopMessage{StopMessageType::Connect, some(Peer{std::move(src), {}}), limit, none()};
}
StopMessage status(StatusV2 s) { return StopMessage{StopMessageType::Status, none(), {}, some(s)}; }
PeerId src(int i) { return testing::testPeerId("source " + std::to_string(i)); }

TEST_F(RelayClientSockets, StopAnswerTable) {
  relaySw = start("scripted relay", "127.0.0.31");
  auto made = handMadeClient();
  Rc<RelayClient> client = made.first;
  Rc<RelayTransport> transport = made.second;
  auto clientSw = started.back();
  waitFor(transport->start({}));
  waitFor(relaySw->connect(clientSw->peerInfo->peerId, clientSw->peerInfo->addrs, false));
  const PeerId src = testing::testPeerId("source");
  struct Row {
    const char* name;
    Bytes request;
    StatusV2 answer;
  };
  const Row rows[] = {
      {"a connect without peer", stopFrame(StopMessage{StopMessageType::Connect, none(), {}, none()}),
       StatusV2::MalformedMessage},
      {"a status", stopFrame(status(StatusV2::Ok)), StatusV2::MalformedMessage},
      {"garbage", frameOf(Bytes{0xff, 0x01}), StatusV2::MalformedMessage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = stopExchange(relaySw, clientSw->peerInfo->peerId, row.request);
    EXPECT_EQ(answer.value(), status(row.answer));
    EXPECT_TRUE(transport->queue->empty());
  }
  // Without the transport's hand-off: 203, never Ok.
  waitFor(transport->stop());
  auto refused = stopExchange(relaySw, clientSw->peerInfo->peerId, stopFrame(connectFrom(src)));
  EXPECT_EQ(refused.value(), status(StatusV2::ConnectionFailed));
  EXPECT_TRUE(transport->queue->empty());
  // Started again, a circuit is queued with the relay's limits; a
  // completed hand-off closes the stop stream.
  waitFor(transport->start({}));
  Rc<Connection> stopStream;
  auto ok = stopExchange(relaySw, clientSw->peerInfo->peerId,
                         stopFrame(connectFrom(src, {60, 5000})), &stopStream);
  EXPECT_EQ(ok.value(), status(StatusV2::Ok));
  ASSERT_EQ(transport->queue->len(), 1u);
  auto* queued = dynamic_cast<RelayConnection*>((*transport->queue)[0].get());
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->limitDuration, 60u);
  EXPECT_EQ(queued->limitData, 5000u);
  // Closing what is still queued ends the hand-off and the stop stream.
  waitFor(transport->stop());
  uint8_t b;
  auto end = stopStream->readOnce(&b, 1);
  EXPECT_TRUE(testing::eventually([&] { return end.finished(); }));
  EXPECT_FALSE(end.completed() && end.value() > 0);
  waitFor(stopStream->close());
}

// A relay that opens a stream towards the client and then sends nothing, or
// only the length of its request, would hold the stream and its place among
// the client's for good: the client resets it at the set-up time, counts it
// and answers nothing, whichever protocol.
TEST_F(RelayClientSockets, ARequestThatNeverComesEndsAtTheSetUpTime) {
  auto clock = makeRc<testing::ManualLoopClock>();
  auto client = RelayClient::make({}, clock->clock());
  auto clientSw = start("relay client", "127.0.0.32", client);
  relaySw = start("scripted relay", "127.0.0.31");
  waitFor(relaySw->connect(clientSw->peerInfo->peerId, clientSw->peerInfo->addrs, false));
  auto streamsFromRelay = [&] {
    auto* yamux =
        dynamic_cast<Yamux*>(clientSw->connManager->selectMuxer(relaySw->peerInfo->peerId).get());
    return yamux ? yamux->channels.size() : 0;
  };
  struct Row {
    const char* name;
    std::string codec;
    Bytes sent;
  };
  const Row rows[] = {
      {"a silent stop stream", std::string(RelayV2StopCodec), {}},
      {"a stop request's length alone", std::string(RelayV2StopCodec), {0x10}},
      {"a silent stream of the older protocol", std::string(RelayV1Codec), {}},
      {"an older request's length alone", std::string(RelayV1Codec), {0x10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double before = testing::sampleOf(clientRequestTimeouts(),
                                            "libp2p_relay_client_request_timeouts_total");
    auto s = waitFor(relaySw->dial(clientSw->peerInfo->peerId, row.codec));
    if (!row.sent.empty()) waitFor(s->write(row.sent));
    ASSERT_TRUE(testing::eventually([&] { return client->requestsRunning() == 1; }));
    clock->advance(CircuitSetupTimeout - seconds(1));
    waitFor(sleepAsync(milliseconds(20)));
    EXPECT_EQ(client->requestsRunning(), 1u);
    clock->advance(seconds(1));
    EXPECT_TRUE(testing::eventually([&] { return client->requestsRunning() == 0; }))
        << "the stream is held past the set-up time";
    EXPECT_EQ(testing::sampleOf(clientRequestTimeouts(),
                                "libp2p_relay_client_request_timeouts_total"),
              before + 1);
    // Reset without an answer: the relay reads no byte, and the client's
    // muxer no longer holds the stream.
    uint8_t b;
    auto read = s->readOnce(&b, 1);
    EXPECT_TRUE(testing::eventually([&] { return read.finished(); }));
    EXPECT_FALSE(read.completed() && read.value() > 0);
    EXPECT_TRUE(testing::eventually([&] { return streamsFromRelay() == 0; }));
    waitFor(s->close());
  }
}

TEST_F(RelayClientSockets, TheQueueHoldsSixteenCircuitsInArrivalOrder) {
  relaySw = start("scripted relay", "127.0.0.31");
  auto made = handMadeClient();
  Rc<RelayClient> client = made.first;
  Rc<RelayTransport> transport = made.second;
  auto clientSw = started.back();
  waitFor(transport->start({}));
  waitFor(transport->start({}));  // only traces
  EXPECT_TRUE(transport->selfRunning);
  waitFor(relaySw->connect(clientSw->peerInfo->peerId, clientSw->peerInfo->addrs, false));
  std::vector<Rc<Connection>> stops;
  for (int i = 0; i < 16; ++i) {
    Rc<Connection> s;
    auto answer = stopExchange(relaySw, clientSw->peerInfo->peerId,
                               stopFrame(connectFrom(src(i), {0, uint64_t(i + 1)})), &s);
    ASSERT_EQ(answer.value(), status(StatusV2::Ok));
    stops.push_back(s);
  }
  auto past = stopExchange(relaySw, clientSw->peerInfo->peerId, stopFrame(connectFrom(src(16))));
  EXPECT_EQ(past.value(), status(StatusV2::ResourceLimitExceeded));
  EXPECT_EQ(transport->queue->len(), 16u);
  // Accepted oldest first; a third accept on an empty queue waits.
  for (int i = 0; i < 2; ++i) {
    auto c = waitFor(transport->accept());
    EXPECT_EQ(dynamic_cast<RelayConnection&>(*c).limitData, uint64_t(i + 1));
    waitFor(c->close());
  }
  // stop closes the 14 still queued.
  waitFor(transport->stop());
  EXPECT_TRUE(transport->queue->empty());
  auto waiting = transport->accept();
  testing::steps(20);
  EXPECT_FALSE(waiting.finished());
  waitFor(cancelAndWait(waiting));
  for (auto& s : stops) {
    uint8_t b;
    auto end = s->readOnce(&b, 1);
    EXPECT_TRUE(testing::eventually([&] { return end.finished(); }));
    waitFor(s->close());
  }
  EXPECT_TRUE(testing::eventually([&] { return client->requestsRunning() == 0; }));
}

// Two relays that fire 50 stop requests each at once, none waiting for an
// answer before sending the next: every request that the stream limits let in
// is checked against the queue before any of them is answered, so exactly
// the queue's 16 are accepted and every other one is refused for the bound
// (each relay logged once, every refusal counted). The client then still
// serves: a circuit taken from the queue makes room for a new one.
TEST_F(RelayClientSockets, ABurstOfStopRequestsNeverOverrunsTheQueue) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  std::vector<Rc<Switch>> relays{start("bursting relay a", "127.0.0.31"),
                                 start("bursting relay b", "127.0.0.33")};
  auto made = handMadeClient();
  Rc<RelayClient> client = made.first;
  Rc<RelayTransport> transport = made.second;
  auto clientSw = started.back();
  const PeerId& to = clientSw->peerInfo->peerId;
  waitFor(transport->start({}));
  for (auto& r : relays) waitFor(r->connect(to, clientSw->peerInfo->addrs, false));
  const double refusedBefore = testing::sampleOf(refusedCircuits(),
                                                 "libp2p_relay_client_refused_circuits_total");

  constexpr int kPerRelay = 50;
  std::vector<Future<Rc<Connection>, DialErrors>> opening;
  for (int i = 0; i < kPerRelay; ++i)
    for (auto& r : relays) opening.push_back(r->dial(to, std::string(RelayV2StopCodec)));
  std::vector<Rc<Connection>> streams;
  for (auto& o : opening) {
    pollFor(o);
    if (o.completed()) streams.push_back(o.value());
  }
  std::vector<Future<void, LPStreamErrors>> sent;
  for (size_t i = 0; i < streams.size(); ++i)
    sent.push_back(streams[i]->write(stopFrame(connectFrom(src(int(i))))));
  std::vector<Future<Bytes, LPStreamErrors>> answers;
  for (auto& s : streams) answers.push_back(s->readLp(4096));
  int accepted = 0, refused = 0, unanswered = 0;
  for (auto& a : answers) {
    pollFor(a);
    auto msg = a.completed() ? decodeStopMessage(a.value()) : none();
    if (msg.isOk() && msg.value() == status(StatusV2::Ok))
      ++accepted;
    else if (msg.isOk() && msg.value() == status(StatusV2::ResourceLimitExceeded))
      ++refused;
    else
      ++unanswered;  // refused by the stream limit of its relay
  }
  EXPECT_EQ(accepted, MaxQueuedCircuits);
  EXPECT_GE(refused, 2);
  EXPECT_EQ(accepted + refused + unanswered, 2 * kPerRelay);
  EXPECT_EQ(transport->queue->len(), static_cast<size_t>(MaxQueuedCircuits));
  EXPECT_EQ(testing::sampleOf(refusedCircuits(), "libp2p_relay_client_refused_circuits_total"),
            refusedBefore + refused);
  EXPECT_EQ(testing::loggedLines(capture, "Refusing the circuits of a relay"), 2u);

  waitFor(waitFor(transport->accept())->close());
  Rc<Connection> late;
  auto answer = stopExchange(relays[0], to, stopFrame(connectFrom(src(1000))), &late);
  EXPECT_EQ(answer.value(), status(StatusV2::Ok));
  waitFor(transport->stop());
  for (auto& s : streams) waitFor(s->close());
  waitFor(late->close());
  EXPECT_TRUE(testing::eventually([&] { return client->requestsRunning() == 0; }));
}

// One host under as many peer ids as the connection manager lets its address
// connect opens, on each, as many stop streams as the node lets one id have,
// and never goes on past the answers. None of those relayed connections
// counts in the connection manager's share of the host's address, so they
// would fill the node's pending upgrades and keep an honest circuit waiting
// in the hand-off; and the silent ones being upgraded would hold the relay
// transport's upgrade permits throughout. The relays of one address hold
// their share; every further request is refused for resource limits
// (counted, the address logged once); the silent circuits hold no permit
// while they wait, and an honest peer through a relay elsewhere reaches the
// node at once.
TEST_F(RelayClientSockets, OneHostsIdsHoldOnlyTheirAddressShareOfRelayedConnections) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  auto honestRelay = start("honest relay", "127.0.0.31", Relay::make());
  auto nodeClient = RelayClient::make();
  auto node = start("relayed node", "127.0.0.32", nodeClient);
  auto honest = start("honest peer", "127.0.0.33", RelayClient::make());
  const PeerId& to = node->peerInfo->peerId;
  auto rsvp =
      waitFor(nodeClient->reserve(honestRelay->peerInfo->peerId, honestRelay->peerInfo->addrs));
  std::vector<Rc<Muxer>> hostile;
  for (int64_t i = 0; i < MaxIncomingPerAddress; ++i)
    hostile.push_back(
        waitFor(testing::connectFrom("127.0.0.40", node, "hostile id " + std::to_string(i))));
  const double refusedBefore = testing::sampleOf(
      addressRefusedCircuits(), "libp2p_relay_client_address_refused_circuits_total");

  std::vector<Rc<Connection>> stops;
  int asked = 0, accepted = 0, refused = 0;
  for (auto& h : hostile)
    for (int n = 0; n < nodeClient->maxIncomingStreams(); ++n) {
      Rc<Connection> s;
      auto answer =
          stopExchangeOn(waitFor(stopStreamOn(h)), stopFrame(connectFrom(src(asked++))), &s);
      if (answer.isOk() && answer.value() == status(StatusV2::Ok)) ++accepted;
      if (answer.isOk() && answer.value() == status(StatusV2::ResourceLimitExceeded)) ++refused;
      stops.push_back(s);
    }
  auto circuit = MultiAddress::init(toString(rsvp.addrs.at(0)) + "/p2p-circuit").value();
  auto dialled = honest->dial(to, {circuit}, std::string(testing::EchoCodec));
  const bool through =
      testing::eventually([&] { return dialled.finished(); }) && dialled.completed();
  std::cout << "[ figures  ] one host's " << hostile.size() << " ids asked " << asked
            << " circuits: " << accepted << " relayed connections held; an honest peer through "
            << "another relay " << (through ? "connected at once" : "held") << std::endl;

  EXPECT_EQ(accepted, MaxCircuitsPerRelayAddress);
  EXPECT_EQ(refused, asked - accepted);
  EXPECT_EQ(nodeClient->circuitsFrom("/ip4/127.0.0.40"), size_t(MaxCircuitsPerRelayAddress));
  EXPECT_EQ(testing::sampleOf(addressRefusedCircuits(),
                              "libp2p_relay_client_address_refused_circuits_total"),
            refusedBefore + refused);
  EXPECT_EQ(testing::loggedLines(capture, "Relays of one address hold their share"), 1u);
  EXPECT_TRUE(through);
  if (through) {
    Bytes msg(100, 0x42);
    EXPECT_EQ(waitFor(testing::echoOver(dialled.value(), msg)), msg);
  } else {
    waitFor(cancelAndWait(dialled));
  }
  // Each place is the relayed connection's until its stop stream ends.
  for (auto& s : stops) waitFor(s->close());
  EXPECT_TRUE(
      testing::eventually([&] { return nodeClient->circuitsFrom("/ip4/127.0.0.40") == 0; }));
  for (auto& h : hostile) waitFor(h->close());
}

TEST(RelayTransportAddresses, HandlesTable) {
  const std::string relay = toString(testing::testPeerId("relay"));
  const std::string dst = toString(testing::testPeerId("dst"));
  struct Row {
    std::string addr;
    bool handled;
  };
  const Row rows[] = {
      {"/ip4/192.0.2.7/tcp/443/p2p/" + relay + "/p2p-circuit", true},
      {"/ip4/192.0.2.7/tcp/443/p2p/" + relay + "/p2p-circuit/p2p/" + dst, false},
      {"/p2p-circuit", false},
      {"/ip4/192.0.2.7/tcp/443", false},
  };
  auto t = RelayTransport::make(RelayClient::make(), nullptr);
  EXPECT_TRUE(t->running);
  EXPECT_FALSE(t->selfRunning);
  for (const auto& row : rows)
    EXPECT_EQ(t->handles(MultiAddress::init(row.addr).value()), row.handled) << row.addr;
  MultiAddress broken;
  broken.data.buffer = {0xff, 0xff, 0xff};
  EXPECT_FALSE(t->handles(broken));
}

TEST_F(RelayClientSockets, DialErrorTexts) {
  auto hop = scriptedRelay();
  hop->answer = frameOf(HopMessage{HopMessageType::Status, none(), none(), {},
                                   some(StatusV2::NoReservation)});
  auto client = RelayClient::make();
  auto clientSw = start("relay client", "127.0.0.32", client);
  auto* t = dynamic_cast<RelayTransport*>(clientSw->transports.back().get());
  ASSERT_NE(t, nullptr);
  const PeerId dst = testing::testPeerId("dst");
  const std::string relayP2p = "/p2p/" + toString(relaySw->peerInfo->peerId) + "/p2p-circuit";
  struct Row {
    std::string addr;
    Opt<PeerId> peer;
    std::string error;
  };
  const Row rows[] = {
      {"/ip4/127.0.0.31/tcp/1/p2p-circuit", some(dst),
       "Caught error in dial: dial address not valid: Relay doesn't exist"},
      {relayP2p, some(dst), "Caught error in dial: dial address not valid"},
      {toString(relaySw->peerInfo->addrs.at(0)) + relayP2p, none(),
       "Caught error in dial: no destination peer id"},
      {toString(relaySw->peerInfo->addrs.at(0)) + relayP2p, some(dst),
       "Caught error in dial: dial relay v2 failed: Relay stop failure"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.addr);
    EXPECT_EQ(failure(t->dial("", MultiAddress::init(row.addr).value(), row.peer)), row.error);
  }
  // The refused circuit's hop stream was closed.
  EXPECT_TRUE(testing::eventually([&] { return hop->ended == 1; }));
  // A relay that cannot be reached: the switch's text follows.
  auto unreachable = "/ip4/127.0.0.33/tcp/9/p2p/" + toString(testing::testPeerId("nobody")) +
                     "/p2p-circuit";
  auto text = failure(t->dial("", MultiAddress::init(unreachable).value(), some(dst)));
  EXPECT_EQ(text.rfind("Caught error in dial: dial relay peer failed: ", 0), 0u) << text;
}

// A whole relayed connection: a reserves on our relay, b dials a's circuit
// address through its relay transport, both switches upgrade the circuit
// with Noise and yamux, and an echo stream runs over it.
TEST_F(RelayClientSockets, TwoClientsMeetThroughOurRelay) {
  auto server = Relay::make();
  auto relay = start("relay server", "127.0.0.31", server);
  auto aClient = RelayClient::make();
  auto a = start("relay client a", "127.0.0.32", aClient);
  auto b = start("relay client b", "127.0.0.33", RelayClient::make());
  auto rsvp = waitFor(aClient->reserve(relay->peerInfo->peerId, relay->peerInfo->addrs));
  ASSERT_FALSE(rsvp.addrs.empty());
  auto circuitAddr = MultiAddress::init(toString(rsvp.addrs.at(0)) + "/p2p-circuit").value();
  auto stream = waitFor(b->dial(a->peerInfo->peerId, {circuitAddr}, std::string(testing::EchoCodec)));
  Bytes msg(3000, 0x42);
  EXPECT_EQ(waitFor(testing::echoOver(stream, msg)), msg);
  // Both ends see a relayed connection.
  auto muxers = b->connManager->getConnections().at(a->peerInfo->peerId);
  ASSERT_FALSE(muxers.empty());
  EXPECT_TRUE(isRelayed(muxers.front()->connection));
  EXPECT_EQ(server->circuits(), 1);
  waitFor(b->disconnect(a->peerInfo->peerId));
  EXPECT_TRUE(testing::eventually([&] { return server->circuits() == 0; }));
  EXPECT_TRUE(server->peerCount.empty());
}

// Records the source address (`sourceAddressOf`) of every stream it is given.
class SourceRecorder : public LPProtocol {
 public:
  static constexpr std::string_view Codec = "/test/source/1.0.0";
  struct Seen {
    PeerId peer;
    std::string source;
    bool observed;
  };
  std::vector<Seen> seen;

  SourceRecorder() {
    setCodec(std::string(Codec));
    setHandler([this](Rc<Connection> conn, std::string) {
      seen.push_back(Seen{conn->peerId, sourceAddressOf(*conn), conn->observedAddr.isOk()});
      return Future<void>::completedVoid();
    });
  }
};

// A node reserves on two relays, and a client reaches it through each. Each
// client's streams count as the address of the relay it came through, as the
// node itself sees its connection to that relay, so the per-address shares of
// the node's services hold the two apart. The relayed streams still carry no
// observed address of their own.
TEST_F(RelayClientSockets, TwoRelaysKeepTheirClientsApart) {
  auto r1 = start("relay server 1", "127.0.0.31", Relay::make());
  auto r2 = start("relay server 2", "127.0.0.34", Relay::make());
  auto nodeClient = RelayClient::make();
  auto node = start("relayed node", "127.0.0.32", nodeClient);
  auto recorder = makeRc<SourceRecorder>();
  waitFor(recorder->start());
  node->mount(recorder);
  struct Via {
    Rc<Switch> relay;
    Rc<Switch> client;
    std::string relayHost;
  };
  std::vector<Via> vias = {
      {r1, start("client via relay 1", "127.0.0.33", RelayClient::make()), "/ip4/127.0.0.31"},
      {r2, start("client via relay 2", "127.0.0.35", RelayClient::make()), "/ip4/127.0.0.34"},
  };
  for (const Via& via : vias) {
    auto rsvp =
        waitFor(nodeClient->reserve(via.relay->peerInfo->peerId, via.relay->peerInfo->addrs));
    auto circuit = MultiAddress::init(toString(rsvp.addrs.at(0)) + "/p2p-circuit").value();
    auto stream = waitFor(
        via.client->dial(node->peerInfo->peerId, {circuit}, std::string(SourceRecorder::Codec)));
    waitFor(stream->close());
  }
  ASSERT_TRUE(testing::eventually([&] { return recorder->seen.size() == vias.size(); }));
  for (size_t i = 0; i < vias.size(); ++i) {
    SCOPED_TRACE(vias[i].relayHost);
    const auto& seen = recorder->seen[i];
    EXPECT_EQ(seen.peer, vias[i].client->peerInfo->peerId);
    EXPECT_EQ(seen.source, vias[i].relayHost);
    auto toRelay = node->connManager->selectMuxer(vias[i].relay->peerInfo->peerId);
    ASSERT_TRUE(toRelay);
    EXPECT_EQ(seen.source, sourceAddressOf(*toRelay->connection));
    EXPECT_FALSE(seen.observed);
  }
  EXPECT_NE(recorder->seen[0].source, recorder->seen[1].source);
}

}  // namespace
}  // namespace ravo::relay

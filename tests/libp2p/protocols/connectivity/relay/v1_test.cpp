// The older relay protocol among switches of our own over TCP on 127.0.0.N:
// the relay's answer table for HOP requests (with scripted destinations for
// the STOP faults and the test clock for a silent one), the client's answers
// to STOP requests, the dial's error texts against a scripted relay, and whole
// circuits through a relay that speaks only the older protocol.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dravent/manual_loop_clock.h"
#include "libp2p/protocols/connectivity/hostile_peers.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/protocols/connectivity/relay/rtransport.h"
#include "libp2p/switch_support.h"
#include "libp2p/protocols/connectivity/relay/relay_support.h"

namespace ravo::relay {
namespace {

using testing::ManualLoopClock;

using testing::frameOf;

// The source and destination stay absent, so comparing an answer with this message also rejects
// one that names a peer beside the right status.
RelayMessage statusV1(StatusV1 s) { return RelayMessage{some(RelayType::Status), none(), none(), some(s)}; }
RelayMessage typed(RelayType t) { return RelayMessage{some(t), none(), none(), none()}; }
// Either peer may be none, which is how the tables build requests with a missing field.
RelayMessage hopV1(Opt<RelayPeer> src, Opt<RelayPeer> dst) {
  return RelayMessage{some(RelayType::Hop), std::move(src), std::move(dst), none()};
}
// Names a peer by its id with an empty address list.
Opt<RelayPeer> peer(const PeerId& id) { return some(RelayPeer{id, {}}); }

// Sends `request` on a new v1 stream and reads the answer; none when the
// stream ended without one.
Opt<RelayMessage> askV1(const Rc<Switch>& from, const PeerId& to, const Bytes& request,
                        Rc<Connection>* keep = nullptr) {
  auto s = waitFor(from->dial(to, std::string(RelayV1Codec)));
  waitFor(s->write(request));
  auto read = s->readLp(4096);
  // Waiting on the join, not on the read itself, lets a failed read reach the check below and come
  // back as none instead of raising here.
  waitFor(join(read));
  Opt<RelayMessage> answer = none();
  if (read.completed()) answer = decodeRelayMessage(read.value());
  // With keep the caller takes over the open stream and has to close it. A circuit runs over this
  // same stream, so closing it here would end the circuit.
  if (keep)
    *keep = s;
  else
    waitFor(s->close());
  return answer;
}

// A v1 peer that reads one message and answers with the bytes it was given
// (nothing when empty), then echoes what follows; it records the messages it
// read, the answer to its own answer included.
class ScriptedV1 : public LPProtocol {
 public:
  // Written to the stream as it stands, so it must already carry its length prefix; that also lets
  // a row send a broken or oversized frame. It is looked at after the request was read, so a test
  // may change it between requests on a mounted instance.
  Bytes answer;
  // When set, what follows the answer is sent back as raw bytes and is not recorded in read.
  bool echo = false;
  // Shared by all streams this instance serves and appended to in order of arrival. Tests that
  // send one request at a time can therefore find a message by its index.
  std::vector<RelayMessage> read;

  ScriptedV1() {
    setCodec(std::string(RelayV1Codec));
    setHandler([this](Rc<Connection> conn, std::string) { return serve(conn); });
    setMaxIncomingStreams(64);
  }
  Future<void> serve(Rc<Connection> conn) {
    // The coroutine uses the members again after each suspension, and the handler captured a bare
    // this. This reference keeps the object alive until serve returns.
    Rc<ScriptedV1> self(this);
    auto first = decodeRelayMessage(co_await conn->readLp(4096));
    // A message that does not decode is left out of read, yet the scripted answer is still sent.
    if (first.isOk()) read.push_back(first.value());
    // The message is recorded before the silence begins, so a test can watch the size of read to
    // learn that its request arrived.
    if (answer.empty()) {
      co_await testing::untilEnd(conn);  // silent
      co_return;
    }
    co_await conn->write(answer);
    if (echo) {
      for (;;) {
        Bytes buf(4096);
        auto n = co_await conn->readOnce(buf.data(), 4096);
        // Zero bytes mean the other side has ended the stream.
        if (n == 0) co_return;
        // Cuts the buffer to what was read; without this each echo would be padded to 4096 bytes.
        buf.resize(static_cast<size_t>(n));
        co_await conn->write(std::move(buf));
      }
    }
    auto next = conn->readLp(4096);
    // Waits without raising, since a peer that closes after the answer is a normal end here. Where
    // the peer does reply, as the dialling client does with its status, the reply is recorded as a
    // second message.
    co_await awaitFinished(next);
    if (next.completed()) {
      auto m = decodeRelayMessage(next.value());
      if (m.isOk()) read.push_back(m.value());
    }
  }
};

// Holds the switches a test starts and, for tests that call startRelay, one relay on a clock the
// test moves by hand. Tests that script the relay side themselves leave relay null, so TearDown
// skips its counter checks.
class RelayV1Sockets : public testing::SwitchTest {
 protected:
  void TearDown() override {
    // The switches stop before the counters are read, so circuits a test left open have been ended
    // by then. A count that is still above zero means the relay did not give back what it took.
    for (auto& s : started) waitFor(s->stop());
    if (relay) {
      EXPECT_EQ(relay->streamCount, 0);
      EXPECT_EQ(relay->circuits(), 0);
      EXPECT_TRUE(relay->peerCount.empty());
    }
    testing::SwitchTest::TearDown();
  }
  // The switch gets the protocol, a Relay or a RelayClient, when it is built, and is remembered
  // for TearDown. Each switch running in a test takes its own loopback host.
  Rc<Switch> start(const std::string& label, const std::string& host,
                   Rc<LPProtocol> circuitRelay = nullptr) {
    auto s = testing::testSwitch(
        testing::SwitchOptions{label, true, {"yamux"}, 1, 50, host}, circuitRelay);
    waitFor(s->start());
    started.push_back(s);
    return s;
  }
  void startRelay(CircuitRelayParams params = {}) {
    // The clock has to exist before the relay, which is handed its time source on creation. The
    // relay's timeouts then run out when a test calls advance, not after real seconds.
    clock = makeRc<ManualLoopClock>();
    relay = Relay::make(params, clock->clock());
    relaySw = start("v1 relay", "127.0.0.41", relay);
  }
  // The given switch dials the relay, so startRelay must have run. The relay later reaches a
  // destination over the connection that destination opened itself.
  void connect(const Rc<Switch>& s) {
    waitFor(s->connect(relaySw->peerInfo->peerId, relaySw->peerInfo->addrs, false));
  }
  // The handler is started by hand because the switch is already running when it is mounted. The
  // test and the switch share the returned object, so changing its answer later affects the next
  // request.
  Rc<ScriptedV1> scripted(const Rc<Switch>& s, Bytes answer, bool echo = false) {
    auto h = makeRc<ScriptedV1>();
    h->answer = std::move(answer);
    h->echo = echo;
    waitFor(h->start());
    s->mount(h);
    return h;
  }
  Opt<RelayMessage> hopFrom(const Rc<Switch>& src, const RelayMessage& m,
                            Rc<Connection>* keep = nullptr) {
    return askV1(src, relaySw->peerInfo->peerId, frameOf(m), keep);
  }

  Rc<ManualLoopClock> clock;
  Rc<Relay> relay;
  Rc<Switch> relaySw;
  std::vector<Rc<Switch>> started;
};

// Each row uses a new stream on the same connection, and the counters must be back at zero after
// it, so one row cannot influence the next.
TEST_F(RelayV1Sockets, RelayAnswerTable) {
  startRelay();
  auto src = start("v1 source", "127.0.0.42");
  auto dst = start("v1 destination", "127.0.0.43");  // speaks no v1
  connect(src);
  connect(dst);
  const PeerId s = src->peerInfo->peerId;
  const PeerId d = dst->peerInfo->peerId;
  const PeerId stranger = testing::testPeerId("stranger");
  struct Row {
    const char* name;
    Bytes request;
    StatusV1 answer;
  };
  // The rows also fix the order of the checks: with both peers missing, the source is the one
  // reported. The source must be the asking peer itself. An unconnected destination and a
  // connected one that lacks the protocol get different statuses.
  const Row rows[] = {
      {"no source", frameOf(hopV1(none(), peer(d))), StatusV1::HopSrcMultiaddrInvalid},
      {"no source nor destination", frameOf(hopV1(none(), none())),
       StatusV1::HopSrcMultiaddrInvalid},
      {"another peer's source", frameOf(hopV1(peer(stranger), peer(d))),
       StatusV1::HopSrcMultiaddrInvalid},
      {"no destination", frameOf(hopV1(peer(s), none())), StatusV1::HopDstMultiaddrInvalid},
      {"the relay itself", frameOf(hopV1(peer(s), peer(relaySw->peerInfo->peerId))),
       StatusV1::HopCantRelayToSelf},
      {"a destination not connected", frameOf(hopV1(peer(s), peer(stranger))),
       StatusV1::HopNoConnToDst},
      {"a destination that speaks no v1", frameOf(hopV1(peer(s), peer(d))),
       StatusV1::HopCantDialDst},
      {"a stop", frameOf(typed(RelayType::Stop)), StatusV1::StopRelayRefused},
      {"can hop", frameOf(typed(RelayType::CanHop)), StatusV1::Success},
      {"a status", frameOf(statusV1(StatusV1::Success)), StatusV1::MalformedMessage},
      {"no type", frameOf(RelayMessage{}), StatusV1::MalformedMessage},
      {"garbage", frameOf(Bytes{0xff, 0xff}), StatusV1::MalformedMessage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = askV1(src, relaySw->peerInfo->peerId, row.request);
    EXPECT_EQ(answer.value(), statusV1(row.answer));
    EXPECT_EQ(relay->streamCount, 0);
    EXPECT_TRUE(relay->peerCount.empty());
  }
  // The circuit bound counts v1 runs and reservations; the per-peer bound
  // v1 and v2 circuits alike.
  auto third = start("v1 third", "127.0.0.44");
  connect(third);
  // This destination would accept a circuit, so the two refusals below can come from the bounds
  // alone.
  scripted(third, frameOf(statusV1(StatusV1::Success)));
  // Each reservation has its own label, r0 to r126. With these 127 held and no circuit running, a
  // single HOP is already refused.
  for (int i = 0; i < 127; ++i)
    relay->rsvp.hold(testing::testPeerId("r" + std::to_string(i)), "", clock->at);
  EXPECT_EQ(hopFrom(src, hopV1(peer(s), peer(third->peerInfo->peerId))).value(),
            statusV1(StatusV1::HopCantSpeakRelay));
  // Dropping the reservations leaves the per-peer count as the one possible cause of the next
  // refusal, which has the same status.
  relay->rsvp.clear();
  // The count is set for the destination, not the source: 16 circuits at that peer are enough to
  // turn away another.
  relay->peerCount[third->peerInfo->peerId] = 16;
  EXPECT_EQ(hopFrom(src, hopV1(peer(s), peer(third->peerInfo->peerId))).value(),
            statusV1(StatusV1::HopCantSpeakRelay));
  // These entries were written by hand, so no ending circuit would take them back, and TearDown
  // expects the map to be empty.
  relay->peerCount.clear();
}

// A source that opens a stream of the older protocol and never sends its
// request: the relay ends the stream at the set-up time and counts it.
TEST_F(RelayV1Sockets, ARequestThatNeverComesEndsAtTheSetUpTime) {
  startRelay();
  auto src = start("v1 source", "127.0.0.42");
  connect(src);
  // The counter does not belong to this relay, so earlier tests may have raised it. The test
  // compares against this starting value, not against zero.
  const double before = testing::sampleOf(relayV1RequestTimeouts(),
                                          "libp2p_relay_v1_request_timeouts_total");
  auto quiet = waitFor(src->dial(relaySw->peerInfo->peerId, std::string(RelayV1Codec)));
  // The clock may move once the relay is handling the stream. If it moved earlier, the time limit
  // would start from the later time and the last second below would not reach it.
  EXPECT_TRUE(testing::eventually([&] { return relay->requestsRunning() == 1; }));
  clock->advance(CircuitSetupTimeout - seconds(1));
  EXPECT_EQ(relay->requestsRunning(), 1u);
  clock->advance(seconds(1));
  EXPECT_TRUE(testing::eventually([&] { return relay->requestsRunning() == 0; }));
  EXPECT_EQ(testing::sampleOf(relayV1RequestTimeouts(), "libp2p_relay_v1_request_timeouts_total"),
            before + 1);
  // Nothing was answered: the source reads the stream's end.
  Bytes rest(1);
  // One byte of room is enough: a failed read and a read of zero bytes both show that nothing was
  // sent.
  auto read = quiet->readOnce(rest.data(), 1);
  pollFor(read);
  EXPECT_TRUE(read.failed() || read.value() == 0);
  waitFor(quiet->close());
}

TEST_F(RelayV1Sockets, StopAnswerFaultsGive262) {
  startRelay();
  auto src = start("v1 source", "127.0.0.42");
  auto dst = start("v1 destination", "127.0.0.43");
  connect(src);
  connect(dst);
  // Starts out silent; each row puts its own answer in before asking.
  auto d = scripted(dst, {});
  struct Row {
    const char* name;
    Bytes answer;
  };
  // The garbage row is a well-formed frame around bytes that are no message, while the last
  // payload, at 4097 bytes, is one more than the 4096 that the reads in this test file accept.
  const Row rows[] = {
      {"a refusal", frameOf(statusV1(StatusV1::StopRelayRefused))},
      {"another type", frameOf(typed(RelayType::Hop))},
      {"garbage", frameOf(Bytes{0xff, 0xff})},
      {"an oversized frame", frameOf(Bytes(4097, 0))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    d->answer = row.answer;
    EXPECT_EQ(hopFrom(src, hopV1(peer(src->peerInfo->peerId), peer(dst->peerInfo->peerId))).value(),
              statusV1(StatusV1::HopCantOpenDstStream));
    // The answer can reach the source before the relay has lowered its count, so the count is
    // polled.
    EXPECT_TRUE(testing::eventually([&] { return relay->streamCount == 0; }));
  }
  // The destination got the STOP with both peers as the HOP named them.
  EXPECT_EQ(d->read.at(0), (RelayMessage{some(RelayType::Stop), peer(src->peerInfo->peerId),
                                         peer(dst->peerInfo->peerId), none()}));
  // Silence: 262 after thirty seconds, and the counts go back.
  d->answer = {};
  // The stream is driven by hand because hopFrom would wait for an answer that cannot come until
  // the clock moves.
  auto stream = waitFor(src->dial(relaySw->peerInfo->peerId, std::string(RelayV1Codec)));
  waitFor(stream->write(
      frameOf(hopV1(peer(src->peerInfo->peerId), peer(dst->peerInfo->peerId)))));
  // The STOP has arrived, so the relay's set-up time runs.
  const size_t stops = d->read.size() + 1;
  EXPECT_TRUE(testing::eventually([&] { return d->read.size() == stops; }));
  // Checks both sides of the limit: at 29 seconds the run is still counted, and one second more
  // ends it.
  clock->advance(seconds(29));
  EXPECT_EQ(relay->streamCount, 1);
  clock->advance(seconds(1));
  auto answer = decodeRelayMessage(waitFor(stream->readLp(4096)));
  EXPECT_EQ(answer.value(), statusV1(StatusV1::HopCantOpenDstStream));
  waitFor(stream->close());
  EXPECT_TRUE(testing::eventually([&] { return relay->streamCount == 0; }));
}

// A destination that takes the relay's stream and never negotiates it: the
// source is answered 261 at the set-up time, and its stream ends.
TEST_F(RelayV1Sockets, ADestinationThatNeverNegotiatesEndsAtTheSetUpTime) {
  startRelay();
  auto src = start("v1 source", "127.0.0.42");
  connect(src);
  // A bare connection to the relay stands in for a switch here, since a switch would negotiate the
  // stream by itself.
  auto dst = waitFor(testing::connectFrom("127.0.0.43", relaySw, "silent v1 destination"));
  size_t taken = 0;
  dst->streamHandler = [&taken](Rc<Connection> s) -> Future<void, Raises<>> {
    ++taken;
    // Takes what comes and answers nothing until the relay ends the stream.
    for (;;) {
      uint8_t buf[256];
      auto read = s->readOnce(buf, sizeof buf);
      // A failed read must not raise here; it leaves the loop just as the end of the stream does,
      // and the close still follows.
      co_await awaitFinished(read);
      if (!read.completed() || read.value() == 0) break;
    }
    co_await awaitFinished(s->close());
  };
  // Made from the same label as the connection above, so the HOP names the peer the relay is
  // connected to.
  const PeerId dstId = testing::testPeerId("silent v1 destination");
  auto stream = waitFor(src->dial(relaySw->peerInfo->peerId, std::string(RelayV1Codec)));
  waitFor(stream->write(frameOf(hopV1(peer(src->peerInfo->peerId), peer(dstId)))));
  // Once the stream is taken the relay is waiting on negotiation, so the clock can be moved.
  EXPECT_TRUE(testing::eventually([&] { return taken == 1; }));
  EXPECT_EQ(relay->streamCount, 1);
  clock->advance(CircuitSetupTimeout - seconds(1));
  EXPECT_EQ(relay->streamCount, 1);
  clock->advance(seconds(1));
  auto answer = decodeRelayMessage(waitFor(stream->readLp(4096)));
  // The stream never got as far as a STOP, so this counts as a failed dial. A destination that
  // reads the STOP and stays silent gives HopCantOpenDstStream instead.
  EXPECT_EQ(answer.value(), statusV1(StatusV1::HopCantDialDst));
  waitFor(stream->close());
  EXPECT_TRUE(testing::eventually([&] { return relay->streamCount == 0; }));
  waitFor(dst->close());
}

TEST_F(RelayV1Sockets, ACircuitCarriesBytesUntilTheRelaysDataLimit) {
  startRelay(CircuitRelayParams{.limitData = 5000});
  auto src = start("v1 source", "127.0.0.42");
  auto dst = start("v1 destination", "127.0.0.43");
  connect(src);
  connect(dst);
  // After accepting, the destination echoes, so bytes the source reads back have crossed the relay
  // in both directions.
  scripted(dst, frameOf(statusV1(StatusV1::Success)), true);
  Rc<Connection> s;
  auto answer =
      hopFrom(src, hopV1(peer(src->peerInfo->peerId), peer(dst->peerInfo->peerId)), &s);
  // Stops the test on a refusal, as everything after this needs a working circuit on s.
  ASSERT_EQ(answer.value(), statusV1(StatusV1::Success));
  EXPECT_EQ(relay->circuits(), 1);
  Bytes hello(100, 7);
  waitFor(s->write(hello));
  Bytes back(100);
  waitFor(s->readExactly(back.data(), 100));
  EXPECT_EQ(back, hello);
  // Past the limit the relay ends the circuit by itself.
  auto sent = s->write(Bytes(20000, 1));
  // The large write is still pending while this reads, because it may not finish before the relay
  // ends the circuit. At most 5000 of the 20000 bytes may come back.
  EXPECT_LE(testing::readUntilEnd(s), 5000);
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
  // The write may have failed when the circuit ended, so it is waited for without asking for its
  // result.
  waitFor(join(sent));
  waitFor(s->close());
}

TEST_F(RelayV1Sockets, ClientStopTable) {
  auto relaySide = start("v1 scripted relay", "127.0.0.41");
  // The client is set up, started and mounted step by step, so that its transport can stay
  // unstarted while the table runs. The row named "no transport" depends on that.
  auto client = RelayClient::make();
  auto clientSw = start("v1 client", "127.0.0.42");
  client->setup(clientSw);
  waitFor(client->start());
  clientSw->mount(client);
  auto transport = RelayTransport::make(client, nullptr);
  waitFor(relaySide->connect(clientSw->peerInfo->peerId, clientSw->peerInfo->addrs, false));
  const PeerId me = clientSw->peerInfo->peerId;
  const PeerId src = testing::testPeerId("v1 src");
  auto stop = [](Opt<RelayPeer> s, Opt<RelayPeer> d) {
    return frameOf(RelayMessage{some(RelayType::Stop), std::move(s), std::move(d), none()});
  };
  struct Row {
    const char* name;
    Bytes request;
    StatusV1 answer;
  };
  // A STOP must name a source and, as destination, this client itself. Can hop, which a relay
  // answers with Success, is refused here because the client does not relay.
  const Row rows[] = {
      {"no source", stop(none(), peer(me)), StatusV1::StopSrcMultiaddrInvalid},
      {"no destination", stop(peer(src), none()), StatusV1::StopDstMultiaddrInvalid},
      {"another destination", stop(peer(src), peer(src)), StatusV1::StopDstMultiaddrInvalid},
      {"no transport", stop(peer(src), peer(me)), StatusV1::StopRelayRefused},
      {"a hop to a client that cannot hop", frameOf(hopV1(peer(src), peer(me))),
       StatusV1::HopCantSpeakRelay},
      {"can hop", frameOf(typed(RelayType::CanHop)), StatusV1::HopCantSpeakRelay},
      {"a status", frameOf(statusV1(StatusV1::Success)), StatusV1::MalformedMessage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(askV1(relaySide, me, row.request).value(), statusV1(row.answer));
  }
  // With the transport: sixteen wait, without limits, and the 17th is refused.
  waitFor(transport->start({}));
  // Holding the remote ends open keeps the sixteen circuits alive while they wait in the queue.
  std::vector<Rc<Connection>> kept;
  for (int i = 0; i < 16; ++i) {
    Rc<Connection> s;
    ASSERT_EQ(askV1(relaySide, me, stop(peer(src), peer(me)), &s).value(),
              statusV1(StatusV1::Success));
    kept.push_back(s);
  }
  EXPECT_EQ(askV1(relaySide, me, stop(peer(src), peer(me))).value(),
            statusV1(StatusV1::StopRelayRefused));
  // Still sixteen, so the refused stream was not queued.
  EXPECT_EQ(transport->queue->len(), 16u);
  auto first = waitFor(transport->accept());
  // The reference cast throws if the accepted connection is not a RelayConnection. Zero in both
  // fields stands for no limit.
  EXPECT_EQ(dynamic_cast<RelayConnection&>(*first).limitData, 0u);
  EXPECT_EQ(dynamic_cast<RelayConnection&>(*first).limitDuration, 0u);
  waitFor(first->close());
  // One of the sixteen was accepted, so the transport stops with fifteen still waiting. The remote
  // ends are closed after that, and the client's handlers must then all finish.
  waitFor(transport->stop());
  for (auto& s : kept) waitFor(s->close());
  EXPECT_TRUE(testing::eventually([&] { return client->requestsRunning() == 0; }));
  waitFor(client->stop());
}

TEST_F(RelayV1Sockets, DialTexts) {
  auto relaySide = start("v1 scripted relay", "127.0.0.41");
  auto r = scripted(relaySide, {});
  auto client = RelayClient::make();
  auto clientSw = start("v1 client", "127.0.0.42", client);
  // No switch has this id; the scripted relay answers without looking at the destination.
  const PeerId dst = testing::testPeerId("v1 dst");
  struct Row {
    const char* name;
    Bytes answer;
    const char* error;
  };
  // A missing type and a missing status give the same text, while bytes that do not decode give
  // the shorter one with no reason at its end.
  const Row rows[] = {
      {"no connection to the destination", frameOf(statusV1(StatusV1::HopNoConnToDst)),
       "Hop can't open destination stream after sendStatus: Hop can't open destination stream: "
       "status failed"},
      {"no type", frameOf(RelayMessage{}),
       "Exception reading msg in dialPeerV1: Trying to access value with err"},
      {"another type", frameOf(typed(RelayType::Stop)),
       "Hop can't open destination stream after sendStatus: Hop can't open destination stream: "
       "wrong message type"},
      {"no status", frameOf(typed(RelayType::Status)),
       "Exception reading msg in dialPeerV1: Trying to access value with err"},
      {"garbage", frameOf(Bytes{0xff, 0xff}),
       "Hop can't open destination stream after sendStatus: Hop can't open destination stream"},
  };
  size_t reads = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    r->answer = row.answer;
    auto stream = waitFor(clientSw->dial(relaySide->peerInfo->peerId, relaySide->peerInfo->addrs,
                                         std::string(RelayV1Codec)));
    // Stays empty if the dial returns without an error, and then the comparison below fails.
    std::string text;
    try {
      waitFor(client->dialPeerV1(stream, dst, {}));
    } catch (const RelayV1DialError& e) {
      text = e.what();
    }
    EXPECT_EQ(text, row.error);
    // A failed dialPeerV1 leaves the stream open, so closing it is up to the caller.
    EXPECT_FALSE(stream->closed());
    // The HOP named us and the destination, and 262 came back after the answer.
    reads += 2;
    // Every row adds two messages to the shared record: after the third row there are six, with
    // its HOP at index 4 and its status at index 5.
    EXPECT_TRUE(testing::eventually([&] { return r->read.size() == reads; }));
    // The client sends its own addresses with its id, but names the destination by id alone.
    EXPECT_EQ(r->read[reads - 2], hopV1(some(RelayPeer{clientSw->peerInfo->peerId,
                                                       clientSw->peerInfo->addrs}),
                                        peer(dst)));
    EXPECT_EQ(r->read[reads - 1], statusV1(StatusV1::HopCantOpenDstStream));
    waitFor(stream->close());
  }
}

// Two clients meet through a relay that speaks only the older protocol: the
// transport falls back to it, and the accepted side queues the stream.
TEST_F(RelayV1Sockets, ACircuitThroughAnOlderRelay) {
  startRelay(CircuitRelayParams{.isCircuitRelayV1 = true});
  // With this setting the relay registers a single codec, so the clients cannot settle on the
  // newer protocol with it.
  EXPECT_EQ(relay->codecs, std::vector<std::string>{std::string(RelayV1Codec)});
  auto a = start("v1 client a", "127.0.0.42", RelayClient::make());
  auto b = start("v1 client b", "127.0.0.43", RelayClient::make());
  connect(a);
  connect(b);
  // The address names the relay and ends in the circuit part; the peer to reach is passed to dial
  // separately.
  auto circuitAddr = MultiAddress::init(toString(relaySw->peerInfo->addrs.at(0)) + "/p2p/" +
                                        toString(relaySw->peerInfo->peerId) + "/p2p-circuit")
                         .value();
  auto stream =
      waitFor(b->dial(a->peerInfo->peerId, {circuitAddr}, std::string(testing::EchoCodec)));
  Bytes msg(3000, 0x24);
  EXPECT_EQ(waitFor(testing::echoOver(stream, msg)), msg);
  // Looks from the accepting side. The lookup throws if a has no entry for b, and the check that
  // follows keeps front from being called on an empty list.
  auto muxers = a->connManager->getConnections().at(b->peerInfo->peerId);
  ASSERT_FALSE(muxers.empty());
  // Shows that the echo did not travel over a direct connection between the two clients.
  EXPECT_TRUE(isRelayed(muxers.front()->connection));
  EXPECT_EQ(relay->circuits(), 1);
  // Closing the connection between the clients must also end the circuit beneath it at the relay,
  // which happens a little later and is therefore polled.
  waitFor(b->disconnect(a->peerInfo->peerId));
  EXPECT_TRUE(testing::eventually([&] { return relay->circuits() == 0; }));
}

}  // namespace
}  // namespace ravo::relay

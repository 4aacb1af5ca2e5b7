#include "libp2p/upgrademngrs/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libp2p/switch_support.h"
#include "libp2p/upgrademngrs/muxedupgrade.h"

namespace ravo::testing {
namespace {

// Two upgraders over the ends of a bridged pair: `dialer` on the outbound end,
// `listener` on the inbound one.
class UpgradeTest : public SwitchTest {
 protected:
  Rc<Noise> dialerNoise = testNoise("dialer");
  Rc<Noise> listenerNoise = testNoise("listener");
  PeerId dialerId = testPeerId("dialer");
  PeerId listenerId = testPeerId("listener");
  Rc<BridgeStream> out, in;

  void SetUp() override {
    auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
    out = a;
    in = b;
  }
  void TearDown() override {
    waitFor(out->close());
    waitFor(in->close());
    steps(5);
    SwitchTest::TearDown();
  }

  static Rc<Noise> renamed(Rc<Noise> noise, std::string codec) {
    noise->codecs = {std::move(codec)};
    return noise;
  }
};

TEST_F(UpgradeTest, NoSecureManagersFailsBeforeWritingAnything) {
  auto upgrade = makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{});
  auto conn = ScriptedStream::make({});
  conn->dir = Direction::Out;
  EXPECT_EQ(failureOf(upgrade->secure(conn, none())), "No secure managers registered!");
  EXPECT_TRUE(conn->writes.empty());
  waitFor(conn->close());
}

TEST_F(UpgradeTest, DialerFallsBackToTheSecondSecureChannel) {
  auto dialer = makeRc<Upgrade>(
      makeRc<MultistreamSelect>(),
      std::vector<Rc<Secure>>{renamed(testNoise("other"), "/other/1.0.0"), dialerNoise});
  // The responder answers "na" to the first proposal and goes on reading.
  auto listener =
      makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{listenerNoise});
  auto accepted = listener->secure(in, none());
  auto secured = waitFor(dialer->secure(out, some(listenerId)));
  auto listenerSide = waitFor(accepted);
  EXPECT_EQ(secured->peerId, listenerId);
  EXPECT_EQ(listenerSide->peerId, dialerId);
  EXPECT_EQ(out->protocol, "/noise");
  waitFor(secured->close());
  waitFor(listenerSide->close());
}

TEST_F(UpgradeTest, NoCommonSecureChannel) {
  auto dialer =
      makeRc<Upgrade>(makeRc<MultistreamSelect>(),
                      std::vector<Rc<Secure>>{renamed(testNoise("other"), "/other/1.0.0")});
  auto listener =
      makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{listenerNoise});
  auto accepted = listener->secure(in, none());
  EXPECT_EQ(failureOf(dialer->secure(out, none())), "Unable to negotiate a secure channel!");
  EXPECT_FALSE(accepted.finished());
  // The responder keeps answering until the stream ends.
  waitFor(out->close());
  pollFor(accepted);
  EXPECT_TRUE(accepted.failed());
}

TEST_F(UpgradeTest, DirectionDecidesTheRoles) {
  // Both ends outbound: both propose and neither answers; no handshake starts.
  auto [a, b] = bridgedConnections(true, Direction::Out, Direction::Out);
  auto one = makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{dialerNoise});
  auto two = makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{listenerNoise});
  auto f1 = one->secure(a, none());
  auto f2 = two->secure(b, none());
  steps(20);
  EXPECT_FALSE(f1.finished());
  EXPECT_FALSE(f2.finished());
  waitFor(a->close());
  pollFor(f1);
  pollFor(f2);
  EXPECT_TRUE(f1.failed());
  EXPECT_TRUE(f2.failed());
}

TEST_F(UpgradeTest, WrongExpectedPeerFailsTheHandshake) {
  auto dialer = makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{dialerNoise});
  auto listener =
      makeRc<Upgrade>(makeRc<MultistreamSelect>(), std::vector<Rc<Secure>>{listenerNoise});
  auto accepted = listener->secure(in, none());
  EXPECT_THAT(failureOf(dialer->secure(out, some(testPeerId("someone else")))),
              ::testing::StartsWith("Noise handshake, peer id"));
  waitFor(out->close());
  pollFor(accepted);
}

TEST(UpgradeDeathTest, BaseUpgradeIsAbstract) {
  auto upgrade = makeRc<Upgrade>();
  EXPECT_DEATH((void)upgrade->upgrade(nullptr, none()),
               "\\[Upgrade.upgrade\\] abstract method not implemented!");
}

// ---- the muxed upgrade ----

class MuxedUpgradeTest : public UpgradeTest {
 protected:
  Rc<MultistreamSelect> dialerMs = makeRc<MultistreamSelect>();
  Rc<MultistreamSelect> listenerMs = makeRc<MultistreamSelect>();
  std::vector<std::string> built;  // codecs of the providers that made a muxer

  MuxerProvider recording(std::string codec) {
    auto p = yamuxProvider(codec);
    auto inner = p.newMuxer;
    p.newMuxer = [this, codec, inner](Rc<Connection> conn) {
      built.push_back(codec);
      return inner(conn);
    };
    return p;
  }

  Rc<MuxedUpgrade> dialerUpgrade(std::vector<MuxerProvider> muxers) {
    return makeRc<MuxedUpgrade>(std::move(muxers), std::vector<Rc<Secure>>{dialerNoise}, dialerMs);
  }
  Rc<MuxedUpgrade> listenerUpgrade(std::vector<MuxerProvider> muxers) {
    return makeRc<MuxedUpgrade>(std::move(muxers), std::vector<Rc<Secure>>{listenerNoise},
                                listenerMs);
  }
};

TEST_F(MuxedUpgradeTest, BothSidesSecureAndMultiplexAndServeStreams) {
  auto echo = makeRc<EchoProtocol>();
  listenerMs->addHandler(echo->codecs, echo);
  auto accepted = listenerUpgrade({yamuxProvider()})->upgrade(in, none());
  auto dialed = waitFor(dialerUpgrade({yamuxProvider()})->upgrade(out, some(listenerId)));
  auto listenerMuxer = waitFor(accepted);
  EXPECT_EQ(dialed->connection->peerId, listenerId);
  EXPECT_EQ(listenerMuxer->connection->peerId, dialerId);
  ASSERT_TRUE(dialed->handler);
  EXPECT_FALSE(dialed->handler.finished());

  auto stream = waitFor(dialed->newStream());
  ASSERT_EQ(waitFor(MultistreamSelect::select(stream, std::vector<std::string>{"/echo/1.0.0"})),
            "/echo/1.0.0");
  Bytes msg = pattern(100000);
  EXPECT_EQ(waitFor(echoOver(stream, msg)), msg);
  EXPECT_EQ(echo->served, 1);

  waitFor(dialed->close());
  waitFor(listenerMuxer->close());
}

TEST_F(MuxedUpgradeTest, DialerProposesInOrderAndTakesWhatTheListenerHas) {
  auto accepted = listenerUpgrade({recording("/mplex/6.7.0")})->upgrade(in, none());
  auto dialed = waitFor(
      dialerUpgrade({recording("/yamux/1.0.0"), recording("/mplex/6.7.0")})->upgrade(out, none()));
  auto listenerMuxer = waitFor(accepted);
  EXPECT_EQ(built, (std::vector<std::string>{"/mplex/6.7.0", "/mplex/6.7.0"}));
  waitFor(dialed->close());
  waitFor(listenerMuxer->close());
}

TEST_F(MuxedUpgradeTest, ListenerFollowsTheRemoteOrder) {
  auto accepted =
      listenerUpgrade({recording("/yamux/1.0.0"), recording("/mplex/6.7.0")})->upgrade(in, none());
  auto dialed = waitFor(
      dialerUpgrade({recording("/mplex/6.7.0"), recording("/yamux/1.0.0")})->upgrade(out, none()));
  auto listenerMuxer = waitFor(accepted);
  EXPECT_EQ(built, (std::vector<std::string>{"/mplex/6.7.0", "/mplex/6.7.0"}));
  waitFor(dialed->close());
  waitFor(listenerMuxer->close());
}

TEST_F(MuxedUpgradeTest, NoMuxerAgreedFailsWithoutClosingTheSecuredConnection) {
  // A listener whose muxer the dialer does not offer, and a dialer that offers none.
  for (bool offersNone : {false, true}) {
    SCOPED_TRACE(offersNone);
    auto [o, i] = bridgedConnections(true, Direction::Out, Direction::In);
    auto listener = listenerUpgrade({yamuxProvider()});
    auto accepted = listener->upgrade(i, none());
    std::vector<MuxerProvider> offered;
    if (!offersNone) offered.push_back(yamuxProvider("/other/1.0.0"));
    auto dialer = dialerUpgrade(offered);
    auto dialed = dialer->upgrade(o, none());
    EXPECT_EQ(failureOf(dialed), "a muxer is required for outgoing connections");
    EXPECT_FALSE(o->closed());
    EXPECT_TRUE(built.empty());
    waitFor(o->close());
    pollFor(accepted);
    EXPECT_TRUE(accepted.failed());
    waitFor(i->close());
  }
}

TEST_F(MuxedUpgradeTest, SecuredConnectionClosedWhileMuxing) {
  auto listener = listenerUpgrade({yamuxProvider()});
  auto accepted = listener->upgrade(in, none());
  auto closing = yamuxProvider();
  auto inner = closing.newMuxer;
  std::vector<Future<void, Raises<>>> closes;
  closing.newMuxer = [&](Rc<Connection> conn) {
    closes.push_back(conn->close());
    return inner(conn);
  };
  EXPECT_EQ(failureOf(dialerUpgrade({closing})->upgrade(out, none())),
            "Connection closed or missing peer info, stopping upgrade");
  for (auto& c : closes) waitFor(c);
  EXPECT_TRUE(out->closed());
  auto listenerMuxer = waitFor(accepted);
  waitFor(listenerMuxer->close());
}

TEST_F(MuxedUpgradeTest, GetMuxerByCodec) {
  auto labelled = [this](std::string label) {
    auto p = yamuxProvider();
    auto inner = p.newMuxer;
    p.newMuxer = [this, label, inner](Rc<Connection> conn) {
      built.push_back(label);
      return inner(conn);
    };
    return p;
  };
  auto upgrade = dialerUpgrade(
      {labelled("first"), labelled("second"), yamuxProvider("na"), yamuxProvider("")});
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {{"/yamux/1.0.0", true},
                        {"/mplex/6.7.0", false},
                        {"na", false},
                        {"", false},
                        {"/yamux/1.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upgrade->getMuxerByCodec(c.name).isOk(), c.found);
  }
  // Of two providers with one codec, the first one.
  auto [a, b] = bridgedConnections();
  auto m = upgrade->getMuxerByCodec("/yamux/1.0.0").value().newMuxer(a);
  EXPECT_EQ(built, std::vector<std::string>{"first"});
  waitFor(m->close());
  waitFor(b->close());
}

TEST_F(MuxedUpgradeTest, StreamHandlerClosesTheStreamWithEofInEveryCase) {
  // A protocol that returns at once, and one whose handler fails.
  auto quick = makeRc<LPProtocol>();
  quick->setCodec("/quick/1");
  quick->setHandler([](Rc<Connection>, std::string) { return Future<void>::completedVoid(); });
  auto broken = makeRc<LPProtocol>();
  broken->setCodec("/broken/1");
  broken->setHandler([](Rc<Connection>, std::string) -> Future<void> {
    auto f = Future<void>::init("broken");
    f.fail(LPError("broken handler"));
    return f;
  });
  // And one that never ends until its stream handler is cancelled.
  auto hanging = makeRc<LPProtocol>();
  hanging->setCodec("/hang/1");
  hanging->setHandler(
      [](Rc<Connection>, std::string) -> Future<void> { return Future<void>::init("hanging"); });
  listenerMs->addHandler(quick->codecs, quick);
  listenerMs->addHandler(broken->codecs, broken);
  listenerMs->addHandler(hanging->codecs, hanging);
  auto accepted = listenerUpgrade({yamuxProvider()})->upgrade(in, none());
  auto dialed = waitFor(dialerUpgrade({yamuxProvider()})->upgrade(out, none()));
  auto listenerMuxer = waitFor(accepted);
  for (const char* proto : {"/quick/1", "/broken/1", "/unknown/1"}) {
    SCOPED_TRACE(proto);
    auto stream = waitFor(dialed->newStream());
    auto agreed = MultistreamSelect::select(stream, std::vector<std::string>{proto});
    pollFor(agreed);
    waitFor(stream->close());
    // The remote closes its side once its handler is done, or once it has seen
    // our end without an agreement.
    uint8_t b;
    auto read = stream->readOnce(&b, 1);
    pollFor(read);
    EXPECT_TRUE(read.failed() || read.value() == 0);
    steps(10);
    EXPECT_TRUE(listenerMuxer->getStreams().empty());
  }
  // Closing the muxer cancels the handler of a stream still being served; the
  // stream is closed all the same.
  auto stream = waitFor(dialed->newStream());
  ASSERT_EQ(waitFor(MultistreamSelect::select(stream, std::vector<std::string>{"/hang/1"})),
            "/hang/1");
  steps(5);
  EXPECT_EQ(listenerMuxer->getStreams().size(), 1u);
  waitFor(listenerMuxer->close());
  EXPECT_TRUE(listenerMuxer->getStreams().empty());
  waitFor(dialed->close());
}

// ---- the gate ----

class UpgradeGateTest : public SwitchTest {
 protected:
  Rc<AsyncSemaphore> permits = newAsyncSemaphore(2);
  Rc<UpgradeGate> gate() { return makeRc<UpgradeGate>(permits); }
};

TEST_F(UpgradeGateTest, PermitsGoToTheGatesThatEnterInTurn) {
  auto a = gate(), b = gate(), c = gate(), d = gate();
  EXPECT_TRUE(a->enter().finished());
  EXPECT_TRUE(b->enter().finished());
  EXPECT_TRUE(a->holding());
  auto third = c->enter();
  EXPECT_FALSE(third.finished());
  EXPECT_EQ(permits->count, 0);

  // A gate that waits for its peer gives its permit to the next in line; one
  // that holds nothing gives nothing.
  a->leave();
  EXPECT_FALSE(a->holding());
  pollFor(third);
  EXPECT_TRUE(c->holding());
  a->leave();
  EXPECT_EQ(permits->count, 0);

  // A permit being waited for is owed to whoever entered: leaving does not
  // give the place in line up.
  auto fourth = d->enter();
  d->leave();
  b->close();
  pollFor(fourth);
  EXPECT_TRUE(d->holding());

  // Closing gives back a permit held; a closed gate never waits again.
  c->close();
  d->close();
  EXPECT_EQ(permits->count, 2);
  EXPECT_TRUE(b->enter().finished());
  EXPECT_FALSE(b->holding());
  EXPECT_EQ(permits->count, 2);
}

TEST_F(UpgradeGateTest, ClosingSettlesAPermitOnItsWay) {
  auto a = gate(), b = gate(), c = gate();
  EXPECT_TRUE(a->enter().finished());
  EXPECT_TRUE(b->enter().finished());
  // Closed while in line: its wait ends and no permit is taken.
  auto waiting = c->enter();
  c->close();
  EXPECT_TRUE(waiting.finished());
  EXPECT_TRUE(permits->queue.empty());

  // Served but closed before it was told: the permit goes back, once.
  auto d = gate();
  auto served = d->enter();
  a->leave();
  d->close();
  steps(5);
  EXPECT_TRUE(served.finished());
  EXPECT_EQ(permits->count, 1);

  // A wait given up by its caller leaves the permit to the gate when it comes,
  // and a gate dropped while holding gives it back.
  auto e = gate();
  EXPECT_TRUE(e->enter().finished());
  auto f = gate();
  auto abandoned = f->enter();
  waitFor(cancelAndWait(abandoned));
  b->close();
  steps(5);
  EXPECT_TRUE(f->holding());
  f.reset();
  e.reset();
  EXPECT_EQ(permits->count, 2);
}

TEST_F(UpgradeGateTest, ReadsHandBytesOverUnderAPermitAndWaitsGiveItBack) {
  using Read = Future<int64_t, LPStreamErrors>;
  auto g = gate();
  auto other = gate();
  EXPECT_TRUE(g->enter().finished());
  EXPECT_TRUE(other->enter().finished());

  // Bytes already there while the gate holds a permit: handed over at once.
  auto ready = g->read(Read::completedWith(5));
  ASSERT_TRUE(ready.finished());
  EXPECT_EQ(ready.value(), 5);

  // A read that has to wait gives the permit back; its bytes come out only
  // once the gate holds one again, after those in line before it.
  Read pending = Read::init("test.read");
  auto gated = g->read(pending);
  EXPECT_FALSE(g->holding());
  auto third = gate();
  auto inLine = third->enter();
  pending.complete(7);
  steps(5);
  EXPECT_FALSE(gated.finished());
  other->leave();
  pollFor(inLine);
  EXPECT_FALSE(gated.finished());
  third->leave();
  EXPECT_EQ(waitFor(gated), 7);
  EXPECT_TRUE(g->holding());

  // A failed read passes through without a permit.
  g->leave();
  EXPECT_TRUE(other->enter().finished());
  EXPECT_TRUE(third->enter().finished());
  Read failing = Read::init("test.read");
  auto failed = g->read(failing);
  failing.fail(LPStreamEOFError());
  EXPECT_EQ(failureOf(failed), "Stream EOF!");
  EXPECT_FALSE(g->holding());

  // A write that has to wait gives the permit back; one that is done at once
  // changes nothing.
  other->close();
  third->close();
  EXPECT_TRUE(g->enter().finished());
  auto done = Future<void, LPStreamErrors>::completedVoid();
  EXPECT_TRUE(g->write(done).finished());
  EXPECT_TRUE(g->holding());
  auto writing = Future<void, LPStreamErrors>::init("test.write");
  auto gatedWrite = g->write(writing);
  EXPECT_FALSE(g->holding());
  writing.complete();
  EXPECT_EQ(failureOf(gatedWrite), "");
  g->close();
  EXPECT_EQ(permits->count, 2);
}

}  // namespace
}  // namespace ravo::testing

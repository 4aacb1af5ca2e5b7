// The Noise handshake between two endpoints, over bridged in-process pairs and
// over TCP on 127.0.0.1: identities of both key types in both roles, expected
// peer ids, hostile or silent peers, and the traffic that follows.
#include <gtest/gtest.h>

#include <functional>

#include "dravent/transports/stream.h"
#include "libp2p/key_test_support.h"
#include "libp2p/multistream.h"
#include "libp2p/protocols/secure/noise.h"
#include "libp2p/protocols/secure/secure_support.h"
#include "libp2p/stream/bridgestream.h"
#include "libp2p/stream/draventstream.h"

namespace ravo {
namespace {

using testing::ScriptedStream;

struct Node {
  Rc<Noise> noise;
  PeerId peerId;

  static Node make(PKScheme scheme, std::string_view label) {
    auto rng = testing::testRng(label);
    PrivateKey key = PrivateKey::random(scheme, *rng).value();
    Node n;
    n.peerId = PeerId::init(key).value();
    n.noise = Noise::make(rng, std::move(key));
    return n;
  }
};

// The dialling end (`Out`) and the accepting end (`In`) of a raw connection.
struct RawPair {
  Rc<Connection> out, in;
};

RawPair bridged() {
  auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
  return {a, b};
}

RawPair tcp() {
  auto server = createStreamServer(initTAddress("127.0.0.1", 0));
  auto accepted = accept(server);
  auto out = waitFor(connect(localAddress(*server)));
  auto in = waitFor(accepted);
  waitFor(closeWait(server));
  return {DraventStream::init(out, Direction::Out), DraventStream::init(in, Direction::In)};
}

struct Transport {
  const char* name;
  RawPair (*make)();
};
const Transport kTransports[] = {{"bridged", &bridged}, {"tcp", &tcp}};

class NoiseHandshakeTest : public testing::SecureTest {
 protected:
  void TearDown() override {
    for (auto& c : toClose) waitFor(c->close());
    toClose.clear();
    testing::SecureTest::TearDown();
  }
  // Closed at the end of the test whatever happened.
  template <class T>
  Rc<T> keep(Rc<T> c) {
    toClose.push_back(c);
    return c;
  }
  RawPair keep(RawPair p) {
    keep(p.out);
    keep(p.in);
    return p;
  }

  std::vector<Rc<Connection>> toClose;
};

// A handshake frame of `size` bytes of `fill`.
Bytes frame(size_t size, uint8_t fill) {
  Bytes w(2 + size, fill);
  w[0] = static_cast<uint8_t>(size >> 8);
  w[1] = static_cast<uint8_t>(size);
  return w;
}

// Sends `msg` from one end while the other reads it (a bridged pair hands over
// one chunk at a time, so the reader must run while the writer writes).
Bytes transfer(const Rc<Connection>& from, const Rc<Connection>& to, const Bytes& msg) {
  auto sent = from->writeLp(msg);
  auto got = to->readLp(4 << 20);
  waitFor(sent);
  return waitFor(got);
}

TEST_F(NoiseHandshakeTest, BothKeyTypesInBothRolesLearnEachOthersPeerId) {
  const PKScheme schemes[] = {PKScheme::Ed25519, PKScheme::Secp256k1};
  for (const Transport& t : kTransports) {
    for (PKScheme initScheme : schemes) {
      for (PKScheme respScheme : schemes) {
        SCOPED_TRACE(std::string(t.name) + " " + toString(initScheme) + " -> " +
                     toString(respScheme));
        Node dialer = Node::make(initScheme, "dialer");
        Node listener = Node::make(respScheme, "listener");
        RawPair raw = keep(t.make());
        raw.out->timeout = seconds(7);
        auto fi = dialer.noise->secure(raw.out, ok(listener.peerId));
        auto fr = listener.noise->secure(raw.in, none());
        waitFor(allFutures(fi, fr));
        ASSERT_TRUE(fi.completed()) << testing::errorText(fi);
        ASSERT_TRUE(fr.completed()) << testing::errorText(fr);
        auto a = keep(fi.read()), b = keep(fr.read());

        EXPECT_EQ(a->peerId, listener.peerId);
        EXPECT_EQ(b->peerId, dialer.peerId);
        EXPECT_EQ(raw.out->peerId, listener.peerId);
        EXPECT_EQ(raw.in->peerId, dialer.peerId);
        EXPECT_EQ(a->transportDir, Direction::Out);
        EXPECT_EQ(b->transportDir, Direction::In);
        EXPECT_EQ(a->getWrapped(), raw.out);
        EXPECT_EQ(a->timeout, DefaultConnectionTimeout);
        EXPECT_EQ(raw.out->timeout, seconds(7));

        // cs1 carries the initiator's traffic, cs2 the responder's.
        auto* na = static_cast<NoiseConnection*>(a.get());
        auto* nb = static_cast<NoiseConnection*>(b.get());
        EXPECT_EQ(na->writeCs.k, nb->readCs.k);
        EXPECT_EQ(na->readCs.k, nb->writeCs.k);
        EXPECT_NE(na->writeCs.k, na->readCs.k);

        EXPECT_EQ(transfer(a, b, testing::pattern(300)), testing::pattern(300));
        EXPECT_EQ(transfer(b, a, testing::pattern(70)), testing::pattern(70));
      }
    }
  }
}

TEST_F(NoiseHandshakeTest, MessagesAcrossFrameBoundariesArriveIntact) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    Node dialer = Node::make(PKScheme::Ed25519, "d"), listener = Node::make(PKScheme::Ed25519, "l");
    RawPair raw = keep(t.make());
    auto fi = dialer.noise->secure(raw.out, none());
    auto fr = listener.noise->secure(raw.in, none());
    auto a = keep(waitFor(fi)), b = keep(waitFor(fr));
    for (size_t size : {size_t{0}, size_t{1}, size_t{65487}, size_t{65488}, size_t{1} << 20}) {
      SCOPED_TRACE(size);
      Bytes msg = testing::pattern(size);
      EXPECT_EQ(transfer(a, b, msg), msg);
      EXPECT_EQ(transfer(b, a, msg), msg);
    }
  }
}

// A burst of small writes, none awaited, over TCP: the first goes out alone
// and the rest follow grouped into as few messages as fit, in order; a close
// right after a burst still delivers all of it before the end of the stream.
TEST_F(NoiseHandshakeTest, ABurstOfSmallWritesTravelsInFewMessagesAndInOrder) {
  Node dialer = Node::make(PKScheme::Ed25519, "d"), listener = Node::make(PKScheme::Ed25519, "l");
  RawPair raw = keep(tcp());
  auto fi = dialer.noise->secure(raw.out, none());
  auto fr = listener.noise->secure(raw.in, none());
  auto a = keep(waitFor(fi)), b = keep(waitFor(fr));
  auto* nb = static_cast<NoiseConnection*>(b.get());
  // 1 alone, 2 to 66 (65,000 bytes) in one message, 67 to 100 in the next.
  Bytes all;
  std::vector<Future<void, LPStreamErrors>> writes;
  for (int i = 0; i < 100; ++i) {
    Bytes msg(1000, static_cast<uint8_t>(i));
    all.insert(all.end(), msg.begin(), msg.end());
    writes.push_back(a->write(std::move(msg)));
  }
  Bytes got(all.size());
  waitFor(b->readExactly(got.data(), static_cast<int64_t>(got.size())));
  EXPECT_EQ(got, all);
  EXPECT_EQ(nb->readCs.n, 3u);
  for (auto& w : writes) {
    waitFor(join(FutureBaseRef(w)));
    EXPECT_TRUE(w.completed());
  }

  auto first = a->write(Bytes(10, 1));
  auto second = a->write(Bytes(20, 2));
  waitFor(a->close());
  Bytes tail(30);
  waitFor(b->readExactly(tail.data(), 30));
  Bytes expected(10, 1);
  expected.insert(expected.end(), 20, 2);
  EXPECT_EQ(tail, expected);
  uint8_t more;
  EXPECT_NE(testing::failureOf(b->readOnce(&more, 1)), "");
  EXPECT_TRUE(first.completed());
  EXPECT_TRUE(second.completed());
}

TEST_F(NoiseHandshakeTest, ExpectedPeerIdThatDoesNotMatchFailsTheSideThatExpectedIt) {
  Node stranger = Node::make(PKScheme::Secp256k1, "stranger");
  for (const Transport& t : kTransports) {
    for (bool initiatorExpects : {true, false}) {
      SCOPED_TRACE(std::string(t.name) + (initiatorExpects ? " initiator" : " responder"));
      Node dialer = Node::make(PKScheme::Ed25519, "d"),
           listener = Node::make(PKScheme::Secp256k1, "l");
      RawPair raw = keep(t.make());
      Opt<PeerId> expected = ok(stranger.peerId), nothing = none();
      auto fi = dialer.noise->secure(raw.out, initiatorExpects ? expected : nothing);
      auto fr = listener.noise->secure(raw.in, initiatorExpects ? nothing : expected);
      auto& failing = initiatorExpects ? fi : fr;
      PeerId derived = initiatorExpects ? listener.peerId : dialer.peerId;
      EXPECT_EQ(testing::failureOf(failing), "Noise handshake, peer id don't match! " +
                                                 toString(derived) +
                                                 " != " + toString(stranger.peerId));
      EXPECT_EQ(testing::errorName(failing), "NoiseHandshakeError");
      EXPECT_EQ((initiatorExpects ? raw.out : raw.in)->timeout, HandshakeTimeout);
      if (initiatorExpects) {
        // The initiator refused before message 3: the responder waits in vain,
        // and learns nothing of the initiator until the connection goes.
        testing::steps(5);
        EXPECT_FALSE(fr.finished());
        waitFor(raw.out->close());
        EXPECT_NE(testing::failureOf(fr), "");
      } else {
        // The initiator finished; its connection ends when the responder's caller
        // drops the raw connection.
        auto a = keep(waitFor(fi));
        waitFor(raw.in->close());
        EXPECT_EQ(testing::failureOf(a->readLp(100)).rfind("Secure connection EOF: ", 0), 0u);
        EXPECT_TRUE(a->closed());
      }
    }
  }
}

TEST_F(NoiseHandshakeTest, FlippedCiphertextByteClosesBothSides) {
  Node dialer = Node::make(PKScheme::Ed25519, "d"), listener = Node::make(PKScheme::Ed25519, "l");
  auto [out, in] = bridgedConnections(true, Direction::Out, Direction::In);
  keep(Rc<Connection>(out));
  keep(Rc<Connection>(in));
  auto fi = dialer.noise->secure(out, none());
  auto fr = listener.noise->secure(in, none());
  auto a = keep(waitFor(fi)), b = keep(waitFor(fr));
  auto write = out->writeHandler;
  out->writeHandler = [write](Bytes msg) {
    msg[msg.size() / 2] ^= 0x04;
    return write(std::move(msg));
  };
  auto sent = a->writeLp(testing::pattern(100));
  auto got = b->readLp(1 << 20);
  EXPECT_EQ(testing::failureOf(got),
            "Secure connection read error: decryptWithAd failed tag authentication.");
  waitFor(sent);
  waitFor(a->join());
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(in->closed());
  EXPECT_TRUE(out->closed());
  EXPECT_TRUE(a->closed());
}

TEST_F(NoiseHandshakeTest, SilentResponderHitsTheOutboundDeadline) {
  Node dialer = Node::make(PKScheme::Ed25519, "d");
  dialer.noise->outboundDeadline = milliseconds(200);
  RawPair raw = keep(bridged());
  Moment start = now();
  auto fi = dialer.noise->secure(raw.out, none());
  // The responder takes message 1 and never answers.
  auto first = readFrame(raw.in);
  EXPECT_EQ(waitFor(first).size(), 32u);
  EXPECT_EQ(testing::failureOf(fi), "Noise handshake timed out");
  EXPECT_EQ(testing::errorName(fi), "NoiseHandshakeError");
  EXPECT_GE(now() - start, milliseconds(190));
  EXPECT_FALSE(raw.out->closed());
}

// An initiator that sends nothing, or message 1 and then message 3 a byte at
// a time (so no idle timeout would ever fire), runs into the responder's
// deadline; the raw connection stays the caller's.
TEST_F(NoiseHandshakeTest, StallingInitiatorsHitTheInboundDeadline) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickles" : "silent");
    Node listener = Node::make(PKScheme::Ed25519, "l");
    listener.noise->inboundDeadline = milliseconds(200);
    RawPair raw = keep(bridged());
    Moment start = now();
    auto fr = listener.noise->secure(raw.in, none());
    std::vector<Future<void, LPStreamErrors>> sent;
    if (trickle) {
      Curve25519Key e{};
      e.fill(7);
      Bytes first = frame(32, 0);
      auto keys = noise::keyPairOf(e);
      std::copy(keys.publicKey.begin(), keys.publicKey.end(), first.begin() + 2);
      sent.push_back(raw.out->write(first));
      sent.push_back(raw.out->write(Bytes{0x04, 0x00}));
      // Message 2 is the responder's answer; nobody needs it.
      auto second = readFrame(raw.out);
      while (!fr.finished() && now() - start < seconds(2)) {
        waitFor(sleepAsync(milliseconds(20)));
        sent.push_back(raw.out->write(Bytes{0x01}));
      }
      EXPECT_TRUE(second.finished());
    }
    EXPECT_EQ(testing::failureOf(wait(fr, seconds(2))), "Noise handshake timed out");
    EXPECT_GE(now() - start, milliseconds(190));
    EXPECT_FALSE(raw.in->closed());
    // A byte written just as the deadline struck has no reader left; closing
    // the pair ends such a write instead of leaving it waiting for ever.
    waitFor(raw.in->close());
    waitFor(raw.out->close());
    for (auto& w : sent) pollFor(w);
  }
}

TEST_F(NoiseHandshakeTest, HostileResponderMessagesFailTheInitiator) {
  Node dialer = Node::make(PKScheme::Ed25519, "d");
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  const Case cases[] = {
      {"empty message 2", frame(0, 0), "Noise E, expected more data"},
      {"only an ephemeral key", frame(32, 9), "Noise S, expected more data"},
      {"static key cut short", frame(79, 9), "Noise S, expected more data"},
      {"forged static key", frame(100, 9), "decryptWithAd failed tag authentication."},
      {"ends early", {0x00, 0x60, 1, 2}, "Incomplete data received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = keep(ScriptedStream::make({{c.wire, nullptr, false}}));
    s->dir = Direction::Out;
    auto f = dialer.noise->secure(s, none());
    EXPECT_EQ(testing::failureOf(f), c.error);
    // Message 1 is the length 32 and the ephemeral key; nothing followed it.
    ASSERT_EQ(s->writes.size(), 1u);
    EXPECT_EQ(s->writes[0].size(), 34u);
    EXPECT_EQ(toHex(ByteView(s->writes[0]).first(2)), "0020");
    EXPECT_FALSE(s->closed());
  }
}

TEST_F(NoiseHandshakeTest, HostileInitiatorMessagesFailTheResponder) {
  Node listener = Node::make(PKScheme::Secp256k1, "l");
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  const Case cases[] = {
      {"empty message 1", frame(0, 0), "Noise E, expected more data"},
      {"short message 1", frame(31, 7), "Noise E, expected more data"},
      // Extra bytes after the key are taken; then message 3 is missing.
      {"message 1 with extra bytes", frame(40, 7), "Stream EOF!"},
      {"small-order ephemeral key", frame(32, 0), "Noise DH, remote key of small order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = keep(ScriptedStream::make({{c.wire, nullptr, false}}));
    auto f = listener.noise->secure(s, none());
    EXPECT_EQ(testing::failureOf(f), c.error);
    EXPECT_EQ(s->timeout, HandshakeTimeout);
  }
}

TEST_F(NoiseHandshakeTest, CancelledHandshakeLeavesTheRawConnectionOpen) {
  Node dialer = Node::make(PKScheme::Ed25519, "d");
  RawPair raw = keep(bridged());
  auto fi = dialer.noise->secure(raw.out, none());
  auto first = readFrame(raw.in);
  (void)waitFor(first);
  waitFor(cancelAndWait(fi));
  EXPECT_TRUE(fi.cancelled());
  EXPECT_FALSE(raw.out->closed());
}

TEST_F(NoiseHandshakeTest, ListenerHandlerSecuresThenClosesTheConnection) {
  Node dialer = Node::make(PKScheme::Ed25519, "d"), listener = Node::make(PKScheme::Ed25519, "l");
  EXPECT_EQ(listener.noise->codec(), "/noise");
  RawPair raw = keep(bridged());
  auto served = listener.noise->handlerImpl(raw.in, "/noise");
  auto a = keep(waitFor(dialer.noise->secure(raw.out, none())));
  waitFor(served);
  EXPECT_TRUE(raw.in->closed());
  waitFor(a->join());
}

TEST_F(NoiseHandshakeTest, NegotiatedWithMultistreamOverTcp) {
  Node dialer = Node::make(PKScheme::Secp256k1, "d"), listener = Node::make(PKScheme::Ed25519, "l");
  RawPair raw = keep(tcp());
  auto chosen = MultistreamSelect::handle(raw.in, std::vector<std::string>{"/noise"});
  ASSERT_TRUE(waitFor(MultistreamSelect::select(raw.out, std::string("/noise"))));
  ASSERT_EQ(waitFor(chosen), "/noise");
  auto fi = dialer.noise->secure(raw.out, ok(listener.peerId));
  auto fr = listener.noise->secure(raw.in, none());
  auto a = keep(waitFor(fi)), b = keep(waitFor(fr));
  EXPECT_EQ(b->peerId, dialer.peerId);
  // Multistream-select runs again on the secured connection, as the upgrader's
  // muxer negotiation does.
  auto muxer = MultistreamSelect::handle(b, std::vector<std::string>{"/yamux/1.0.0"});
  ASSERT_TRUE(waitFor(MultistreamSelect::select(a, std::string("/yamux/1.0.0"))));
  EXPECT_EQ(waitFor(muxer), "/yamux/1.0.0");
}

}  // namespace
}  // namespace ravo

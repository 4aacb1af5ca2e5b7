// `WsStream` over real sessions on 127.0.0.1: one message per write, how
// session failures become stream errors, the peer's close, empty messages and
// the idle monitor.
#include "libp2p/transports/wstransport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <optional>
#include <string>

#include "dravent/asyncfutures.h"
#include "dravent/streams/tls_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/wire.h"
#include "websocket/http/httpcommon.h"
#include "websocket/ws_support.h"

namespace ravo {
namespace {

using testing::ws::hexText;
using testing::ws::linesWith;
using testing::ws::readRaw;
using testing::ws::SocketPair;
using testing::ws::unhex;
using testing::ws::wireFrame;
using testing::ws::writeRaw;

class WsStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pair_.reset();
    testing::steps(3);
  }
  SocketPair& pair() { return *pair_; }
  // Our stream on a client session; the test is the server on the other end.
  Rc<WsStream> stream(Duration timeout = Duration()) {
    return WsStream::init(newWSSession(pair().client, true, 1 << 20, rng), Direction::Out,
                          timeout);
  }
  const Rc<AsyncStream>& peer() { return pair().accepted; }
  std::string readOne(const Rc<WsStream>& s, int64_t n) {
    std::string buf(static_cast<size_t>(n), '\0');
    int64_t got = waitFor(s->readOnce(reinterpret_cast<uint8_t*>(buf.data()), n));
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
  Rc<testing::ws::CountingRandom> rng = makeRc<testing::ws::CountingRandom>();

 private:
  std::optional<SocketPair> pair_{std::in_place};
};

TEST_F(WsStreamTest, EachWriteIsOneBinaryMessage) {
  auto s = stream();
  EXPECT_EQ(s->objName, "WsStream");
  waitFor(s->write(Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(hexText(readRaw(peer(), 9)), "828337fa213d569842");
  waitFor(s->write(Bytes{}));
  waitFor(s->write(Bytes(1000, 'x')));
  EXPECT_EQ(hexText(readRaw(peer(), 4)), "82fe03e8");
  (void)readRaw(peer(), 4 + 1000);
  waitFor(closeWait(peer()));
  waitFor(s->close());
}

TEST_F(WsStreamTest, ReadsGoAcrossMessagesAndOverEmptyOnes) {
  auto s = stream();
  writeRaw(peer(), wireFrame(true, Opcode::Binary, "hello", false) +
                       wireFrame(true, Opcode::Binary, "", false) +
                       wireFrame(true, Opcode::Binary, "world", false));
  EXPECT_EQ(readOne(s, 3), "hel");
  EXPECT_EQ(readOne(s, 10), "lo");
  // The empty message in between does not end the stream.
  EXPECT_EQ(readOne(s, 10), "world");
  waitFor(closeWait(peer()));
  waitFor(s->close());
}

TEST_F(WsStreamTest, SessionFailuresBecomeStreamErrors) {
  struct Case {
    const char* what;
    std::string frames;  // from the peer (a server: unmasked)
    std::string error;
  };
  const Case cases[] = {
      {"close", wireFrame(true, Opcode::Close, "\x03\xe8", false), "LPStreamEOFError"},
      {"protocol violation", unhex("8b00"), "LPStreamEOFError"},
      {"masked frame", wireFrame(true, Opcode::Binary, "x", true), "LPStreamEOFError"},
      {"end inside a header", unhex("82"), "LPStreamIncompleteError"},
      {"end inside a payload", unhex("8205ab"), "LPStreamEOFError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    auto s = WsStream::init(newWSSession(p.client, true, 1 << 20, rng), Direction::Out,
                            Duration());
    writeRaw(p.accepted, c.frames);
    close(p.accepted->writer);
    close(p.accepted->reader->tsource);
    uint8_t buf[8];
    auto fut = s->readOnce(buf, 8);
    pollFor(fut);
    ASSERT_TRUE(fut.failed());
    EXPECT_EQ(errorName(fut.error()), c.error);
    // Closing afterwards still succeeds.
    waitFor(s->close());
    EXPECT_TRUE(s->closed());
    EXPECT_EQ(testing::errorName(s->write(Bytes{'x'})), "LPStreamEOFError");
  }
}

TEST_F(WsStreamTest, TheIdleMonitorClosesASilentStream) {
  auto s = stream(milliseconds(200));
  ASSERT_TRUE(testing::eventually([&] { return s->closed(); }, seconds(30)));
  // It started the closing handshake; the peer leaves without answering.
  EXPECT_EQ(hexText(readRaw(peer(), 2)), "8882");
  waitFor(closeWait(peer()));
  ASSERT_TRUE(testing::eventually(
      [&] { return s->session->readyState == ReadyState::Closed; }, seconds(30)));
}

MultiAddress ma(const std::string& text) {
  return MultiAddress::init(text).expect("a test address");
}

TEST(WsTransportTest, Handles) {
  WsTransport t(nullptr, {}, {}, nullptr, DefaultWsHandshakeTimeout);
  struct Case {
    const char* address;
    bool handled;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/1234/ws", true},
      {"/ip4/127.0.0.1/tcp/1234/tls/ws", true},
      {"/ip4/127.0.0.1/tcp/1234/wss", true},
      {"/ip6/::1/tcp/443/tls/ws", true},
      {"/dns4/example.com/tcp/443/wss", true},
      {"/ip4/127.0.0.1/tcp/1234", false},
      {"/ip4/127.0.0.1/udp/1234/ws", false},
      {"/ip4/127.0.0.1/tcp/1234/ws/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC", false},
      {"/ip4/127.0.0.1/tcp/1234/ws/p2p-circuit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.handles(ma(c.address)), c.handled) << c.address;
}

class WsTransportPairTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : transports) waitFor(t->stop());
    transports.clear();
    testing::steps(3);
  }
  Rc<WsTransport> make(bool withTls, Duration handshake = DefaultWsHandshakeTimeout) {
    Rc<WsTransport> t;
    if (withTls) {
      const auto& m = testing::TlsMaterial::get();
      t = makeRc<WsTransport>(nullptr, TLSPrivateKey::init(m.text("leaf-ec.key")),
                              TLSCertificate::init(m.text("chain-ec.pem")),
                              EnumSet<TLSFlags>{TLSFlags::NoVerifyHost, TLSFlags::NoVerifyServerName},
                              EnumSet<ServerFlags>{}, std::vector<ExtFactory>{}, nullptr, handshake);
    } else {
      t = makeRc<WsTransport>(nullptr, EnumSet<ServerFlags>{}, std::vector<ExtFactory>{}, nullptr,
                              handshake);
    }
    transports.push_back(t);
    return t;
  }
  static std::string readN(const Rc<Connection>& c, size_t n) {
    std::string buf(n, '\0');
    waitFor(c->readExactly(reinterpret_cast<uint8_t*>(buf.data()), static_cast<int64_t>(n)));
    return buf;
  }
  std::vector<Rc<WsTransport>> transports;
};

TEST_F(WsTransportPairTest, ListenAcceptAndDialEachForm) {
  struct Case {
    const char* listen;
    bool tls;
    const char* suffix;  // of the published address
    const char* connSuffix;  // of the connections' addresses
    bool warned;             // "Trying to listen on a WSS address without ..."
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/0/ws", false, "/ws", "/ws", false},
      {"/ip4/127.0.0.1/tcp/0/wss", true, "/wss", "/wss", false},
      {"/ip4/127.0.0.1/tcp/0/tls/ws", true, "/tls/ws", "/wss", false},
      {"/ip4/127.0.0.1/tcp/0/wss", false, "/ws", "/ws", true},
  };
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    capture.clear();
    auto server = make(c.tls);
    auto client = make(true);
    waitFor(server->start({ma(c.listen)}));
    EXPECT_EQ(
        linesWith(capture.text(),
                  "Trying to listen on a WSS address without setting certificate or autotls!"),
        c.warned ? 1u : 0u);
    ASSERT_EQ(server->addrs.size(), 1u);
    const std::string published = toString(server->addrs[0]);
    EXPECT_EQ(published.find("/tcp/0/"), std::string::npos) << published;
    EXPECT_EQ(published.substr(published.size() - strlen(c.suffix)), c.suffix) << published;
    auto accepting = server->accept();
    auto out = waitFor(client->dial("", server->addrs[0]));
    auto in = waitFor(accepting);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->dir, Direction::In);
    EXPECT_EQ(out->dir, Direction::Out);
    for (const auto& conn : {in, out}) {
      const std::string o = toString(conn->observedAddr.get());
      EXPECT_EQ(o.substr(o.size() - strlen(c.connSuffix)), c.connSuffix) << o;
    }
    waitFor(out->write(Bytes{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(readN(in, 4), "ping");
    waitFor(in->write(Bytes(100000, 'x')));
    EXPECT_EQ(readN(out, 100000), std::string(100000, 'x'));
    // The peer reading its end answers the closing handshake at once.
    uint8_t one[1];
    auto eof = in->readOnce(one, 1);
    waitFor(out->close());
    EXPECT_EQ(std::string(errorName(pollFor(eof).error())), "LPStreamEOFError");
    ASSERT_TRUE(testing::eventually([&] { return server->connections[0].empty(); }, seconds(30)));
    EXPECT_TRUE(client->connections[1].empty());
    // Each end's clean-up, once its session's reading ended.
    EXPECT_EQ(linesWith(capture.text(), "Cleaned up client"), 2u);
    waitFor(in->close());
    waitFor(server->stop());
    waitFor(client->stop());
  }
}

// Small writes of the upgrade and of the handshakes above it wait for no
// delayed acknowledgement, whatever the listener's flags: each opening would
// otherwise cost a few hundred ms.
TEST_F(WsTransportPairTest, BothEndsSendWithoutDelay) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "/wss" : "/ws");
    auto server = makeRc<WsTransport>(
        nullptr, tls ? TLSPrivateKey::init(testing::TlsMaterial::get().text("leaf-ec.key")) : nullptr,
        tls ? TLSCertificate::init(testing::TlsMaterial::get().text("chain-ec.pem")) : nullptr,
        EnumSet<TLSFlags>{TLSFlags::NoVerifyHost, TLSFlags::NoVerifyServerName},
        EnumSet<ServerFlags>{}, std::vector<ExtFactory>{}, nullptr,
        DefaultWsHandshakeTimeout);
    transports.push_back(server);
    auto client = make(true);
    waitFor(server->start({ma(tls ? "/ip4/127.0.0.1/tcp/0/wss" : "/ip4/127.0.0.1/tcp/0/ws")}));
    auto accepting = server->accept();
    auto out = waitFor(client->dial("", server->addrs[0]));
    auto in = waitFor(accepting);
    ASSERT_TRUE(in);
    for (const auto& conn : {in, out}) {
      auto* ws = static_cast<WsStream*>(conn.get());
      EXPECT_EQ(testing::intOption(ws->session->stream->reader->tsource->fd, IPPROTO_TCP,
                                   TCP_NODELAY),
                1)
          << (conn == in ? "accepted" : "dialled");
    }
    uint8_t one[1];
    auto eof = in->readOnce(one, 1);
    waitFor(out->close());
    (void)pollFor(eof);
    waitFor(in->close());
    waitFor(server->stop());
    waitFor(client->stop());
  }
}

TEST_F(WsTransportPairTest, SilentClientsAndRestarts) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto server = make(false, seconds(1));
  // Never started: refused after the start-up wait.
  auto early = server->accept();
  EXPECT_EQ(std::string(errorName(pollFor(early).error())), "TransportClosedError");
  waitFor(server->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  capture.clear();
  waitFor(server->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));  // a second start changes nothing
  EXPECT_EQ(server->httpservers.size(), 1u);
  EXPECT_EQ(linesWith(capture.text(), "WS transport already running"), 1u);
  auto ta = initTAddress(server->addrs[0]).expect("bound");
  auto silent = waitFor(connect(ta));
  capture.clear();
  EXPECT_FALSE(waitFor(server->accept())) << "a silent client gives no connection";
  const auto lines = capture.text();
  ASSERT_EQ(linesWith(lines, "Http Error"), 1u);
  EXPECT_EQ(linesWith(lines, "Timed out parsing request"), 1u);
  waitFor(closeWait(silent));
  waitFor(server->stop());
  EXPECT_TRUE(server->httpservers.empty());
  waitFor(server->start({ma("/ip4/127.0.0.1/tcp/0/ws")}));
  auto client = make(false);
  auto accepting = server->accept();
  auto out = waitFor(client->dial("", server->addrs[0]));
  auto in = waitFor(accepting);
  ASSERT_TRUE(in) << "a restarted transport listens again";
  uint8_t one[1];
  auto eof = in->readOnce(one, 1);
  waitFor(out->close());
  (void)pollFor(eof);
}

TEST_F(WsTransportPairTest, DialFailures) {
  auto client = make(false);
  auto unresolved = client->dial("", ma("/dns4/example.invalid/tcp/80/ws"));
  pollFor(unresolved);
  ASSERT_TRUE(unresolved.failed());
  EXPECT_EQ(std::string(errorName(unresolved.error())), "TransportDialError");
  EXPECT_EQ(std::string(errorMsg(unresolved.error())).rfind("error in WsTransport dial: ", 0), 0u);
}

}  // namespace
}  // namespace ravo

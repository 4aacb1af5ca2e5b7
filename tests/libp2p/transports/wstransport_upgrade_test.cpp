// Two of our switches over the WebSocket transport on 127.0.0.1, in each of
// its forms, with Noise and yamux: identify, ping and echo on many concurrent
// streams, and an honest peer beside sockets that connect and send nothing.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dravent/streams/tls_support.h"
#include "dravent/transports/transport_support.h"
#include "libp2p/switch_support.h"
#include "libp2p/transports/wstransport.h"
#include "libp2p/utils/heap_support.h"
#include "libp2p/wire.h"
#include "websocket/http/httpserver.h"

namespace ravo {
namespace {

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(),
                                                      suffix) == 0;
}

// Sends `msg` on a fresh echo stream while reading the echo back: a message
// larger than the muxer's window is only echoed while it is being read.
Future<Bytes> dialAndEcho(Rc<Switch> from, PeerId to, Bytes msg) {
  auto stream = co_await from->dial(to, std::string("/echo/1.0.0"));
  auto sending = stream->write(msg);
  Bytes back(msg.size());
  co_await stream->readExactly(back.data(), static_cast<int64_t>(back.size()));
  co_await sending;
  co_await stream->close();
  co_return back;
}

class WsSwitchPairTest : public testing::SwitchTest {
 protected:
  Rc<Switch> dialer, listener;

  // Both switches on the WebSocket transport; the listener on `form`.
  void make(const std::string& form) {
    const auto& m = testing::TlsMaterial::get();
    auto options = [&](const char* label, const std::string& listen) {
      testing::SwitchOptions o;
      o.label = label;
      o.ws = listen;
      o.tlsKey = TLSPrivateKey::init(m.text("leaf-ec.key"));
      o.tlsCert = TLSCertificate::init(m.text("chain-ec.pem"));
      return o;
    };
    dialer = testing::testSwitch(options("dialer", "/ws"));
    listener = testing::testSwitch(options("listener", form));
    waitFor(dialer->start());
    waitFor(listener->start());
  }
  void stopBoth() {
    if (dialer) waitFor(dialer->stop());
    if (listener) waitFor(listener->stop());
    dialer = listener = nullptr;
  }
  void TearDown() override {
    stopBoth();
    testing::steps(5);
    testing::SwitchTest::TearDown();
  }
  const PeerId& listenerId() const { return listener->peerInfo->peerId; }
  const PeerId& dialerId() const { return dialer->peerInfo->peerId; }
  WsTransport* listenerTransport() const {
    for (const auto& t : listener->transports)
      if (auto* ws = dynamic_cast<WsTransport*>(t.get())) return ws;
    return nullptr;
  }
};

TEST_F(WsSwitchPairTest, TwoSwitchesOverEachFormIdentifyPingEchoAndCloseCleanly) {
  struct Case {
    const char* form;
    const char* connSuffix;  // of the connections' addresses
  };
  const Case cases[] = {{"/ws", "/ws"}, {"/wss", "/wss"}, {"/tls/ws", "/wss"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    make(c.form);
    const auto addrs = listener->peerInfo->listenAddrs;
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_TRUE(endsWith(toString(addrs[0]), c.form)) << toString(addrs[0]);

    waitFor(dialer->connect(listenerId(), addrs, false));
    ASSERT_TRUE(dialer->isConnected(listenerId()));
    ASSERT_TRUE(testing::eventually(
        [&] {
          return listener->peerStore->book<ProtoBook>()[dialerId()].size() > 0 &&
                 dialer->peerStore->book<ProtoBook>()[listenerId()].size() > 0;
        },
        seconds(30)))
        << "identified both ways";
    EXPECT_EQ(dialer->peerStore->book<AgentBook>()[listenerId()], "ravo-test/listener");
    auto out = dialer->connManager->selectMuxer(listenerId());
    auto in = listener->connManager->selectMuxer(dialerId());
    ASSERT_TRUE(out && in);
    EXPECT_EQ(in->connection->transportDir, Direction::In);
    EXPECT_EQ(out->connection->transportDir, Direction::Out);
    for (const auto& conn : {in->connection, out->connection})
      for (const auto& a : {conn->observedAddr, conn->localAddr}) {
        ASSERT_TRUE(a.isOk());
        EXPECT_TRUE(endsWith(toString(a.value()), c.connSuffix)) << toString(a.value());
      }

    auto stream = waitFor(dialer->dial(listenerId(), std::string(PingCodec)));
    EXPECT_GT(waitFor(Ping::create(nullptr, testing::testRng("pinger"))->ping(stream)).nanos(), 0);
    waitFor(stream->close());

    std::vector<Future<Bytes>> echoes;
    std::vector<Bytes> sent;
    const size_t sizes[] = {1, 64 * 1024, 1024 * 1024};
    for (int i = 0; i < 50; ++i) {
      sent.push_back(testing::pattern(sizes[i % 3]));
      sent.back()[0] = static_cast<uint8_t>(i);
      echoes.push_back(dialAndEcho(dialer, listenerId(), sent.back()));
    }
    for (size_t i = 0; i < echoes.size(); ++i) EXPECT_EQ(waitFor(wait(echoes[i], seconds(60))), sent[i]) << i;

    waitFor(listener->stop());
    EXPECT_TRUE(testing::eventually([&] { return !dialer->isConnected(listenerId()); },
                                    seconds(30)));
    EXPECT_EQ(listener->upgradesInProgress(), 0u);
    stopBoth();
  }
}

// Sockets that connect to the listener and send nothing: while fewer than the
// HTTP server's bound stall, another peer's connection completes beside them;
// 200 are each closed by the handshake limit, the listener serves the next
// peer, and descriptors and memory go back to where they were.
TEST_F(WsSwitchPairTest, SilentSocketsHoldNoOneUpAndAreClosedByTheirLimit) {
  make("/ws");
  auto transport = listenerTransport();
  ASSERT_TRUE(transport);
  auto at = initTAddress(listener->peerInfo->listenAddrs[0]).value();
  const size_t descriptors = openDescriptors();
  const size_t heap = testing::heapInUse();

  struct Silent {
    Rc<StreamTransport> socket;
    Future<int64_t, TransportErrors> read;
    uint8_t byte[1];
  };
  // From 127.0.0.1, or from `from`.
  auto stall = [&](size_t n, const char* from = nullptr) {
    std::vector<std::unique_ptr<Silent>> all;
    TransportAddress local;
    if (from) local = initTAddress(from, 0);
    for (size_t i = 0; i < n; ++i) {
      auto s = std::make_unique<Silent>();
      s->socket = waitFor(connect(at, DefaultStreamBufferSize, nullptr, local));
      s->read = readOnce(s->socket, s->byte, 1);
      all.push_back(std::move(s));
    }
    return all;
  };
  auto closedCount = [](const std::vector<std::unique_ptr<Silent>>& all) {
    return std::count_if(all.begin(), all.end(),
                         [](const auto& s) { return s->read.finished(); });
  };

  {
    // 400 from one address, the honest dial from another behind all of them
    // in the backlog: the server holds what one address may have pending and
    // closes the rest at once, so the dial goes through long before the held
    // ones run out of time.
    auto silent = stall(400, "127.0.0.2");
    auto honest =
        wait(dialer->connect(listenerId(), listener->peerInfo->listenAddrs, false), seconds(10));
    ASSERT_EQ(testing::failureOf(honest), "");
    EXPECT_TRUE(dialer->isConnected(listenerId()));
    ASSERT_TRUE(testing::eventually(
        [&] { return closedCount(silent) == 400 - int64_t(MaxPendingConnectionsPerAddress); }));
    EXPECT_EQ(transport->httpservers[0]->pending(), MaxPendingConnectionsPerAddress)
        << "the held ones still stall";
    waitFor(dialer->disconnect(listenerId()));
    for (auto& s : silent) waitFor(closeWait(s->socket));
  }
  {
    auto silent = stall(200);
    EXPECT_TRUE(testing::eventually([&] { return closedCount(silent) == 200; }, seconds(90)))
        << closedCount(silent) << " of 200 closed";
    for (auto& s : silent) {
      EXPECT_TRUE(s->read.completed() && s->read.value() == 0) << "closed without a byte";
      waitFor(closeWait(s->socket));
    }
    EXPECT_EQ(transport->httpservers[0]->pending(), 0u);
    waitFor(dialer->connect(listenerId(), listener->peerInfo->listenAddrs, false));
    EXPECT_TRUE(dialer->isConnected(listenerId()));
    waitFor(dialer->disconnect(listenerId()));
  }
  EXPECT_TRUE(testing::eventually(
      [&] { return !listener->isConnected(dialerId()) && openDescriptors() == descriptors; },
      seconds(30)))
      << openDescriptors() << " descriptors, " << descriptors << " before";
  EXPECT_LT(testing::heapInUse(), heap + 512 * 1024) << "held after the silent sockets";
}

// A WebSocket session from 127.0.0.2 that is upgraded and then says nothing:
// its stream reports its waits to the switch's upgrade gate, as a TCP
// connection does, so twice as many of them as the transport has upgrade
// permits keep no honest peer from being upgraded while they wait on.
TEST_F(WsSwitchPairTest, SilentSessionsHoldNoUpgradePermit) {
  make("/ws");
  // Only the permits decide here: no limit ends the silent upgrades meanwhile.
  listener->upgradeTimeout = listener->handshakeTimeout = seconds(600);
  auto at = initTAddress(listener->peerInfo->listenAddrs[0]).value();
  std::vector<Rc<AsyncStream>> sessions;
  for (int64_t i = 0; i < 2 * UpgradesPerTransport; ++i) {
    auto socket =
        waitFor(connect(at, DefaultStreamBufferSize, nullptr, initTAddress("127.0.0.2", 0)));
    auto s = makeRc<AsyncStream>();
    s->reader = newAsyncStreamReader(socket);
    s->writer = newAsyncStreamWriter(socket);
    sessions.push_back(s);
    waitFor(write(s->writer,
                  std::string("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: "
                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
    std::string answer(4096, '\0');
    int64_t n = waitFor(readUntil(s->reader, answer.data(), 4096, {'\r', '\n', '\r', '\n'}));
    ASSERT_EQ(answer.substr(0, std::min<int64_t>(n, 12)), "HTTP/1.1 101");
  }
  ASSERT_TRUE(testing::eventually(
      [&] { return listener->upgradesInProgress() == size_t(2 * UpgradesPerTransport); }));
  auto honest =
      wait(dialer->connect(listenerId(), listener->peerInfo->listenAddrs, false), seconds(20));
  ASSERT_EQ(testing::failureOf(honest), "");
  EXPECT_TRUE(testing::eventually([&] { return listener->isConnected(dialerId()); }));
  EXPECT_EQ(listener->upgradesInProgress(), size_t(2 * UpgradesPerTransport))
      << "the silent sessions still wait";
  for (auto& s : sessions) waitFor(closeWait(s));
}

}  // namespace
}  // namespace ravo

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
#include "libp2p/switch_support.h"
#include "libp2p/transports/wstransport.h"
#include "libp2p/utils/heap_support.h"
#include "libp2p/wire.h"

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
  auto stall = [&](size_t n) {
    std::vector<std::unique_ptr<Silent>> all;
    for (size_t i = 0; i < n; ++i) {
      auto s = std::make_unique<Silent>();
      s->socket = waitFor(connect(at));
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
    auto silent = stall(50);
    ASSERT_TRUE(testing::eventually([&] { return transport->httpservers[0]->pending() == 50; },
                                    seconds(30)));
    waitFor(dialer->connect(listenerId(), listener->peerInfo->listenAddrs, false));
    EXPECT_TRUE(dialer->isConnected(listenerId()));
    EXPECT_EQ(closedCount(silent), 0) << "the silent sockets still stall";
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

}  // namespace
}  // namespace ravo

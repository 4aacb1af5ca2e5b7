// Two of our switches over the WebSocket transport on 127.0.0.1, in each of
// its forms, with Noise and yamux: identify, ping and echo on many concurrent
// streams, an honest peer beside sockets that connect and send nothing, and
// honest dials beside upgraded sessions that the switch refuses.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dravent/latency_bound.h"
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

  // Both switches on the WebSocket transport; the listener on `form`, taking
  // `listenerConnsPerPeer` connections of one peer, and with `wsHandshake`
  // (when given) as its HTTP servers' limit on a head.
  void make(const std::string& form, int64_t listenerConnsPerPeer = 1,
            Duration wsHandshake = Duration()) {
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
    auto l = options("listener", form);
    l.maxConnsPerPeer = listenerConnsPerPeer;
    listener = testing::testSwitch(l);
    if (wsHandshake.nanos() > 0) wsTransportOf(listener)->handshakeTimeout = wsHandshake;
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
  WsTransport* listenerTransport() const { return wsTransportOf(listener); }
  static WsTransport* wsTransportOf(const Rc<Switch>& sw) {
    for (const auto& t : sw->transports)
      if (auto* ws = dynamic_cast<WsTransport*>(t.get())) return ws;
    return nullptr;
  }
};

// A client's WebSocket upgrade request, as any client sends it.
const std::string UpgradeRequest =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A socket to `at` from `from`, as a stream pair.
Future<Rc<AsyncStream>> streamFrom(TransportAddress at, std::string from) {
  auto socket = co_await connect(at, DefaultStreamBufferSize, nullptr, initTAddress(from, 0));
  auto s = makeRc<AsyncStream>();
  s->reader = newAsyncStreamReader(socket);
  s->writer = newAsyncStreamWriter(socket);
  co_return s;
}

// An honest dial of the listener at `at` from `from` with the upgrader of
// `via` (the dialer's transport): the WebSocket handshake, Noise and yamux,
// then a ping on a stream of the new connection. The client's session is
// our own over a socket of our own, since the transport picks no source
// address. The socket goes to `opened`, for the caller to close whatever the
// outcome.
Future<Rc<Muxer>> honestDial(Rc<WsTransport> via, TransportAddress at, std::string from,
                             PeerId listener, std::vector<Rc<AsyncStream>>* opened) {
  auto s = co_await streamFrom(at, std::move(from));
  opened->push_back(s);
  co_await write(s->writer, UpgradeRequest);
  std::string answer(4096, '\0');
  const std::vector<uint8_t> headEnd{'\r', '\n', '\r', '\n'};
  const int64_t n = co_await readUntil(s->reader, answer.data(), 4096, headEnd);
  if (answer.substr(0, std::min<int64_t>(n, 12)) != "HTTP/1.1 101")
    throw LPError("not upgraded: " + answer.substr(0, static_cast<size_t>(n)));
  auto session =
      newWSSession(s, true, 1 << 20, makeRc<DrbgRandom>(testing::testRng("honest client")));
  auto observed = MultiAddress::init("/ip4/127.0.0.1/tcp/" + std::to_string(at.port) + "/ws");
  auto conn = WsStream::init(session, Direction::Out, DefaultWsConnectionsTimeout,
                             some(observed.value()));
  conn->transportDir = Direction::Out;
  auto muxer = co_await via->upgrade(conn, some(listener));
  auto stream = co_await muxer->newStream();
  if (!co_await MultistreamSelect::select(stream, std::string(PingCodec)))
    throw LPError("ping refused");
  co_await Ping::create(nullptr, testing::testRng("honest pinger"))->ping(stream);
  co_await stream->close();
  co_return muxer;
}

double refusals(std::string_view reason) {
  double out = 0;
  incomingConnectionsRefused().collect([&](std::string_view name, std::span<const std::string>,
                                           std::span<const std::string> values, double value,
                                           Timestamp) {
    if (name == "libp2p_incoming_connections_refused_total" && values.size() == 1 &&
        values[0] == reason)
      out = value;
  });
  return out;
}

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
// HTTP server's bound stall, another peer's connection completes beside them
// (on a listener whose handshake limit outlasts that part, so that the held
// ones still wait however long a busy machine takes); 200 are each closed by
// the handshake limit, the listener serves the next peer, and descriptors and
// memory go back to where they were.
TEST_F(WsSwitchPairTest, SilentSocketsHoldNoOneUpAndAreClosedByTheirLimit) {
  make("/ws", 1, minutes(10));
  auto transport = listenerTransport();
  ASSERT_TRUE(transport);
  auto at = initTAddress(listener->peerInfo->listenAddrs[0]).value();
  // What a pair of switches holds, which the pair of the second part holds
  // as well.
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
    // closes the rest at once, so the dial goes through while the held ones
    // wait on.
    auto silent = stall(400, "127.0.0.2");
    auto honest =
        wait(dialer->connect(listenerId(), listener->peerInfo->listenAddrs, false), seconds(60));
    ASSERT_EQ(testing::failureOf(honest), "");
    EXPECT_TRUE(dialer->isConnected(listenerId()));
    ASSERT_TRUE(testing::eventually(
        [&] { return closedCount(silent) == 400 - int64_t(MaxPendingConnectionsPerAddress); }));
    EXPECT_EQ(transport->httpservers[0]->pending(), MaxPendingConnectionsPerAddress)
        << "the held ones still stall";
    waitFor(dialer->disconnect(listenerId()));
    for (auto& s : silent) waitFor(closeWait(s->socket));
  }
  stopBoth();
  make("/ws");
  transport = listenerTransport();
  ASSERT_TRUE(transport);
  at = initTAddress(listener->peerInfo->listenAddrs[0]).value();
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

// One host at four addresses (127.0.0.2-5) opens from each a quarter of the
// HTTP server's places in sockets that send nothing. Each address is held to
// its share and the rest are closed as they are taken, so an honest client
// from a fifth address is upgraded, secured, multiplexed and answers a ping
// while every held socket still waits. The heads' limit is longer than the
// test, so no held socket gives its place back meanwhile.
TEST_F(WsSwitchPairTest, FourAddressesOfSilentSocketsLeaveAFifthItsUpgrade) {
  make("/ws", 1, seconds(600));
  auto at = initTAddress(listener->peerInfo->listenAddrs[0]).value();
  const char* const hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  constexpr size_t kPerAddress = MaxPendingConnections / 4;
  std::vector<Rc<AsyncStream>> silent;
  for (const char* host : hosts)
    for (size_t i = 0; i < kPerAddress; ++i) silent.push_back(waitFor(streamFrom(at, host)));
  const auto& server = listenerTransport()->httpservers[0];
  const size_t held = std::min(MaxPendingConnections, 4 * MaxPendingConnectionsPerAddress);
  ASSERT_TRUE(testing::eventually([&] { return server->pending() == held; }, seconds(30)))
      << server->pending() << " held";

  Rc<WsTransport> via(wsTransportOf(dialer));
  std::vector<Rc<AsyncStream>> honest;
  auto dial = honestDial(via, at, "127.0.0.6", listenerId(), &honest);
  testing::eventually([&] { return dial.finished(); }, seconds(30));
  std::cout << "[ figures  ] silent sockets held " << server->pending() << " of "
            << MaxPendingConnections << "; the honest client "
            << (dial.completed() ? "upgraded" : "not upgraded") << "\n";
  if (!dial.finished()) waitFor(cancelAndWait(dial));
  EXPECT_TRUE(dial.completed()) << testing::failureOf(dial);
  EXPECT_EQ(server->pending(), held) << "the held ones still wait";
  if (dial.completed()) waitFor(dial.value()->close());
  for (auto& s : honest) waitFor(closeWait(s));
  for (auto& s : silent) waitFor(closeWait(s));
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

// 400 sessions from 127.0.0.2 that are upgraded and then say nothing: far
// more than one address may have pending in the switch, which refuses the
// rest as the transport hands them over, one at a time. A refusal that waited
// for a silent peer (the session's closing handshake) would stall the whole
// `/ws` listener behind it for the session's closing handshake, ten seconds
// each, so eight honest dials from 127.0.0.3 are all secured, multiplexed and
// answer a ping meanwhile, together within ten times what the same eight took
// before the silent sessions came, plus a second.
TEST_F(WsSwitchPairTest, RefusedSilentSessionsKeepNoOneElseFromConnecting) {
  make("/ws", 8);
  auto at = initTAddress(listener->peerInfo->listenAddrs[0]).value();
  auto httpRefused = [] {
    return testing::sampleOf(wsHttpRefusedConnections(),
                             "ws_http_server_refused_connections_total");
  };
  constexpr int kHonest = 8;
  Rc<WsTransport> via(wsTransportOf(dialer));
  // Eight honest dials together: how long until all had ended (the deadline
  // only ends dials that hang), and how many were done, each closed after.
  auto honestDials = [&](Duration* took) {
    std::vector<Future<Rc<Muxer>>> dials;
    std::vector<Rc<AsyncStream>> honest;
    const Moment dialled = now();
    for (int i = 0; i < kHonest; ++i)
      dials.push_back(honestDial(via, at, "127.0.0.3", listenerId(), &honest));
    testing::eventually(
        [&] { return std::ranges::all_of(dials, [](const auto& d) { return d.finished(); }); },
        seconds(60));
    *took = now() - dialled;
    int completed = 0;
    for (auto& d : dials) {
      if (d.completed()) {
        ++completed;
        waitFor(d.value()->close());
        continue;
      }
      if (!d.finished()) {
        waitFor(cancelAndWait(d));
        continue;
      }
      ADD_FAILURE() << "an honest dial failed: " << testing::failureOf(d);
    }
    for (auto& s : honest) waitFor(closeWait(s));
    return completed;
  };
  Duration controlTook;
  ASSERT_EQ(honestDials(&controlTook), kHonest) << "honest dials done without the silent sessions";
  ASSERT_TRUE(testing::eventually([&] { return !listener->isConnected(dialerId()); }));

  const double refusedBefore = refusals("pending_per_address");
  const double httpRefusedBefore = httpRefused();
  constexpr int kSilent = 400;
  std::vector<Rc<AsyncStream>> silent;
  // A socket the HTTP server refuses at once may fail its request's write.
  std::vector<Future<void>> requests;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(waitFor(streamFrom(at, "127.0.0.2")));
    requests.push_back(write(silent.back()->writer, UpgradeRequest));
  }
  ASSERT_TRUE(testing::eventually([&] { return refusals("pending_per_address") > refusedBefore; },
                                  seconds(60)))
      << "the switch refuses sessions over the address's bound";

  // A stalled listener holds the dials for a whole closing handshake at least,
  // which began about when they did.
  Duration took;
  EXPECT_EQ(honestDials(&took), kHonest) << "honest dials done";
  std::cout << "[ figures  ] eight honest dials took " << milliseconds(took)
            << " ms among the silent sessions, " << milliseconds(controlTook) << " ms before\n";
  EXPECT_LE(took, testing::latencyBound(controlTook))
      << "the honest dials waited for a closing handshake";
  // Each silent session is either one of the address's pending upgrades or
  // refused, by the switch or by the HTTP server before it.
  auto refusedInAll = [&] {
    return refusals("pending_per_address") - refusedBefore + httpRefused() - httpRefusedBefore;
  };
  EXPECT_TRUE(testing::eventually(
      [&] { return refusedInAll() == kSilent - MaxPendingUpgradesPerAddress; }, seconds(60)))
      << refusedInAll() << " refused";
  for (auto& r : requests) testing::failureOf(r);
  for (auto& s : silent) waitFor(closeWait(s));
}

}  // namespace
}  // namespace ravo

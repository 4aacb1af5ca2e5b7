// Helpers of the connection-manager, dialer and switch tests: peer ids made
// from fixed keys, metric samples, a fixture that also checks that no peer is
// left counted, and `FakeMuxer`, a muxer over one end of a bridged pair.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dravent/loop_support.h"
#include "key_test_support.h"
#include "libp2p/builders.h"
#include "libp2p/echo_protocol.h"
#include "libp2p/multistream.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/peerid.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/protocols/secure/noise.h"
#include "libp2p/stream/bridgestream.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/switch.h"
#include "libp2p/transports/memorytransport.h"

namespace ravo::testing {

inline PrivateKey testKey(std::string_view label) {
  auto rng = testRng(label);
  return PrivateKey::random(*rng);
}

inline PeerId testPeerId(std::string_view label) {
  return PeerId::init(testKey(label)).value();
}

// The value of the unlabelled sample `sample` ("name" for a gauge,
// "name_total" for a counter) of a collector; 0 when it has none.
inline double sampleOf(Collector& collector, std::string_view sample) {
  double out = 0;
  collector.collect([&](std::string_view name, std::span<const std::string>,
                        std::span<const std::string> values, double value, Timestamp) {
    if (name == sample && values.empty()) out = value;
  });
  return out;
}

inline double sampleOf(std::string_view family, std::string_view sample) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == family) return sampleOf(*c, sample);
  return 0;
}

// Every stream a test opens is closed by its end, and no peer stays counted.
class SwitchTest : public StreamTest {
 protected:
  void TearDown() override {
    StreamTest::TearDown();
    EXPECT_EQ(sampleOf("libp2p_peers", "libp2p_peers"), 0) << "libp2p_peers";
  }
};

inline Rc<Noise> testNoise(std::string_view label) {
  return Noise::make(testRng(std::string(label) + " noise"), testKey(label));
}

inline MuxerProvider yamuxProvider(std::string codec = "/yamux/1.0.0") {
  return MuxerProvider{[](Rc<Connection> conn) -> Rc<Muxer> {
                         return makeRc<Yamux>(conn, 200, YamuxDefaultWindow, 256000, minutes(5),
                                              minutes(5));
                       },
                       std::move(codec)};
}

// Sends `msg` on a negotiated stream, half-closes and reads the echo to the end.
inline Future<Bytes> echoOver(Rc<Connection> stream, Bytes msg) {
  co_await stream->write(msg);
  co_await stream->closeWrite();
  Bytes back;
  uint8_t buf[4096];
  for (;;) {
    auto read = stream->readOnce(buf, sizeof buf);
    co_await awaitFinished(read);
    if (!read.completed() || read.value() == 0) break;
    back.insert(back.end(), buf, buf + read.value());
  }
  co_await stream->close();
  co_return back;
}

// ---- switches ----

struct SwitchOptions {
  std::string label;
  bool tcp = false;
  std::vector<std::string> muxers = {"yamux"};
  int64_t maxConnsPerPeer = 1;
  int64_t maxConnections = 50;
  // The TCP listening host; tests where a per-address limit counts pick their own 127.0.0.N.
  std::string host = "127.0.0.1";
  // A WebSocket listener instead: "/ws", "/wss" or "/tls/ws" after the host's
  // port 0, TLS with this key and certificate; dials skip certificate checks,
  // as the node's do.
  std::string ws = "";
  Rc<TLSPrivateKey> tlsKey = nullptr;
  Rc<TLSCertificate> tlsCert = nullptr;
  // Incoming connections of one address holding or waiting for a slot; tests
  // that open many from 127.0.0.1 on purpose raise it.
  int64_t maxIncomingPerAddress = MaxIncomingPerAddress;
};

// A switch of our own, not started: Noise, the muxers asked for, identify (with
// the signed peer record), ping and echo, on the TCP transport at 127.0.0.1, on
// the WebSocket transport, or on the in-memory transport; with `circuitRelay`
// set up and mounted by the builder.
inline Rc<Switch> testSwitch(const SwitchOptions& o, Rc<LPProtocol> circuitRelay = nullptr) {
  auto rng = testRng(o.label + " switch");
  SwitchBuilder b;
  b.withRng(rng)
      .withPrivateKey(testKey(o.label))
      .withNoise()
      .withSignedPeerRecord(true)
      .withMaxConnsPerPeer(o.maxConnsPerPeer)
      .withMaxConnections(o.maxConnections)
      .withMaxIncomingPerAddress(o.maxIncomingPerAddress)
      .withAgentVersion("ravo-test/" + o.label);
  for (const auto& m : o.muxers) {
    if (m == "yamux") b.withYamux();
    if (m == "mplex") b.withMplex();
  }
  if (!o.ws.empty()) {
    b.withWsTransport(o.tlsKey, o.tlsCert, {TLSFlags::NoVerifyHost, TLSFlags::NoVerifyServerName},
                      {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
        .withAddresses({MultiAddress::init("/ip4/" + o.host + "/tcp/0" + o.ws).value()}, false);
  } else if (o.tcp) {
    b.withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
        .withAddresses({MultiAddress::init("/ip4/" + o.host + "/tcp/0").value()}, false);
  } else {
    b.withTransport(TransportBuilder([rng](const TransportConfig& c) -> Rc<Transport> {
       return makeRc<MemoryTransport>(c.upgr, rng);
     })).withAddresses({MultiAddress::init("/memory/*").value()}, false);
  }
  if (circuitRelay) b.withCircuitRelay(std::move(circuitRelay));
  auto sw = b.build();
  sw->mount(Ping::create(nullptr, rng));
  sw->mount(makeRc<EchoProtocol>());
  return sw;
}

// Every peer and connection event of a switch, as "kind" texts in order.
struct EventLog {
  std::vector<std::string> lines;

  void attach(const Rc<Switch>& sw) {
    for (auto kind : {PeerEventKind::Left, PeerEventKind::Joined, PeerEventKind::Identified})
      sw->addPeerEventHandler(PeerEventHandler([this](PeerId, PeerEvent e) {
                                lines.push_back(toString(e));
                                return Future<void>::completedVoid();
                              }),
                              kind);
    for (auto kind : {ConnEventKind::Connected, ConnEventKind::Disconnected})
      sw->connManager->connEvents[static_cast<size_t>(kind)].push_back(
          ConnEventHandler([this](PeerId, ConnEvent e) {
            lines.push_back(toString(e));
            return Future<void>::completedVoid();
          }));
  }
};

// Refuses every protocol proposed on the stream until it ends.
inline Future<void, Raises<>> declineEverything(Rc<Connection> conn) {
  auto refused = MultistreamSelect::handle(conn, std::vector<std::string>{});
  co_await awaitFinished(refused);
  co_await conn->close();
}

// A muxer whose connection is one end of a bridged pair (the other end is
// `remote`); its streams are bridged pairs too. Closing it closes its
// connection; it has no read loop.
class FakeMuxer : public Muxer {
 public:
  Rc<Connection> remote;
  std::vector<Rc<Connection>> streams;
  std::vector<Rc<Connection>> remoteStreams;
  int closeCalls = 0;
  // When set, serves the far end of every new stream.
  std::function<Future<void, Raises<>>(Rc<Connection>)> serve;
  TaskSet serving;

  static Rc<FakeMuxer> make(PeerId peerId, Direction dir) {
    auto m = makeRc<FakeMuxer>();
    auto [local, far] =
        bridgedConnections(true, dir, dir == Direction::Out ? Direction::In : Direction::Out);
    local->peerId = std::move(peerId);
    local->transportDir = dir;
    m->connection = local;
    m->remote = far;
    return m;
  }

  Future<Rc<Connection>, NewStreamErrors> newStream(std::string, bool) override {
    if (connection->closed()) throw LPStreamClosedError();
    auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
    local->peerId = connection->peerId;
    streams.push_back(local);
    remoteStreams.push_back(far);
    if (serve) serving.add(serve(far));
    return Future<Rc<Connection>, NewStreamErrors>::completedWith(Rc<Connection>(local));
  }

  Future<void, Raises<>> close() override {
    ++closeCalls;
    return closeAll(Rc<FakeMuxer>(this));
  }

  std::vector<Rc<Connection>> getStreams() override { return streams; }

 private:
  static Future<void, Raises<>> closeAll(Rc<FakeMuxer> self) {
    for (auto& s : self->streams) co_await s->close();
    co_await self->serving.cancelAndWaitAll();
    co_await self->connection->close();
  }
};

}  // namespace ravo::testing

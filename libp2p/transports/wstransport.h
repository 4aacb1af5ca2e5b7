// The WebSocket transport and its connections.
//
// `WsStream`: one WebSocket session seen as a libp2p `Connection`, so that
// the switch secures, multiplexes and serves it as it does a TCP socket.
// Every write leaves as one binary message; reads hand out the received
// payload bytes without message boundaries, and an empty message from the
// peer is no end of the stream. Every failure of the session reaches the
// layers above as a stream error: a peer that closes the WebSocket and one
// that breaks the protocol both end the stream.
//
// While the switch upgrades an inbound stream, its reads and writes pass
// through the upgrade's gate (`UpgradeGated`), as a TCP connection's do: a
// peer that has finished the WebSocket handshake and then says nothing holds
// no upgrade permit.
//
// The stream owns its session and closes it (status 1000) when it is closed;
// `abort` drops it without the closing handshake.
// Belongs to the loop of the thread that made it; one read at a time, writes
// may overlap it (the session queues them).
#pragma once

#include <array>
#include <vector>

#include "libp2p/crypto/rng.h"
#include "libp2p/stream/connection.h"
#include "libp2p/transports/transport.h"
#include "libp2p/upgrademngrs/upgrade.h"
#include "websocket/handshake.h"
#include "websocket/session.h"

namespace ravo {

inline constexpr Duration DefaultWsConnectionsTimeout = minutes(10);

class WsStream : public Connection, public UpgradeGated {
 public:
  Rc<WSSession> session;

  // A new, initialised stream; with a positive `timeout` the idle monitor
  // closes it after a silent period.
  static Rc<WsStream> init(Rc<WSSession> session, Direction dir,
                           Duration timeout = DefaultWsConnectionsTimeout,
                           Opt<MultiAddress> observedAddr = {}, Opt<MultiAddress> localAddr = {});

  void initStream() override;
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  // An empty message succeeds at once and sends nothing.
  Future<void, LPStreamErrors> write(Bytes msg) override;
  Future<void, Raises<>> closeImpl() override;
  // The session ended without its closing handshake, then the stream closed.
  Future<void, Raises<>> abort() override;
  Rc<Connection> getWrapped() override { return nullptr; }

 private:
  Future<int64_t, LPStreamErrors> readSession(uint8_t* pbytes, int64_t nbytes);
  Future<void, LPStreamErrors> writeSession(Bytes msg);
};

// The generator of the keys module as the random source of a session.
class DrbgRandom : public RandomSource {
 public:
  explicit DrbgRandom(HmacDrbgRef rng) : rng_(std::move(rng)) {}
  void generate(uint8_t* out, size_t n) override { rng_->generate(std::span<uint8_t>(out, n)); }

 private:
  HmacDrbgRef rng_;
};

// `WsTransport`: libp2p connections over "/ws", "/wss" and "/tls/ws"
// addresses. It listens with one WebSocket HTTP server per listen address
// (TLS for a secure address when it holds a key and a certificate; a secure
// address without them is served plain and published as "/ws"), upgrades
// each request to a session and hands it out as a `WsStream`; it dials with
// the library's client, with its TLS flags for secure addresses. Sessions
// never use extensions. Every request wait, upgrade and dial is bounded by
// `handshakeTimeout`, and the servers read heads concurrently, so silent
// clients hold no listener.
//
// The transport owns its servers, its request waits, its connection lists and
// each stream's clean-up task; `stop` closes and awaits all of them and
// clears the servers, so a stopped transport can be started again. Belongs
// to the loop of the thread that made it.
class WsTransport : public Transport {
 public:
  WsTransport(Rc<Upgrade> upgrader, Rc<TLSPrivateKey> key, Rc<TLSCertificate> certificate,
              EnumSet<TLSFlags> tlsFlags, EnumSet<ServerFlags> flags,
              std::vector<ExtFactory> factories, Rc<RandomSource> rng, Duration handshakeTimeout);
  // Without TLS: "/wss" listen addresses are served plain.
  WsTransport(Rc<Upgrade> upgrader, EnumSet<ServerFlags> flags, std::vector<ExtFactory> factories,
              Rc<RandomSource> rng, Duration handshakeTimeout);

  Future<void, TransportStartErrors> start(std::vector<MultiAddress> listenAddrs) override;
  Future<void, Raises<>> stop() override;
  // The next inbound connection; none when an attempt failed on the way.
  Future<Rc<Connection>, TransportConnErrors> accept() override;
  Future<Rc<Connection>, TransportConnErrors> dial(std::string hostname, MultiAddress address,
                                                   Opt<PeerId> peerId = none()) override;
  bool handles(const MultiAddress& address) const override;
  bool secure() const { return tlsPrivateKey && tlsCertificate; }

  std::vector<WsHttpServerRef> httpservers;
  std::vector<bool> serverSecure;  // at the servers' indexes
  Rc<WSServer> wsserver;
  std::array<std::vector<Rc<WsStream>>, 2> connections;  // by `Direction`
  std::vector<Future<Rc<WsHttpRequest>>> acceptFuts;
  Rc<TLSPrivateKey> tlsPrivateKey;
  Rc<TLSCertificate> tlsCertificate;
  EnumSet<TLSFlags> tlsFlags;
  EnumSet<ServerFlags> flags;
  Duration handshakeTimeout;
  std::vector<ExtFactory> factories;
  Rc<RandomSource> rng;

 private:
  Rc<Connection> connHandler(Rc<WSSession> session, bool isSecure, Direction dir);
  Future<void, Raises<>> onClose(Rc<WsStream> stream);
  Future<Rc<Connection>> upgradeRequest(size_t index, Rc<WsHttpRequest> request);

  std::vector<Future<void, Raises<>>> cleanups_;
};

inline constexpr Duration DefaultWsHandshakeTimeout = seconds(3);

}  // namespace ravo

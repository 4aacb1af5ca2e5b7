// `TcpTransport`: the transport of plain TCP multiaddresses (an ip4, ip6 or
// DNS-name component, then a tcp port, and nothing else). It listens with one
// server per listen address, hands every accepted socket out as an inbound
// connection, opens outbound sockets on `dial`, tracks every socket it made by
// direction, and closes them all on `stop`. Its connections are socket-backed
// (`DraventStream`) with the transport's idle timeout; names are resolved
// before `dial` is called.
//
// Listening sockets carry `ReusePort` only when `flags` has it: sharing the
// listening port lets outgoing sockets come from it, which hole punching
// needs, but it also lets another process bind the same port and silently
// take a share of our inbound connections. The builder adds it when hole
// punching is enabled, and only then does a dial made while the node is not
// reachable bind to the first listen address.
//
// Its connections are `TcpConnection`s, socket-backed streams that can be
// gated: while the switch upgrades one it has accepted, every wait of the
// connection for its peer is reported to the upgrade's gate, so that a peer
// that sends nothing, or stalls half-way, holds none of the upgrade permits.
//
// Every accepted or dialled socket is watched by a task of the transport that
// closes the connection once the socket has closed (by whoever closes it) and
// drops the socket from the lists; `stop` closes every server and socket and
// waits for those tasks, so nothing of the transport outlives its `stop`.
// Each server always has one outstanding accept, kept between `accept` calls,
// so no inbound connection waits for an accept to be issued.
//
// Belongs to the loop of the thread that made it; no locks. `accept` and
// `dial` read `running` and `stopping` before and after they wait.
#pragma once

#include <array>
#include <vector>

#include "dravent/timer.h"
#include "dravent/transports/stream.h"
#include "libp2p/stream/draventstream.h"
#include "libp2p/transports/transport.h"

namespace ravo {

RAVO_ERROR_CLASS(TcpTransportError, LPTransportError);

inline constexpr const char* TcpTransportTrackerName = "libp2p.tcptransport";
inline constexpr int TcpReadBufferSize = 16384;
inline constexpr Duration DefaultTcpConnectionsTimeout = minutes(10);

// A `DraventStream` whose reads and writes pass through its upgrade's gate
// while it has one (see `UpgradeGated`); without one they are the socket's own.
class TcpConnection : public DraventStream, public UpgradeGated {
 public:
  // As `DraventStream::init`.
  static Rc<TcpConnection> init(Rc<StreamTransport> client, Direction dir, Duration timeout,
                                Opt<MultiAddress> observedAddr, Opt<MultiAddress> localAddr);

  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  Future<void, LPStreamErrors> write(Bytes msg) override;
};

class TcpTransport : public Transport {
 public:
  using AcceptFuture = Future<Rc<StreamTransport>, TransportErrors>;

  // Outgoing sockets get `TcpNoDelay` when `flags` has it.
  TcpTransport(EnumSet<ServerFlags> flags, Rc<Upgrade> upgrade,
               Duration connectionsTimeout = DefaultTcpConnectionsTimeout);

  // One server per handled address, in order; the addresses actually bound
  // (the port the system chose for port 0) become `addrs`. All or nothing: a
  // server that cannot be made closes the ones made before.
  Future<void, TransportStartErrors> start(std::vector<MultiAddress> listenAddrs) override;
  // Closes the servers and every tracked socket and waits until each
  // connection's clean-up has run. Never fails.
  Future<void, Raises<>> stop() override;
  // The next connection of any server (the lowest-indexed one when several
  // are ready); none when the accepted socket is unusable (descriptor limits,
  // an aborted connection, addresses that cannot be read).
  Future<Rc<Connection>, TransportConnErrors> accept() override;
  // `hostname` and `peerId` are not used.
  Future<Rc<Connection>, TransportConnErrors> dial(std::string hostname, MultiAddress address,
                                                   Opt<PeerId> peerId = none()) override;
  bool handles(const MultiAddress& address) const override;

  std::vector<Rc<StreamServer>> servers;
  // Open sockets by the side that opened them, indexed by `Direction`.
  std::array<std::vector<Rc<StreamTransport>>, 2> clients;
  EnumSet<ServerFlags> flags;
  EnumSet<SocketFlags> clientFlags;
  // The outstanding accept of each server, at the server's index.
  std::vector<AcceptFuture> acceptFuts;
  Duration connectionsTimeout;
  bool stopping = false;

 private:
  Rc<Connection> connHandler(Rc<StreamTransport> client, MultiAddress observedAddr,
                             MultiAddress localAddr, Direction dir);
  Future<void, Raises<>> onClose(Rc<StreamTransport> client, Rc<Connection> conn, Direction dir);
  void cancelAcceptFuts();
  Future<void, Raises<>> closeAll(std::vector<Rc<StreamTransport>> sockets, bool withServers);

  std::vector<Future<void, Raises<>>> watchers_;  // the `onClose` tasks
};

}  // namespace ravo

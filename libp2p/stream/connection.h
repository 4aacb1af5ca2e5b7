// `Connection`: the stream that knows its peer. Every object the switch, the
// multiplexers and the protocol handlers pass to each other (a socket
// connection, a secured connection, a multiplexed stream, one end of an
// in-process pair) is one. Over `LPStream` it adds the remote peer, the
// transport's addresses and direction, the negotiated protocol id, a half-close,
// the connection it is layered on (`getWrapped`), and an idle timeout.
//
// The idle timeout: with a positive `timeout`, `initStream` starts a monitor
// task that wakes once per period and, when no byte moved during the whole
// period (the concrete class sets `activity` whenever it moves bytes), calls
// `timeoutHandler`, by default `close`. A silent connection is therefore timed
// out between one and two periods after its last activity. The monitor holds a
// reference to its connection while it runs, and `closeImpl` cancels it and
// waits for it to end, so no monitor outlives the connection's close.
//
// Belongs to the loop of the thread that made it; nothing here locks.
#pragma once

#include <functional>
#include <string>

#include "dravent/timer.h"
#include "foundation/results.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/stream/lpstream.h"

namespace ravo {

inline constexpr Duration DefaultConnectionTimeout = minutes(5);

// What the idle monitor calls when a period passed without activity. Only the
// monitor calls it, and the monitor holds the connection meanwhile, so a
// handler may refer to its connection without owning it.
using TimeoutHandler = std::function<Future<void, Raises<>>()>;

// `libp2p_network_bytes` {direction}: bytes read ("in") and written ("out") by
// socket-backed connections.
Counter& networkBytesCounter();

class Connection : public LPStream {
 public:
  // Set by the concrete class whenever it moves bytes; cleared by the monitor.
  bool activity = false;
  // Idle timeout; zero or negative: no monitor.
  Duration timeout;
  // The running monitor; empty when there is none.
  Future<void, Raises<>> timerTaskFut;
  // Installed by `initStream` (closing) when the timeout is positive and none
  // was set.
  TimeoutHandler timeoutHandler;
  // The remote peer, once known; streams copy it from their connection.
  PeerId peerId;
  Opt<MultiAddress> observedAddr;
  Opt<MultiAddress> localAddr;
  // For a connection carried by a relay's circuit: the observed address of the
  // connection the circuit runs on, this node's own connection to the relay.
  // It is what the connection counts as among source addresses
  // (`sourceAddressOf`), and no relayed peer can choose it. Kept apart from
  // `observedAddr`, which stays unset there: identify, AutoNAT and the
  // observed-address manager read that one as the remote peer's own address.
  // None for every other connection; streams copy it from their connection.
  Opt<MultiAddress> viaRelay;
  // The protocol id negotiated on this connection or stream; empty before.
  std::string protocol;
  // The direction of the transport connection underneath (`dir` says who opened
  // this stream).
  Direction transportDir = Direction::In;

  void initStream() override;
  Future<void, Raises<>> closeImpl() override;
  // Stops sending; by default closes the whole connection.
  virtual Future<void, Raises<>> closeWrite();
  // Closes the connection without waiting for anything its peer does: how a
  // connection refused, or out of time, is dropped. A peer that answers
  // nothing must not make whoever refuses it wait (an accept loop that waited
  // would stall every other peer behind it). By default `close`, which waits
  // on no peer for a socket or an in-process pair; a class whose `close`
  // waits on its peer (a WebSocket's closing handshake) replaces it.
  virtual Future<void, Raises<>> abort();
  // The connection this one runs on, or none. Abstract.
  virtual Rc<Connection> getWrapped();

  // The idle monitor task; ends when the handler has run, when the connection
  // is closed and at its end at a check, or when it is cancelled.
  Future<void, Raises<>> timeoutMonitor();
  // One check: true to keep monitoring.
  Future<bool, Raises<>> pollActivity();

 private:
  // The monitor is waiting for the timeout handler; a close made by the handler
  // must not wait for the monitor that waits for it.
  bool inTimeoutHandler_ = false;
};

// "Connection(nil)" for no connection, otherwise the peer's short form, ":" and
// the `oid` text.
std::string shortLog(const Connection* c);

}  // namespace ravo

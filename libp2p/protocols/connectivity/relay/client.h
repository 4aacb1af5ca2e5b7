// `RelayClient`: the relay object of a node that cannot be dialled directly.
// It reserves slots on relays (`reserve`), dials peers through a relay's hop
// stream (`dialPeerV2`, on a relayed connection the relay transport built),
// and accepts the circuits relays open towards it on the stop protocol,
// handing each to the relay transport, which queues it for the switch. With
// `canHop` it is a relay server as well, under the server's bounds.
//
// What a relay can make it hold: one read of at most 4,096 bytes per message,
// and per accepted circuit its stop stream, for as long as the relayed
// connection built on it lives. The transport bounds the circuits that wait
// for the switch; past that bound, and while no transport is installed, a stop
// request is refused with `ConnectionFailed` and nothing is kept.
//
// A relay's zero limit is taken as it comes (no limit): that is the relay's
// choice. The client keeps no record of reservations or circuits.
//
// Belongs to the switch's loop, like the relay it derives from.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "libp2p/dial.h"
#include "libp2p/protocols/connectivity/relay/rconn.h"
#include "libp2p/protocols/connectivity/relay/relay.h"

namespace ravo::relay {

// Every frame the client reads.
inline constexpr int64_t ClientMsgSize = 4096;

RAVO_ERROR_CLASS(RelayClientError, LPError);
RAVO_ERROR_CLASS(ReservationError, RelayClientError);
RAVO_ERROR_CLASS(RelayDialError, DialFailedError);
RAVO_ERROR_CLASS(RelayV2DialError, RelayDialError);
RAVO_ERROR_CLASS(RelayV1DialError, RelayDialError);

// The hand-off of an accepted circuit: its stop stream and the relay's limits
// (0: none). Completes once the connection built over the stream has ended.
using RelayClientAddConn =
    std::function<Future<void, CancelOnly>(Rc<Connection> conn, uint32_t duration, uint64_t data)>;

// A reservation as the relay granted it.
struct Rsvp {
  uint64_t expire = 0;  // Unix seconds
  std::vector<MultiAddress> addrs;
  Opt<Voucher> voucher;
  uint32_t limitDuration = 0;
  uint64_t limitData = 0;
};

class RelayClient : public Relay {
 public:
  // Installed by the relay transport; unset, every circuit is refused.
  RelayClientAddConn onNewConnection;
  // Whether the hand-off takes one more circuit now; unset means it does.
  std::function<bool()> hasRoom;
  bool canHop = false;

  // The server's bounds are checked only with `canHop`.
  static Rc<RelayClient> make(const CircuitRelayParams& params = {},
                              LoopClock clock = realLoopClock(),
                              WallClock wallClock = systemWallClock());

  bool isClient() const override { return true; }

  // Reserves a slot on `relayId`, reached through `addrs` or an existing
  // connection. `DialFailedError` from the switch as it is, `ReservationError`
  // for everything the relay answered wrongly. No time limit of its own.
  Future<Rsvp, Raises<CancelledError, DialFailedError, ReservationError>> reserve(
      PeerId relayId, std::vector<MultiAddress> addrs);
  // Asks the relay of the older protocol on `conn` (a fresh stream to it) for
  // a circuit to `dst`; the same stream carries the circuit afterwards. On
  // failure `HopCantOpenDstStream` is written back and the stream stays open:
  // it is the caller's.
  Future<Rc<Connection>, Raises<CancelledError, RelayV1DialError>> dialPeerV1(
      Rc<Connection> conn, PeerId dst, std::vector<MultiAddress> dstAddrs);
  Future<void, Raises<CancelledError, LPError>> handleStreamV1(Rc<Connection> conn) override;

 protected:
  Future<void, Raises<>> serve(Rc<Connection> conn, std::string proto) override;

 private:
  Future<void, Raises<CancelledError, LPError>> handleStopStreamV2(Rc<Connection> conn);
  Future<void, Raises<CancelledError, LPError>> handleRelayedConnect(Rc<Connection> conn,
                                                                     StopMessage msg);
  // The reservation exchange on an open hop stream; the caller closes it.
  Future<void, CancelOnly> handleStop(Rc<Connection> conn, RelayMessage msg);
  // Nobody takes circuits now: no transport, or its queue is full.
  bool refusesCircuits() const { return !onNewConnection || (hasRoom && !hasRoom()); }
  Future<Rsvp, Raises<CancelledError, ReservationError>> askReservation(Rc<Connection> stream,
                                                                        PeerId relayId);
};

// Asks the relay on `conn` (a hop stream wrapped by the caller) for a circuit
// to `dst`, and stores the relay's limits in `conn`, which it returns. The
// connection stays open on failure: it is the caller's.
Future<Rc<Connection>, Raises<CancelledError, RelayV2DialError>> dialPeerV2(
    Rc<RelayConnection> conn, PeerId dst, std::vector<MultiAddress> dstAddrs);

// The node's relay object: a client that relays no one (whatever `canHop`
// says), or a server.
Rc<Relay> newCircuitRelay(bool isClient, CircuitRelayParams params);

// Writes one stop status; a stream error is traced and swallowed.
Future<void, CancelOnly> sendStopError(Rc<Connection> conn, StatusV2 status);

}  // namespace ravo::relay

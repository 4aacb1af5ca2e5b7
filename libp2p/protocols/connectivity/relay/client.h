// `RelayClient`: the relay object of a node that cannot be dialled directly.
// It reserves slots on relays (`reserve`), dials peers through a relay's hop
// stream (`dialPeerV2`, on a relayed connection the relay transport built),
// and accepts the circuits relays open towards it on the stop protocol,
// handing each to the relay transport, which queues it for the switch. With
// `canHop` it is a relay server as well, under the server's bounds.
//
// What a relay can make it hold: one read of at most 4,096 bytes per message,
// and per accepted circuit its stop stream, for as long as the relayed
// connection built on it lives. A stream the relay opens must carry its
// request (of either protocol) within the relay's set-up time,
// `CircuitSetupTimeout` on `clock`: a relay that sends it a byte now and then,
// or not at all, would otherwise hold the stream and its place among the
// client's for good. Past it the stream is reset without an answer, counted in
// "libp2p_relay_client_request_timeouts" and logged once per relay.
//
// The transport bounds the circuits that wait for the switch: a stop request
// takes its place there (`takeSlot`) before it is answered `Ok`, so requests
// that arrive together can never overrun it. Past that bound a request is
// refused with `ResourceLimitExceeded` (logged once per relay, counted in
// "libp2p_relay_client_refused_circuits"); while no transport is installed,
// with `ConnectionFailed`. Nothing is kept for either.
//
// Any connected peer may open stop streams, and peer ids cost nothing: one
// host under a few ids would otherwise hold as many relayed connections as
// the stream limits of all its connections allow, none of them counted in the
// connection manager's share of its address. So the relayed connections one
// relay address (`sourceAddressOf` of the connection a stop stream came over,
// every relay id there together) brings, waiting in the hand-off or live, are
// at most `MaxCircuitsPerRelayAddress`; a further stop request is refused
// with `ResourceLimitExceeded` (or the older protocol's `StopRelayRefused`),
// counted in "libp2p_relay_client_address_refused_circuits" and logged once
// per address. A place is held from the test until the relayed connection is
// closed or its stream has ended.
//
// A relay's zero limit is taken as it comes (no limit): that is the relay's
// choice. The client keeps no record of reservations or circuits: a stop
// request is served alike from a relay it reserved on and from any other.
//
// Belongs to the switch's loop, like the relay it derives from.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/dial.h"
#include "libp2p/protocols/connectivity/relay/rconn.h"
#include "libp2p/protocols/connectivity/relay/relay.h"
#include "libp2p/utils/inbound_slots.h"

namespace ravo::relay {

// Every frame the client reads.
inline constexpr int64_t ClientMsgSize = 4096;
// Relayed connections that the relays of one address may bring at once,
// waiting in the hand-off or live: as many as the hand-off holds, and as many
// circuits as a relay of ours lets one peer take part in, so a relay that
// keeps to that limit never meets this one. Every peer behind a relay counts
// at the relay's address, and the client learns only their ids, which cost
// nothing: it cannot tell one host's circuits from another's, so a smaller
// share would refuse the circuits the relay let through for other hosts, in
// the order they came, and a larger one would only let a relay hold more of
// the node. Sharing a destination's circuits among the hosts behind it is the
// relay's (`Relay`: a full destination makes room for an address holding
// fewer).
inline constexpr int64_t MaxCircuitsPerRelayAddress = DefaultMaxCircuitPerPeer;

RAVO_ERROR_CLASS(RelayClientError, LPError);
RAVO_ERROR_CLASS(ReservationError, RelayClientError);
RAVO_ERROR_CLASS(RelayDialError, DialFailedError);
RAVO_ERROR_CLASS(RelayV2DialError, RelayDialError);
RAVO_ERROR_CLASS(RelayV1DialError, RelayDialError);

// A place for one circuit in what the hand-off holds, taken before the circuit
// is accepted. Given back when dropped, unless the hand-off took it over with
// its circuit; an empty one (false) is no place.
class CircuitSlot {
 public:
  CircuitSlot() = default;
  explicit CircuitSlot(std::function<void()> giveBack) : giveBack_(std::move(giveBack)) {}
  CircuitSlot(CircuitSlot&& other) noexcept : giveBack_(std::exchange(other.giveBack_, nullptr)) {}
  CircuitSlot& operator=(CircuitSlot&& other) noexcept {
    reset();
    giveBack_ = std::exchange(other.giveBack_, nullptr);
    return *this;
  }
  ~CircuitSlot() { reset(); }
  explicit operator bool() const { return bool(giveBack_); }
  // Gives the place back now.
  void reset() {
    if (auto giveBack = std::exchange(giveBack_, nullptr)) giveBack();
  }

 private:
  std::function<void()> giveBack_;
};

// The hand-off of an accepted circuit: its stop stream, the relay's limits
// (0: none) and the place `takeSlot` gave it. Completes once the connection
// built over the stream is closed or the stream has ended.
using RelayClientAddConn = std::function<Future<void, CancelOnly>(
    Rc<Connection> conn, uint32_t duration, uint64_t data, CircuitSlot slot)>;

// "libp2p_relay_client_refused_circuits": stop requests refused because the
// circuits waiting for the switch were at their bound.
Counter& refusedCircuits();
// "libp2p_relay_client_address_refused_circuits": stop requests refused
// because the relays of their address held `MaxCircuitsPerRelayAddress`
// relayed connections.
Counter& addressRefusedCircuits();
// "libp2p_relay_client_request_timeouts": streams a relay opened towards the
// client (stop streams, and those of the older protocol) whose request did not
// arrive within `CircuitSetupTimeout`.
Counter& clientRequestTimeouts();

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
  // A place for one more circuit in the hand-off, empty when there is none;
  // unset means there is always room.
  std::function<CircuitSlot()> takeSlot;
  bool canHop = false;

  // The server's bounds are checked only with `canHop`.
  static Rc<RelayClient> make(const CircuitRelayParams& params = {},
                              LoopClock clock = realLoopClock(),
                              WallClock wallClock = systemWallClock());

  bool isClient() const override { return true; }

  // Relayed connections held through the relays of `source`
  // (`sourceAddressOf`), waiting in the hand-off or live.
  size_t circuitsFrom(const std::string& source) const { return perAddress_->heldFrom(source); }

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
  // What a stop request is given before it is answered: its place in the
  // hand-off and its relay address's, or why there is none.
  struct CircuitPlace {
    CircuitSlot slot;
    std::optional<InboundSlots::Slot> share;
    enum class Refusal { None, NoTransport, HandOffFull, AddressShare } refused = Refusal::None;
  };
  // A place for one more circuit from the relay of `conn`; none when nobody
  // takes circuits now (no transport), the hand-off is at its bound or the
  // relay's address holds its share.
  CircuitPlace takeCircuitPlace(const Connection& conn);
  // Answers a stop request that got no place (`v1`: with the older
  // protocol's status) and closes its stream; a refusal at a bound is
  // counted, and logged once per relay (the hand-off's) or address (the
  // share's).
  Future<void, CancelOnly> refuseCircuit(Rc<Connection> conn, bool v1,
                                         CircuitPlace::Refusal refused);
  // Ends a stream whose request did not come in time: counted, logged once
  // per relay, reset.
  Future<void, Raises<>> endUnasked(Rc<Connection> conn);

  // The relays already logged for a refusal at the bound.
  OncePerPeer refusalsLogged_;
  // The relayed connections of each relay address; only the address is
  // bounded (the relay's stream limit bounds each id, the hand-off and the
  // connection manager's pool all of them).
  Rc<InboundSlots> perAddress_ =
      makeRc<InboundSlots>(std::numeric_limits<size_t>::max(), MaxCircuitsPerRelayAddress,
                           std::numeric_limits<size_t>::max());
  // The addresses already logged for a refusal at their share.
  OncePerPeer addressRefusalsLogged_;
  // The relays already logged for a request that did not come in time.
  OncePerPeer unaskedLogged_;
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

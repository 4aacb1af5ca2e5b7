// `Relay`: the relay server every node mounts by default. A peer opens a hop
// stream and reserves a slot; the relay records it for `reservationTTL` and
// answers with a voucher it signs, its own addresses and the limit it puts on
// every circuit. Other peers then ask it, on the same protocol, to connect
// them to a reserved peer: the relay opens a stop stream to that peer over
// the connection it already has, waits for its consent, confirms to the
// source, wraps both streams in relayed connections with the limit and pumps
// bytes between them until one side ends. Refusals are status answers, never
// raised errors. The relay client (a subclass) shares every field.
//
// What a remote peer can make it hold, all bounded by the settings:
// - reservations: one per peer, at most `maxReservationsPerAddress` per source
//   address (`sourceAddressOf`) of the stream that asked and `maxCircuit` in
//   all, each ended by the expiry sweep or by the peer leaving. Peer ids are
//   free, and the connection manager's share of incoming connections does not
//   hold back peers the relay dialled itself: without the bound per address,
//   a host under many ids would hold the whole table and every newcomer would
//   be refused. A holder renews in a full table, and in the full share of the
//   address it reserved from. Refusals are counted in
//   "libp2p_relay_reservations_refused" by the bound that refused them, one
//   per address logged once; the reservations held are the gauge
//   "libp2p_relay_reservations";
// - circuits: at most `maxCircuitPerPeer` per peer (as source or destination),
//   `maxCircuitPerAddress` per source address (`sourceAddressOf`) of either end
//   and `maxCircuit` in all, each limited in duration and data. Peer ids are
//   free: without the bound per address, a few hosts under many ids would hold
//   every circuit. A circuit counts once at each distinct address of its two
//   ends: the source's stream and the destination's connection to the relay.
//   Refusals are counted in "libp2p_relay_circuits_refused" by the bound that
//   refused them, one per address logged once; the circuits held are the gauge
//   "libp2p_relay_circuits". At the duration limit the relay resets both
//   streams of a circuit, so the circuit ends whatever its peers do;
// - one destination's circuits, shared fairly among the source addresses of
//   their sources: a destination at its bound (its `maxCircuitPerPeer`, or its
//   address's share) makes room for a source from an address holding fewer
//   of its circuits by ending the oldest running circuit of the address that
//   holds the most, as long as that address would still hold at least as many
//   as the newcomer's. Otherwise one host's ids would hold every circuit to
//   the destination and nobody else could reach it. No fixed share per address
//   would do: peers behind one address (one host's, or a NAT's) may take all
//   of a destination's circuits while nobody else wants them, and any fixed
//   share is filled by enough addresses together. An address holding one
//   circuit to a destination never loses it, and two addresses holding as
//   many never end each other's. Counted in "libp2p_relay_circuits_displaced",
//   the address whose circuit ended logged once;
// - set-up: the request read and the whole stop exchange within
//   `CircuitSetupTimeout`, else the source gets `ConnectionFailed`; a request
//   of the older protocol not read by then ends its stream without an answer,
//   counted in "libp2p_relay_v1_request_timeouts" and logged once per peer;
// - the older protocol's circuits count in the same bounds, carry the same
//   limits (its wire has none, so the circuit is simply closed there), and
//   their STOP exchange is bounded by the same time;
// - one read of at most `msgSize` bytes per message.
// A relay that serves others refuses settings that would lift any of these
// bounds ("relay limits must be positive"), so no setting makes an open relay.
//
// The reservation table keeps end moments on the monotonic clock, so a step of
// the wall clock neither ends nor prolongs a reservation; only the voucher and
// the reservation's `expire` carry the wall clock's Unix seconds.
//
// Belongs to the switch's loop. The switch owns it once mounted and outlives
// it (hence the plain pointer); `stop` cancels the expiry loop and every
// running request and circuit, and waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "libp2p/protocols/connectivity/relay/messages.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"

namespace ravo {
class Switch;
}

namespace ravo::relay {

inline constexpr Duration DefaultReservationTTL = seconds(3600);
// The circuits one peer takes part in, as source or destination.
inline constexpr int64_t DefaultMaxCircuitPerPeer = 16;
// The circuits whose source or destination comes from one address, as many
// as one peer may take part in.
inline constexpr int64_t DefaultMaxCircuitPerAddress = 16;
// The reservations held from one address: the table's 128 take 16 addresses.
// It is as many peers as one address may connect to the relay
// (`MaxIncomingPerAddress`), so the share holds the same whoever dialled.
inline constexpr int64_t DefaultMaxReservationsPerAddress = 8;
// Reading the hop request and the whole stop exchange of one circuit.
inline constexpr Duration CircuitSetupTimeout = seconds(30);

// "libp2p_relay_v1_request_timeouts": streams of the older protocol whose
// request did not arrive within `CircuitSetupTimeout`.
Counter& relayV1RequestTimeouts();
// "libp2p_relay_circuits": circuits being set up or running, of either protocol.
Gauge& relayCircuits();
// "libp2p_relay_circuits_refused" {bound}: circuits refused at a bound: "peer",
// "address" or "total".
Counter& relayCircuitsRefused();
// "libp2p_relay_circuits_displaced": circuits ended at a full destination to
// make room for a source from an address that holds fewer circuits to it.
Counter& relayCircuitsDisplaced();
// "libp2p_relay_reservations": reservations held by relay servers.
Gauge& relayReservations();
// "libp2p_relay_reservations_refused" {bound}: reservations refused at a bound:
// "address" or "total".
Counter& relayReservationsRefused();

// A relay's settings, for a server and a client alike; the defaults are the
// node's.
struct CircuitRelayParams {
  Duration reservationTTL = DefaultReservationTTL;
  uint32_t limitDuration = 120;  // seconds
  uint64_t limitData = 131072;   // bytes, each direction of a circuit
  uint32_t heartbeatSleepTime = 1;  // seconds between expiry sweeps
  int64_t maxCircuit = 128;
  int64_t maxCircuitPerPeer = DefaultMaxCircuitPerPeer;
  int64_t maxCircuitPerAddress = DefaultMaxCircuitPerAddress;
  int64_t maxReservationsPerAddress = DefaultMaxReservationsPerAddress;
  int64_t msgSize = 4096;
  bool isCircuitRelayV1 = false;  // serve only the older protocol
  bool canHop = false;            // a client that also relays
};

RAVO_ERROR_CLASS(RelayV2Error, LPError);
RAVO_ERROR_CLASS(SendStopError, RelayV2Error);

// Nanoseconds since the Unix epoch.
using WallClock = std::function<int64_t()>;
WallClock systemWallClock();

// The relay's reserved peers, each with the end of its reservation and the
// source address it reserved from, and the count per address that the share
// of an address is tested against. Each entry counts in the gauge
// "libp2p_relay_reservations" while it is held, up to the table's end.
// Belongs to its relay's loop.
class ReservationTable {
 public:
  struct Entry {
    Moment end;
    // `sourceAddressOf` the stream that reserved; "" counts at no address.
    std::string source;
  };

  ReservationTable() = default;
  ReservationTable(const ReservationTable&) = delete;
  ReservationTable& operator=(const ReservationTable&) = delete;
  ~ReservationTable() { clear(); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const PeerId& peer) const { return entries_.contains(peer); }
  // `peer`'s entry, or null.
  const Entry* find(const PeerId& peer) const;
  // The reservations held from `source`.
  int64_t heldFrom(const std::string& source) const;
  // Holds `peer`'s reservation, from `source` until `end`; a renewal replaces
  // the end and the address of the one it holds.
  void hold(const PeerId& peer, std::string source, Moment end);
  void erase(const PeerId& peer);
  // Ends the reservations whose end is before `now`.
  void expire(Moment now);
  void clear();

 private:
  void forget(std::map<PeerId, Entry>::iterator it);

  std::map<PeerId, Entry> entries_;
  // Reservations per source address; no entry counts 0.
  std::map<std::string, int64_t> perSource_;
};

class Relay : public LPProtocol {
 public:
  // Set by `setup`.
  Switch* sw = nullptr;
  // Active circuits per peer, as source or destination; no entry counts 0.
  std::map<PeerId, int64_t> peerCount;
  int64_t maxCircuit = 128;
  int64_t maxCircuitPerPeer = DefaultMaxCircuitPerPeer;
  int64_t maxCircuitPerAddress = DefaultMaxCircuitPerAddress;
  int64_t maxReservationsPerAddress = DefaultMaxReservationsPerAddress;
  int64_t msgSize = 4096;
  bool isCircuitRelayV1 = false;
  int64_t streamCount = 0;
  // The reserved peers; the ends are on `clock`.
  ReservationTable rsvp;
  Duration reservationTTL = DefaultReservationTTL;
  uint32_t heartbeatSleepTime = 1;
  // Announced to and enforced on every circuit.
  Limit limit;
  // The reservation table, the sweeps, the set-up deadline and the circuit
  // limits run on it.
  LoopClock clock = realLoopClock();
  // The voucher's and the reservation's expiry.
  WallClock wallClock = systemWallClock();

  // `LPError` "relay limits must be positive" for settings that lift a bound.
  static Rc<Relay> make(const CircuitRelayParams& params = {}, LoopClock clock = realLoopClock(),
                        WallClock wallClock = systemWallClock());

  virtual bool isClient() const { return false; }
  // Keeps the switch and drops a peer's reservation when it leaves.
  void setup(const Rc<Switch>& s);
  // Starts the expiry loop; a second start only warns.
  Future<void, CancelOnly> start() override;
  // Cancels the loop and every running request and circuit, and waits for
  // them. Reservations and counts stay as they are.
  Future<void, Raises<>> stop() override;

  // The protocol handler: serves one stream by its protocol, then closes it.
  Future<void, CancelOnly> handleStream(Rc<Connection> conn, std::string proto);
  // Reads one hop request and serves it.
  Future<void, Raises<CancelledError, LPError>> handleHopStreamV2(Rc<Connection> conn);
  // Reads one request of the older protocol and serves it.
  virtual Future<void, Raises<CancelledError, LPError>> handleStreamV1(Rc<Connection> conn);
  // A HOP of the older protocol: the circuit from the stream's peer to the
  // named destination, over a connection the relay already has.
  Future<void, CancelOnly> handleHop(Rc<Connection> connSrc, RelayMessage msg);
  // The reservation answer for `peer`, expiring at Unix second `expire`.
  Result<HopMessage, std::string> createReserveResponse(const PeerId& peer, uint64_t expire);

  // Circuits being set up or running, of either protocol.
  int64_t circuits() const { return circuits_; }
  // Those of them with an end from `source` (`sourceAddressOf`).
  int64_t circuitsOf(const std::string& source) const;
  // Streams being served.
  size_t requestsRunning() const { return requests_.running(); }
  bool looping() const { return bool(reservationLoop_) && !reservationLoop_.finished(); }

 protected:
  // Takes the settings; `servesOthers` checks that they bound everything.
  void configure(const CircuitRelayParams& params, bool servesOthers, LoopClock clock,
                 WallClock wallClock);
  // Serves one stream by its negotiated protocol; fails only by cancellation.
  virtual Future<void, Raises<>> serve(Rc<Connection> conn, std::string proto);

 private:
  // A circuit's place in the counts, from its test to its end.
  struct CircuitHold;

  Future<void, Raises<CancelledError, LPError>> handleReserve(Rc<Connection> conn);
  Future<void, Raises<CancelledError, LPError>> handleConnect(Rc<Connection> conn, HopMessage msg,
                                                              Future<void, CancelOnly> deadline);
  // The stop exchange, then the bridge; `dstConn` is the caller's.
  Future<void, Raises<CancelledError, LPError>> runCircuit(Rc<Connection> conn,
                                                           Rc<Connection> dstConn, PeerId src,
                                                           Future<void, CancelOnly> deadline,
                                                           CircuitHold* hold);
  Future<void, Raises<CancelledError, LPError>> sendStopMsg(Rc<Connection> conn,
                                                            Rc<Connection> dstConn, PeerId src);
  Future<void, CancelOnly> deletesReservation();
  // After a HOP's checks: the STOP exchange, then the bridge.
  Future<void, CancelOnly> runCircuitV1(Rc<Connection> connSrc, Rc<Connection> connDst,
                                        RelayMessage stop, CircuitHold* hold);
  // The STOP exchange of a HOP; false on every failure.
  Future<bool, CancelOnly> stopV1(Rc<Connection> connDst, RelayMessage stop);
  int64_t countOf(const PeerId& peer) const;
  void lower(const PeerId& peer);
  // The source address of the connection a stream to `peer` would go on; ""
  // when there is none.
  std::string sourceOfPeer(const PeerId& peer) const;
  // Whether `source` holds more than its share of circuits; the refusal is
  // counted, and logged once per address. "" is no address.
  bool overAddressShare(const std::string& source);
  // The bound that refuses the circuit `hold` counts (whose counts already
  // hold it), or null. A destination at its bound first makes room when it
  // fairly can; the streams of the circuit it ended go to `toReset`.
  const char* admit(CircuitHold& hold, std::vector<Rc<Connection>>& toReset);
  // Ends the oldest running circuit to `hold`'s destination of the address
  // holding the most of them, if that address holds more than `hold`'s does:
  // its counts are lowered now, its streams go to `toReset`. False when no
  // circuit may be ended.
  bool makeRoom(const CircuitHold& hold, std::vector<Rc<Connection>>& toReset);
  // Counts a refusal at `bound`.
  static void refusedAt(const char* bound);
  // Counts a reservation refused at `bound` to a stream from `source`, and
  // logs it once per address.
  void reservationRefusedAt(const char* bound, const std::string& source, int64_t max);

  TaskSet requests_;
  // The peers already logged for a request of the older protocol that timed out.
  OncePerPeer requestTimeoutsLogged_;
  // Circuits per source address of either end; no entry counts 0.
  std::map<std::string, int64_t> addressCount_;
  // The circuits to one destination, oldest first, and how many of them
  // come from each source address of their sources.
  struct Destination {
    std::list<CircuitHold*> circuits;
    std::map<std::string, int64_t> fromSource;
  };
  // Destinations with a circuit being set up or running.
  std::map<PeerId, Destination> destinations_;
  // The addresses already logged for a circuit ended to make room.
  OncePerPeer displacedLogged_;
  // The addresses already logged for a circuit refused at their share.
  OncePerPeer addressRefusalsLogged_;
  // The addresses already logged for a refused reservation.
  OncePerPeer reservationRefusalsLogged_;
  Future<void, CancelOnly> reservationLoop_;
  int64_t circuits_ = 0;
};

// The connection, or one it runs on, is a relayed connection.
bool isRelayed(Rc<Connection> conn);

}  // namespace ravo::relay

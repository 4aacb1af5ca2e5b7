// `ConnManager`: the bookkeeper of every live peer connection of a switch. Once
// a connection is secured and multiplexed, its muxer is stored here under the
// remote peer; the manager enforces how many connections the node may hold (a
// pool of incoming and a pool of outgoing slots, and a per-peer limit on stored
// muxers), lets a service announce a connection it expects beyond that limit,
// raises connection and peer events to registered handlers, forgets a muxer
// when its connection closes, picks the muxer a new stream goes on, and closes
// a peer's connections or all of them on request.
//
// Slots: the switch takes an incoming slot once a connection's peer is
// authenticated and multiplexed, and the dialer an outgoing one before each
// dial. A slot is the caller's until it releases it or hands it to
// `trackConnection` / `trackMuxer`, after which the end of that connection
// gives it back. `storeMuxer` neither takes nor releases slots.
//
// What strangers may hold of the slots. Peer ids cost nothing, so a host that
// authenticates under ever new keys and then answers nothing would keep every
// incoming slot until the layers above gave up on each of its connections, and
// with one pool for both directions the node could not dial out either.
// These bounds stop that:
// - a share per source address (`sourceAddressOf`): at most
//   `maxIncomingPerAddress` direct incoming connections of one address hold
//   or wait for a slot at once, whatever their peer ids, and at most
//   `maxIncomingPerRelayAddress` relayed ones through relays at one address
//   (the relay's, which the relayed peer cannot choose); a further one is
//   refused (`TooManyConnectionsError`, counted in
//   "libp2p_incoming_slots_refused_total", logged once per address). The
//   relayed share is apart from the direct one and as large as what the
//   relay client takes from one relay address: which circuits reach us
//   through an honest relay is that relay's own fairness to decide, and it
//   needs the relay's full number of circuits to make room for a source that
//   holds fewer. Connections without an IP address (in-process) are not
//   shared out.
// - the total as shares: four addresses' shares are more than half of the
//   incoming slots, so while incoming connections hold every slot they may
//   take, a newcomer whose address (direct or relay) holds at least two
//   fewer than the one holding the most takes the slot of that address's
//   newest incoming connection, which is closed (counted in
//   "libp2p_incoming_slots_displaced_total", logged once per address);
//   otherwise it waits as any other. Two addresses a slot apart would hand a
//   slot back and forth as each reconnected, hence "two".
//   Of the addresses tied at the most, the one whose newest connection is
//   newest: the peers that have stayed longest behind a shared address are
//   the last to go, and a host that keeps reconnecting loses what it just
//   got. A connection whose slot a hole punch shares (below) is not taken.
// - a share kept for outgoing dials: of a pool both directions share,
//   incoming connections and hole-punch dials together never hold more than
//   all but `outgoingReserve()` slots, a hole-punch dial's place lasting as
//   long as the connection it made, so a dial of the node's own is refused
//   only when its own dials hold what the others leave. (Separate pools keep
//   outgoing slots apart already.)
//   A reserve, rather than evicting an inbound peer that has not proved
//   itself, keeps the decision in the slot count alone: no connection of an
//   honest peer is closed for it, and nothing needs to know what "proved"
//   means to the layers above.
// - a share for hole punches: a peer that reaches us through a relay makes us
//   dial it (the hole-punching service, the DCUtR exchanges), so a host with
//   fresh ids could otherwise make us dial without end. Hole-punch dials in
//   progress hold fewer than `maxHolePunchDials` places; beyond that a dial
//   is refused like a dial that finds no slot (counted in
//   "libp2p_hole_punch_slots_refused" by bound, logged once per source
//   address). The share counts dials in progress only, so it does not bound
//   the direct connections hole punches leave.
//   A dial that upgrades a relayed connection only replaces a connection the
//   peer holds already, so it takes no slot of its own: it shares the slot
//   of that connection (the first of the peer's relayed connections whose
//   slot nobody else shares), its connection made keeps sharing it, and the
//   slot goes back once both have ended, whichever ends last. While the
//   relayed connection lasts, the slot still counts against its relay's
//   address; after, against no address, as an outgoing slot would. So one
//   host whose relayed connections fill every incoming slot cannot keep an
//   honest relayed peer from its upgrade, and the pool counts each
//   connection once throughout. A dial for a peer with no such connection
//   (none tracked, or its slot shared already) takes an outgoing slot of its
//   own, and only beside the `ownDialReserve()` slots kept for the node's
//   own dials (of a shared pool, within the part incoming connections take,
//   as said above); otherwise it is refused ("reserve").
//
// Crossing connections: with one connection per peer, two peers that dial each
// other at the same moment each hold the other's connection before their own is
// upgraded. Both sides keep the same one, the connection dialled by the peer
// whose id bytes sort lower, which each computes from the two ids alone. The
// lower peer stores that connection and then closes the other; the higher peer
// stores it too but leaves the losing one open (marked, and never chosen for a
// stream) for the lower peer to close, since only then has the lower peer
// stored the winner, and a peer that lost its only connection before storing
// the next would see the peer leave and join again. A peer that never closes
// it (one that keeps both) has it closed by the higher side after
// `crossingGrace`. Streams already on the losing connection end with it (their
// users see the stream closed); the dialer opens a stream that ends so while
// it is being negotiated once more on the connection kept.
//
// Events, per peer: the first stored muxer raises `Connected`, then `Joined`;
// further muxers raise `Connected`; each muxer whose connection ends raises
// `Disconnected`, and the last one first `Left` (then the peer store forgets
// the peer within its capacity). `Identified` is raised by whoever stored the
// muxer, once identify has run on it.
//
// Owned by the switch; everything runs on the loop of the thread that made it
// and nothing locks. The tasks it starts (slot monitors, close watchers, event
// triggers) hold a reference to the manager while they run. `close` and
// `dropPeer` return once the muxers they closed have been forgotten and their
// events raised.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/futures.h"
#include "dravent/taskset.h"
#include "dravent/timer.h"
#include "foundation/enums.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "foundation/rc.h"
#include "libp2p/errors.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/peerid.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/semaphore.h"

namespace ravo {

class PeerStore;
class ConnManager;

// Incoming connections of one source address that may hold or wait for a slot
// at once: room for a few honest peers behind one address (the peer manager
// keeps five per address once they have told their cluster), and far below a
// pool's size.
inline constexpr int64_t MaxIncomingPerAddress = 8;
// Relayed incoming connections through relays at one source address that may
// hold or wait for a slot at once: as many circuits as the relay client
// accepts from one relay address.
inline constexpr int64_t MaxIncomingPerRelayAddress = 16;
// Where relayed connections of a relay address are counted: the address with
// this after it, apart from the address's direct connections.
inline constexpr std::string_view RelayedShareSuffix = "/p2p-circuit";
// Of a pool both directions share, the part incoming connections may not take,
// as a divisor: one slot in five (10 of the node's 50), and at least one of a
// pool of two or more.
inline constexpr int64_t OutgoingReserveDivisor = 5;
// Of the outgoing pool, the part hole-punch dials in progress may hold, as a
// divisor: a fifth (10 of the node's 50), and at least one. Each attempt
// dials one address at a time and an honest one ends within a minute, so
// this leaves room for many upgrades while the half-open sockets a host can
// make us keep stay few.
inline constexpr int64_t HolePunchDialDivisor = 5;

// "libp2p_hole_punch_slots_refused" {bound}: hole-punch dials refused a slot,
// "share" or "reserve".
Counter& holePunchSlotsRefused();

// No outgoing slot is free, the peer holds all the connections it may, or an
// incoming connection's address holds its share of the incoming slots.
class TooManyConnectionsError : public LPError {
 public:
  TooManyConnectionsError() : LPError("Too many connections") {}
  using LPError::LPError;
  const char* name() const noexcept override { return "TooManyConnectionsError"; }
};
RAVO_ERROR_CLASS(AlreadyExpectingConnectionError, LPError);

enum class ConnEventKind : uint8_t { Connected = 0, Disconnected = 1 };
RAVO_ENUM_NAMES(ConnEventKind, Connected, Disconnected)

struct ConnEvent {
  ConnEventKind kind = ConnEventKind::Connected;
  // Only for `Connected`: the remote side opened the connection.
  bool incoming = false;
};
// "(kind: Connected, incoming: true)" or "(kind: Disconnected)".
std::string toString(const ConnEvent& event);

enum class PeerEventKind : uint8_t { Left = 0, Joined = 1, Identified = 2 };
RAVO_ENUM_NAMES(PeerEventKind, Left, Joined, Identified)

struct PeerEvent {
  PeerEventKind kind = PeerEventKind::Left;
  // Only for `Joined` and `Identified`: this side opened the connection.
  bool initiator = false;
};
// "(kind: Joined, initiator: false)" or "(kind: Left)".
std::string toString(const PeerEvent& event);

// An event callback with an identity: copies of one handler are the same
// handler (which is how a set finds it again for removal), two handlers made
// separately are different even from the same function. An empty handler is
// ignored wherever one is registered. Its future may fail: the failure is
// logged and does not stop the other handlers.
template <class Event>
class EventHandler {
 public:
  using Fn = std::function<Future<void>(PeerId, Event)>;

  EventHandler() = default;
  EventHandler(Fn fn) : fn_(fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr) {}

  explicit operator bool() const { return bool(fn_); }
  Future<void> operator()(PeerId peerId, Event event) const {
    return (*fn_)(std::move(peerId), event);
  }
  friend bool operator==(const EventHandler&, const EventHandler&) = default;

 private:
  std::shared_ptr<const Fn> fn_;
};

using ConnEventHandler = EventHandler<ConnEvent>;
using PeerEventHandler = EventHandler<PeerEvent>;

// One unit taken from the slot pool of `direction`; given back exactly once,
// by `release` or by the end of the connection it was handed to.
struct ConnectionSlot {
  Rc<ConnManager> connManager;
  Direction direction = Direction::In;
  // The source address an incoming slot counts against; empty: none.
  std::string source;
  // An outgoing slot of a hole-punch dial still in progress: its place in the
  // share goes back when the dial fails, or once its connection is tracked.
  bool holePunch = false;
  // An outgoing slot of a hole punch that holds a place beside the shared
  // pool's reserve until it is given back, its connection made or not.
  bool outsideReserve = false;
  // Tells a slot from the others; 0 for one made by hand.
  uint64_t id = 0;
  // The id of the relayed connection's slot a hole-punch dial, and then its
  // connection, shares instead of holding one of its own; 0: none.
  uint64_t shares = 0;

  void release() const;
  // Gives the slot back when `conn` has closed; at once without a connection.
  void trackConnection(Rc<Connection> conn) const;
  // `trackConnection` of the muxer's connection; at once without a muxer.
  void trackMuxer(const Rc<Muxer>& muxer) const;
};

class ConnManager : public RcObject {
 public:
  // With `maxIn` or `maxOut` positive the two directions get pools of those
  // sizes; otherwise both share one pool of `maxConnections`, which must then
  // be positive (a defect otherwise), and of which `outgoingReserve()` is kept
  // for outgoing dials. A peer may hold `maxConnsPerPeer` muxers.
  ConnManager(int64_t maxConnsPerPeer, int64_t maxConnections, int64_t maxIn = -1,
              int64_t maxOut = -1);
  ~ConnManager() override;

  int64_t maxConnsPerPeer;
  Rc<AsyncSemaphore> inSema;
  // The very same object as `inSema` when only a total limit is configured.
  Rc<AsyncSemaphore> outSema;
  // Each peer's stored muxers in the order they were stored; a peer with none
  // has no entry.
  std::unordered_map<PeerId, std::vector<Rc<Muxer>>> muxed;
  // Handlers per kind, in insertion order (the order they are called in).
  std::array<std::vector<ConnEventHandler>, 2> connEvents;
  std::array<std::vector<PeerEventHandler>, 3> peerEvents;
  // Announced connections that may go beyond the per-peer limit.
  std::map<std::pair<PeerId, Direction>, Future<Rc<Muxer>, CancelOnly>>
      expectedConnectionsOverLimit;
  // Set by the switch; forgets a peer whose last connection is gone.
  Rc<PeerStore> peerStore;
  // Set by the switch; without it crossing connections are refused like any
  // other over the per-peer limit.
  PeerId localPeerId;
  // How long the higher peer waits for the lower one to close a crossing
  // connection that lost.
  Duration crossingGrace = seconds(5);
  // Incoming connections of one source address that may hold or wait for a
  // slot at once; 0: no share per address, direct or relayed, and no
  // newcomer takes another's slot. Set before connections come.
  int64_t maxIncomingPerAddress = MaxIncomingPerAddress;
  // The same for relayed connections through relays at one address.
  int64_t maxIncomingPerRelayAddress = MaxIncomingPerRelayAddress;
  // Hole-punch dials that may be in progress at once; by default the
  // outgoing pool's size over `HolePunchDialDivisor`, at least 1.
  int64_t maxHolePunchDials = 1;

  // ---- slots ----

  // Waits (first come, first served) for an incoming slot, counted against no
  // source address.
  Future<ConnectionSlot, CancelOnly> getIncomingSlot();
  // The same for a connection of `conn`'s source address, which its slot
  // counts against while held or waited for: `TooManyConnectionsError` at
  // once when that address holds its share (see `checkIncomingShare`). While
  // incoming connections hold every slot they may take, the slot of the
  // newest connection of the address holding the most, closed for it, when
  // that address holds at least two more than `conn`'s.
  Future<ConnectionSlot, Raises<CancelledError, TooManyConnectionsError>> getIncomingSlot(
      const Connection& conn);
  // `TooManyConnectionsError` when `conn`'s source address holds or waits for
  // its share of incoming slots (`maxIncomingPerAddress`, relayed ones
  // `maxIncomingPerRelayAddress`); the refusal is counted and logged
  // once per address. Lets the switch refuse a connection before its
  // handshake costs anything.
  void checkIncomingShare(const Connection& conn);
  // Incoming slots that connections of the source address hold or wait for;
  // relayed ones under the relay's address followed by `RelayedShareSuffix`.
  int64_t incomingFrom(const std::string& source) const;
  // The slots of a shared pool that incoming connections cannot take; 0 with
  // separate pools.
  int64_t outgoingReserve() const { return outgoingReserve_; }
  // Of a shared pool, keeps at least `slots` for outgoing dials (at most all
  // but one), so that a peer manager whose own target takes the default
  // reserve whole leaves room for the host's dials. Only before any incoming
  // slot is held or waited for; false otherwise, or with separate pools, and
  // nothing changes.
  bool keepForOwnDials(int64_t slots);
  // An outgoing slot at once: with `forceDial` even beyond the limit (the pool
  // may go negative), otherwise `TooManyConnectionsError` when none is free.
  ConnectionSlot getOutgoingSlot(bool forceDial = false);
  // A slot for a dial a hole punch towards `peerId` asks for, while
  // hole-punch dials hold fewer than `maxHolePunchDials`: a share of the slot
  // of the peer's relayed connection when it has one nobody shares yet (see
  // the top), else a free outgoing one beyond `ownDialReserve()` (of a
  // shared pool, one of the part incoming connections take too); otherwise
  // `TooManyConnectionsError`, counted by bound and logged once per the
  // peer's source address (`sourceOf`).
  ConnectionSlot getHolePunchSlot(const PeerId& peerId);
  // Slots that a hole-punch dial or its connection shares with a relayed
  // connection.
  size_t sharedSlots() const { return shared_.size(); }
  // The outgoing slots no hole-punch dial takes: `outgoingReserve()` of a
  // shared pool, as many of a separate outgoing one.
  int64_t ownDialReserve() const { return ownDialReserve_; }
  // Hole-punch dials in progress.
  int64_t holePunchDials() const { return holePunchDials_; }
  // The ordinary outgoing slot a hole-punch dial's becomes once its
  // connection is made: its place in the share goes back. Any other slot
  // comes back as it is.
  ConnectionSlot settle(const ConnectionSlot& slot);
  void release(const ConnectionSlot& slot);
  // Free slots of that direction's pool (for incoming ones, within the part
  // they may take); negative after forced dials.
  int64_t slotsAvailable(Direction dir) const;

  // ---- the muxer table ----

  // Stores the muxer under its connection's peer, raises the connection and
  // peer events and watches the connection. `LPError` for no muxer, no
  // connection, or a connection that is closed or ended;
  // `TooManyConnectionsError` when the peer holds `maxConnsPerPeer` muxers whose
  // connections are not closing and no connection over the limit is expected
  // for it in that direction. Storing
  // the same muxer twice is a defect.
  // With one connection per peer, a crossing connection (one of the other
  // direction) passes the limit as the paragraph on them at the top says: the
  // winner is stored before the loser is closed or marked; a loser that comes
  // after the winner is stored marked by the higher peer and refused by the
  // lower one.
  void storeMuxer(Rc<Muxer> muxer);
  // The stored connection of the peer that the crossing rule keeps over one
  // of direction `dir` (stored, marked, refused or never made); none when the
  // rule does not prefer a stored connection to it.
  Rc<Muxer> keptOver(const PeerId& peerId, Direction dir) const;
  Rc<Muxer> keptOver(const Rc<Muxer>& muxer) const {
    return keptOver(muxer->connection->peerId, muxer->connection->dir);
  }
  // Whether `muxer` is stored and lost to a crossing connection: the manager
  // closes it, or leaves it to the peer.
  bool losing(const Rc<Muxer>& muxer) const { return losing_.contains(muxer.get()); }
  // The first muxer of the peer whose connection has direction `dir`, is
  // neither closed nor ended, and has not lost to a crossing connection.
  Rc<Muxer> selectMuxer(const PeerId& peerId, Direction dir) const;
  // An outgoing connection's muxer, else an incoming one's, else none.
  Rc<Muxer> selectMuxer(const PeerId& peerId) const;
  // The source address (`sourceAddressOf`) of the connection `selectMuxer`
  // picks: every connection of a peer id is its key holder's, so whichever is
  // picked, the address is one that holder answers from. `NoIpSource` for a
  // peer with no connection.
  std::string sourceOf(const PeerId& peerId) const;
  // A new outbound stream on the muxer; none without a muxer.
  Future<Rc<Connection>, NewStreamErrors> getStream(Rc<Muxer> muxer);
  // A new outbound stream on `selectMuxer` of the peer; none when it has none.
  Future<Rc<Connection>, NewStreamErrors> getStream(PeerId peerId);
  int64_t connCount(const PeerId& peerId) const;
  bool contains(const PeerId& peerId) const { return muxed.contains(peerId); }
  // Each peer that has a stored muxer whose connection has direction `dir`.
  std::vector<PeerId> connectedPeers(Direction dir) const;
  std::unordered_map<PeerId, std::vector<Rc<Muxer>>> getConnections() const { return muxed; }

  // Announces a connection of the peer in that direction that may go beyond
  // the per-peer limit, and completes with its muxer once such a connection is
  // stored while the peer is at the limit. A connection stored within the limit
  // leaves the expectation pending: callers bound the wait themselves.
  // `AlreadyExpectingConnectionError` when that peer and direction are
  // expected already.
  Future<Rc<Muxer>, Raises<CancelledError, AlreadyExpectingConnectionError>> expectConnection(
      PeerId peerId, Direction dir);

  // Closes of losing crossing connections that wait or run.
  size_t retiringTasks() const { return retiring_.running(); }

  // Closes every stored muxer of the peer, one after the other.
  Future<void, CancelOnly> dropPeer(PeerId peerId);
  // Cancels the expected connections and the closes of losing crossing
  // connections, and closes every stored muxer. The manager stays usable
  // afterwards.
  Future<void, CancelOnly> close();

  // ---- events ----

  void addPeerEventHandler(PeerEventHandler handler, PeerEventKind kind);
  void removePeerEventHandler(const PeerEventHandler& handler, PeerEventKind kind);
  // Call every handler of the event's kind and wait until all have finished;
  // failing handlers are logged. Only cancellation reaches the caller.
  Future<void, CancelOnly> triggerConnEvent(PeerId peerId, ConnEvent event);
  Future<void, CancelOnly> triggerPeerEvents(PeerId peerId, PeerEvent event);

 private:
  friend struct ConnectionSlot;

  // Waits for the muxer's connection to end, then forgets the muxer and raises
  // the disconnect events. Never fails.
  Future<void, Raises<>> watchMuxer(Rc<Muxer> muxer);
  Future<void, Raises<>> cleanup(Rc<Muxer> muxer);
  Future<void, CancelOnly> closeMuxer(Rc<Muxer> muxer);
  // Closes the muxers in order, then waits until each has been forgotten.
  Future<void, CancelOnly> closeMuxers(std::vector<Rc<Muxer>> muxers);

  // With one connection per peer and our own id known, the direction of the
  // crossing connection a peer keeps: the one its lower id dialled.
  bool crossingRuleFor(const PeerId& peerId) const;
  Direction keptDirection(const PeerId& peerId) const;
  // Marks `loser` and closes it after `grace` (at once with none) unless the
  // peer has closed it by then; a loser whose winner has gone meanwhile is
  // kept.
  Future<void, Raises<>> retire(Rc<Muxer> loser, Duration grace);

  // Where an incoming slot is counted: `conn`'s source address (a relayed
  // one's followed by `RelayedShareSuffix`), or empty for none (no share per
  // address, or a connection without an IP address).
  std::string shareKeyOf(const Connection& conn) const;
  // The share of the addresses counted under `source`.
  int64_t shareOf(const std::string& source) const;
  // Hands a newcomer counted under `source` the slot of the newest incoming
  // connection of the address holding the most (of those tied, the one whose
  // newest is newest) that no hole punch shares, and closes that
  // connection, when that address holds at least two more; none otherwise.
  std::optional<ConnectionSlot> displaceFor(const std::string& source);
  // Where `trackConnection` notes a slot's connection: for `displaceFor` and
  // for a hole punch to share; `release` forgets it.
  void track(const ConnectionSlot& slot, Rc<Connection> conn);
  void forgetHeld(const ConnectionSlot& slot);
  // Gives the slot back once `conn` has ended.
  Future<void, Raises<>> watchSlot(ConnectionSlot slot, Rc<Connection> conn);
  // The slot of one of the peer's relayed connections that no hole punch
  // shares yet; none without one.
  std::optional<ConnectionSlot> relayedSlotOf(const PeerId& peerId) const;
  // Gives the slot's places in the pools back.
  void releaseUnits(const ConnectionSlot& slot);
  // Counts a claim against `source` (none when empty) and waits for an
  // incoming slot: first the part of a shared pool incoming connections may
  // take, then the pool.
  Future<ConnectionSlot, CancelOnly> waitIncoming(std::string source);
  void forgetIncoming(const std::string& source);

  int64_t outgoingReserve_ = 0;
  int64_t ownDialReserve_ = 0;
  int64_t holePunchDials_ = 0;
  OncePerPeer holePunchRefusalsLogged_;
  // With a reserve: the part of the shared pool incoming connections and
  // hole-punch dials take, before the pool.
  Rc<AsyncSemaphore> inShare_;
  // Incoming slots held or waited for, per source address; none at zero.
  std::unordered_map<std::string, int64_t> incomingFrom_;
  OncePerPeer shareRefusalsLogged_;
  // The connections of the incoming slots held, per source address, oldest
  // first; none when empty.
  struct HeldIncoming {
    uint64_t id;
    Rc<Connection> conn;
  };
  std::unordered_map<std::string, std::vector<HeldIncoming>> heldIncoming_;
  // The slot each connection handed to `trackConnection` holds, until it has
  // ended; those of the connections a shared slot was handed to are not here.
  std::unordered_map<const Connection*, ConnectionSlot> tracked_;
  // Slots of relayed connections shared with a hole-punch dial or its
  // connection, by id: the relayed connection's slot, and whether that
  // connection has ended, so that the sharer gives the slot back.
  struct Shared {
    ConnectionSlot slot;
    bool ownerEnded = false;
  };
  std::unordered_map<uint64_t, Shared> shared_;
  // Slots handed to a newcomer whose displaced connection has not given them
  // back yet: that release gives back nothing.
  std::unordered_set<uint64_t> handedOver_;
  uint64_t lastSlotId_ = 0;
  OncePerPeer displacementsLogged_;
  // The close watcher of every stored muxer still watched.
  std::unordered_map<const Muxer*, Future<void, Raises<>>> watchers_;
  // Stored muxers that lost to a crossing connection, until forgotten.
  std::unordered_set<const Muxer*> losing_;
  TaskSet retiring_;
};

}  // namespace ravo

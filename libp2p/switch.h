// `Switch`: the node's peer-to-peer host. It owns the transports, the
// multistream negotiator holding the mounted protocols, the dialer, the
// connection manager, the peer store, an optional name resolver and the
// switch services. Its own work:
// - `start`: every transport on the listen addresses it handles, one accept
//   loop per started transport, the services set up, the local peer info
//   renewed and the mounted protocols started;
// - upgrading every accepted connection (secure channel, multiplexer, a
//   connection slot, storing the muxer, identify, the `Identified` event) in a
//   task of its own, each within `UpgradeTimeout`, its handshake (up to the
//   slot) within `InboundHandshakeTimeout`. The handshake work of a
//   transport's upgrades is bounded by `UpgradesPerTransport` permits, which
//   an upgrade holds only while it has its peer's bytes in hand
//   (`UpgradeGate`), so peers that connect and send nothing, or stall
//   half-way, keep no one else from being upgraded. (A connection that cannot
//   report its waits, as an in-process one, holds a permit for its whole
//   upgrade.)
// - bounding what unauthenticated peers hold. A connection takes one of the
//   connection manager's incoming slots, which outgoing dials may share, only
//   once its peer is authenticated and multiplexed, and only while its
//   address holds less than its share of them (the connection manager's
//   bounds; an address at its share is refused before the handshake). Until
//   then it holds one of `maxPendingUpgrades` places among the pending
//   upgrades of all transports, and at most `maxPendingUpgradesPerAddress`
//   of them may come from one source address (`sourceAddressOf`; a relayed
//   connection counts as its relay's address): four addresses, as one host
//   may have, hold half of the places at most. A connection is always
//   accepted first, so that a full share or full places never leave honest
//   peers waiting in the kernel's backlog behind the accept loop: one from an
//   address at its bound is dropped at once, and while every place is held a
//   newcomer takes the place of the oldest pending upgrade of the address
//   holding the most, when that leaves the two addresses nearer even, and is
//   dropped at once otherwise. (Dropped: `Connection::abort`, which never
//   waits on the peer, since the accept loop takes no one else until it
//   returns.) Connections without an IP source (in-process) take places but
//   count against no address.
//   A failed or timed-out upgrade's connection is dropped the same way.
//   Each refusal (the per-address bound, full places, a place taken by a
//   newcomer, the handshake's time limit) is counted in
//   "libp2p_incoming_connections_refused" under its reason and logged once
//   per address.
// - `mount`ing protocol handlers;
// - the dialing operations of `Dial`, handed to its dialer, and a few
//   connection queries handed to the connection manager.
//
// An accept loop never gives up while its transport runs: a failing accept is
// logged and retried after a short pause that grows while failures repeat.
// `stop` ends the accept loops, cancels the upgrades still running and waits
// for them, stops the services, closes every connection, stops the transports
// and the protocols; nothing the switch started outlives it.
//
// `Service`: a long-lived add-on of the switch, set up when the switch starts
// and stopped when it stops; the base keeps the "in use" bookkeeping that every
// service class builds on.
//
// Built by the switch builder; belongs to the loop of the thread that made it
// (the node's thread) and locks nothing. Every task it starts holds a
// reference to it. `start` is not meant to run twice at the same time.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/connmanager.h"
#include "libp2p/dial.h"
#include "libp2p/multistream.h"
#include "libp2p/nameresolving/nameresolver.h"
#include "libp2p/peerinfo.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/protocols/secure/secure.h"
#include "libp2p/transports/transport.h"
#include "libp2p/upgrademngrs/upgrade.h"
#include "libp2p/utils/semaphore.h"

namespace ravo {

class MuxerRoom;
class SourceAccount;
class PeerStore;
class Switch;

// Upgrades of one transport that may handle their peers' bytes at once.
inline constexpr int64_t UpgradesPerTransport = 4;
// The time limit of one incoming upgrade, all of its steps together.
inline constexpr Duration UpgradeTimeout = seconds(30);
// The time limit of an incoming upgrade's handshake: from the accept until the
// peer is authenticated, multiplexed and holds its connection slot. Honest
// peers take milliseconds; a peer that stalls earlier is closed by this one.
inline constexpr Duration InboundHandshakeTimeout = seconds(10);
// Incoming connections still in their handshake, all transports together.
inline constexpr int64_t MaxPendingUpgrades = 128;
// Of those, the ones from one source address; past this a connection from it
// is refused. Above what a burst of honest dialers behind one address opens,
// and four addresses' worth is half of `MaxPendingUpgrades`.
inline constexpr int64_t MaxPendingUpgradesPerAddress = MaxPendingUpgrades / 8;
// How long `stop` waits for the cancelled accept loops.
inline constexpr Duration AcceptCancelTimeout = seconds(1);
// The pause of an accept loop after a failed accept, doubled while failures
// repeat up to the maximum.
inline constexpr Duration AcceptRetryDelay = milliseconds(100);
inline constexpr Duration AcceptRetryMaxDelay = seconds(5);

// A failed incoming upgrade: "catchable error upgrader: " and the failure's
// message, the failure as its parent.
RAVO_ERROR_CLASS(UpgradeError, LPError);

class Service : public RcObject {
 public:
  // From a successful `setup` until the next successful `stop`.
  bool inUse = false;

  // True when the service was idle and is now in use; false, with a warning,
  // when it was in use already. Overrides call this first and set themselves
  // up only on true.
  virtual Future<bool, Raises<CancelledError, LPError>> setup(Rc<Switch> sw);
  // The service's own work; every class provides it (a defect otherwise).
  virtual Future<void, Raises<CancelledError, LPError>> run(Rc<Switch> sw);
  // True when the service was in use and is now idle; false, with a warning,
  // when it was idle.
  virtual Future<bool, CancelOnly> stop(Rc<Switch> sw);
};

class Switch : public Dial {
 public:
  ~Switch() override;

  // The local peer: its `listenAddrs` are replaced at start by the addresses
  // the transports bound, and each mounted protocol's main id is appended to
  // its `protocols`.
  Rc<PeerInfo> peerInfo;
  Rc<ConnManager> connManager;
  // Started and stopped in this order.
  std::vector<Rc<Transport>> transports;
  Rc<MultistreamSelect> ms;
  // One per accept loop ever started; never emptied.
  std::vector<Future<void, Raises<>>> acceptFuts;
  // A `Dialer`, with its own copy of the transport list.
  Rc<Dial> dialer;
  Rc<PeerStore> peerStore;
  Rc<NameResolver> nameResolver;
  // True once `start` has completed; false again as soon as `stop` begins.
  bool started = false;
  // Set up and stopped in this order.
  std::vector<Rc<Service>> services;
  // What its connections' muxers count their peers' unread bytes and streams
  // in (set by the builder; none for a switch made otherwise).
  Rc<MuxerRoom> muxerRoom;
  // What each source address makes the node hold over its rooms together
  // (the muxer room's; none for a switch made otherwise): rooms of the
  // protocols mounted on the switch charge it too.
  Rc<SourceAccount> sourceAccount;

  // Registers every codec of the protocol (and the matcher) with `ms` and
  // announces its main codec. `LPError` "Protocol has to define a handle method
  // or proc", "Protocol has to define a codec string", or "Protocol not
  // started" (an unstarted protocol mounted on a started switch).
  void mount(Rc<LPProtocol> protocol, Matcher matcher = {});

  // A started TCP transport that fails fails `start` at once with its error;
  // another transport that fails stops the switch, then fails it with
  // "starting transports failed: ...". Calling it on a started switch only
  // warns.
  Future<void, Raises<CancelledError, LPError>> start();
  // Allowed in any state; fails only by cancellation.
  Future<void, CancelOnly> stop();

  Future<void, DialErrors> connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial,
                                   bool reuseConnection = true,
                                   Direction dir = Direction::Out) override;
  Future<void, DialErrors> connectForHolePunch(PeerId peerId, std::vector<MultiAddress> addrs,
                                               Direction dir) override;
  Future<PeerId, DialErrors> connect(MultiAddress address, bool allowUnknownPeerId) override;
  Future<Rc<Connection>, DialErrors> dial(PeerId peerId, std::vector<std::string> protos) override;
  Future<Rc<Connection>, DialErrors> dial(PeerId peerId, std::vector<MultiAddress> addrs,
                                          std::vector<std::string> protos, bool forceDial) override;
  // `dial` with a one-element protocol list (and `forceDial` false).
  Future<Rc<Connection>, DialErrors> dial(PeerId peerId, std::string proto);
  Future<Rc<Connection>, DialErrors> dial(PeerId peerId, std::vector<MultiAddress> addrs,
                                          std::string proto);
  // Known to the switch (the next `start` starts it) and to the dialer.
  void addTransport(Rc<Transport> transport) override;

  // Closes every connection to the peer.
  Future<void, CancelOnly> disconnect(PeerId peerId);
  bool isConnected(const PeerId& peerId) const;
  std::vector<PeerId> connectedPeers(Direction dir) const;
  void addPeerEventHandler(PeerEventHandler handler, PeerEventKind kind);

  // Incoming upgrades running now.
  size_t upgradesInProgress() const { return upgrades_.running(); }
  // Incoming connections still in their handshake.
  int64_t pendingUpgrades() const { return pendingCount_; }
  // The time limits of each incoming upgrade started from now on.
  Duration upgradeTimeout = UpgradeTimeout;
  Duration handshakeTimeout = InboundHandshakeTimeout;
  // The bounds of pending upgrades, read as each connection is accepted.
  int64_t maxPendingUpgrades = MaxPendingUpgrades;
  int64_t maxPendingUpgradesPerAddress = MaxPendingUpgradesPerAddress;

 private:
  friend Rc<Switch> newSwitch(Rc<PeerInfo>, std::vector<Rc<Transport>>, std::vector<Rc<Secure>>,
                              Rc<ConnManager>, Rc<MultistreamSelect>, Rc<PeerStore>,
                              Rc<NameResolver>, std::vector<Rc<Service>>);
  Switch() = default;

  // An accepted connection's place among the pending upgrades, and under its
  // source address, from its accept until its handshake is done and it holds
  // a connection slot, it has failed, or a newcomer has taken its place.
  // Given back once.
  class PendingUpgrade : public RcObject {
   public:
    PendingUpgrade(Rc<Switch> sw, std::string source, Rc<Connection> conn);
    ~PendingUpgrade() override { release(); }
    // Gives the place back and forgets the connection.
    void release();
    bool released() const { return !sw_; }
    // The source address the connection counts against; empty when none.
    const std::string source;
    // Given back because a newcomer took the place.
    bool displaced = false;

   private:
    friend class Switch;
    Rc<Switch> sw_;
    // Until released: what a newcomer that takes the place drops.
    Rc<Connection> conn_;
  };
  // An accepted connection's claim: its place, none when refused; and the
  // connection of a pending upgrade whose place it took, to be dropped.
  struct Claim {
    Rc<PendingUpgrade> place;
    Rc<Connection> displaced;
  };

  // The accept loop of one transport.
  Future<void, Raises<>> accept(Rc<Transport> transport);
  // The accepted connection's claim on the pending upgrades: refused when its
  // address is at its bound, or when every place is held and none may be
  // taken from the address holding the most.
  Claim claimPending(Rc<Connection> conn);
  // The pending upgrades held from `source`.
  int64_t heldFrom(const std::string& source) const;
  // Counts a refusal under `reason` and logs it once per source address.
  void refused(const std::string& source, const char* reason);
  // One accepted connection's upgrade under the time limits, with `gate` given
  // to the connection while it runs; closes the connection unless it
  // succeeded, and ends the gate's claim on the permits and `pending` in every
  // case.
  Future<void, Raises<>> upgradeMonitor(Rc<Transport> transport, Rc<Connection> conn,
                                        Rc<UpgradeGate> gate, Rc<PendingUpgrade> pending);
  // The upgrade steps; with `holdThroughout` (a connection that cannot be
  // gated) a permit is taken first and held to the end. `pending` is given
  // back once the connection holds its slot.
  Future<void, Raises<CancelledError, UpgradeError>> upgrader(Rc<Transport> transport,
                                                              Rc<Connection> conn,
                                                              Rc<UpgradeGate> holdThroughout,
                                                              Rc<PendingUpgrade> pending);

  TaskSet upgrades_;
  // The pending upgrades of each source address, oldest first (an address
  // holding none has no entry), and of all transports together.
  std::unordered_map<std::string, std::vector<PendingUpgrade*>> pendingFrom_;
  int64_t pendingCount_ = 0;
  OncePerPeer refusalsLogged_;
};

// "libp2p_incoming_connections_refused", by "reason": "pending_per_address"
// (closed at once, its address at its bound), "pending_full" (closed at once,
// every place held and none to take), "pending_displaced" (closed while
// pending, its place taken by a newcomer from an address holding fewer),
// "handshake_timeout" (closed when its handshake ran out of time).
Counter& incomingConnectionsRefused();

// A switch with its dialer, not started. The secure managers are only checked
// for presence (`LPError` "Provide at least one secure manager"): the muxed
// upgrade the transports hold uses them. The connection manager is given the
// peer store and the local peer id.
Rc<Switch> newSwitch(Rc<PeerInfo> peerInfo, std::vector<Rc<Transport>> transports,
                     std::vector<Rc<Secure>> secureManagers, Rc<ConnManager> connManager,
                     Rc<MultistreamSelect> ms, Rc<PeerStore> peerStore,
                     Rc<NameResolver> nameResolver = nullptr,
                     std::vector<Rc<Service>> services = {});

}  // namespace ravo

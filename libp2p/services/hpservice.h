// `HPService`: the hole-punching service of a node that others may not be
// able to dial. It
// - follows AutoNAT's verdicts: `NotReachable` starts the auto-relay service,
//   `Reachable` stops it, and every verdict is copied into each transport, so
//   that the TCP transport dials from its listen port while the node is not
//   reachable (the port a hole punch must use);
// - mounts the DCUtR receiver, so that peers can hole-punch towards us;
// - upgrades each peer that reached us only through a relay: after 500 ms it
//   dials the peer's public addresses one by one, and failing that runs the
//   DCUtR exchange over the relayed connection. The relayed connection is
//   closed 2 s after the attempt only when a direct connection to the peer
//   exists by then, so a failed or abandoned attempt never leaves the peer
//   without a connection.
//
// What a peer can make it hold. Peer ids cost nothing, and every id a host
// sends through a relay would otherwise start an attempt of its own, each
// dialling addresses of the host's choosing, so:
// - an attempt belongs to the relayed connection it upgrades: it ends when
//   that connection closes (and so when the peer leaves), and within
//   `HolePunchAttemptTimeout` whatever the peer does; the hand-over after it
//   takes `RelayCloseDelay` more;
// - attempts are `HolePunchAttemptsPerPeer` per peer (a new `Joined` while one
//   runs starts nothing), `HolePunchAttemptsPerRelayAddress` for all the
//   peers behind one source address (`sourceAddressOf` of the relayed
//   connection: its relay's) and `MaxHolePunchAttempts` in all;
// - a peer that finds no place waits for one in `HolePunchLine`, at most
//   `HolePunchWaitingPerRelayAddress` behind one relay address and
//   `MaxHolePunchWaiting` in all, and gets it when an attempt ends, as long as
//   it is still reached only through a relay; a peer that leaves leaves the
//   line. Places freed would otherwise go to whichever id joins next, and a
//   host that keeps sending ids would keep every honest peer out. Waits are
//   counted in "libp2p_hole_punch_attempts_waited", a full line's refusals
//   in "libp2p_hole_punch_attempts_refused", each logged once per address;
// - the direct dials take at most `MaxDirectDialAddrs` of the peer's public
//   addresses, within `DirectDialTimeout` together, as the DCUtR exchange
//   bounds its own dials;
// - every dial, direct or the exchange's, takes a place of the connection
//   manager's hole-punch share and shares the slot of the relayed connection
//   it upgrades (`ConnManager::getHolePunchSlot`), never one of those kept
//   for the node's own dials.
//
// Belongs to the switch's loop; the switch holds it among its services and is
// handed to `setup` and `stop`. The attempts and their delayed closes belong
// to the service: `stop` cancels and awaits them, removes the status handler
// from the AutoNAT service and stops it, and stops the auto-relay service.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/protocols/connectivity/dcutr/client.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/services/autorelayservice.h"
#include "libp2p/switch.h"
#include "libp2p/utils/inbound_slots.h"

namespace ravo {

// The pause before the direct dials, so that identify has told us the
// peer's addresses.
inline constexpr Duration DirectDialDelay = milliseconds(500);
// How long the relayed connection outlives the direct one, so that what is
// under way on it can finish.
inline constexpr Duration RelayCloseDelay = seconds(2);
// Attempts one peer may have at once.
inline constexpr size_t HolePunchAttemptsPerPeer = 1;
// Attempts of all the peers behind one source address at once. Every peer
// that reaches us through one relay counts as that relay's address, so a
// host's ids through our own relay share these with the honest peers there;
// the line gives the honest ones their turn. Four addresses hold half of
// `MaxHolePunchAttempts`, so a host of four addresses acting as relays leaves
// the other relays' peers places of their own.
inline constexpr size_t HolePunchAttemptsPerRelayAddress = 2;
// Attempts of all peers at once, each with at most one dial in progress.
inline constexpr size_t MaxHolePunchAttempts = 16;
// Peers waiting for a place behind one relay address: as many relayed
// connections as one relay address may bring (`MaxCircuitsPerRelayAddress`),
// so every peer a relay brings finds room, and in all, eight such lines, of
// which four addresses hold half. An entry is a peer id and two addresses.
inline constexpr size_t HolePunchWaitingPerRelayAddress = size_t(relay::MaxCircuitsPerRelayAddress);
inline constexpr size_t MaxHolePunchWaiting = 8 * HolePunchWaitingPerRelayAddress;
// The most public addresses of a peer an attempt dials directly, in the
// peer's order, and how long those dials may take together.
inline constexpr size_t MaxDirectDialAddrs = size_t(dcutr::DefaultMaxDialableAddrs);
inline constexpr Duration DirectDialTimeout = dcutr::DefaultConnectTimeout;
// How long an attempt may take before its hand-over: the pause, the direct
// dials and the exchange with its reads and dials, with room to spare.
inline constexpr Duration HolePunchAttemptTimeout = seconds(60);

// "libp2p_hole_punch_attempts_refused" {reason}: attempts not started because
// the peer held its own ("peer_share"), or because its relay address's line
// ("address_line") or the whole line ("line") was full.
Counter& holePunchAttemptsRefused();
// "libp2p_hole_punch_attempts_waited" {reason}: peers that found no place and
// waited in the line, because their relay address ("address_share") or all
// peers ("full") held the places.
Counter& holePunchAttemptsWaited();
// "libp2p_hole_punch_attempts_cut" {reason}: attempts ended before they
// finished, because their relayed connection closed ("left") or their time
// ran out ("deadline").
Counter& holePunchAttemptsCut();

// The relayed peers waiting for a hole-punch place, and which of them gets
// the next one: a place goes to the relay address that holds the fewest
// places, and behind it to the peer whose own source holds the fewest, the
// earliest come first among equals, so that one host's ids, through relays of
// its own or through one of ours, take turns with everybody else's instead of
// coming first every time. A peer's own source (the caller's `sourceOf`) is
// where its direct dial would go: the peer names it, so it only orders the
// peers of one relay address among themselves; a host naming a new one for
// every id is served no sooner than in the order its ids came.
//
// Belongs to the loop of the service that holds it.
class HolePunchLine {
 public:
  struct Waiter {
    PeerId peer;
    std::string relay;
    std::string source;
  };
  // Places held now at a relay address (`source` empty), or by the peers of
  // one source behind it.
  using Held = std::function<size_t(const std::string& relay, const std::string& source)>;
  using SourceOf = std::function<std::string(const PeerId&)>;

  HolePunchLine(size_t perRelay, size_t total) : perRelay_(perRelay), total_(total) {}

  // Puts `peer` at the end of the line, unless it waits already; null, or
  // the refusal's label when its relay address's line ("address_line") or
  // the whole ("line") is full.
  const char* add(const PeerId& peer, const std::string& relay);
  void remove(const PeerId& peer);
  // Takes out the waiter the next place goes to, among those whose relay
  // address `hasRoom`; none when nobody there waits.
  std::optional<Waiter> take(const std::function<bool(const std::string& relay)>& hasRoom,
                             const Held& held, const SourceOf& sourceOf);
  size_t size() const { return waiting_.size(); }
  bool contains(const PeerId& peer) const { return byPeer_.contains(peer); }
  size_t waitingAt(const std::string& relay) const;

 private:
  struct Entry {
    PeerId peer;
    std::string relay;
  };
  size_t perRelay_;
  size_t total_;
  // Oldest first.
  std::list<Entry> waiting_;
  std::unordered_map<PeerId, std::list<Entry>::iterator> byPeer_;
  std::unordered_map<std::string, size_t> perRelayCount_;
};

class HPService : public Service {
 public:
  // One DCUtR exchange towards a peer, offering `addrs`.
  using HolePunch = std::function<Future<void, dcutr::StartSyncErrors>(
      Rc<Switch> sw, PeerId peerId, std::vector<MultiAddress> addrs)>;

  // `clock` times the 500 ms and 2 s waits and the DCUtR exchanges.
  static Rc<HPService> make(Rc<ReachabilityService> autonatService,
                            Rc<AutoRelayService> autoRelayService,
                            LoopClock clock = realLoopClock());

  // Sets up the AutoNAT service, mounts the DCUtR receiver and installs both
  // handlers; false, changing nothing, when already set up.
  Future<bool, Raises<CancelledError, LPError>> setup(Rc<Switch> sw) override;
  // The AutoNAT service's `run`.
  Future<void, Raises<CancelledError, LPError>> run(Rc<Switch> sw) override;
  Future<bool, CancelOnly> stop(Rc<Switch> sw) override;

  // What a verdict does: auto-relay started or stopped, the transports told.
  Future<void, CancelOnly> onNewStatus(Rc<Switch> sw, NetworkReachability r);

  size_t attemptsRunning() const { return attempts_.running(); }
  size_t waiting() const { return line_.size(); }
  bool isWaiting(const PeerId& peerId) const { return line_.contains(peerId); }
  bool isAttempting(const PeerId& peerId) const;

  Rc<ReachabilityService> autonatService;
  Rc<AutoRelayService> autoRelayService;
  LoopClock clock;
  // A `DcutrClient`'s `startSync` with 15 s and 8 addresses; replaceable.
  HolePunch holePunch;

 private:
  // An attempt running, as the line weighs it.
  struct Running {
    PeerId peer;
    std::string relay;
  };

  // The decision on a peer's first connection; starts its attempt, or puts
  // the peer in the line.
  void newConnectedPeer(const Rc<Switch>& sw, const PeerId& peerId);
  void start(const Rc<Switch>& sw, const PeerId& peerId, Rc<Connection> relayedConn,
             InboundSlots::Slot place);
  // Gives the places free to the line's first, as long as there are both.
  void offerPlaces(const Rc<Switch>& sw);
  // One attempt, holding `place` while it runs: the upgrade, ended by the
  // relayed connection's close or the deadline, then the hand-over, for
  // which the place is given back to the line.
  Future<void, Raises<>> attempt(Rc<Switch> sw, PeerId peerId, Rc<Connection> relayedConn,
                                 InboundSlots::Slot place, std::list<Running>::iterator running);
  // Where the peer's first direct dial would go, as the line counts sources.
  std::string ownSourceOf(const Switch& sw, const PeerId& peerId) const;
  // The direct dials, then the DCUtR exchange; whether the relayed
  // connection is to be handed over.
  Future<bool, CancelOnly> upgrade(Rc<Switch> sw, PeerId peerId);
  Future<bool, CancelOnly> tryStartingDirectConn(Rc<Switch> sw, PeerId peerId);
  // The first `MaxDirectDialAddrs` public ones of `addrs`, one after
  // another, until one connects.
  Future<bool, CancelOnly> dialPublic(Rc<Switch> sw, PeerId peerId,
                                      std::vector<MultiAddress> addrs);
  Future<void, CancelOnly> closeRelayConn(Rc<Switch> sw, PeerId peerId, Rc<Connection> relayedConn);
  // Counts a refusal at `reason`'s bound, logged once per reason and address.
  void refused(const char* reason, const std::string& source, const PeerId& peer);
  // Counts a peer put in the line, logged once per reason and address.
  void waits(const char* reason, const std::string& source, const PeerId& peer);

  TaskSet attempts_;
  Rc<InboundSlots> places_ = makeRc<InboundSlots>(
      HolePunchAttemptsPerPeer, HolePunchAttemptsPerRelayAddress, MaxHolePunchAttempts);
  HolePunchLine line_{HolePunchWaitingPerRelayAddress, MaxHolePunchWaiting};
  std::list<Running> running_;
  OncePerPeer refusalsLogged_;
  OncePerPeer waitsLogged_;
  PeerEventHandler newConnectedPeerHandler_;
  PeerEventHandler leftHandler_;
};

// Whether the switch holds a connection to the peer that no relay carries.
bool hasDirectConnection(const Switch& sw, const PeerId& peerId);

}  // namespace ravo

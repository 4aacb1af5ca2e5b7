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
//   connection: its relay's) and `MaxHolePunchAttempts` in all; a peer past
//   them keeps its relayed connection without an attempt, counted in
//   "libp2p_hole_punch_attempts_refused" by reason and logged once per
//   address;
// - the direct dials take at most `MaxDirectDialAddrs` of the peer's public
//   addresses, within `DirectDialTimeout` together, as the DCUtR exchange
//   bounds its own dials;
// - every dial, direct or the exchange's, takes an outgoing slot of the
//   connection manager's hole-punch share (`ConnManager::getHolePunchSlot`),
//   never one of those kept for the node's own dials.
//
// Belongs to the switch's loop; the switch holds it among its services and is
// handed to `setup` and `stop`. The attempts and their delayed closes belong
// to the service: `stop` cancels and awaits them, removes the status handler
// from the AutoNAT service and stops it, and stops the auto-relay service.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/protocols/connectivity/dcutr/client.h"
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
// a few keep honest upgrades going while a host under many ids holds no more.
inline constexpr size_t HolePunchAttemptsPerRelayAddress = 4;
// Attempts of all peers at once, each with at most one dial in progress.
inline constexpr size_t MaxHolePunchAttempts = 16;
// The most public addresses of a peer an attempt dials directly, in the
// peer's order, and how long those dials may take together.
inline constexpr size_t MaxDirectDialAddrs = size_t(dcutr::DefaultMaxDialableAddrs);
inline constexpr Duration DirectDialTimeout = dcutr::DefaultConnectTimeout;
// How long an attempt may take before its hand-over: the pause, the direct
// dials and the exchange with its reads and dials, with room to spare.
inline constexpr Duration HolePunchAttemptTimeout = seconds(60);

// "libp2p_hole_punch_attempts_refused" {reason}: attempts not started because
// the peer, its address or all peers held theirs: "peer_share",
// "address_share" or "full".
Counter& holePunchAttemptsRefused();
// "libp2p_hole_punch_attempts_cut" {reason}: attempts ended before they
// finished, because their relayed connection closed ("left") or their time
// ran out ("deadline").
Counter& holePunchAttemptsCut();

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

  Rc<ReachabilityService> autonatService;
  Rc<AutoRelayService> autoRelayService;
  LoopClock clock;
  // A `DcutrClient`'s `startSync` with 15 s and 8 addresses; replaceable.
  HolePunch holePunch;

 private:
  // The decision on a peer's first connection; starts its attempt.
  void newConnectedPeer(const Rc<Switch>& sw, const PeerId& peerId);
  // One attempt, holding `place` while it runs: the upgrade, ended by the
  // relayed connection's close or the deadline, then the hand-over.
  Future<void, Raises<>> attempt(Rc<Switch> sw, PeerId peerId, Rc<Connection> relayedConn,
                                 InboundSlots::Slot place);
  // The direct dials, then the DCUtR exchange; whether the relayed
  // connection is to be handed over.
  Future<bool, CancelOnly> upgrade(Rc<Switch> sw, PeerId peerId);
  Future<bool, CancelOnly> tryStartingDirectConn(Rc<Switch> sw, PeerId peerId);
  // The first `MaxDirectDialAddrs` public ones of `addrs`, one after
  // another, until one connects.
  Future<bool, CancelOnly> dialPublic(Rc<Switch> sw, PeerId peerId, std::vector<MultiAddress> addrs);
  Future<void, CancelOnly> closeRelayConn(Rc<Switch> sw, PeerId peerId, Rc<Connection> relayedConn);
  // Counts a refusal at `reason`'s bound, logged once per reason and address.
  void refused(const char* reason, const std::string& source, const PeerId& peer);

  TaskSet attempts_;
  Rc<InboundSlots> places_ = makeRc<InboundSlots>(
      HolePunchAttemptsPerPeer, HolePunchAttemptsPerRelayAddress, MaxHolePunchAttempts);
  OncePerPeer refusalsLogged_;
  PeerEventHandler newConnectedPeerHandler_;
};

// Whether the switch holds a connection to the peer that no relay carries.
bool hasDirectConnection(const Switch& sw, const PeerId& peerId);

}  // namespace ravo

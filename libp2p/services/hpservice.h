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
// What a peer can make it hold: one attempt per peer at a time (a new
// `Joined` while one runs starts nothing), each with its dials and its DCUtR
// exchange under their own limits.
//
// Belongs to the switch's loop; the switch holds it among its services and is
// handed to `setup` and `stop`. The attempts and their delayed closes belong
// to the service: `stop` cancels and awaits them, removes the status handler
// from the AutoNAT service and stops it, and stops the auto-relay service.
#pragma once

#include <functional>
#include <unordered_set>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/protocols/connectivity/dcutr/client.h"
#include "libp2p/services/autorelayservice.h"
#include "libp2p/switch.h"

namespace ravo {

// The pause before the direct dials, so that identify has told us the
// peer's addresses.
inline constexpr Duration DirectDialDelay = milliseconds(500);
// How long the relayed connection outlives the direct one, so that what is
// under way on it can finish.
inline constexpr Duration RelayCloseDelay = seconds(2);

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
  Future<void, Raises<>> attempt(Rc<Switch> sw, PeerId peerId, Rc<Connection> relayedConn);
  Future<bool, CancelOnly> tryStartingDirectConn(Rc<Switch> sw, PeerId peerId);
  // The public ones of `addrs`, one after another, until one connects.
  Future<bool, CancelOnly> dialPublic(Rc<Switch> sw, PeerId peerId, std::vector<MultiAddress> addrs);
  Future<void, CancelOnly> closeRelayConn(Rc<Switch> sw, PeerId peerId, Rc<Connection> relayedConn);

  TaskSet attempts_;
  std::unordered_set<PeerId> attempting_;
  PeerEventHandler newConnectedPeerHandler_;
};

// Whether the switch holds a connection to the peer that no relay carries.
bool hasDirectConnection(const Switch& sw, const PeerId& peerId);

}  // namespace ravo

// `AutoRelayService`: keeps a node that others cannot dial reachable through
// relays. It reserves a slot on at most `maxNumRelays` relays, chosen among
// the peers this node dialled that serve the circuit relay hop protocol,
// renews each reservation 30 s before it expires, and announces the relayed
// addresses ahead of the node's others through an address mapper of the
// switch's peer info. `onReservation` is told the whole list of relayed
// addresses whenever it may have changed.
//
// Belongs to the switch's loop; the switch is handed to `setup`, `run` and
// `stop` and the caller keeps it alive from `setup` to `stop`. The selection
// loop, the reservation tasks and the back-off timers belong to the service:
// `stop` cancels and awaits them all, removes the peer-event handlers and the
// mapper, forgets the relays and tells `onReservation` the empty list, so that
// nothing announces a relay the node no longer holds a slot on.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "libp2p/switch.h"

namespace ravo {

// How long a relay may take to answer a reservation request.
inline constexpr Duration ReserveTimeout = seconds(5);
// How long a relay whose task ended stays out of the selection.
inline constexpr Duration RelayBackoff = seconds(5);
// A reservation is renewed this long before it expires...
inline constexpr Duration RenewAhead = seconds(30);
// ...and one with no more than this left is not worth holding.
inline constexpr Duration MinReservationTtl = seconds(60);
// The longest wait before a renewal, whatever expiry the relay names.
inline constexpr Duration MaxRenewalDelay = hours(1);

using OnReservationHandler = std::function<void(std::vector<MultiAddress>)>;

class AutoRelayService : public Service {
 public:
  // No defaults: the node passes 2, its relay client, its reservation
  // callback and its generator. `clock` times the waits, `wallClock` reads a
  // reservation's expiry.
  static Rc<AutoRelayService> make(int64_t maxNumRelays, Rc<relay::RelayClient> client,
                                   OnReservationHandler onReservation, HmacDrbgRef rng,
                                   LoopClock clock = realLoopClock(),
                                   relay::WallClock wallClock = relay::systemWallClock());

  // Registers the peer-event handlers and the mapper, then runs.
  Future<bool, Raises<CancelledError, LPError>> setup(Rc<Switch> sw) override;
  // Starts the selection loop unless it runs already.
  Future<void, Raises<CancelledError, LPError>> run(Rc<Switch> sw) override;
  Future<bool, CancelOnly> stop(Rc<Switch> sw) override;

  bool isRunning() const { return running_; }
  // The relayed addresses of every relay, then `listenAddrs` unchanged.
  std::vector<MultiAddress> addressMapper(std::vector<MultiAddress> listenAddrs) const;
  // The relayed addresses of every relay, in table order.
  std::vector<MultiAddress> relayedAddresses() const;

  // The relays in use (their tasks may have ended), and those backing off.
  std::vector<PeerId> relays() const;
  const std::vector<PeerId>& backingOff() const { return backingOff_; }
  // The loop, the reservation tasks and the back-offs still running.
  size_t tasksRunning() const;

  int64_t maxNumRelays = 2;
  Rc<relay::RelayClient> client;
  OnReservationHandler onReservation;
  HmacDrbgRef rng;
  LoopClock clock;
  relay::WallClock wallClock;

 private:
  Future<void, Raises<>> innerRun(Rc<Switch> sw);
  // The reservations of one relay until it fails, runs short or the service
  // stops; a failure is logged, so the task itself never fails.
  Future<void, Raises<>> reserveAndUpdate(PeerId relayPid, Rc<Switch> sw);
  Future<void, Raises<>> manageBackedOff(PeerId peerId);
  void tellReservation() const;

  bool running_ = false;
  Future<void, Raises<>> runner_;
  // Insertion order is table order: relays keep the order they were chosen in.
  std::vector<std::pair<PeerId, Future<void, Raises<>>>> relayPeers_;
  std::unordered_map<PeerId, std::vector<MultiAddress>> relayAddresses_;
  std::vector<PeerId> backingOff_;
  Rc<AsyncEvent> peerAvailable_ = newAsyncEvent();
  TaskSet backoffs_;
  PeerEventHandler identified_;
  PeerEventHandler left_;
};

}  // namespace ravo

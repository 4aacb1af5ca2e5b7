// `Upgrade`: the base of the object that turns a raw connection, just dialled
// or accepted by a transport, into a multiplexed one: a secure channel first,
// then a stream multiplexer over it. Every transport holds one and forwards
// its `upgrade` to it; the switch supplies the concrete upgrader.
//
// The base holds what every upgrader needs (the switch's protocol negotiator
// and the secure channels on offer, most preferred first) and does the common
// first step, `secure`. The direction of the raw connection alone decides the
// roles: the side whose connection is `Out` proposes and runs the handshake as
// initiator. Failed upgrades are counted by the switch and the dialer in the
// two counters declared here; the upgrader itself counts nothing and closes
// nothing on failure.
//
// Also here: `UpgradeGate`, how an inbound upgrade claims one of its
// transport's upgrade permits only while it has its peer's bytes to work on,
// and `UpgradeGated`, the raw connections that let it see when they wait.
//
// Belongs to the loop of the thread that made it; shared by reference count.
// Its fields are only read once it is in use.
#pragma once

#include <cstdint>
#include <vector>

#include "dravent/futures.h"
#include "foundation/metrics.h"
#include "foundation/results.h"
#include "libp2p/errors.h"
#include "libp2p/multistream.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/secure/secure.h"
#include "libp2p/stream/connection.h"
#include "libp2p/utils/semaphore.h"

namespace ravo {

// A step of the upgrade failed.
RAVO_ERROR_CLASS(UpgradeFailedError, LPError);

// What an upgrade may fail with: its own errors, the negotiation's and the
// secure channel's (all `LPError`s), or cancellation.
using UpgradeErrors = Raises<CancelledError, LPError>;

// "libp2p_failed_upgrades_incoming" and "libp2p_failed_upgrades_outgoing".
Counter& failedUpgradesIncoming();
Counter& failedUpgradesOutgoing();

// The permits of a transport's upgrades bound the handshake work that
// unauthenticated peers make the node do at once. Waiting for a peer is no
// work, and a permit held while waiting lets a peer that sends nothing, or a
// few bytes and then nothing, keep honest peers from being upgraded at all. So
// an upgrade holds a permit only while it handles bytes its peer sent: `enter`
// takes one when a read brings bytes, `leave` gives it back as soon as the
// connection waits for its peer again (to read, or to take our writes), and
// `close` ends the claim when the upgrade is over. A peer that stalls then holds
// nothing but its own connection, which the upgrade's time limit ends.
//
// One per inbound upgrade, made by the switch with its accept loop's permits;
// kept alive by the connection that reports to it and by whoever waits in it.
class UpgradeGate : public RcObject {
 public:
  explicit UpgradeGate(Rc<AsyncSemaphore> permits) : permits_(std::move(permits)) {}
  ~UpgradeGate() override;

  // Completes once the upgrade holds a permit: at once when it holds one, when
  // one is free, or when the gate is closed; otherwise in turn, when the
  // upgrades that came first are served. Cancelling the wait gives up nothing
  // the gate holds.
  Future<void, CancelOnly> enter();
  // The connection waits for its peer: a permit held goes back. A permit still
  // being waited for is left to arrive, since whoever entered is owed it.
  void leave();
  // The upgrade is over: a permit held or on its way goes back, the waits in
  // `enter` complete, and from now on `enter` never waits.
  void close();
  bool holding() const { return state_ == State::Holding; }
  bool closed() const { return state_ == State::Closed; }

  // What a gated connection does with each read it has just issued: a read that
  // has to wait gives the permit back first, and one that brings bytes hands
  // them over only once the upgrade holds a permit. A failed or cancelled read
  // passes through as it is.
  Future<int64_t, LPStreamErrors> read(Future<int64_t, LPStreamErrors> read);
  // And with each write: one that has to wait for the peer gives the permit back.
  Future<void, LPStreamErrors> write(Future<void, LPStreamErrors> write);

 private:
  enum class State : uint8_t { Idle, Acquiring, Holding, Closed };
  static void onAcquired(RcObject* env, void* udata);
  static Future<int64_t, LPStreamErrors> admit(Rc<UpgradeGate> gate,
                                               Future<int64_t, LPStreamErrors> read);
  // Completes the waits in `enter`.
  void admitAll();

  Rc<AsyncSemaphore> permits_;
  State state_ = State::Idle;
  // The semaphore's wait while `Acquiring`.
  AsyncSemaphore::Waiter acquiring_;
  std::vector<Future<void, CancelOnly>> entering_;
};

// A raw connection that can tell when it waits for its peer. While the switch
// upgrades it as an inbound connection, `upgradeGate` is that upgrade's gate and
// every read and write of the connection goes through `UpgradeGate::read` and
// `write`; outside of it the field is empty and costs nothing. A connection
// without this interface cannot be gated: its upgrade holds a permit throughout.
class UpgradeGated {
 public:
  virtual ~UpgradeGated() = default;
  Rc<UpgradeGate> upgradeGate;
};

class Upgrade : public RcObject {
 public:
  Upgrade() = default;
  Upgrade(Rc<MultistreamSelect> ms, std::vector<Rc<Secure>> secureManagers)
      : ms(std::move(ms)), secureManagers(std::move(secureManagers)) {}

  // The switch's negotiator, holding every mounted protocol.
  Rc<MultistreamSelect> ms;
  std::vector<Rc<Secure>> secureManagers;

  // The connection secured (the handshake checks `peerId` when one is given)
  // and multiplexed; the muxer's read loop is running. Abstract.
  virtual Future<Rc<Muxer>, UpgradeErrors> upgrade(Rc<Connection> conn, Opt<PeerId> peerId);

  // Agrees on one of `secureManagers` by multistream-select and returns the
  // connection it secured. `UpgradeFailedError` "No secure managers
  // registered!" (before anything is written) or "Unable to negotiate a secure
  // channel!"; negotiation and handshake errors pass through.
  Future<Rc<Connection>, UpgradeErrors> secure(Rc<Connection> conn, Opt<PeerId> peerId);
};

}  // namespace ravo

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
// Belongs to the loop of the thread that made it; shared by reference count.
// Its fields are only read once it is in use.
#pragma once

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

namespace ravo {

// A step of the upgrade failed.
RAVO_ERROR_CLASS(UpgradeFailedError, LPError);

// What an upgrade may fail with: its own errors, the negotiation's and the
// secure channel's (all `LPError`s), or cancellation.
using UpgradeErrors = Raises<CancelledError, LPError>;

// "libp2p_failed_upgrades_incoming" and "libp2p_failed_upgrades_outgoing".
Counter& failedUpgradesIncoming();
Counter& failedUpgradesOutgoing();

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

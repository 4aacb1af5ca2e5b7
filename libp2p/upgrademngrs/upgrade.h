// `Upgrade`: the base of the object that turns a raw connection, just dialled
// or accepted by a transport, into a multiplexed one: a secure channel first,
// then a stream multiplexer over it. Every transport holds one and forwards
// its `upgrade` to it; the switch supplies the concrete upgrader.
//
// Only the abstract operation lives here so far; the negotiation state of the
// concrete upgrader belongs to the switch.
//
// Belongs to the loop of the thread that made it; shared by reference count.
#pragma once

#include "dravent/futures.h"
#include "foundation/results.h"
#include "libp2p/errors.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/peerid.h"
#include "libp2p/stream/connection.h"

namespace ravo {

// A step of the upgrade failed.
RAVO_ERROR_CLASS(UpgradeFailedError, LPError);

// What an upgrade may fail with: its own errors, the negotiation's and the
// secure channel's (all `LPError`s), or cancellation.
using UpgradeErrors = Raises<CancelledError, LPError>;

class Upgrade : public RcObject {
 public:
  // The connection secured (the handshake checks `peerId` when one is given)
  // and multiplexed; the muxer's read loop is running. Abstract.
  virtual Future<Rc<Muxer>, UpgradeErrors> upgrade(Rc<Connection> conn, Opt<PeerId> peerId);
};

}  // namespace ravo

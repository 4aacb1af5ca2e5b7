// `Dial`: the dialing interface of the peer-to-peer stack. Every outgoing
// connection to a peer and every outgoing protocol stream is asked for
// through it. `Dialer` does the work; the switch implements it too and hands
// its calls to the dialer it owns, so code holding either dials the same way.
// The switch provides only the two `connect`, the two `dial` and
// `addTransport`; `dialAndUpgrade`, `negotiateStream` and `tryDial` are the
// dialer's own (the AutoNAT servers call them on the switch's dialer).
//
// `DialFailedError` is what a dial that failed for any reason other than
// cancellation raises; cancellation is never wrapped.
//
// No state. Implementations belong to the loop of the thread that made them
// and are shared by reference count.
#pragma once

#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/futures.h"
#include "dravent/transports/common.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "libp2p/errors.h"
#include "libp2p/multiaddress.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/peerid.h"
#include "libp2p/stream/connection.h"
#include "libp2p/transports/transport.h"

namespace ravo {

RAVO_ERROR_CLASS(DialFailedError, LPError);

using DialErrors = Raises<CancelledError, DialFailedError>;
// Expanding and resolving addresses may fail as a whole.
using DialAddrsErrors = Raises<CancelledError, LPError, TransportAddressError>;

// Calling an operation that the object's class does not provide is a defect
// that names it ("[Dial.tryDial] abstract method not implemented!").
class Dial : public RcObject {
 public:
  // Makes sure a multiplexed connection to the peer exists, dialling `addrs`
  // when needed. With `reuseConnection` an existing connection will do;
  // `forceDial` dials even beyond the outgoing connection limit; `dir` is the
  // direction recorded on a new connection.
  virtual Future<void, DialErrors> connect(PeerId peerId, std::vector<MultiAddress> addrs,
                                           bool forceDial, bool reuseConnection = true,
                                           Direction dir = Direction::Out);
  // A dial a hole punch asks for: a new connection to the peer at `addrs`
  // beside the one it has, recorded as `dir`, on a slot of the hole-punch
  // share (`ConnManager::getHolePunchSlot`), never one kept for the node's
  // own dials.
  virtual Future<void, DialErrors> connectForHolePunch(PeerId peerId,
                                                       std::vector<MultiAddress> addrs,
                                                       Direction dir);
  // Connects to the peer a full address (ending in /p2p/ID) names, or with
  // `allowUnknownPeerId` to whoever answers at an address without one; the
  // result is the peer the secure channel authenticated.
  virtual Future<PeerId, DialErrors> connect(MultiAddress address, bool allowUnknownPeerId);
  // A new stream with one of `protos` agreed, on an existing connection.
  virtual Future<Rc<Connection>, DialErrors> dial(PeerId peerId, std::vector<std::string> protos);
  // Dials one address through the first transport that handles it and
  // upgrades the connection; none when that gave no connection.
  virtual Future<Rc<Muxer>, CancelOnly> dialAndUpgrade(Opt<PeerId> peerId, std::string hostname,
                                                       MultiAddress address,
                                                       Direction dir = Direction::Out);
  // Tries the addresses one after another (after DNS expansion and
  // resolution) until one yields a muxer; none when none did.
  virtual Future<Rc<Muxer>, DialAddrsErrors> dialAndUpgrade(Opt<PeerId> peerId,
                                                            std::vector<MultiAddress> addrs,
                                                            Direction dir = Direction::Out);
  // Connects when needed (as `connect` with reuse), then a new stream with one
  // of `protos` agreed.
  virtual Future<Rc<Connection>, DialErrors> dial(PeerId peerId, std::vector<MultiAddress> addrs,
                                                  std::vector<std::string> protos, bool forceDial);
  virtual void addTransport(Rc<Transport> transport);
  // `conn` once one of `protos` is agreed on it.
  virtual Future<Rc<Connection>> negotiateStream(Rc<Connection> conn,
                                                 std::vector<std::string> protos);
  // Whether the peer is reachable at `addrs`, without keeping the connection:
  // the observed address of the connection that worked (none when the
  // transport recorded none).
  virtual Future<Opt<MultiAddress>, DialErrors> tryDial(PeerId peerId,
                                                        std::vector<MultiAddress> addrs);
};

}  // namespace ravo

// `Transport`: the base of every peer transport. A transport turns
// multiaddresses into raw byte connections in both directions (listening and
// accepting, dialling) and hands them to the connection upgrader; the switch
// starts each transport on the listen addresses it `handles`, takes inbound
// connections from `accept`, and the dialer picks the first transport that
// `handles` an address to `dial` it. Securing and multiplexing a connection is
// the upgrader's work (`upgrade`), never the transport's.
//
// The base keeps what every transport shares (the listen addresses, the
// running flag, the upgrader, the node's reachability as last written from
// outside) and the errors of this layer. Its own `start` and `stop` do that
// bookkeeping; `accept` and `dial` are abstract.
//
// The peer-transport errors have their own root, `LPTransportError`, apart
// from the socket layer's `TransportError` family: a socket error leaves a
// transport only as the cause (parent) of one of these.
//
// A transport belongs to the loop of the thread that made it and is shared by
// reference count; every operation holds a reference to it while it runs.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "dravent/futures.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "libp2p/errors.h"
#include "libp2p/multiaddress.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/connectivity/autonat/types.h"
#include "libp2p/stream/connection.h"
#include "libp2p/upgrademngrs/upgrade.h"

namespace ravo {

RAVO_ERROR_CLASS(LPTransportError, LPError);

// The transport is closed or closing.
class TransportClosedError : public LPTransportError {
 public:
  explicit TransportClosedError(std::exception_ptr parent = nullptr)
      : LPTransportError("Transport closed, no more connections!", std::move(parent)) {}
  const char* name() const noexcept override { return "TransportClosedError"; }
};

RAVO_ERROR_CLASS(TransportDialError, LPTransportError);

TransportClosedError newTransportClosedError(std::exception_ptr parent = nullptr);

// The text form of each address, as log records show a list of them.
std::vector<std::string> addressTexts(const std::vector<MultiAddress>& addrs);

using TransportStartErrors = Raises<CancelledError, LPError>;
using TransportConnErrors = Raises<CancelledError, LPTransportError>;

class Transport : public RcObject {
 public:
  explicit Transport(Rc<Upgrade> upgrader) : upgrader(std::move(upgrader)) {}

  // The addresses listened on, as `start` recorded them.
  std::vector<MultiAddress> addrs;
  bool running = false;
  Rc<Upgrade> upgrader;
  // Written by the hole-punching service from what AutoNAT learns.
  NetworkReachability networkReachability = NetworkReachability::Unknown;

  // The base records `addrs` and sets `running`.
  virtual Future<void, TransportStartErrors> start(std::vector<MultiAddress> addrs);
  // The base clears `running` (`addrs` stay). Never fails.
  virtual Future<void, Raises<>> stop();
  // The next inbound connection; none when an accepted socket turned out
  // unusable (the caller simply accepts again). Abstract.
  virtual Future<Rc<Connection>, TransportConnErrors> accept();
  // An outbound connection to `address`; `hostname` is the name the caller
  // resolved it from (may be empty). Abstract.
  virtual Future<Rc<Connection>, TransportConnErrors> dial(std::string hostname,
                                                           MultiAddress address,
                                                           Opt<PeerId> peerId = none());
  // The upgrader's `upgrade`, unchanged.
  virtual Future<Rc<Muxer>, UpgradeErrors> upgrade(Rc<Connection> conn, Opt<PeerId> peerId);
  // The base accepts every readable address without a p2p-circuit component
  // (relayed addresses are the relay transport's).
  virtual bool handles(const MultiAddress& address) const;
};

}  // namespace ravo

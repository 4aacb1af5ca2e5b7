// `AutonatClient`: the asking side of AutoNAT v1. `dialMe` opens a stream to a
// connected peer, sends one Dial with the node's own id and announced
// addresses, lets the peer's dial-back connection in past the per-peer
// connection limit, and reads the one answer. The kind of error tells the
// caller what the answer means: `AutonatUnreachableError` when the peer could
// not dial back, `AutonatError` for every other failed exchange.
//
// No state; every call is one stream, one expectation and one answer, and
// leaves none of them open. Runs on the switch's loop; the caller keeps the
// switch alive and bounds the call.
#pragma once

#include <vector>

#include "dravent/futures.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/connectivity/autonat/types.h"

namespace ravo {

class Switch;

using DialMeErrors = Raises<CancelledError, AutonatError, AutonatUnreachableError>;

class AutonatClient : public RcObject {
 public:
  // The address at which the peer reached this node. With no `addrs` the
  // stream goes over a connection that exists already; otherwise they say
  // where to connect. The Dial always carries the switch's own addresses.
  virtual Future<MultiAddress, DialMeErrors> dialMe(Rc<Switch> sw, PeerId peerId,
                                                    std::vector<MultiAddress> addrs = {});
};

namespace autonat {
// The response part of an answer that the client can act on; `AutonatError`
// "Unexpected response" for anything else.
const AutonatDialResponse& getResponseOrRaise(const Opt<AutonatMsg>& msg);
}  // namespace autonat

}  // namespace ravo

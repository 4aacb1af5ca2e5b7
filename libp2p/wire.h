// Where the peer-to-peer address model meets the socket layer: which
// multiaddresses denote a socket endpoint ("wire" addresses) and their
// `TransportAddress`, the address a socket is bound to, and whether an address
// is publicly reachable. Host names are resolved by callers before they convert.
//
// Stateless; usable from any thread. `tryValue` (libp2p/errors.h) raises a
// failed conversion's text as an `LPError`.
#pragma once

#include "dravent/transports/common.h"
#include "libp2p/errors.h"
#include "libp2p/multiaddress.h"

namespace ravo {

// A wire address (/ip4|ip6/.../tcp|udp/... with ws, wss, tls/ws or quic-v1 where
// they apply, or /unix/...) as a socket address; the error texts otherwise.
MaResult<TransportAddress> initTAddress(const MultiAddress& address);

// The address the socket is bound to; `None` when the system cannot tell.
TransportAddress getLocalAddress(AsyncFD sock);

// True for host-name addresses (not resolved) and for wire addresses whose IP
// address is globally routable.
bool isPublicMA(const MultiAddress& address);

}  // namespace ravo

// `ipSourceOf`: the host an IP address belongs to, as the key of the bounds
// that services keep per source address. Peer ids and connections cost a
// host nothing, so what a peer may make a service hold is also bounded per
// host; the key must then be what a host cannot change at will. An IPv4
// address counts as itself. An IPv6 address counts by its first 64 bits: one
// host is handed a whole /64 and may use any address in it. An IPv4 address
// carried in IPv6 (::ffff:a.b.c.d, as a dual-stack socket reports it) is that
// IPv4 address, or every IPv4 peer of such a socket would share one key.
//
// The one statement of the rule: every layer that keys by source address (the
// libp2p switch and services through `sourceAddressOf`, the WebSocket HTTP
// server) derives its key here. A pure function: any thread.
#pragma once

#include <string>

#include "foundation/bytes.h"

namespace ravo {

// For the address's 4 or 16 bytes in network order: "/ip4/127.0.0.2",
// "/ip6/20010db800000001::/64"; empty for any other length (no IP address).
std::string ipSourceOf(ByteView ip);

}  // namespace ravo

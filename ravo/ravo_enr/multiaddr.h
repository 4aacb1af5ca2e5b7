// The "multiaddrs" field of the node's own record: addresses that the standard
// ip/tcp/udp fields cannot express (WebSocket listeners, DNS names), packed as
// one byte string of entries, each a 16-bit big-endian length and the binary
// address. The node only writes it; the announcing node's id is the record's
// key, so addresses go in without their "p2p" components.
//
// Pure functions; usable from any thread.
#pragma once

#include <span>
#include <string_view>

#include "libp2p/multiaddress.h"
#include "ravo/common/enr/builder.h"

namespace ravo {

inline constexpr std::string_view MultiaddrEnrField = "multiaddrs";

// Every "p2p" component removed; the same bytes when there is none.
MultiAddress stripPeerId(const MultiAddress& ma);
Bytes encodeMultiaddrs(std::span<const MultiAddress> addrs);
// Adds the field, also for an empty list.
void withMultiaddrs(EnrBuilder& builder, std::span<const MultiAddress> addrs);

}  // namespace ravo

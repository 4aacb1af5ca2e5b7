// Small IP predicates over multiaddresses and address texts, used by the
// reachability services to judge listen and observed addresses.
//
// Stateless; usable from any thread.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "libp2p/multiaddress.h"

namespace ravo {

// (IPv4 used, IPv6 used) by the first components of the addresses; addresses
// whose first component cannot be read are skipped.
std::pair<bool, bool> ipSupport(std::span<const MultiAddress> addresses);

// A text test of a dotted IPv4 address: 10., 172.16-31., 192.168., and also
// 127. and 169.254. count as private. `ValueError` "invalid integer: <group>"
// when the second group of a 172. address is not a number.
bool isPrivate(std::string_view ip);

// Whether the first ip4 (or ip6) component of `address` equals the first
// component of one of `addresses`.
bool ipAddrMatches(const MultiAddress& address, std::span<const MultiAddress> addresses,
                   bool ip4 = true);

}  // namespace ravo

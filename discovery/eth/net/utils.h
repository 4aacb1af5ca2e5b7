// The IP address helpers of node discovery: `IpLimits`, which caps how many
// table entries one IP address may fill (so one host cannot crowd out the
// rest of a routing-table bucket or of the table), the family constructors
// `ipv4` and `ipv6`, and `isGlobalUnicast`, the test applied to addresses
// that other nodes announce.
//
// Addresses are counted whole: there is no grouping by prefix and no exempt
// range. A limit of 0 refuses every address; there is no unlimited setting.
//
// Values; an `IpLimits` belongs to its routing table and its loop thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "dravent/transports/common.h"

namespace ravo {

IpAddress ipv4(const std::array<uint8_t, 4>& bytes);
IpAddress ipv6(const std::array<uint8_t, 16>& bytes);

// Over the family's 4 or 16 address bytes (the other array plays no part).
struct IpAddressHash {
  size_t operator()(const IpAddress& ip) const noexcept;
};

struct IpLimits {
  uint64_t limit = 0;
  // Present only while the count is at least 1.
  std::unordered_map<IpAddress, uint64_t, IpAddressHash> ips;

  // Raises the count when it is below `limit`; false, and nothing changed,
  // otherwise.
  bool inc(const IpAddress& ip);
  // Lowers the count; a count of one removes the address, an absent one is
  // left alone.
  void dec(const IpAddress& ip);
};

// Both `isGlobal` and `isUnicast`.
bool isGlobalUnicast(const TransportAddress& address);

}  // namespace ravo

// Classes of IP addresses (loopback, private, documentation, global, ...), the
// conversion between IPv4 and IPv4-mapped IPv6 addresses, network masks and
// networks, and the big-endian integer conversions of address bytes and wire
// formats.
//
// Every function is pure and may be called from any thread. A predicate is
// false for a family its range table does not name (Unix and None nearly
// everywhere).
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>

#include "dravent/transports/common.h"

namespace ravo {

bool isZero(const TransportAddress& a);
bool isAnyLocal(const TransportAddress& a);
bool isLoopback(const TransportAddress& a);
bool isSiteLocal(const TransportAddress& a);
bool isPrivate(const TransportAddress& a);
bool isShared(const TransportAddress& a);
bool isLinkLocal(const TransportAddress& a);
bool isUnicastLinkLocal(const TransportAddress& a);
bool isUniqueLocal(const TransportAddress& a);
bool isDocumentation(const TransportAddress& a);
bool isBenchmarking(const TransportAddress& a);
bool isReserved(const TransportAddress& a);
bool isBroadcast(const TransportAddress& a);
bool isMulticast(const TransportAddress& a);
bool isUnicast(const TransportAddress& a);
bool isV4Mapped(const TransportAddress& a);
// Reachable from the public internet: none of the special-purpose ranges.
// Multicast and IPv6 site-local addresses count as global.
bool isGlobal(const TransportAddress& a);

// IPv4 as is, the IPv4 inside a mapped IPv6 address (same port), otherwise a
// None address.
TransportAddress toIPv4(const TransportAddress& a);
// ::ffff:a.b.c.d for IPv4 (same port), IPv6 as is; a defect for None and Unix.
TransportAddress toIPv6(const TransportAddress& a);

// A network mask whose most significant bits are the prefix; `mask6` is the
// high half first. Families other than IPv4 and IPv6 carry no mask.
struct IpMask {
  AddressFamily family = AddressFamily::None;
  uint32_t mask4 = 0;
  std::array<uint64_t, 2> mask6{};

  // The mask of `prefix` bits, the prefix clamped to the family's width.
  static IpMask init(AddressFamily family, int prefix);
  friend bool operator==(const IpMask&, const IpMask&) = default;
};

struct IpNet {
  TransportAddress host;
  IpMask mask;
  friend bool operator==(const IpNet&, const IpNet&) = default;
};

// ---- byte order ----

template <std::unsigned_integral T>
constexpr T swapBytes(T v) {
  if constexpr (sizeof(T) == 1)
    return v;
  else if constexpr (sizeof(T) == 2)
    return static_cast<T>(__builtin_bswap16(v));
  else if constexpr (sizeof(T) == 4)
    return static_cast<T>(__builtin_bswap32(v));
  else
    return static_cast<T>(__builtin_bswap64(v));
}

template <std::unsigned_integral T>
std::array<uint8_t, sizeof(T)> toBytes(T v, std::endian order) {
  if (order != std::endian::native) v = swapBytes(v);
  std::array<uint8_t, sizeof(T)> out;
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

// Reads the first sizeof(T) bytes; a shorter input is a defect.
template <std::unsigned_integral T>
T fromBytes(std::span<const uint8_t> bytes, std::endian order) {
  RAVO_ASSERT(bytes.size() >= sizeof(T), "fromBytes: input shorter than the integer");
  T v;
  std::memcpy(&v, bytes.data(), sizeof(T));
  return order == std::endian::native ? v : swapBytes(v);
}

template <std::unsigned_integral T>
std::array<uint8_t, sizeof(T)> toBytesBE(T v) {
  return toBytes(v, std::endian::big);
}

template <std::unsigned_integral T>
T fromBytesBE(std::span<const uint8_t> bytes) {
  return fromBytes<T>(bytes, std::endian::big);
}

}  // namespace ravo

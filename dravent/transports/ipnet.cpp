#include "dravent/transports/ipnet.h"

#include <algorithm>

namespace ravo {

namespace {

bool isV4(const TransportAddress& a) {
  return a.family == AddressFamily::IPv4;
}
bool isV6(const TransportAddress& a) {
  return a.family == AddressFamily::IPv6;
}

uint32_t v4(const TransportAddress& a) {
  return fromBytesBE<uint32_t>(a.address_v4());
}

// The 16-bit group `i` of an IPv6 address.
uint16_t group(const TransportAddress& a, int i) {
  const auto& b = a.address_v6();
  return static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
}

// Whether the top `bits` bits of the IPv4 address equal those of `net`.
bool in4(const TransportAddress& a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (v4(a) & mask) == net;
}

// The same for an IPv6 prefix given as its leading bytes.
bool in6(const TransportAddress& a, std::initializer_list<uint8_t> prefix, int bits) {
  const auto& b = a.address_v6();
  int i = 0;
  for (uint8_t p : prefix) {
    int take = std::min(8, bits - 8 * i);
    if (take <= 0) break;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((b[i] & mask) != (p & mask)) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool isZero(const TransportAddress& a) {
  switch (a.family) {
    case AddressFamily::IPv4:
      return v4(a) == 0;
    case AddressFamily::IPv6: {
      const auto& b = a.address_v6();
      return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    }
    case AddressFamily::Unix:
      return a.address_un()[0] == 0;
    default:
      return false;
  }
}

bool isAnyLocal(const TransportAddress& a) {
  return (isV4(a) || isV6(a)) && isZero(a);
}

bool isLoopback(const TransportAddress& a) {
  if (isV4(a)) return in4(a, 0x7f000000, 8);
  if (isV6(a)) return in6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
  return false;
}

bool isSiteLocal(const TransportAddress& a) {
  if (isV4(a)) return in4(a, 0x0a000000, 8) || in4(a, 0xac100000, 12) || in4(a, 0xc0a80000, 16);
  if (isV6(a)) return in6(a, {0xfe, 0xc0}, 10);
  return false;
}

bool isPrivate(const TransportAddress& a) {
  return isSiteLocal(a);
}

bool isShared(const TransportAddress& a) {
  return isV4(a) && in4(a, 0x64400000, 10);
}

bool isLinkLocal(const TransportAddress& a) {
  if (isV4(a)) return in4(a, 0xa9fe0000, 16);
  return isUnicastLinkLocal(a);
}

bool isUnicastLinkLocal(const TransportAddress& a) {
  return isV6(a) && in6(a, {0xfe, 0x80}, 10);
}

bool isUniqueLocal(const TransportAddress& a) {
  return isV6(a) && in6(a, {0xfc}, 7);
}

bool isDocumentation(const TransportAddress& a) {
  if (isV4(a)) return in4(a, 0xc0000200, 24) || in4(a, 0xc6336400, 24) || in4(a, 0xcb007100, 24);
  if (isV6(a)) return in6(a, {0x20, 0x01, 0x0d, 0xb8}, 32);
  return false;
}

bool isBenchmarking(const TransportAddress& a) {
  if (isV4(a)) return in4(a, 0xc6120000, 15);
  if (isV6(a)) return in6(a, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48);
  return false;
}

bool isReserved(const TransportAddress& a) {
  return isV4(a) && in4(a, 0xf0000000, 4);
}

bool isBroadcast(const TransportAddress& a) {
  return isV4(a) && v4(a) == 0xffffffff;
}

bool isMulticast(const TransportAddress& a) {
  if (isV4(a)) return in4(a, 0xe0000000, 4);
  if (isV6(a)) return in6(a, {0xff}, 8);
  return false;
}

bool isUnicast(const TransportAddress& a) {
  if (isV4(a)) return !isZero(a) && !isMulticast(a);
  if (isV6(a)) return !isMulticast(a);
  return false;
}

bool isV4Mapped(const TransportAddress& a) {
  return isV6(a) && in6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96);
}

bool isGlobal(const TransportAddress& a) {
  if (isV4(a)) {
    if (a.address_v4()[0] == 0) return false;
    if (isPrivate(a) || isShared(a) || isLoopback(a) || isLinkLocal(a)) return false;
    if (in4(a, 0xc0000000, 24)) return false;
    return !(isDocumentation(a) || isBenchmarking(a) || isReserved(a) || isBroadcast(a));
  }
  if (isV6(a)) {
    if (isZero(a) || isLoopback(a) || isV4Mapped(a)) return false;
    if (in6(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return false;
    if (in6(a, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;
    // 2001::/23 is reserved for protocol assignments, a few of which are global.
    if (group(a, 0) == 0x2001 && group(a, 1) <= 0x1ff) {
      bool allZeroMiddle = group(a, 2) == 0 && group(a, 3) == 0 && group(a, 4) == 0 &&
                           group(a, 5) == 0 && group(a, 6) == 0;
      bool anycast = group(a, 1) == 1 && allZeroMiddle && (group(a, 7) == 1 || group(a, 7) == 2);
      bool amt = group(a, 1) == 3;
      bool as112 = group(a, 1) == 4 && group(a, 2) == 0x112 && group(a, 3) == 0;
      bool orchid = group(a, 1) >= 0x20 && group(a, 1) <= 0x2f;
      if (!(anycast || amt || as112 || orchid)) return false;
    }
    return !(isDocumentation(a) || isUniqueLocal(a) || isUnicastLinkLocal(a));
  }
  return false;
}

TransportAddress toIPv4(const TransportAddress& a) {
  if (isV4(a)) return a;
  if (isV4Mapped(a)) {
    const auto& b = a.address_v6();
    return TransportAddress::ipv4({b[12], b[13], b[14], b[15]}, a.port);
  }
  return TransportAddress{};
}

TransportAddress toIPv6(const TransportAddress& a) {
  if (isV6(a)) return a;
  if (!isV4(a)) raiseDefect("AssertionDefect", "Invalid address family type");
  std::array<uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  std::copy(a.address_v4().begin(), a.address_v4().end(), b.begin() + 12);
  return TransportAddress::ipv6(b, a.port);
}

IpMask IpMask::init(AddressFamily family, int prefix) {
  IpMask m;
  m.family = family;
  constexpr uint64_t kOnes = ~uint64_t{0};
  if (family == AddressFamily::IPv4) {
    m.mask4 = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffff : ~uint32_t{0} << (32 - prefix);
  } else if (family == AddressFamily::IPv6) {
    if (prefix <= 0)
      m.mask6 = {0, 0};
    else if (prefix >= 128)
      m.mask6 = {kOnes, kOnes};
    else if (prefix < 64)
      m.mask6 = {kOnes << (64 - prefix), 0};
    else if (prefix == 64)
      m.mask6 = {kOnes, 0};
    else
      m.mask6 = {kOnes, kOnes << (128 - prefix)};
  }
  return m;
}

}  // namespace ravo

/*
 * Builds the key by address length, printing IPv4 bytes in decimal and the first eight IPv6 bytes
 * in hex.
 */
#include "foundation/ip_source.h"

#include <algorithm>

namespace ravo {

namespace {

std::string ip4Source(ByteView ip) {
  std::string out = "/ip4/";
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(ip[i]);
  }
  return out;
}

// ::ffff:a.b.c.d: ten zero bytes, then two 0xff.
bool v4Mapped(ByteView ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace

std::string ipSourceOf(ByteView ip) {
  if (ip.size() == 4) return ip4Source(ip);
  if (ip.size() != 16) return "";
  // This test must precede the /64 form: mapped addresses all begin with the same eight zero
  // bytes.
  if (v4Mapped(ip)) return ip4Source(ip.subspan(12));
  return "/ip6/" + toHex(ip.first(8)) + "::/64";
}

}  // namespace ravo

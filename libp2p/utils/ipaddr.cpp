/*
 * Answers questions about IP addresses in two ways: by matching the components of multiaddresses,
 * and by testing the text of a dotted address against prefixes. Components that cannot be read
 * count as no match rather than as errors.
 */
#include "libp2p/utils/ipaddr.h"

#include <cctype>
#include <string>

namespace ravo {

std::pair<bool, bool> ipSupport(std::span<const MultiAddress> addresses) {
  std::pair<bool, bool> used{false, false};
  for (const MultiAddress& a : addresses) {
    auto first = a[0];
    if (first.isErr()) continue;
    if (match(IP4, first.value()))
      used.first = true;
    else if (match(IP6, first.value()))
      used.second = true;
  }
  return used;
}

namespace {

// An optional sign, then decimal digits; anything else is not an integer.
int64_t parseInteger(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // At most 18 digits keep the value below 10^18, so the loop below cannot overflow 64 bits.
  if (digits.empty() || digits.size() > 18) throw ValueError("invalid integer: " + std::string(s));
  int64_t v = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      throw ValueError("invalid integer: " + std::string(s));
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

bool isPrivate(std::string_view ip) {
  if (ip.starts_with("10.")) return true;
  if (ip.starts_with("172.")) {
    std::string_view rest = ip.substr(4);
    int64_t second = parseInteger(rest.substr(0, rest.find('.')));
    if (second >= 16 && second <= 31) return true;
  }
  // The trailing dots matter: "127." must not match a longer first group.
  return ip.starts_with("192.168.") || ip.starts_with("127.") || ip.starts_with("169.254.");
}

bool ipAddrMatches(const MultiAddress& address, std::span<const MultiAddress> addresses, bool ip4) {
  auto own = address.getPart(codec(ip4 ? "ip4" : "ip6"));
  if (own.isErr()) return false;
  for (const MultiAddress& a : addresses) {
    auto first = a[0];
    // Both sides are whole components, so equality covers the protocol as well as the address.
    if (first.isOk() && first.value() == own.value()) return true;
  }
  return false;
}

}  // namespace ravo

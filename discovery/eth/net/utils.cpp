/*
 * Builds addresses of either family, hashes them by their raw bytes and counts them against a cap.
 * Each `inc` that returns true is to be paired with one `dec`, which frees the place again.
 */
#include "discovery/eth/net/utils.h"

#include <string_view>

#include "dravent/transports/ipnet.h"

namespace ravo {

IpAddress ipv4(const std::array<uint8_t, 4>& bytes) {
  IpAddress ip;
  ip.family = AddressFamily::IPv4;
  ip.address_v4 = bytes;
  return ip;
}

IpAddress ipv6(const std::array<uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.family = AddressFamily::IPv6;
  ip.address_v6 = bytes;
  return ip;
}

size_t IpAddressHash::operator()(const IpAddress& ip) const noexcept {
  auto text = [](const auto& a) {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
  };
  return ip.family == AddressFamily::IPv4 ? std::hash<std::string_view>{}(text(ip.address_v4))
                                          : std::hash<std::string_view>{}(text(ip.address_v6));
}

// With a limit of 2, the first two calls store 1 and then 2, and the third returns false. The
// limit is tested before anything is inserted, so a refused new address leaves no entry behind.
bool IpLimits::inc(const IpAddress& ip) {
  auto it = ips.find(ip);
  uint64_t count = it == ips.end() ? 0 : it->second;
  if (count >= limit) return false;
  if (it == ips.end())
    ips.emplace(ip, 1);
  else
    ++it->second;
  return true;
}

void IpLimits::dec(const IpAddress& ip) {
  auto it = ips.find(ip);
  if (it == ips.end()) return;
  if (it->second <= 1)
    ips.erase(it);
  else
    --it->second;
}

bool isGlobalUnicast(const TransportAddress& address) {
  return isGlobal(address) && isUnicast(address);
}

}  // namespace ravo

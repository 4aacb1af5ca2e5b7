/*
 * Derives a node's listen, external and announced addresses from plain settings. NetConfig::init
 * builds the bind addresses, then the external ones from a DNS name or an external IP, then the
 * announced list, and last picks from that list what goes into enrMultiAddrs, so the order of
 * these stages matters. Address text that does not parse travels as an exception inside init and
 * leaves it as an error result.
 */
#include "ravo/node/net_config.h"

#include <netinet/in.h>

#include "ravo/ravo_core/peers.h"

namespace ravo {

namespace {

MultiAddress tcpAddress(const IpAddress& ip, uint16_t port) {
  // An IP address and a port always make an address.
  return MultiAddress::init(initTAddress(ip, port), IPPROTO_TCP).value();
}

// The address of a text component, or the parser's text raised as `MaError`.
MultiAddress part(const std::string& text) {
  auto ma = MultiAddress::init(text);
  if (ma.isErr()) throw MaError(ma.error());
  return std::move(ma.value());
}

// wssEnabled alone decides the suffix, so with both WebSocket flags on the node has one listener
// address, ending in /wss.
MultiAddress wsPart(bool wssEnabled) {
  return part(wssEnabled ? "/wss" : "/ws");
}

}  // namespace

Result<NetConfig, std::string> NetConfig::init(
    IpAddress bindIp, uint16_t bindPort, Opt<IpAddress> extIp, Opt<uint16_t> extPort,
    std::vector<MultiAddress> extMultiAddrs, bool extMultiAddrsOnly, Opt<uint16_t> wsBindPort,
    bool wsEnabled, bool wssEnabled, Opt<std::string> dns4DomainName, Opt<uint16_t> discv5UdpPort,
    uint16_t clusterId, Opt<CapabilitiesBitfield> ravoFlags,
    std::vector<IpAddress> dnsNameServers) {
  NetConfig c;
  c.hostAddress = tcpAddress(bindIp, bindPort);
  c.clusterId = clusterId;
  c.wssEnabled = wssEnabled;
  c.extIp = extIp;
  c.extPort = extPort;
  c.dns4DomainName = dns4DomainName;
  c.dnsNameServers = std::move(dnsNameServers);
  c.discv5UdpPort = discv5UdpPort;
  c.ravoFlags = ravoFlags;
  c.bindIp = bindIp;
  c.bindPort = bindPort;
  const uint16_t wsPort = wsBindPort.isOk() ? wsBindPort.value() : DefaultWsBindPort;
  // IP and port fall back to the bind values independently: an external IP without an external
  // port is paired with the bind port here, while hostExtAddress below needs both.
  c.enrIp = some(extIp.isOk() ? extIp.value() : bindIp);
  c.enrPort = some(extPort.isOk() ? extPort.value() : bindPort);
  try {
    if (wsEnabled || wssEnabled)
      c.wsHostAddress = some(tcpAddress(bindIp, wsPort) & wsPart(wssEnabled));
    // A DNS name takes precedence: with one set, extIp enters no external address. extPort
    // replaces only the TCP port; the external WebSocket address keeps wsPort in both branches.
    if (dns4DomainName.isOk()) {
      MultiAddress dns = part("/dns4/" + dns4DomainName.value());
      c.hostExtAddress = some(dns & part("/tcp/" + std::to_string(extPort.value())));
      if (c.wsHostAddress.isOk())
        c.wsExtAddress = some(dns & part("/tcp/" + std::to_string(wsPort)) & wsPart(wssEnabled));
    } else if (extIp.isOk() && extPort.isOk()) {
      c.hostExtAddress = some(tcpAddress(extIp.value(), extPort.value()));
      if (c.wsHostAddress.isOk())
        c.wsExtAddress = some(tcpAddress(extIp.value(), wsPort) & wsPart(wssEnabled));
    }
  } catch (const CatchableError& e) {
    return err(e.msg());
  }

  if (!extMultiAddrsOnly) {
    c.announcedAddresses.push_back(c.hostExtAddress.isOk() ? c.hostExtAddress.value()
                                                           : formatListenAddress(c.hostAddress));
    // The bare WebSocket listener is announced only as a last resort, when there is no external
    // WebSocket address and the caller's own list has no ws or wss entry either.
    if (c.wsExtAddress.isOk())
      c.announcedAddresses.push_back(c.wsExtAddress.value());
    else if (c.wsHostAddress.isOk() && !containsWsAddress(extMultiAddrs))
      c.announcedAddresses.push_back(c.wsHostAddress.value());
  }
  // Copied, not moved, because the member assigned next still needs the list; the move has to come
  // last.
  c.announcedAddresses.insert(c.announcedAddresses.end(), extMultiAddrs.begin(),
                              extMultiAddrs.end());
  c.extMultiAddrs = std::move(extMultiAddrs);
  for (const auto& a : c.announcedAddresses)
    if (hasProtocol(a, "dns4") || hasProtocol(a, "dns6") || isWsAddress(a))
      c.enrMultiAddrs.push_back(a);
  return ok(std::move(c));
}

MultiAddress formatListenAddress(const MultiAddress& address) {
  std::string text = toString(address);
  constexpr std::string_view kWildcard = "0.0.0.0", kLoopback = "127.0.0.1";
  for (size_t at = text.find(kWildcard); at != std::string::npos;
       at = text.find(kWildcard, at + kLoopback.size()))
    text.replace(at, kWildcard.size(), kLoopback);
  auto formatted = MultiAddress::init(text);
  // If the rewritten text does not parse, the address is returned unchanged, so callers have no
  // failure to handle.
  return formatted.isOk() ? std::move(formatted.value()) : address;
}

bool isWsAddress(const MultiAddress& address) {
  return hasProtocol(address, "ws") || hasProtocol(address, "wss");
}

bool containsWsAddress(std::span<const MultiAddress> addresses) {
  for (const auto& a : addresses)
    if (isWsAddress(a)) return true;
  return false;
}

}  // namespace ravo

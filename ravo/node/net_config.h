// `NetConfig`: where a node listens, what it announces and what its own node
// record says about its addresses, computed once from plain settings. The node
// builder takes the listen addresses from it, the node its announced
// addresses, and the record builder the record's IP address, ports,
// capability byte and "multiaddrs" list. The factory's `networkConfiguration`
// fills the inputs (NAT answer, resolved DNS name, ports shift) and calls
// `NetConfig::init`; nothing here does I/O.
//
// Also the address helpers the node's start uses: `formatListenAddress`
// (wildcard listeners announced as loopback until the primary address is
// known), `isWsAddress` and `containsWsAddress`.
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dravent/transports/common.h"
#include "foundation/results.h"
#include "libp2p/multiaddress.h"
#include "ravo/ravo_enr/capabilities.h"

namespace ravo {

// The WebSocket listen port when WebSocket is on without one.
inline constexpr uint16_t DefaultWsBindPort = 8000;

struct NetConfig {
  MultiAddress hostAddress;  // bind IP and TCP port
  uint16_t clusterId = 0;
  Opt<MultiAddress> wsHostAddress;  // exactly when WebSocket (secure or not) is on
  Opt<MultiAddress> hostExtAddress;
  Opt<MultiAddress> wsExtAddress;
  bool wssEnabled = false;
  Opt<IpAddress> extIp;
  Opt<uint16_t> extPort;
  Opt<std::string> dns4DomainName;
  std::vector<IpAddress> dnsNameServers;
  std::vector<MultiAddress> announcedAddresses;
  std::vector<MultiAddress> extMultiAddrs;
  // The announced addresses the record's standard fields cannot carry (DNS
  // names, WebSocket), in announcement order.
  std::vector<MultiAddress> enrMultiAddrs;
  Opt<IpAddress> enrIp;   // always present after `init`
  Opt<uint16_t> enrPort;  // always present after `init`
  Opt<uint16_t> discv5UdpPort;
  Opt<CapabilitiesBitfield> ravoFlags;
  IpAddress bindIp;
  uint16_t bindPort = 0;

  // The caller gives `extPort` whenever it gives `dns4DomainName`. A DNS name
  // that is no address component fails with the address parser's text.
  static Result<NetConfig, std::string> init(
      IpAddress bindIp, uint16_t bindPort, Opt<IpAddress> extIp, Opt<uint16_t> extPort,
      std::vector<MultiAddress> extMultiAddrs, bool extMultiAddrsOnly, Opt<uint16_t> wsBindPort,
      bool wsEnabled, bool wssEnabled, Opt<std::string> dns4DomainName, Opt<uint16_t> discv5UdpPort,
      uint16_t clusterId, Opt<CapabilitiesBitfield> ravoFlags,
      std::vector<IpAddress> dnsNameServers);
};

// Every "0.0.0.0" of the text form replaced by "127.0.0.1".
MultiAddress formatListenAddress(const MultiAddress& address);
// A "ws" or "wss" component.
bool isWsAddress(const MultiAddress& address);
bool containsWsAddress(std::span<const MultiAddress> addresses);

}  // namespace ravo

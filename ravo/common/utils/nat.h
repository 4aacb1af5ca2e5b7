// The node's NAT set-up: from the "nat" option ("any", "upnp", "pmp", "none" or
// "extip:<address>") to the external address and mapped ports the node
// announces. Discovery and mapping run at most once per process, whichever node
// asks first (`singletonNat`, an atomic test-and-set, so of nodes racing on
// several threads exactly one goes on); the others get the empty answer and a
// warning. Failures of discovery and mapping are logged, never errors: they
// leave members absent.
//
// Also `constructMultiaddrStr`, the "<address>/p2p/<peer id>" text of the REST
// peer listings.
//
// Runs on the calling node's thread; the flag is shared by the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/eth/net/nat.h"
#include "foundation/results.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "ravo/ravo_core/peers.h"

namespace ravo {

struct NatAnswer {
  std::optional<IpAddress> ip;
  std::optional<uint16_t> tcpPort;
  std::optional<uint16_t> udpPort;
  friend bool operator==(const NatAnswer&, const NatAnswer&) = default;
};

// Set by the first call that discovers; never cleared in operation.
std::atomic<bool>& singletonNat();

// "not a valid NAT mechanism: <text>", "not a valid IP address: <address>".
// The keywords are compared in any letter case, the "extip:" prefix exactly.
Result<NatAnswer, std::string> setupNat(std::string_view natConf, std::string_view clientId,
                                        uint16_t tcpPort, uint16_t udpPort,
                                        NatLayer& layer = defaultNatLayer());

std::string constructMultiaddrStr(const MultiAddress& addr, const PeerId& peerId);
// The peer's first address; "" without one.
std::string constructMultiaddrStr(const RemotePeerInfo& peer);

}  // namespace ravo

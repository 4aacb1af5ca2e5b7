// `WildcardAddressResolverService`: lets a node that listens on a wildcard
// address (/ip4/0.0.0.0/tcp/P, /ip6/::/tcp/P) announce addresses others can
// dial. Its set-up installs an address mapper in the switch's peer info that
// replaces every wildcard TCP listen address by one address per matching
// address of the host's interfaces, read anew at each update of the peer info;
// its stop removes the mapper and updates the peer info again.
//
// Belongs to the switch's loop; the switch holds it among its services from
// `setup` to `stop`. The interface provider is called on that loop and must
// not block for long: the default one asks the kernel directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dravent/transports/common.h"
#include "dravent/transports/osnet.h"
#include "libp2p/multiaddress.h"
#include "libp2p/switch.h"

namespace ravo {

// The host's interface addresses of one family.
using NetworkInterfaceProvider = std::function<std::vector<InterfaceAddress>(AddressFamily)>;

class WildcardAddressResolverService : public Service {
 public:
  NetworkInterfaceProvider networkInterfaceProvider;

  static Rc<WildcardAddressResolverService> make(NetworkInterfaceProvider provider = getAddresses);

  Future<bool, Raises<CancelledError, LPError>> setup(Rc<Switch> sw) override;
  // Updates the switch's peer info.
  Future<void, Raises<CancelledError, LPError>> run(Rc<Switch> sw) override;
  Future<bool, CancelOnly> stop(Rc<Switch> sw) override;
  // What the mapper makes of the announced addresses.
  std::vector<MultiAddress> expand(std::vector<MultiAddress> listenAddrs) const;

  // The default provider: the addresses of `family` on every interface that
  // is up, and on loopback interfaces whatever their state, in the kernel's
  // order.
  static std::vector<InterfaceAddress> getAddresses(AddressFamily family);
};

// Every listen address in order, a wildcard TCP one replaced by one address
// per interface address of its family (an IPv6 wildcard by the IPv6 ones and
// then the IPv4 ones, as a dual-stack listener serves both). An expansion
// keeps the port and whatever follows the TCP part, so a WebSocket or a peer
// id suffix stays. An address whose TCP, IPv4 or IPv6 part cannot be read is
// dropped; every other one passes unchanged. Never fails.
std::vector<MultiAddress> expandWildcardAddresses(const NetworkInterfaceProvider& provider,
                                                  const std::vector<MultiAddress>& listenAddrs);

// One "/ip4|ip6/<host>/tcp|udp/<port>" per interface address, skipping those
// that cannot become one.
std::vector<MultiAddress> getWildcardMultiAddresses(const std::vector<InterfaceAddress>& addresses,
                                                    int protocol, uint16_t port);

// The argument bytes of the first part of `ma` coded `codec`; the decoding
// error of a part that cannot be read, or "Multiaddress codec has not been
// found".
Result<Bytes, std::string> getProtocolArgument(const MultiAddress& ma, MultiCodec codec);

bool isLoopbackOrUp(const NetworkInterface& networkInterface);

}  // namespace ravo

// The NAT port-mapping layer as the node's NAT set-up sees it: find the
// gateway's external address (UPnP, then NAT-PMP, or one of them) and map a TCP
// and a UDP port on it, with renewal and removal at exit behind the layer.
//
// `NatLayer` is the interface; `defaultNatLayer` is the layer of this build.
// The UPnP and NAT-PMP clients are not part of it yet: that layer raises
// `FeatureUnavailableError` naming NAT port mapping, so a node asking for
// mapping learns why it gets none. Implementations are called from the thread
// that sets up a node and must be safe for calls from several such threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "dravent/transports/common.h"
#include "foundation/enums.h"
#include "foundation/errors.h"

namespace ravo {

enum class NatStrategy : uint8_t { NatAny, NatUpnp, NatPmp, NatNone };
RAVO_ENUM_NAMES(NatStrategy, NatAny, NatUpnp, NatPmp, NatNone)

// A feature this build leaves out.
RAVO_ERROR_CLASS(FeatureUnavailableError, CatchableError);

class NatLayer {
 public:
  virtual ~NatLayer() = default;
  // The external address, or nothing; remembers the gateway for the mapping.
  // May raise recoverable errors. `quiet` silences the layer's own logs.
  virtual std::optional<IpAddress> getExternalIP(NatStrategy strategy, bool quiet) = 0;
  // (external TCP port, external UDP port) of the mappings, or nothing when
  // mapping failed. May raise recoverable errors.
  virtual std::optional<std::pair<uint16_t, uint16_t>> redirectPorts(
      uint16_t tcpPort, uint16_t udpPort, std::string_view description) = 0;
};

NatLayer& defaultNatLayer();

}  // namespace ravo

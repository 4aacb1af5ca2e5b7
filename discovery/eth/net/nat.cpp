#include "discovery/eth/net/nat.h"

namespace ravo {

namespace {

class UnavailableNatLayer final : public NatLayer {
 public:
  std::optional<IpAddress> getExternalIP(NatStrategy, bool) override {
    throw FeatureUnavailableError(
        "NAT port mapping (UPnP, NAT-PMP) is not available in this build");
  }
  std::optional<std::pair<uint16_t, uint16_t>> redirectPorts(uint16_t, uint16_t,
                                                             std::string_view) override {
    throw FeatureUnavailableError(
        "NAT port mapping (UPnP, NAT-PMP) is not available in this build");
  }
};

}  // namespace

NatLayer& defaultNatLayer() {
  static UnavailableNatLayer layer;
  return layer;
}

}  // namespace ravo

/*
 * Treats a set URL as the request for DNS discovery: an unset one gives an empty success, while a
 * blank one or an empty server list is an error.
 */
#include "ravo/factory/conf_builder/dns_discovery_conf_builder.h"

#include "foundation/blanks.h"

namespace ravo {

Result<Opt<DnsDiscoveryConf>, std::string> DnsDiscoveryConfBuilder::build() const {
  if (enrTreeUrl.isErr()) return ok(Opt<DnsDiscoveryConf>());
  if (isBlank(enrTreeUrl.value()))
    return err(std::string("dnsDiscovery.enrTreeUrl cannot be an empty string"));
  if (nameServers.empty()) return err(std::string("dnsDiscovery.nameServers is not specified"));
  return ok(some(DnsDiscoveryConf{enrTreeUrl.value(), nameServers}));
}

}  // namespace ravo

// The DNS discovery sub-builder: a DNS node list ("enrtree://" URL) and the
// name servers to ask, built into `DnsDiscoveryConf` (ravo_conf.h). DNS
// discovery has no switch of its own: it is on exactly when a URL is set.
//
// A plain value: `init`, the setters (each replaces), `build`, which changes
// nothing. One thread at a time.
#pragma once

#include <string>
#include <vector>

#include "dravent/transports/common.h"
#include "foundation/results.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct DnsDiscoveryConfBuilder {
  Opt<std::string> enrTreeUrl;
  std::vector<IpAddress> nameServers;

  static DnsDiscoveryConfBuilder init() { return {}; }
  // An empty text counts as set.
  void withEnrTreeUrl(std::string v) { enrTreeUrl = some(std::move(v)); }
  void withNameServers(std::vector<IpAddress> v) { nameServers = std::move(v); }

  // None without a URL. "dnsDiscovery.enrTreeUrl cannot be an empty string"
  // for a blank one, then "dnsDiscovery.nameServers is not specified"; the
  // URL's form is read where it is used.
  Result<Opt<DnsDiscoveryConf>, std::string> build() const;
};

}  // namespace ravo

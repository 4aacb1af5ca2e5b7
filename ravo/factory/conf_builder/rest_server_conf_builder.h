// The REST server sub-builder: the REST API server's address, port, admin
// switch, relay cache and allowed origins, built into `RestServerConf`
// (ravo_conf.h).
//
// A plain value of unset settings: `init`, the setters (origins append, the
// rest replace), `build`, which changes nothing. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/transports/common.h"
#include "foundation/results.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct RestServerConfBuilder {
  Opt<bool> enabled;
  std::vector<std::string> allowOrigin;
  Opt<IpAddress> listenAddress;
  Opt<uint16_t> port;
  Opt<bool> admin;
  Opt<uint32_t> relayCacheCapacity;

  static RestServerConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withListenAddress(IpAddress v) { listenAddress = some(v); }
  void withPort(uint16_t v) { port = some(v); }
  void withAdmin(bool v) { admin = some(v); }
  void withRelayCacheCapacity(uint32_t v) { relayCacheCapacity = some(v); }
  // Behind those already held, duplicates kept.
  void withAllowOrigin(const std::vector<std::string>& origins) {
    allowOrigin.insert(allowOrigin.end(), origins.begin(), origins.end());
  }

  // None while disabled. Address, port and relay cache capacity are required
  // ("restServer.listenAddress is not specified", ".port", ".relayCacheCapacity",
  // in this order; 0 is accepted); admin is off unless set.
  Result<Opt<RestServerConf>, std::string> build() const;
};

}  // namespace ravo

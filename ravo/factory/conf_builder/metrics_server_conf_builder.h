// The metrics server sub-builder: the metrics endpoint's address and port and
// the periodic metrics log, built into `MetricsServerConf` (ravo_conf.h).
//
// A plain value of unset settings: `init`, the setters (each replaces),
// `build`, which changes nothing. One thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "dravent/transports/common.h"
#include "foundation/results.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct MetricsServerConfBuilder {
  Opt<bool> enabled;
  Opt<IpAddress> httpAddress;
  Opt<uint16_t> httpPort;
  Opt<bool> logging;

  static MetricsServerConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withHttpAddress(IpAddress v) { httpAddress = some(v); }
  void withHttpPort(uint16_t v) { httpPort = some(v); }
  void withLogging(bool v) { logging = some(v); }

  // None while disabled; unset: 127.0.0.1, port 8008, no metrics log. Never
  // fails.
  Result<Opt<MetricsServerConf>, std::string> build() const;
};

}  // namespace ravo

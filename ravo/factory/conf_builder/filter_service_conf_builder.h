// The filter service sub-builder: the limits of the filter subscription
// service, built into `FilterServiceConf` (ravo_conf.h).
//
// A plain value of unset settings: `init`, one setter per setting (replacing
// an earlier value), `build`, which changes nothing. One thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/results.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct FilterServiceConfBuilder {
  Opt<bool> enabled;
  Opt<uint32_t> maxPeersToServe;
  Opt<uint16_t> subscriptionTimeout;  // seconds
  Opt<uint32_t> maxCriteria;

  static FilterServiceConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withMaxPeersToServe(uint32_t v) { maxPeersToServe = some(v); }
  void withSubscriptionTimeout(uint16_t v) { subscriptionTimeout = some(v); }
  void withMaxCriteria(uint32_t v) { maxCriteria = some(v); }

  // None while disabled; unset limits are 500 peers, 300 s and 1000 criteria.
  // Never fails.
  Result<Opt<FilterServiceConf>, std::string> build() const;
};

}  // namespace ravo

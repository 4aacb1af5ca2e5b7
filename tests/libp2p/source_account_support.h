// What the tests read of the source account's counters: its refusals of what
// each room charged.
#pragma once

#include <string>
#include <vector>

#include "foundation/metrics_support.h"

namespace ravo::testing {

// The account's refusals so far of what `room` charged, of an address's share
// or of the whole.
inline double refusedBy(const char* room) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_source_account_refused")
      return metricSample(*c, std::vector<std::string>{room, "address"}) +
             metricSample(*c, std::vector<std::string>{room, "total"});
  return 0;
}

}  // namespace ravo::testing

// The rate-limit sub-builder: the "rate-limit" setting texts become the
// node's protocol rate-limit table (ravo/common/rate_limit/setting.h).
//
// A plain value: `init`, `withRateLimits` (an empty list still counts as
// set, and gives the same table as none), `build`, which changes nothing.
#pragma once

#include <string>
#include <vector>

#include "foundation/results.h"
#include "ravo/common/rate_limit/setting.h"

namespace ravo {

struct RateLimitConfBuilder {
  Opt<std::vector<std::string>> rateLimits;

  static RateLimitConfBuilder init() { return {}; }
  void withRateLimits(std::vector<std::string> v) { rateLimits = some(std::move(v)); }

  // The parsed table, or the default one when no texts were set;
  // "Invalid rate limits settings:" directly followed by the parser's text.
  Result<ProtocolRateLimitSettings, std::string> build() const;
};

}  // namespace ravo

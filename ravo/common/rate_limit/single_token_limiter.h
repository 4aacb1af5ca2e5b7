// One bucket per limited thing: the bucket a setting makes, and the one-token
// decision every limiter takes on it. An absent or unlimited setting makes no
// bucket, and no bucket allows everything.
//
// Belongs to the node's loop.
#pragma once

#include <optional>
#include <string_view>

#include "ravo/common/rate_limit/setting.h"
#include "ravo/common/rate_limit/token_bucket.h"

namespace ravo {

// A compensating bucket of the setting's volume per period, or none.
std::optional<node::TokenBucket> newTokenBucket(const std::optional<RateLimitSetting>& setting,
                                                Moment now = ravo::now());

// One token at `now`; `proto` names the service for the caller's logs only.
bool checkUsage(node::TokenBucket& bucket, std::string_view proto, Moment now);
// True without a bucket.
bool checkUsage(node::TokenBucket* bucket, std::string_view proto, Moment now);

}  // namespace ravo

/*
 * Turns a setting into a bucket, or none, and spends one token per request; a null bucket lets the
 * request pass.
 */
#include "ravo/common/rate_limit/single_token_limiter.h"

namespace ravo {

std::optional<node::TokenBucket> newTokenBucket(const std::optional<RateLimitSetting>& setting,
                                                Moment now) {
  // Tested before construction because the bucket's constructor asserts on a zero capacity or
  // period.
  if (!setting || isUnlimited(*setting)) return std::nullopt;
  return node::TokenBucket(setting->volume, setting->period, ReplenishMode::Compensating, now);
}

bool checkUsage(node::TokenBucket& bucket, std::string_view, Moment now) {
  return bucket.tryConsume(1, now);
}

bool checkUsage(node::TokenBucket* bucket, std::string_view proto, Moment now) {
  return bucket == nullptr || checkUsage(*bucket, proto, now);
}

}  // namespace ravo

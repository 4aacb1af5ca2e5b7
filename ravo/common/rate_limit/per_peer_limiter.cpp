/*
 * Gives each peer a bucket of its own and lets the free `checkUsage` decide on it.
 */
#include "ravo/common/rate_limit/per_peer_limiter.h"

#include <limits>

#include "ravo/common/rate_limit/single_token_limiter.h"

namespace ravo {

namespace {
Duration idleTimeout(const std::optional<RateLimitSetting>& s) {
  if (!s || isUnlimited(*s)) return Duration();
  int64_t ns = 0;
  // A doubled period past 64 bits becomes the longest duration instead of wrapping to a negative
  // one.
  if (__builtin_mul_overflow(s->period.nanos(), int64_t{2}, &ns))
    ns = std::numeric_limits<int64_t>::max();
  return Duration::fromNanos(ns);
}
}  // namespace

PerPeerRateLimiter::PerPeerRateLimiter(std::optional<RateLimitSetting> setting)
    : setting_(setting), peerBucket_(idleTimeout(setting)) {}

node::TokenBucket* PerPeerRateLimiter::mgetOrPut(const PeerId& peer, Moment now) {
  // Must precede the line below, which dereferences the new bucket and adds a map entry.
  if (!setting_ || isUnlimited(*setting_)) return nullptr;
  // Points into the map, so it must not be kept past `unregister`.
  return &peerBucket_.mgetOrPut(peer, *newTokenBucket(setting_, now), now);
}

void PerPeerRateLimiter::unregister(std::span<const PeerId> peers) {
  for (const auto& p : peers) peerBucket_.del(p);
}

bool PerPeerRateLimiter::checkUsage(std::string_view proto, const PeerId& peer, Moment now) {
  return ravo::checkUsage(mgetOrPut(peer, now), proto, now);
}

}  // namespace ravo

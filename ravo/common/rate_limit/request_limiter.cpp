/*
 * Decides each request on the peer's bucket first and then on the service's, both derived from one
 * setting at construction.
 */
#include "ravo/common/rate_limit/request_limiter.h"

#include "foundation/quillspire/log.h"
#include "ravo/common/rate_limit/single_token_limiter.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo ratelimit");

RequestRateLimiter::RequestRateLimiter(std::optional<RateLimitSetting> setting, Moment now)
    : tokenBucket_(newTokenBucket(setting, now)),
      setting_(setting),
      peerBucketSetting_(calcPeerTokenSetting(setting)),
      peerUsage_(calcCacheTimeout(setting)) {}

node::TokenBucket& RequestRateLimiter::mgetOrPut(const PeerId& peer, Moment now) {
  // Uses the derived peer setting, not the service's: 10 requests per 1 s become 75 per 10 s for a
  // peer.
  return peerUsage_.mgetOrPut(
      peer,
      node::TokenBucket(peerBucketSetting_.volume, peerBucketSetting_.period,
                        ReplenishMode::Compensating, now),
      now);
}

bool RequestRateLimiter::checkUsage(std::string_view proto, const PeerId& peer, Moment now) {
  if (!tokenBucket_) return true;
  // `ravo::` is needed because the member of the same name hides the free function.
  if (!ravo::checkUsage(mgetOrPut(peer, now), proto, now)) {
    RAVO_TRACE("peer usage limit reached", (peer, shortLog(peer)));
    return false;
  }
  return ravo::checkUsage(*tokenBucket_, proto, now);
}

}  // namespace ravo

// `RequestRateLimiter`: the limit of one request-response service (store
// queries, lightpush, peer exchange): one bucket for the whole service and one
// per requesting peer, so that no peer alone takes the whole budget. A peer's
// bucket holds three quarters of what the service grants over a longer period
// (10 periods up to 1 s, 3 up to 1 min, 2 beyond); it is forgotten after two of
// those periods without a request.
//
// The peer is asked first: a peer over its share is refused without touching
// the service budget, and a request the service budget refuses still costs the
// peer its token. An absent or unlimited setting allows everything and keeps no
// peer state.
//
// Belongs to the node's loop; a decision never suspends.
#pragma once

#include <optional>
#include <string_view>

#include "libp2p/peerid.h"
#include "libp2p/stream/connection.h"
#include "ravo/common/rate_limit/setting.h"
#include "ravo/common/rate_limit/timed_map.h"
#include "ravo/common/rate_limit/token_bucket.h"

namespace ravo {

class RequestRateLimiter {
 public:
  explicit RequestRateLimiter(std::optional<RateLimitSetting> setting, Moment now = ravo::now());

  // The peer's bucket, made from `peerBucketSetting` on its first request (or
  // its first after the cache timeout). Only for a limited service.
  node::TokenBucket& mgetOrPut(const PeerId& peer, Moment now = ravo::now());

  bool checkUsage(std::string_view proto, const PeerId& peer, Moment now = ravo::now());
  bool checkUsage(std::string_view proto, const Connection& conn, Moment now = ravo::now()) {
    return checkUsage(proto, conn.peerId, now);
  }

  const std::optional<node::TokenBucket>& tokenBucket() const { return tokenBucket_; }
  const std::optional<RateLimitSetting>& setting() const { return setting_; }
  const RateLimitSetting& peerBucketSetting() const { return peerBucketSetting_; }
  const TimedMap<PeerId, node::TokenBucket>& peerUsage() const { return peerUsage_; }

 private:
  std::optional<node::TokenBucket> tokenBucket_;
  std::optional<RateLimitSetting> setting_;
  RateLimitSetting peerBucketSetting_;
  TimedMap<PeerId, node::TokenBucket> peerUsage_;
};

inline RequestRateLimiter newRequestRateLimiter(std::optional<RateLimitSetting> setting) {
  return RequestRateLimiter(setting);
}

}  // namespace ravo

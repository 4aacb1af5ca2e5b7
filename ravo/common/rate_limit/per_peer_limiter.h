// `PerPeerRateLimiter`: the filter service's limit, one bucket per subscriber
// peer and no service-wide budget. A peer's entry goes with `unregister` (the
// service drops the subscriber) or after twice the setting's period without a
// request, so peers that once asked do not stay in memory for ever; an absent or
// unlimited setting keeps no entries at all.
//
// Belongs to the node's loop.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "libp2p/peerid.h"
#include "libp2p/stream/connection.h"
#include "ravo/common/rate_limit/setting.h"
#include "ravo/common/rate_limit/timed_map.h"
#include "ravo/common/rate_limit/token_bucket.h"

namespace ravo {

class PerPeerRateLimiter {
 public:
  explicit PerPeerRateLimiter(std::optional<RateLimitSetting> setting);

  // The peer's bucket, made on first use; null when the setting is absent or
  // unlimited.
  node::TokenBucket* mgetOrPut(const PeerId& peer, Moment now = ravo::now());
  void unregister(std::span<const PeerId> peers);

  bool checkUsage(std::string_view proto, const PeerId& peer, Moment now = ravo::now());
  bool checkUsage(std::string_view proto, const Connection& conn, Moment now = ravo::now()) {
    return checkUsage(proto, conn.peerId, now);
  }

  const std::optional<RateLimitSetting>& setting() const { return setting_; }
  size_t size() const { return peerBucket_.size(); }

 private:
  std::optional<RateLimitSetting> setting_;
  TimedMap<PeerId, node::TokenBucket> peerBucket_;
};

}  // namespace ravo

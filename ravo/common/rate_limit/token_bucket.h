// The token bucket of the node's request rate limiters (store, lightpush, peer
// exchange, filter): a budget refilled once per fill period, lazily, when a
// request finds too few tokens. In compensating mode a bucket that ran dry is
// refilled with up to a quarter more than its capacity (capacity 30 gets 37),
// and a bucket at or above capacity restarts its period at every use, so a
// period starts at a full bucket's first use. The gossipsub router's overhead
// limit uses the runtime's bucket (dravent/ratelimit), which refills linearly.
//
// Times are monotonic `Moment`s passed by the caller. Belongs to the node's
// loop; a small value with no allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dravent/timer.h"

namespace ravo {

enum class ReplenishMode : uint8_t { Strict, Compensating };

namespace node {

// `ravo::TokenBucket` is the runtime's bucket.
class TokenBucket {
 public:
  // Starts full. A zero capacity or fill duration is a defect.
  TokenBucket(int64_t budgetCap, Duration fillDuration,
              ReplenishMode mode = ReplenishMode::Compensating, Moment now = ravo::now());

  // Takes `tokens` when it holds them, after a refill when too few are left.
  // A refusal leaves the bucket as the refill left it.
  bool tryConsume(int64_t tokens, Moment now);
  // The refill of the bucket's mode, when a whole period has elapsed.
  void update(Moment now);

  bool periodElapsed(Moment now) const;
  double periodDistance(Moment now) const;
  double getUsageAverageSince(double distance) const;
  int64_t calcCompensation(double averageUsage) const;

  int64_t budget() const { return budget_; }
  int64_t budgetCap() const { return budgetCap_; }
  Moment lastTimeFull() const { return lastTimeFull_; }
  Duration fillDuration() const { return fillDuration_; }
  ReplenishMode replenishMode() const { return mode_; }
  double maxCompensation() const { return maxCompensation_; }

 private:
  int64_t budget_;
  int64_t budgetCap_;
  Moment lastTimeFull_;
  Duration fillDuration_;
  ReplenishMode mode_;
  double maxCompensation_ = 0;  // compensating mode only
};

// "<budgetCap>/<fillDuration>" ("10/1s"); "nil" for no bucket.
std::string toString(const TokenBucket& bucket);
std::string toString(const std::optional<TokenBucket>& bucket);

}  // namespace node
}  // namespace ravo

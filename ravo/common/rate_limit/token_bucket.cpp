/*
 * Spends from a budget and refills it from the caller's clock. `tryConsume` takes what is there
 * first; only when short does it call `update` and try once more. A refill overwrites the leftover
 * budget, and compensating mode adds a bonus worked out from the fraction left and the periods
 * elapsed.
 */
#include "ravo/common/rate_limit/token_bucket.h"

#include <cmath>
#include <limits>

#include "foundation/errors.h"

namespace ravo::node {

TokenBucket::TokenBucket(int64_t budgetCap, Duration fillDuration, ReplenishMode mode, Moment now)
    : budget_(budgetCap),
      budgetCap_(budgetCap),
      lastTimeFull_(now),
      fillDuration_(fillDuration),
      mode_(mode) {
  RAVO_ASSERT(budgetCap != 0 && fillDuration.nanos() != 0,
              "token bucket needs a capacity and a fill duration");
  if (mode == ReplenishMode::Compensating) maxCompensation_ = static_cast<double>(budgetCap) * 0.25;
}

bool TokenBucket::tryConsume(int64_t tokens, Moment now) {
  // After a refill to 37 of 30, the first eight single-token uses each move the period's start, so
  // it runs from the eighth.
  if (budget_ >= budgetCap_) lastTimeFull_ = now;
  if (budget_ >= tokens) {
    budget_ -= tokens;
    return true;
  }
  update(now);
  if (budget_ >= tokens) {
    budget_ -= tokens;
    return true;
  }
  return false;
}

bool TokenBucket::periodElapsed(Moment now) const {
  return now - lastTimeFull_ >= fillDuration_;
}

double TokenBucket::periodDistance(Moment now) const {
  return static_cast<double>((now - lastTimeFull_).nanos()) /
         static_cast<double>(fillDuration_.nanos());
}

double TokenBucket::getUsageAverageSince(double distance) const {
  if (distance == 0.0) return 1.0;
  return (static_cast<double>(budget_) / static_cast<double>(budgetCap_)) / distance;
}

// With 27 of 30 left after one period the average is 0.9 and the bonus 3; an empty bucket's 30 is
// cut to 7.5, then truncated to 7.
int64_t TokenBucket::calcCompensation(double averageUsage) const {
  if (averageUsage >= 1.0) return 0;
  double c = static_cast<double>(budgetCap_) * (1.0 - averageUsage);
  if (std::isnan(c) || c > maxCompensation_) c = maxCompensation_;
  return static_cast<int64_t>(c);  // at most a quarter of the capacity
}

void TokenBucket::update(Moment now) {
  if (!periodElapsed(now)) return;
  if (mode_ == ReplenishMode::Strict) {
    budget_ = budgetCap_;
  } else {
    int64_t compensation = calcCompensation(getUsageAverageSince(periodDistance(now)));
    if (__builtin_add_overflow(budgetCap_, compensation, &budget_))
      budget_ = std::numeric_limits<int64_t>::max();
  }
  // Restarts from `now`, so several missed periods still give one refill.
  lastTimeFull_ = now;
}

std::string toString(const TokenBucket& bucket) {
  return std::to_string(bucket.budgetCap()) + "/" + ravo::toString(bucket.fillDuration());
}

std::string toString(const std::optional<TokenBucket>& bucket) {
  return bucket ? toString(*bucket) : std::string("nil");
}

}  // namespace ravo::node

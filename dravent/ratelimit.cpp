/*
 * Spends from the stored budget first and consults the clock only when that falls short.
 */
#include "dravent/ratelimit.h"

#include <algorithm>

namespace ravo {

TokenBucket::TokenBucket(int64_t budget, Duration fillDuration)
    : TokenBucket(budget, fillDuration, now()) {}

TokenBucket::TokenBucket(int64_t budget, Duration fillDuration, Moment start)
    : budget_(budget), budgetCap_(budget), lastUpdate_(start), fillDuration_(fillDuration) {
  if (!fillDuration.isZero() && fillDuration < milliseconds(1))
    throw ValueError("TokenBucket fill duration must be zero or at least one millisecond");
}

bool TokenBucket::tryConsume(int64_t tokens, Moment t) {
  // `lastUpdate_` stays put here, so a later refill still covers this time.
  if (tokens <= budget_) {
    budget_ -= tokens;
    return true;
  }
  update(t);
  if (tokens <= budget_) {
    budget_ -= tokens;
    return true;
  }
  return false;
}

void TokenBucket::update(Moment t) {
  if (fillDuration_.isZero()) {
    budget_ = std::min(budget_, budgetCap_);
    return;
  }
  // An earlier moment changes nothing, and the cap check keeps the division below from dividing by
  // zero.
  if (t < lastUpdate_ || budgetCap_ <= 0) return;
  double elapsedMs = static_cast<double>(milliseconds(t - lastUpdate_));
  double fillMs = static_cast<double>(milliseconds(fillDuration_));
  // With a cap of 10 over 1000 ms, 250 ms yield 2 tokens and use 200 ms; the other 50 ms count
  // towards the next refill.
  auto replenished = static_cast<int64_t>(elapsedMs / fillMs * static_cast<double>(budgetCap_));
  auto usedMs = static_cast<int64_t>(fillMs * static_cast<double>(replenished) /
                                     static_cast<double>(budgetCap_));
  lastUpdate_ += milliseconds(usedMs);
  budget_ = std::min(timer_detail::checkedAdd(budget_, replenished), budgetCap_);
}

}  // namespace ravo

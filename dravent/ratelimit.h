// `TokenBucket`: a budget of tokens that refills linearly over a fill duration
// and is spent by `tryConsume`, which never waits. The gossipsub router keeps one
// per peer and charges it with traffic it considers useless.
//
// Refilling is lazy, inside `tryConsume` when the budget is short, and consumes
// only the elapsed time that produced whole tokens, so frequent small updates lose
// no refill. Belongs to its owner's loop; plain fields, no locking.
#pragma once

#include <cstdint>

#include "dravent/timer.h"
#include "foundation/errors.h"
#include "foundation/rc.h"

namespace ravo {

class TokenBucket : public RcObject {
 public:
  // Starts full. A fill duration of zero never refills; a non-zero one under a
  // millisecond is refused with `ValueError` (the refill counts whole milliseconds).
  TokenBucket(int64_t budget, Duration fillDuration);
  // The same, refilling from `start` on: for an owner whose clock is not the
  // runtime's (a test clock, say), whose moments `tryConsume` then gets.
  TokenBucket(int64_t budget, Duration fillDuration, Moment start);

  // Takes `tokens` when available, refilling first only when the budget is short;
  // a refused call takes nothing.
  bool tryConsume(int64_t tokens, Moment now);
  // Converts the time elapsed up to `t` into tokens.
  void update(Moment t);

  int64_t budget() const { return budget_; }
  int64_t budgetCap() const { return budgetCap_; }
  Moment lastUpdate() const { return lastUpdate_; }

 private:
  int64_t budget_;
  int64_t budgetCap_;
  Moment lastUpdate_;
  Duration fillDuration_;
};

}  // namespace ravo

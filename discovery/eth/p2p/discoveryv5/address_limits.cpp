/*
 * Charges each source address for the work it causes and reports the refusals. `tryTake` finds or
 * creates the address's budget, takes one token from the bucket that the cost selects and, when
 * that bucket is empty, passes the reason to `limited`. That method is also the entry for bounds
 * enforced elsewhere, so counting and logging stay in one place.
 */
#include "discovery/eth/p2p/discoveryv5/address_limits.h"

#include <algorithm>
#include <string_view>

#include "discovery/eth/p2p/discoveryv5/encoding.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("discv5");

AddressLimits::Budget::Budget(int64_t challengesPerSecond, int64_t checksPerSecond,
                              int64_t requestsPerSecond, Moment start)
    : challenges(challengesPerSecond, seconds(1), start),
      checks(checksPerSecond, seconds(1), start),
      requests(requestsPerSecond, seconds(1), start) {}

AddressLimits::AddressLimits(int64_t challengesPerSecond, int64_t handshakeChecksPerSecond,
                             int64_t requestsPerSecond, size_t remembered)
    : challengesPerSecond_(std::max<int64_t>(challengesPerSecond, 1)),
      checksPerSecond_(std::max<int64_t>(handshakeChecksPerSecond, 1)),
      requestsPerSecond_(std::max<int64_t>(requestsPerSecond, 1)),
      budgets_(remembered) {
  RAVO_ASSERT(remembered >= 1, "the budgets of at least one address are kept");
}

// An address not in the table starts with three full buckets dated `now`, and storing it may push
// out another address. The three costs draw on separate buckets, so running out of requests does
// not stop handshake checks.
bool AddressLimits::tryTake(const std::string& source, Cost cost, Moment now) {
  Rc<Budget> budget;
  if (auto found = budgets_.get(source); found.isOk()) {
    budget = found.get();
  } else {
    budget = makeRc<Budget>(challengesPerSecond_, checksPerSecond_, requestsPerSecond_, now);
    budgets_.put(source, budget);
  }
  switch (cost) {
    case Cost::Challenge:
      if (budget->challenges.tryConsume(1, now)) return true;
      limited(source, "challenge_rate");
      return false;
    case Cost::HandshakeCheck:
      if (budget->checks.tryConsume(1, now)) return true;
      limited(source, "handshake_rate");
      return false;
    case Cost::Request:
      if (budget->requests.tryConsume(1, now)) return true;
      limited(source, "request_rate");
      return false;
  }
  return false;
}

// The counter rises on each call, while the log line is held to the first call for a reason and
// address together: one address refused for two reasons is logged twice. Reasons are compared as
// text, so a misspelt one falls through to the last message.
void AddressLimits::limited(const std::string& source, const char* reason) {
  incCounter(discoveryAddressLimits(), {reason});
  if (!logged_.first(std::string(reason) + " " + source)) return;
  if (std::string_view(reason) == "challenge_share")
    RAVO_INFO("An address holds its whole share of discovery challenges; its oldest go first",
              (address, source));
  else if (std::string_view(reason) == "session_share")
    RAVO_INFO("An address holds its whole share of discovery sessions; its oldest go first",
              (address, source));
  else if (std::string_view(reason) == "send_share" || std::string_view(reason) == "send_queue")
    RAVO_INFO("Discovery answers for an address are dropped: what waits to be sent is at its bound",
              (address, source), (reason, reason));
  else
    RAVO_INFO(
        "An address spends discovery challenges, handshake checks or requests faster than "
        "its rate",
        (address, source), (reason, reason));
}

}  // namespace ravo

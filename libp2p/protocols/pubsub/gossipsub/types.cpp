/*
 * Checks parameter records before the router uses them, returning a refusal as text instead of
 * asserting. Each check is a plain comparison that returns at once, so a record with several
 * faults reports just the earliest one in source order. Nothing is modified or stored, so the
 * checks can be repeated on the same record.
 */
#include "libp2p/protocols/pubsub/gossipsub/types.h"

namespace ravo {

namespace {

// Both views are copied into strings because `std::string` has no `operator+` for a `string_view`
// before C++26.
std::string paramError(std::string_view field, std::string_view reason) {
  return "gossipsub: " + std::string(field) + " parameter error, " + std::string(reason);
}

}  // namespace

Result<void, std::string> validateParameters(const GossipSubParams& p) {
  // The division is an integer one: `d` = 7 allows a `dOut` of at most 3. The defaults just pass,
  // with 3 < 4 and 3 <= 6 / 2.
  if (p.dOut >= p.dLow || p.dOut > p.d / 2)
    return err(paramError("dOut",
                          "Number of outbound connections to keep in the mesh. Must be less than "
                          "D_lo and at most D/2"));
  if (p.gossipThreshold >= 0) return err(paramError("gossipThreshold", "Must be < 0"));
  // In whole nanoseconds this demands at least one full second: 999'999'999 is refused,
  // 1'000'000'000 passes.
  if (p.unsubscribeBackoff.nanos() <= 999'999'999)
    return err(paramError("unsubscribeBackoff", "Must be > 0 seconds"));
  // With the next rule this keeps the thresholds strictly descending, as in the defaults -100,
  // -1000, -10000; equal values are refused.
  if (p.publishThreshold >= p.gossipThreshold)
    return err(paramError("publishThreshold", "Must be < gossipThreshold"));
  if (p.graylistThreshold >= p.publishThreshold)
    return err(paramError("graylistThreshold", "Must be < publishThreshold"));
  if (p.acceptPXThreshold < 0) return err(paramError("acceptPXThreshold", "Must be >= 0"));
  if (p.opportunisticGraftThreshold < 0)
    return err(paramError("opportunisticGraftThreshold", "Must be >= 0"));
  // Negating the accepted range also refuses a NaN, for which both comparisons are false.
  if (!(p.decayToZero > 0 && p.decayToZero <= 0.5))
    return err(paramError("decayToZero", "Should be close to 0.0"));
  if (p.appSpecificWeight < 0) return err(paramError("appSpecificWeight", "Must be positive"));
  if (p.ipColocationFactorWeight > 0)
    return err(paramError("ipColocationFactorWeight", "Must be negative or 0"));
  if (p.ipColocationFactorThreshold < 1.0)
    return err(paramError("ipColocationFactorThreshold", "Must be at least 1"));
  if (p.behaviourPenaltyWeight >= 0)
    return err(paramError("behaviourPenaltyWeight", "Must be negative"));
  // Zero is allowed but one is not, since a factor of one would never shrink the counter.
  if (p.behaviourPenaltyDecay < 0 || p.behaviourPenaltyDecay >= 1)
    return err(paramError("behaviourPenaltyDecay", "Must be between 0 and 1"));
  if (p.maxNumElementsInNonPriorityQueue <= 0)
    return err(paramError("maxNumElementsInNonPriorityQueue", "Must be > 0"));
  // What the rules above let through but the router cannot run with: a message
  // cache without a slot, a gossip window below zero, a flood limit that
  // divides by a byte rate of zero, loops that never sleep, and a token bucket
  // that refuses its fill duration for every peer.
  if (p.historyLength <= 0) return err(paramError("historyLength", "Must be > 0"));
  if (p.historyGossip < 0) return err(paramError("historyGossip", "Must be >= 0"));
  // Zero is let through separately; 1 to 7999 and negative values are refused.
  if (p.bandwidthEstimatebps != 0 && p.bandwidthEstimatebps < 8000)
    return err(paramError("bandwidthEstimatebps", "Must be 0 or >= 8000"));
  if (p.heartbeatInterval <= ZeroDuration)
    return err(paramError("heartbeatInterval", "Must be > 0"));
  if (p.decayInterval <= ZeroDuration) return err(paramError("decayInterval", "Must be > 0"));
  if (p.overheadRateLimit && p.overheadRateLimit->interval < milliseconds(1))
    return err(paramError("overheadRateLimit", "Interval must be >= 1 ms"));
  return ok();
}

Result<void, std::string> validateTopicParams(const TopicParams& p) {
  if (p.timeInMeshQuantum <= ZeroDuration)
    return err(paramError("timeInMeshQuantum", "Must be > 0"));
  return ok();
}

}  // namespace ravo

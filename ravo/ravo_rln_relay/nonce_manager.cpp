#include "ravo/ravo_rln_relay/nonce_manager.h"

namespace ravo {

std::string toString(const NonceManagerError& e) {
  return "NonceLimitReached: " + e.error;
}

NonceManager::NonceManager(uint64_t limit, double epochLength, double keptGap)
    : nonceLimit(limit), epoch(epochLength), keptGap_(keptGap) {}

Result<uint64_t, NonceManagerError> NonceManager::getNonce(uint64_t epochNumber, double now) {
  // The oldest epochs first: drop those that ended before the kept gap.
  while (!nextNonce_.empty() &&
         static_cast<double>(nextNonce_.begin()->first + 1) * epoch <= now - keptGap_ &&
         nextNonce_.begin()->first != epochNumber) {
    nextNonce_.erase(nextNonce_.begin());
  }
  uint64_t& next = nextNonce_[epochNumber];
  const uint64_t id = next++;
  if (id >= nonceLimit) {
    return err(NonceManagerError{NonceManagerErrorKind::NonceLimitReached,
                                 "Nonce limit reached. Please wait for the next epoch. requested "
                                 "nonce: " +
                                     std::to_string(id) + " & nonceLimit: " +
                                     std::to_string(nonceLimit)});
  }
  return ok(id);
}

}  // namespace ravo
